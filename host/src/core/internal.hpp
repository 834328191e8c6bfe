// The host's object model, shared by VCore, VMedia and VDevices. VCore
// exports these classes and helpers to its two sibling libraries; plug-ins see
// only the C headers.
#pragma once

#include "VCore.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#define VHOST_INTERNAL __attribute__((visibility("default")))

namespace vhost {

// What a type object describes. Every object points to the TypeInfo of its
// kind; kinds form single inheritance through `base`. Value kinds (Boolean,
// Int32, Size, String) also give the byte size of one value, used by
// VValueCreate and VTypeCopyValue.
enum class ValueKind { None, Boolean, Int32, Size, Handle };

struct TypeInfo {
    const char* name;
    const TypeInfo* base;
    ValueKind valueKind;
    size_t valueSize; // 0 for kinds that are not values
};

VHOST_INTERNAL extern const TypeInfo kObjectType;
VHOST_INTERNAL extern const TypeInfo kTypeType;
VHOST_INTERNAL extern const TypeInfo kStringType;
VHOST_INTERNAL extern const TypeInfo kBooleanType;
VHOST_INTERNAL extern const TypeInfo kInt32Type;
VHOST_INTERNAL extern const TypeInfo kSizeType;
VHOST_INTERNAL extern const TypeInfo kValueType;
VHOST_INTERNAL extern const TypeInfo kPropertyDescriptorType;
VHOST_INTERNAL extern const TypeInfo kCustomParameterDescriptorType;
VHOST_INTERNAL extern const TypeInfo kCustomPropertyDescriptorType;
VHOST_INTERNAL extern const TypeInfo kPropertyBagType;
VHOST_INTERNAL extern const TypeInfo kExpandableObjectType;
VHOST_INTERNAL extern const TypeInfo kCallbackType;

// Hands out the one type object of `info` (type objects are immortal).
VHOST_INTERNAL VResult typeOf(const TypeInfo& info, VHandle* phType);
// The TypeInfo a type function names, or null (last error set) when the
// function is null, fails or yields no type object.
VHOST_INTERNAL const TypeInfo* resolveTypeOf(VTypeOfFunction typeOf, const char* paramName);
// The TypeInfo of a type handle, or null (last error set).
VHOST_INTERNAL const TypeInfo* typeInfoOf(VHandle hType, const char* paramName);

// ------------------------------------------------------------ errors

// Records the calling thread's last error and returns code.
VHOST_INTERNAL VResult setError(VResult code, std::string_view message,
                                std::string_view parameter = {});
// -11 "<name> is NULL" with parameter <name>.
VHOST_INTERNAL VResult nullArg(const char* name);
// The host's own text for code.
VHOST_INTERNAL VResult hostError(VResult code);
// -10 "<name> is not a <kind>" with parameter <name>.
VHOST_INTERNAL VResult wrongKind(const char* name, const TypeInfo& expected);
// -2, the allocation failure.
VHOST_INTERNAL VResult outOfMemory();

// ------------------------------------------------------------ allocations

// The test hook of VHostTest.h (VHostTestFailAllocationAfter). Off, an
// allocation pays one relaxed load of this flag.
VHOST_INTERNAL extern std::atomic<bool> gAllocationHookOn;
// Counts the allocation and says whether the hook makes it fail.
VHOST_INTERNAL bool allocationRefusedByHook();
// True when the host's allocation about to be made is to fail (the caller
// then records -2 as for a real failure).
inline bool allocationRefused() {
    return gAllocationHookOn.load(std::memory_order_relaxed) && allocationRefusedByHook();
}
// Memory blocks handed out and not yet freed (VHostTestGetLiveCounts): every
// allocation of the host's allocator, list and queue storage.
VHOST_INTERNAL void countBlocks(int delta);

// ------------------------------------------------------------ text

VHOST_INTERNAL std::string toUtf8(const wchar_t* text, ptrdiff_t length = -1);
// Zeroes n bytes so that the compiler cannot drop the stores: texts such as a
// camera file with its password must not outlive their use in freed memory.
VHOST_INTERNAL void wipeBytes(void* p, size_t n);
// Zeroes the whole buffer of s (its capacity, not just its size) and empties it.
VHOST_INTERNAL void wipe(std::string& s);
VHOST_INTERNAL void wipe(std::wstring& s);
VHOST_INTERNAL std::wstring toWide(std::string_view utf8);

} // namespace vhost

// The root of every host object. A VHandle is a VObject*. The reference count
// is atomic; the object is deleted by the release that takes it to zero.
// Immortal objects (the type objects, the host's module objects) ignore
// counting.
struct VHOST_INTERNAL VObject {
    // Both count the objects alive (VHostTestGetLiveCounts).
    explicit VObject(const vhost::TypeInfo& info);
    VObject(const VObject&) = delete;
    VObject& operator=(const VObject&) = delete;
    virtual ~VObject();

    // A new independent copy; default: V_E_NOT_SUPPORTED.
    virtual VResult clone(VHandle* out) const;
    // VObjectReset; default: V_E_NOT_SUPPORTED.
    virtual VResult reset();
    // VWaitObjectWaitFor; timeoutMs < 0 waits without limit.
    virtual VResult waitFor(int64_t timeoutMs, bool* signaled);

    bool isA(const vhost::TypeInfo& info) const;

    const vhost::TypeInfo* type;
    std::atomic<uint32_t> refs{1};
    bool immortal = false;
};

namespace vhost {

VHOST_INTERNAL void retain(VObject* object);
VHOST_INTERNAL void release(VObject* object);

// The object as T when it is of kind `info`, else null.
template <class T>
T* as(VHandle h, const TypeInfo& info) {
    return (h != nullptr && h->isA(info)) ? static_cast<T*>(h) : nullptr;
}

// A new host object, or null when memory runs out or the test hook refuses
// it; the caller records -2. The arguments are evaluated either way, so a Ref
// given to the constructor is released when there is no object.
template <class T, class... Args>
T* newObject(Args&&... args) {
    if (allocationRefused()) {
        return nullptr;
    }
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

// An owning reference for use inside the host.
class Ref {
public:
    Ref() = default;
    // Adopts a reference that the caller already owns.
    static Ref adopt(VObject* object) {
        Ref r;
        r.object_ = object;
        return r;
    }
    // Takes a new reference.
    static Ref share(VObject* object) {
        retain(object);
        return adopt(object);
    }
    Ref(const Ref& other) : object_(other.object_) { retain(object_); }
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { release(object_); }

    VObject* get() const { return object_; }
    // Hands the reference over to the caller.
    VObject* detach() {
        VObject* o = object_;
        object_ = nullptr;
        return o;
    }
    explicit operator bool() const { return object_ != nullptr; }

private:
    VObject* object_ = nullptr;
};

// An immutable string: its UTF-8 text and its wide text.
class VHOST_INTERNAL StringObject final : public VObject {
public:
    explicit StringObject(std::string utf8);
    // Any string may carry a secret (a password from a camera file or a
    // connect parameter): its memory is zeroed before it is freed.
    ~StringObject() override;
    VResult clone(VHandle* out) const override;

    const std::string utf8;
    const std::wstring wide;
};

// A new string object, or null after recording -2.
VHOST_INTERNAL StringObject* newString(std::string utf8);
// The text of a string handle; "" for null. Returns false (last error set)
// for a handle that is not a string.
VHOST_INTERNAL bool stringText(VHandle h, const char* paramName, std::string* out);

// Descriptor names may carry '|' marks; values are keyed without them.
VHOST_INTERNAL std::string stripMarks(std::string_view name);

// A property descriptor: name, key, type, attributes. Parameter descriptors
// add a default; custom property descriptors (and the device property
// descriptors of VDevices, derived from them) add a data value and a getter.
class VHOST_INTERNAL DescriptorObject : public VObject {
public:
    DescriptorObject(const TypeInfo& info, Ref name, Ref valueType, uint32_t attributes);

    Ref name; // string
    std::string key;
    Ref valueType; // type object
    uint32_t attributes;
};

class VHOST_INTERNAL CustomPropertyDescriptorObject : public DescriptorObject {
public:
    CustomPropertyDescriptorObject(const TypeInfo& info, Ref name, Ref valueType,
                                   uint32_t attributes, Ref getter, Ref data);
    Ref getter; // callback, may be empty
    Ref data;   // any object, may be empty
};

// Creates the descriptor common to VCore and VDevices after checking the
// arguments; info must derive from kCustomPropertyDescriptorType.
VHOST_INTERNAL VResult createCustomPropertyDescriptor(const TypeInfo& info, VHandle hName,
                                                      VHandle hType, uint32_t attributes,
                                                      VHandle hGetter, VHandle hData, VHandle* ph);

// The expandable object: a property bag that travels with its owner.
VHOST_INTERNAL VResult createExpandableObject(VHandle* ph);

} // namespace vhost
