// Per-thread last error and error objects.
#include "core/internal.hpp"

#include <cstdio>
#include <mutex>
#include <new>

namespace vhost {

// Keeps the last error of each thread and turns it into objects that can be passed around. The
// helpers nullArg, wrongKind, hostError and outOfMemory all end in setError, which fills the
// thread's record and returns the code, so a caller can record and return in one statement.
// VErrorGetLastEx copies the record into an ErrorObject, and VErrorSetLastEx copies such an object
// back, on the same or another thread. Warnings take a separate path: VReportA sends them to one
// process-wide handler, or to stderr when none is set.
const TypeInfo kErrorType{"Error", &kObjectType, ValueKind::None, 0};

namespace {

// A default-constructed record stands for "no error".
struct LastError {
    VResult code = 0;
    std::string message;
    std::string parameter;
    uint32_t flags = 0;
};

// Each thread's own record; a thread sees only what it set itself.
thread_local LastError tLastError;

class ErrorObject final : public VObject {
public:
    explicit ErrorObject(LastError e) : VObject(kErrorType), error(std::move(e)) {}
    VResult clone(VHandle* out) const override {
        auto* copy = newObject<ErrorObject>(error);
        if (copy == nullptr) {
            return outOfMemory();
        }
        *out = copy;
        return 0;
    }
    const LastError error;
};

} // namespace

// Replaces the whole record, so no parameter or flags of an earlier error remain. Returns code
// unchanged.
VResult setError(VResult code, std::string_view message, std::string_view parameter) {
    LastError& e = tLastError;
    e.code = code;
    e.message.assign(message);
    e.parameter.assign(parameter);
    e.flags = 0;
    return code;
}

// For "hReader" the message is "hReader is NULL" and the parameter is "hReader".
VResult nullArg(const char* name) {
    return setError(V_E_NULL_POINTER, std::string(name) + " is NULL", name);
}

VResult hostError(VResult code) {
    return setError(code, VErrorGetCodeTextA(code));
}

// Builds messages such as "hReader is not a ConfigReader" from the expected type's name.
VResult wrongKind(const char* name, const TypeInfo& expected) {
    return setError(V_E_INVALID_ARG, std::string(name) + " is not a " + expected.name, name);
}

VResult outOfMemory() {
    return hostError(V_E_OUT_OF_MEMORY);
}

} // namespace vhost

using namespace vhost;

extern "C" {

// Returns string literals, never null, so the caller must not free them. A code not listed gets
// the default text.
V_API const char* VErrorGetCodeTextA(VResult code) {
    switch (code) {
    case V_OK:
        return "No error";
    case V_E_FAIL:
        return "The operation failed";
    case V_E_OUT_OF_MEMORY:
        return "Not enough memory";
    case V_E_NOT_SUPPORTED:
        return "The object does not support the operation";
    case V_E_NO_INTERFACE:
        return "The requested object or interface is not available";
    case V_E_UNSUPPORTED:
        return "The version or item is not supported";
    case V_E_TIMEOUT:
        return "The operation timed out";
    case V_E_INVALID_STATE:
        return "The object is not in a state that allows the operation";
    case V_E_NOT_FOUND:
        return "The item was not found";
    case V_E_IO:
        return "A file operation failed";
    case V_E_INVALID_ARG:
        return "An argument is invalid";
    case V_E_NULL_POINTER:
        return "A required pointer argument is NULL";
    case V_E_BUFFER_TOO_SMALL:
        return "The buffer is too small";
    case V_E_FORMAT:
        return "The data is malformed";
    case V_E_NETWORK:
        return "A network operation failed";
    default:
        return "Unknown error";
    }
}

// A null message is replaced by the standard text for the code, a null parameter name by an empty
// one. The three integer arguments are ignored.
V_API VResult VErrorSetLastW(VResult code, const wchar_t* message, const wchar_t* parameterName,
                             intptr_t, intptr_t, intptr_t) {
    // The converted temporaries live until setError has returned, and setError copies them.
    return setError(code, message != nullptr ? toUtf8(message) : VErrorGetCodeTextA(code),
                    parameterName != nullptr ? toUtf8(parameterName) : std::string());
}

// Same as the wide variant, but the narrow text is stored as it comes, without conversion.
V_API VResult VErrorSetLastMPNA(VResult code, const char* message, const char* parameterName,
                                intptr_t, intptr_t, intptr_t) {
    return setError(code, message != nullptr ? message : VErrorGetCodeTextA(code),
                    parameterName != nullptr ? parameterName : "");
}

V_API VResult VErrorGetLastEx(uint32_t, VHandle* phError) {
    if (phError == nullptr) {
        return nullArg("phError");
    }
    *phError = nullptr;
    auto* object = newObject<ErrorObject>(tLastError);
    if (object == nullptr) {
        return outOfMemory();
    }
    *phError = object;
    return 0;
}

// On success the return value is the restored code, not the outcome of the call, so a negative
// result is normal here.
V_API VResult VErrorSetLastEx(VHandle hError, uint32_t flags) {
    if (hError == nullptr) {
        return nullArg("hError");
    }
    auto* object = as<ErrorObject>(hError, kErrorType);
    if (object == nullptr) {
        return wrongKind("hError", kErrorType);
    }
    tLastError = object->error;
    // Set after the copy, because the caller's flags take the place of those in the object.
    tLastError.flags = flags;
    return tLastError.code;
}

// Prints the number passed in, but the message of the thread's record; the standard text for code
// is used only if that message is empty. The record stays as it was.
V_API VResult VErrorReport(VResult code) {
    const LastError& e = tLastError;
    const int written =
        std::fprintf(stderr, "host error %d: %s%s%s\n", static_cast<int>(code),
                     e.message.empty() ? VErrorGetCodeTextA(code) : e.message.c_str(),
                     e.parameter.empty() ? "" : " parameter ", e.parameter.c_str());
    return written < 0 ? V_E_IO : 0;
}

namespace {
// Guards the handler and its context, which must change together so that a handler never gets
// another one's context.
std::mutex gReportMutex;
VReportHandler gReportHandler = nullptr;
void* gReportContext = nullptr;
} // namespace

// A null handler brings back the output to stderr. The call waits for a handler that is still
// running.
V_API VResult VReportSetHandler(VReportHandler handler, void* context) {
    std::lock_guard<std::mutex> lock(gReportMutex);
    gReportHandler = handler;
    gReportContext = context;
    return 0;
}

V_API VResult VReportA(int32_t severity, const char* text) {
    if (text == nullptr) {
        return nullArg("text");
    }
    // Held while the handler runs, so a handler being replaced is never
    // called after VReportSetHandler returned.
    std::lock_guard<std::mutex> lock(gReportMutex);
    // The mutex is not recursive, so a handler must not call VReportA or VReportSetHandler. The
    // severity reaches the handler but is not part of the stderr text.
    if (gReportHandler != nullptr) {
        gReportHandler(gReportContext, severity, text);
        return 0;
    }
    return std::fprintf(stderr, "host warning: %s\n", text) < 0 ? V_E_IO : 0;
}

V_API VResult VErrorGetLastCode(void) {
    return tLastError.code;
}
// The pointer refers to the thread's own record: it is valid until that thread sets or clears its
// error, and must be copied to be kept longer.
V_API const char* VErrorGetLastMessageA(void) {
    return tLastError.message.c_str();
}
V_API const char* VErrorGetLastParameterA(void) {
    return tLastError.parameter.c_str();
}
V_API uint32_t VErrorGetLastFlags(void) {
    return tLastError.flags;
}
V_API void VErrorClearLast(void) {
    tLastError = LastError{};
}

// The handle is checked before the output pointer, and *pCode is written only on success.
V_API VResult VErrorGetCode(VHandle hError, VResult* pCode) {
    auto* object = as<ErrorObject>(hError, kErrorType);
    if (object == nullptr) {
        return hError == nullptr ? nullArg("hError") : wrongKind("hError", kErrorType);
    }
    if (pCode == nullptr) {
        return nullArg("pCode");
    }
    *pCode = object->error.code;
    return 0;
}

// Shared body of the two text getters; the flag picks parameter or message. The text is copied
// into a new string object, and *ph stays untouched on failure.
static VResult errorText(VHandle hError, bool parameter, VHandle* ph) {
    auto* object = as<ErrorObject>(hError, kErrorType);
    if (object == nullptr) {
        return hError == nullptr ? nullArg("hError") : wrongKind("hError", kErrorType);
    }
    if (ph == nullptr) {
        return nullArg("phString");
    }
    StringObject* s = newString(parameter ? object->error.parameter : object->error.message);
    if (s == nullptr) {
        return V_E_OUT_OF_MEMORY;
    }
    *ph = s;
    return 0;
}

V_API VResult VErrorGetMessage(VHandle hError, VHandle* phMessage) {
    return errorText(hError, false, phMessage);
}

V_API VResult VErrorGetParameterName(VHandle hError, VHandle* phName) {
    return errorText(hError, true, phName);
}

V_API VResult VErrorTypeOf(VHandle* phType) {
    return typeOf(kErrorType, phType);
}

} // extern "C"
