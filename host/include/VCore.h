/*
 * VCore: the core of the host SDK, a C ABI shared library (libVCore.so).
 *
 * Errors, reference-counted objects, memory, strings, values and types,
 * parameter and property bags, lists, queues, monitors, events, threads,
 * sockets, files and the configuration reader, modules and plug-ins.
 *
 * Conventions shared by every function here:
 *  - A VResult of 0 or more is success, a negative value is one of the V_E_*
 *    codes. A failing call has set the calling thread's last error (code,
 *    text, parameter name) before it returns.
 *  - A VHandle is a counted reference to a host object. Functions that hand
 *    out a handle through an out-parameter give the caller a new reference;
 *    the caller releases it with VObjectUnref or VObjectSet(NULL, &field).
 *    Functions that take a handle as input borrow it; they add a reference of
 *    their own when they keep it.
 *  - "W" texts are wchar_t (UTF-32 on this platform), "A" texts are 8-bit
 *    UTF-8. A length of -1 means a zero-terminated text. "N" functions take
 *    string handles.
 *  - Counts of elements are 32-bit unsigned; sizes in bytes are size_t.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define V_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define V_ALIGN8 alignas(8)
#else
#define V_ALIGN8 _Alignas(8)
#endif

typedef int32_t VResult;
typedef int32_t VBool;
typedef struct VObject* VHandle;

/* ------------------------------------------------------------------ codes */

#define V_OK 0
#define V_E_FAIL (-1)              /* general failure */
#define V_E_OUT_OF_MEMORY (-2)     /* an allocation failed or was too large */
#define V_E_NOT_SUPPORTED (-3)     /* the object does not support the operation */
#define V_E_NO_INTERFACE (-4)      /* a requested object or interface is not available */
#define V_E_UNSUPPORTED (-5)       /* unsupported version, option or item */
#define V_E_TIMEOUT (-6)           /* a wait or a receive timed out */
#define V_E_INVALID_STATE (-7)     /* not initialised, not plugged, busy, full */
#define V_E_NOT_FOUND (-8)         /* no such element, name or item */
#define V_E_IO (-9)                /* a file operation failed */
#define V_E_INVALID_ARG (-10)      /* an argument is invalid */
#define V_E_NULL_POINTER (-11)     /* a required pointer argument is null */
#define V_E_BUFFER_TOO_SMALL (-12) /* a size given is smaller than needed */
#define V_E_FORMAT (-13)           /* malformed data (configuration file, text) */
#define V_E_NETWORK (-14)          /* a socket operation failed */

/* The host's own text for a code (static storage), "Unknown error" for codes
 * it does not know. */
V_API const char* VErrorGetCodeTextA(VResult code);

/* ------------------------------------------------------------ last error */

/* Records code, message and parameter name as the calling thread's last
 * error and returns code. A NULL message takes the host's own text for the
 * code, a NULL parameter name is "". reserved1..3: pass 0 (ignored). */
V_API VResult VErrorSetLastW(VResult code, const wchar_t* message, const wchar_t* parameterName,
                             intptr_t reserved1, intptr_t reserved2, intptr_t reserved3);

/* Like VErrorSetLastW with 8-bit texts; a NULL message takes the host's own
 * text for the code (VErrorGetCodeTextA). reserved1..3: pass 0 (ignored). */
V_API VResult VErrorSetLastMPNA(VResult code, const char* message, const char* parameterName,
                                intptr_t reserved1, intptr_t reserved2, intptr_t reserved3);

/* Hands the calling thread's last error over as a new error object. With no
 * error recorded yet the object carries code 0. flags: pass 0 (ignored). */
V_API VResult VErrorGetLastEx(uint32_t flags, VHandle* phError);

/* Makes an error object the calling thread's last error again and returns its
 * code. flags is recorded with it and readable through VErrorGetLastFlags;
 * the module passes 4 (V_ERROR_FLAG_FOREIGN_THREAD). */
#define V_ERROR_FLAG_FOREIGN_THREAD 4u
V_API VResult VErrorSetLastEx(VHandle hError, uint32_t flags);

/* Writes the calling thread's last error, with code, to standard error.
 * Returns 0 when the report was written. */
V_API VResult VErrorReport(VResult code);

/* Reports: warnings a module hands to the host application, such as a
 * mistake in a configuration file that it read past. The application's
 * handler receives each (on the reporting thread; it must not call back into
 * the module); without a handler a report goes to standard error as
 * "host warning: TEXT". A NULL handler restores that. */
#define V_REPORT_WARNING 1
typedef void (*VReportHandler)(void* context, int32_t severity, const char* text);
V_API VResult VReportSetHandler(VReportHandler handler, void* context);
V_API VResult VReportA(int32_t severity, const char* text);

/* Reading the last error (for host applications and tests). The pointers stay
 * valid until the calling thread's last error next changes. */
V_API VResult VErrorGetLastCode(void);
V_API const char* VErrorGetLastMessageA(void);   /* "" when none */
V_API const char* VErrorGetLastParameterA(void); /* "" when none */
V_API uint32_t VErrorGetLastFlags(void);
V_API void VErrorClearLast(void);

/* Accessors of an error object. */
V_API VResult VErrorGetCode(VHandle hError, VResult* pCode);
V_API VResult VErrorGetMessage(VHandle hError, VHandle* phMessage);
V_API VResult VErrorGetParameterName(VHandle hError, VHandle* phName);
V_API VResult VErrorTypeOf(VHandle* phType);

/* --------------------------------------------------------------- objects */

/* Type functions: each hands out a new reference to the type object of one
 * kind. Lists and descriptors take the function itself. */
typedef VResult (*VTypeOfFunction)(VHandle* phType);

/* Stores a new reference to source in *pField (source NULL: only releases
 * what *pField held) and sets the field; the old value is released after the
 * new one is taken, so VObjectSet(x, &x) is safe. */
V_API VResult VObjectSet(VHandle source, VHandle* pField);
/* *pOut = h with one more reference (h NULL gives NULL). */
V_API VResult VObjectGet(VHandle h, VHandle* pOut);
/* Releases one reference; the last one frees the object. NULL is allowed. */
V_API VResult VObjectUnref(VHandle h);
/* Releases each of the count handles of array (NULL elements allowed) and
 * frees the array itself with VFree: arrays handed out by the host and by
 * plug-ins come from VCAllocArray. */
V_API VResult VObjectUnrefArray(VHandle* array, uint32_t count);
/* An independent copy (new object, reference count 1). V_E_NOT_SUPPORTED for
 * kinds that cannot be copied (threads, sockets, events, readers). */
V_API VResult VObjectClone(VHandle h, VHandle* pOut);
/* A new array (VCAllocArray) holding a new reference to each element. */
V_API VResult VObjectGetArray(const VHandle* array, uint32_t count, VHandle** pOutArray,
                              uint32_t* pOutCount);
/* Resets a resettable object (an event: not signalled). */
V_API VResult VObjectReset(VHandle h);
/* The object's type object (new reference). */
V_API VResult VObjectGetType(VHandle h, VHandle* phType);
/* Non-zero when h is of the kind that typeOf names (or derived from it). */
V_API VResult VObjectIsOfType(VHandle h, VTypeOfFunction typeOf, VBool* pIs);
/* The current reference count, for tests. */
V_API VResult VObjectGetRefCount(VHandle h, uint32_t* pCount);

/* ---------------------------------------------------------------- memory */

/* ppMemory is the address of a pointer variable of any type. */
V_API VResult VAlloc(size_t size, void* ppMemory);
V_API VResult VCAlloc(size_t size, void* ppMemory); /* zero-filled */
/* Zero-filled room for count elements; fails on overflow of the product. */
V_API VResult VCAllocArray(size_t elementSize, size_t count, void* ppMemory);
V_API VResult VFree(void* pMemory); /* NULL is allowed */

/* --------------------------------------------------------------- strings */

/* Strings are immutable. */
V_API VResult VStringTypeOf(VHandle* phType);
V_API VResult VStringSet(VHandle source, VHandle* pField);
V_API VResult VStringClone(VHandle h, VHandle* pOut);
V_API VResult VStringCreateFromStrOrCharsW(const wchar_t* text, ptrdiff_t length, VHandle* ph);
V_API VResult VStringCreateFromStrOrCharsA(const char* text, ptrdiff_t length, VHandle* ph);

/* A string for a constant text, with its handle kept in caller-provided
 * storage. The host converts the text to its own encoding once, so the text
 * need not outlive the call; the handle is released like any other. */
typedef struct VStringWrapperStorage {
    void* reserved[4];
} VStringWrapperStorage;
V_API VResult VStringCreateWrapperW(const wchar_t* text, ptrdiff_t length,
                                    VStringWrapperStorage* pStorage, VHandle* ph);

/* flags: 0 compares exactly, V_STRING_IGNORE_CASE compares ASCII letters
 * without case. A NULL h equals the empty text. */
#define V_STRING_IGNORE_CASE 1u
V_API VResult VStringEqualsStrOrCharsW(VHandle h, const wchar_t* text, ptrdiff_t length,
                                       uint32_t flags, VBool* pEqual);
V_API VResult VStringEqualsN(VHandle a, VHandle b, uint32_t flags, VBool* pEqual);
/* Non-zero for NULL or an empty string (a flag, not a result). */
V_API VBool VStringIsEmpty(VHandle h);

/* Formats an 8-bit text into a new string *ph. Placeholders:
 *   {AS}  a const char* (UTF-8), NULL inserts nothing
 *   {NS}  a VHandle string, inserted unchanged (NULL inserts nothing)
 *   {I32} an int32_t in decimal
 *   {{    a literal '{'
 * Any other '{' sequence fails with V_E_INVALID_ARG. */
V_API VResult VStringFormatA(VHandle* ph, const char* format, ...);

/* The UTF-8 text of h (zero-terminated) and its length in bytes, valid for as
 * long as the caller holds h. */
V_API VResult VStringGetBufferA(VHandle h, size_t* pLength, const char** pBytes);
/* The wide text of h (zero-terminated) and its length in characters. */
V_API VResult VStringGetBufferW(VHandle h, size_t* pLength, const wchar_t** pChars);

/* -------------------------------------------------------- values, types */

V_API VResult VBooleanTypeOf(VHandle* phType); /* VBool, 4 bytes */
V_API VResult VInt32TypeOf(VHandle* phType);   /* int32_t, 4 bytes */
V_API VResult VSizeTypeOf(VHandle* phType);    /* uint64_t, 8 bytes */
V_API VResult VValueTypeOf(VHandle* phType);
/* VStringTypeOf's values are string handles (8 bytes); copying one adds a
 * reference that the destination then owns. */

/* The size in bytes of one value of the type. */
V_API VResult VTypeGetValueSize(VHandle hType, size_t* pSize);
/* The type's name, e.g. "String", "Boolean", "Int32". */
V_API VResult VTypeGetName(VHandle hType, VHandle* phName);

/* Copies exactly one value of the type from source to destination. Fails with
 * V_E_BUFFER_TOO_SMALL, touching nothing, when either size is smaller than the
 * type's size; bytes beyond the type's size are neither read nor written. For
 * handle types the destination receives a new reference. */
V_API VResult VTypeCopyValue(VHandle hType, const void* source, size_t sourceSize,
                             void* destination, size_t destinationSize);

/* A value of hType from size bytes at pData (size must be the type's size;
 * string data is a VHandle whose reference the value adds). count must be 1.
 * attributes are kept with the value. */
V_API VResult VValueCreate(VHandle hType, const void* pData, size_t size, uint32_t count,
                           uint32_t attributes, VHandle* ph);
V_API VResult VValueCreateFromSizeType(uint64_t n, uint32_t attributes, VHandle* ph);
V_API VResult VValueCreateFromStringA(const char* text, uint32_t attributes, VHandle* ph);
V_API VResult VValueCreateFromStringW(const wchar_t* text, uint32_t attributes, VHandle* ph);
V_API VResult VValueCreateFromStringN(VHandle hString, uint32_t attributes, VHandle* ph);
V_API VResult VValueCreateFromBoolean(VBool b, uint32_t attributes, VHandle* ph);
V_API VResult VValueCreateFromInt32(int32_t n, uint32_t attributes, VHandle* ph);
V_API VResult VValueGetType(VHandle hValue, VHandle* phType);

/* Conversions, each as (h, 0, 0, &out); flags and reserved: pass 0 (ignored).
 * A string converts to a number or a boolean when it try-parses; a number or
 * boolean converts to its decimal text ("true"/"false" for booleans); an
 * int32 converts to size when not negative, a size to int32 when it fits.
 * Anything else fails with V_E_INVALID_ARG. */
V_API VResult VValueToString(VHandle h, uint32_t flags, intptr_t reserved, VHandle* phString);
V_API VResult VValueToBoolean(VHandle h, uint32_t flags, intptr_t reserved, VBool* pOut);
V_API VResult VValueToInt32(VHandle h, uint32_t flags, intptr_t reserved, int32_t* pOut);
V_API VResult VValueToSizeType(VHandle h, uint32_t flags, intptr_t reserved, uint64_t* pOut);

/* Try-parse: succeed (0) also when the text does not parse, with *pParsed 0
 * and *pValue untouched. Booleans: "1", "true", "yes", "on" and "0", "false",
 * "no", "off", ASCII case ignored. Integers: optional sign, decimal digits, or
 * "0x" and hexadecimal digits, within the 32-bit range. Surrounding spaces and
 * tabs are ignored. */
V_API VResult VBooleanTryParseN(VHandle hString, uint32_t flags, VBool* pValue, VBool* pParsed);
V_API VResult VInt32TryParseN(VHandle hString, uint32_t flags, int32_t* pValue, VBool* pParsed);

/* --------------------------------------------- parameters and properties */

/* Attribute flags of parameter and property descriptors. The host keeps them
 * with the descriptor for its applications; it enforces none of them. */
#define V_ATTR_HAS_DEFAULT 0x10000000u /* the parameter has a default worth showing */
#define V_ATTR_OPTIONAL 0x20000000u    /* the parameter may be left out */
#define V_ATTR_GETTER 0x02000000u      /* the property's value is read through a getter */
#define V_ATTR_READ_ONLY 0x00004000u   /* the property cannot be set */

/* Descriptor names may carry '|' marks (e.g. "UseMxP|E|G"); values are keyed
 * by the name without them ("UseMxPEG"). Names are compared exactly. */

/* A parameter descriptor; hDefault (may be NULL) must be of hType.
 * reserved1..6: pass 0 (ignored). */
V_API VResult VCustomParameterDescriptorCreate(VHandle hName, VHandle hType, uint32_t attributes,
                                               intptr_t reserved1, VHandle hDefault,
                                               intptr_t reserved2, intptr_t reserved3,
                                               intptr_t reserved4, intptr_t reserved5,
                                               intptr_t reserved6, VHandle* ph);
V_API VResult VCustomParameterDescriptorTypeOf(VHandle* phType);
V_API VResult VParameterDescriptorGetDefault(VHandle hDescriptor, VHandle* phDefault);

/* Accessors of parameter and property descriptors alike. */
V_API VResult VPropertyDescriptorGetName(VHandle hDescriptor, VHandle* phName); /* with marks */
V_API VResult VPropertyDescriptorGetKey(VHandle hDescriptor, VHandle* phKey);   /* without */
V_API VResult VPropertyDescriptorGetPropertyType(VHandle hDescriptor, VHandle* phType);
V_API VResult VPropertyDescriptorGetAttributes(VHandle hDescriptor, uint32_t* pAttributes);
/* The data value given to a custom property descriptor (new reference). */
V_API VResult VCustomPropertyDescriptorGetData(VHandle hDescriptor, VHandle* phData);
V_API VResult VCustomPropertyDescriptorTypeOf(VHandle* phType);

/* Property bag: named values in the order first added. Adding a name that is
 * present replaces its value. */
V_API VResult VPropertyBagTypeOf(VHandle* phType);
V_API VResult VPropertyBagCreate(VHandle* phBag);
V_API VResult VPropertyBagAddW(VHandle hBag, const wchar_t* name, VHandle hValue);
/* *phValue is NULL when the bag has no such name (result 0). */
V_API VResult VPropertyBagGetW(VHandle hBag, const wchar_t* name, VHandle* phValue);
V_API VResult VPropertyBagGetCount(VHandle hBag, uint32_t* pCount);
V_API VResult VPropertyBagGetAt(VHandle hBag, uint32_t index, VHandle* phName, VHandle* phValue);

/* Parameter bag: one value per descriptor, starting with the descriptor's
 * default (NULL when it has none). */
V_API VResult VParameterBagTypeOf(VHandle* phType);
V_API VResult VParameterBagCreate(const VHandle* descriptors, uint32_t count, VHandle* phBag);
/* Takes the values of a property bag, each converted to its parameter's
 * type (V_E_INVALID_ARG when it does not convert). With
 * V_APPLY_IGNORE_UNKNOWN, properties that name no parameter are skipped;
 * without, they fail with V_E_NOT_FOUND. Nothing is changed on failure. A
 * NULL hProperties applies nothing. */
#define V_APPLY_IGNORE_UNKNOWN 1u
V_API VResult VParameterBagApplyPropertyBag(VHandle hBag, VHandle hProperties, uint32_t flags);
/* The value of the parameter with this name (marks ignored): a new
 * reference, or NULL for one with neither default nor value. A name that no
 * descriptor has fails with V_E_NOT_FOUND. */
V_API VResult VParameterBagGetW(VHandle hBag, const wchar_t* name, VHandle* phValue);

/* Expandable object: carries a property bag that travels with it. */
V_API VResult VExpandableObjectTypeOf(VHandle* phType);
V_API VResult VExpandableObjectCreate(VHandle* ph);
/* The object's own bag (new reference, shared: additions are seen by all). */
V_API VResult VExpandableObjectGetProperties(VHandle h, VHandle* phBag);

/* Callback: a raw function pointer with a context. Callers cast their
 * function to VRawFunction; whoever calls it casts it back to its real type. */
typedef void (*VRawFunction)(void);
V_API VResult VCallbackTypeOf(VHandle* phType);
V_API VResult VCallbackCreateRaw(VRawFunction function, void* context, VHandle* phCallback);
V_API VResult VCallbackSet(VHandle source, VHandle* pField);
V_API VResult VCallbackGetRaw(VHandle hCallback, VRawFunction* pFunction, void** pContext);

/* ----------------------------------------------------------------- lists */

/* A list embedded in the caller's record, initialised in place. All-zero
 * storage (a zero-filled record, or a disposed list) is an empty list that
 * reads as empty and accepts VListDispose, VListClear, VListGetCount; adding
 * needs VListInit first. Not thread-safe: callers guard it. */
typedef struct VList {
    V_ALIGN8 unsigned char opaque[40];
} VList;

/* A list of elementSize-byte elements (the module uses 8). flags: pass 0 (ignored). */
V_API VResult VListInit(VList* list, size_t elementSize, uint32_t flags);
/* A list of handles of the kind typeOf names; it holds a reference to each. */
V_API VResult VListInitP(VList* list, uint32_t flags, VTypeOfFunction typeOf);
/* Appends a copy of the size bytes at pElement (size = the element size). */
V_API VResult VListAdd(VList* list, uint32_t flags, const void* pElement, size_t size);
/* Appends a new reference to *phElement, which must be of the list's kind. */
V_API VResult VListAddP(VList* list, VTypeOfFunction typeOf, const VHandle* phElement, size_t size);
/* Removes the first element equal (bytewise) to *pElement, closing the gap.
 * pRemoved (may be NULL) tells whether one was found; when it is NULL a
 * missing element fails with V_E_NOT_FOUND. */
V_API VResult VListRemove(VList* list, uint32_t flags, const void* pElement, size_t size,
                          VBool* pRemoved);
V_API VResult VListRemoveAt(VList* list, uint32_t index);
/* The elements lie in one contiguous array: *ppStart is its first element,
 * *ppEnd one past its last (both NULL for an empty list). Valid until the
 * list next changes. ppStart/ppEnd are addresses of pointer variables. */
V_API VResult VListGetStart(const VList* list, size_t elementSize, uint32_t flags, void* ppStart);
V_API VResult VListGetEnd(const VList* list, size_t elementSize, uint32_t flags, void* ppEnd);
V_API VResult VListGetCount(const VList* list, uint32_t* pCount);
V_API VResult VListClear(VList* list);   /* releases held references */
V_API VResult VListDispose(VList* list); /* clears, frees, leaves all-zero storage */
/* Hands the elements of a handle list over as a VCAllocArray array (NULL for
 * none) with its count, references included, and empties the list. */
V_API VResult VListDetachArrayP(VList* list, uint32_t flags, VTypeOfFunction typeOf,
                                VHandle** pArray, uint32_t* pCount);

/* ----------------------------------------------------------------- queue */

/* A first-in first-out queue of fixed-size items, copied in and out, embedded
 * in the caller's record. Not thread-safe: callers guard it. */
typedef struct VQueue {
    V_ALIGN8 unsigned char opaque[56];
} VQueue;

/* Room for initialCapacity items of itemSize bytes, growing on demand up to
 * maximumCapacity (0: no limit). Enqueue on a queue at its maximum fails with
 * V_E_INVALID_STATE. flags, reserved and pReserved: pass 0 (ignored). */
V_API VResult VQueueInitEx(VQueue* queue, size_t itemSize, uint32_t flags, uint32_t initialCapacity,
                           uint32_t maximumCapacity, uint32_t reserved, void* pReserved);
V_API VResult VQueueEnqueue(VQueue* queue, uint32_t flags, const void* pItem, size_t itemSize);
/* Empty queue: V_E_NOT_FOUND. */
V_API VResult VQueueDequeue(VQueue* queue, uint32_t flags, void* pItem, size_t itemSize);
V_API VResult VQueuePeek(const VQueue* queue, uint32_t flags, void* pItem, size_t itemSize);
V_API VResult VQueueGetCount(const VQueue* queue, uint32_t* pCount);
V_API VResult VQueueGetCapacity(const VQueue* queue, uint32_t* pCapacity);
V_API VResult VQueueClear(VQueue* queue);
V_API VResult VQueueDispose(VQueue* queue);

/* -------------------------------------------------------------- monitors */

/* A re-entrant mutual-exclusion lock embedded in the caller's record. Every
 * Enter by a thread needs one Exit by the same thread. Enter on storage that
 * was never initialised (all zero) fails with V_E_INVALID_STATE instead of
 * locking nothing. Dispose needs the monitor not held. */
typedef struct VMonitor {
    V_ALIGN8 unsigned char opaque[64];
} VMonitor;

V_API VResult VMonitorInit(VMonitor* monitor);
V_API VResult VMonitorEnter(VMonitor* monitor);
V_API VResult VMonitorExit(VMonitor* monitor);
V_API VResult VMonitorDispose(VMonitor* monitor);

/* ---------------------------------------------------------------- events */

/* manualReset non-zero: stays signalled until VObjectReset; zero: one waiter
 * is released per set. initialState non-zero: created signalled. */
V_API VResult VSyncEventTypeOf(VHandle* phType);
V_API VResult VSyncEventCreate(VBool manualReset, VBool initialState, VHandle* phEvent);
V_API VResult VSyncEventSet(VHandle hEvent);
/* Waits without a time limit until the object is signalled. */
V_API VResult VWaitObjectWaitFor(VHandle hObject);
/* Waits at most timeoutMs milliseconds; *pSignaled tells whether it was. */
V_API VResult VWaitObjectWaitForEx(VHandle hObject, uint32_t timeoutMs, VBool* pSignaled);

/* --------------------------------------------------------------- threads */

/* The function's return value is kept and readable after the join. */
typedef int32_t (*VThreadFunction)(void* argument);
V_API VResult VThreadTypeOf(VHandle* phType);
V_API VResult VThreadCreate(VThreadFunction function, void* argument, VHandle* phThread);
/* Waits for the thread's end; joining an ended or joined thread returns at
 * once, joining from the thread itself fails with V_E_INVALID_STATE. A thread
 * whose last handle is released without a join runs on, detached. */
V_API VResult VThreadJoin(VHandle hThread);
V_API VResult VThreadGetExitCode(VHandle hThread, int32_t* pCode); /* after the join */

/* --------------------------------------------------------------- sockets */

#define V_SOCKET_FAMILY_INET 1             /* IPv4 or IPv6, decided by the address */
#define V_SOCKET_TYPE_STREAM 1             /* a byte stream */
#define V_SOCKET_PROTOCOL_TCP 6            /* the IANA protocol number of TCP */
#define V_SOCKET_LEVEL_HOST (-1)           /* options of the host's socket layer */
#define V_SOCKET_OPTION_RECEIVE_TIMEOUT 14 /* uint32_t milliseconds, 0: none */

V_API VResult VSocketTypeOf(VHandle* phType);
/* Only the TCP stream socket above is supported; flags must be 0. */
V_API VResult VSocketCreate(int32_t family, int32_t type, int32_t protocol, uint32_t flags,
                            VHandle* phSocket);
/* Level -1, option 14: the receive timeout (4 bytes, milliseconds). It bounds
 * every VSocketReceive and the connect; a receive that times out fails with
 * V_E_TIMEOUT. The effective timeout is capped by the host-wide setting
 * below. Other options: V_E_UNSUPPORTED. */
V_API VResult VSocketSetSocketOption(VHandle hSocket, int32_t level, int32_t option,
                                     const void* pValue, size_t size);
/* Host-wide cap on socket timeouts in milliseconds, 0 for none. Initialised
 * from the environment variable VHOST_SOCKET_TIMEOUT_CAP_MS; tests shorten it.
 * Applies to sockets whose option is set afterwards. */
V_API void VSocketSetTimeoutCap(uint32_t milliseconds);
V_API uint32_t VSocketGetTimeoutCap(void);
/* Connects to a host name or a numeric IPv4 or IPv6 address (a string handle),
 * trying each resolved address in turn. */
V_API VResult VSocketConnectN(VHandle hSocket, VHandle hAddress, int32_t port);
/* Sends up to length bytes: waits (at most the receive timeout) until the
 * connection takes some, then sends what fits; *pSent may be fewer than
 * length. flags: pass 0 (ignored). */
V_API VResult VSocketSend(VHandle hSocket, const void* bytes, size_t length, uint32_t flags,
                          size_t* pSent);
/* Receives up to capacity bytes; *pReceived 0 means the peer closed. */
V_API VResult VSocketReceive(VHandle hSocket, void* buffer, size_t capacity, uint32_t flags,
                             size_t* pReceived);
/* Shuts the connection down in both directions: a receive or send in
 * progress on another thread returns, a connect in progress gives up within
 * about 50 ms, and a later connect fails. The handle stays valid. */
V_API VResult VSocketShutdown(VHandle hSocket);
/* For the host application only (a plug-in must not call it): shuts down
 * every socket of the process, whoever made it, as VSocketShutdown does, so
 * that a plug-in call blocked on the network (a start waiting for its first
 * picture) returns with an error. Until VSocketResetInterrupt, every later
 * connect and receive of the process fails at once with V_E_NETWORK, on old
 * and new sockets alike. Safe from any thread, also more than once; not
 * from a signal handler (it takes a lock): call it from a watcher thread. */
V_API void VSocketInterruptAll(void);
/* Lets sockets made after this call connect and receive again; sockets shut
 * down by the interrupt stay shut down. */
V_API void VSocketResetInterrupt(void);
/* Non-zero between VSocketInterruptAll and VSocketResetInterrupt. */
V_API VBool VSocketIsInterrupted(void);

/* ------------------------------------------------ files and configuration */

/* directory + "/" + name; an absolute name or an empty directory gives name. */
V_API VResult VPathCombineP1NW(VHandle hDirectory, const wchar_t* name, VHandle* phPath);
/* *pExists non-zero for an existing file that is not a directory. */
V_API VResult VFileExistsN(VHandle hPath, VBool* pExists);

/* Configuration reader (INI files; syntax in host/README.md). */
#define V_CONFIG_ITEM_KEY_VALUE 1
#define V_CONFIG_ITEM_SECTION_BEGIN 2
#define V_CONFIG_ITEM_SECTION_END 3
#define V_CONFIG_ITEM_END_OF_FILE 4

V_API VResult VConfigReaderTypeOf(VHandle* phType);
/* Reads the whole file (at most 16 MiB) into memory. A reader is used by one
 * thread at a time. */
V_API VResult VConfigReaderCreateFromFileN(VHandle hPath, VHandle* phReader);
/* The next item: 1 a key and its value, 2 a section begins, 3 the current
 * section ends (before the next begins, and at the end of the file), 4 the
 * end of the file (repeated on later calls). A malformed line fails with
 * V_E_FORMAT and a text naming the file and line; reading further fails the
 * same way. */
V_API VResult VConfigReaderRead(VHandle hReader, int32_t* pItemKind);
/* The current section's name ("" before the first section). */
V_API VResult VConfigReaderGetSectionName(VHandle hReader, VHandle* phString);
/* Key and value of the current key/value item; V_E_INVALID_STATE otherwise. */
V_API VResult VConfigReaderGetKey(VHandle hReader, VHandle* phString);
V_API VResult VConfigReaderGetValue(VHandle hReader, VHandle* phString);
/* The 1-based line of the item the last read returned (a section's end: the
 * line of the next section header, or the file's last line). */
V_API VResult VConfigReaderGetLine(VHandle hReader, uint32_t* pLine);

/* ------------------------------------------------------------------ trace */

V_API VResult VTraceSourceTypeOf(VHandle* phType);
V_API VResult VTraceSourceCreateW(const wchar_t* name, VHandle* phSource);

/* ----------------------------------------------------- modules, plug-ins */

/* A module-of function hands out a new reference to a module object. */
typedef VResult (*VModuleOfFunction)(VHandle* phModule);
typedef VResult (*VModuleCreateFunction)(VHandle* phModule);
typedef VResult (*VModuleInitFunction)(void);
/* flag non-zero: the process is ending, release nothing. */
typedef VResult (*VModuleUninitFunction)(int32_t flag);
/* version: major number in the high byte, minor in the low byte.
 * hostCallbacks: the host's notification table of the plug-in's interface
 * type (VDeviceManagerNotifications for "VDeviceManager"), owned by the host.
 * hPlugin: the host's plug-in object, to pass to notifications and to
 * VPluginUnplug. */
typedef VResult (*VPluginPlugFunction)(VHandle hDirectory, uint16_t version,
                                       const void* hostCallbacks, VHandle hPlugin);
typedef VResult (*VPluginUnplugFunction)(void);

/* One entry of a plug-in's interface-version table: the plug-in serves every
 * host interface version from minimumVersion to version of the same major
 * number through the interface table at pInterface. 16 bytes. */
typedef struct VPluginInterfaceVersion {
    uint16_t version;
    uint16_t minimumVersion;
    uint32_t reserved; /* 0 */
    const void* pInterface;
} VPluginInterfaceVersion;

/* Module options (kept for host applications; the host enforces none).
 * V_MODULE_OPTION_PLUGIN: the module is a plug-in that the host loads on
 * demand and may unload. */
#define V_MODULE_OPTION_PLUGIN 4u

V_API VResult VModuleTypeOf(VHandle* phType);
V_API VResult VPluginModuleTypeOf(VHandle* phType);

/* Calls creator, records the module it makes in the host's registry and
 * hands it out in *phModule (the registry keeps a reference of its own). */
V_API VResult VModuleRegister(VModuleCreateFunction creator, VHandle* phModule);
/* Removes *phModule from the registry, releases it and sets it to NULL. A
 * NULL *phModule is no error. */
V_API VResult VModuleUnregister(VHandle* phModule);
/* Succeeds when the module that moduleOf hands out has been initialised by
 * the host (V_E_INVALID_STATE otherwise). flags: pass 0 (ignored). */
V_API VResult VModuleCheckInitP(VModuleOfFunction moduleOf, uint32_t flags);

/* An empty plug-in module (new reference). */
V_API VResult VPluginModuleCreate(VHandle* phModule);

/* Module description; texts are copied. */
V_API VResult VModuleSetOptions(VHandle hModule, uint32_t options);
/* The table is referred to, not copied: it must be in static storage. */
V_API VResult VModuleSetDependences(VHandle hModule, const VModuleOfFunction* dependences,
                                    uint32_t count);
V_API VResult VModuleSetInit(VHandle hModule, VModuleInitFunction init);
V_API VResult VModuleSetUninit(VHandle hModule, VModuleUninitFunction uninit);
V_API VResult VModuleSetNameW(VHandle hModule, const wchar_t* text);
V_API VResult VModuleSetTitleW(VHandle hModule, const wchar_t* text);
V_API VResult VModuleSetProductW(VHandle hModule, const wchar_t* text);
V_API VResult VModuleSetCompanyW(VHandle hModule, const wchar_t* text);
V_API VResult VModuleSetCopyrightW(VHandle hModule, const wchar_t* text);
V_API VResult VModuleSetIdW(VHandle hModule, const wchar_t* text);
V_API VResult VModuleSetNativeIdW(VHandle hModule, const wchar_t* text);
V_API VResult VModuleSetVersionMajor(VHandle hModule, uint16_t n);
V_API VResult VModuleSetVersionMinor(VHandle hModule, uint16_t n);
V_API VResult VModuleSetVersionBuild(VHandle hModule, uint16_t n);
V_API VResult VModuleSetVersionRevision(VHandle hModule, uint16_t n);

/* Plug-in description (plug-in modules only). */
V_API VResult VPluginModuleSetPluginNameW(VHandle hModule, const wchar_t* text);
V_API VResult VPluginModuleSetInterfaceTypeW(VHandle hModule, const wchar_t* text);
V_API VResult VPluginModuleSetPriority(VHandle hModule, int32_t priority);
/* A list of plug-in names separated by ';', or NULL for none. */
V_API VResult VPluginModuleSetIncompatiblePluginsW(VHandle hModule, const wchar_t* text);
V_API VResult VPluginModuleSetPlug(VHandle hModule, VPluginPlugFunction plug);
V_API VResult VPluginModuleSetUnplug(VHandle hModule, VPluginUnplugFunction unplug);
/* The table is referred to, not copied: it must be in static storage. */
V_API VResult VPluginModuleSetInterfaceVersions(VHandle hModule,
                                                const VPluginInterfaceVersion* table,
                                                uint32_t count);

/* Reading a module description back (host applications, tests). */
typedef enum VModuleText {
    V_MODULE_TEXT_NAME = 0,
    V_MODULE_TEXT_TITLE,
    V_MODULE_TEXT_PRODUCT,
    V_MODULE_TEXT_COMPANY,
    V_MODULE_TEXT_COPYRIGHT,
    V_MODULE_TEXT_ID,
    V_MODULE_TEXT_NATIVE_ID,
    V_MODULE_TEXT_PLUGIN_NAME,
    V_MODULE_TEXT_INTERFACE_TYPE,
    V_MODULE_TEXT_INCOMPATIBLE_PLUGINS
} VModuleText;
/* *phText is NULL for a text never set. */
V_API VResult VModuleGetText(VHandle hModule, VModuleText which, VHandle* phText);
V_API VResult VModuleGetOptions(VHandle hModule, uint32_t* pOptions);
/* major, minor, build, revision */
V_API VResult VModuleGetVersion(VHandle hModule, uint16_t version[4]);
V_API VResult VModuleGetDependences(VHandle hModule, const VModuleOfFunction** pTable,
                                    uint32_t* pCount);
V_API VResult VModuleIsInitialized(VHandle hModule, VBool* pInitialized);
V_API VResult VPluginModuleGetPriority(VHandle hModule, int32_t* pPriority);
V_API VResult VPluginModuleGetInterfaceVersions(VHandle hModule,
                                                const VPluginInterfaceVersion** pTable,
                                                uint32_t* pCount);

/* Unplugs the plug-in that hPlugin (the handle given to its plug function)
 * stands for, through the same path as VHostPluginUnplug. A plug-in that is
 * not plugged: 0, nothing done. */
V_API VResult VPluginUnplug(VHandle hPlugin);

/* The module objects of the host libraries, always initialised. */
V_API VResult VCoreModuleOf(VHandle* phModule);

#ifdef __cplusplus
}
#endif
