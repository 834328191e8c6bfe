// The object model: reference counting, kinds, type objects and the copying
// of typed values.
#include "core/internal.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace vhost {

// Objects are counted by reference and carry a pointer to a constant TypeInfo, whose address is
// the kind's identity and whose base links form the chain that isA walks. typeOf wraps such a
// constant in a type object so that callers can hold a kind as a handle, and typeInfoOf and
// resolveTypeOf turn that handle back into the constant. The exported functions check their
// arguments, then work through retain, release and the virtual methods of VObject. The map of type
// objects is the one piece of shared state with a lock; handle fields and arrays of callers have
// none.
const TypeInfo kObjectType{"Object", nullptr, ValueKind::None, 0};
const TypeInfo kTypeType{"Type", &kObjectType, ValueKind::None, 0};
// A string value is its handle: copying one copies (and references) the handle.
const TypeInfo kStringType{"String", &kObjectType, ValueKind::Handle, sizeof(VHandle)};
const TypeInfo kBooleanType{"Boolean", &kObjectType, ValueKind::Boolean, sizeof(VBool)};
const TypeInfo kInt32Type{"Int32", &kObjectType, ValueKind::Int32, sizeof(int32_t)};
// Eight bytes on every platform, whatever the width of size_t there.
const TypeInfo kSizeType{"Size", &kObjectType, ValueKind::Size, sizeof(uint64_t)};

namespace {

// Wraps one TypeInfo as an object whose own kind is Type. Being immortal, it is skipped by retain
// and release, so its handle can be passed around without keeping count.
class TypeObject final : public VObject {
public:
    explicit TypeObject(const TypeInfo& described) : VObject(kTypeType), info(&described) {
        immortal = true;
    }
    const TypeInfo* info;
};

} // namespace

VResult typeOf(const TypeInfo& info, VHandle* phType) {
    if (phType == nullptr) {
        return nullArg("phType");
    }
    // One type object per kind, made on first use and never freed (kinds
    // are a small fixed set of constants).
    // The map is never destroyed either, so that the objects stay reachable
    // until the process has ended.
    static std::mutex mutex;
    static auto* objects = new std::unordered_map<const TypeInfo*, TypeObject*>();
    std::lock_guard<std::mutex> lock(mutex);
    TypeObject*& object = (*objects)[&info];
    if (object == nullptr) {
        object = newObject<TypeObject>(info);
        if (object == nullptr) {
            return outOfMemory();
        }
    }
    *phType = object;
    return 0;
}

// Returns null after recording an error, which is why callers answer a null with
// VErrorGetLastCode().
const TypeInfo* typeInfoOf(VHandle hType, const char* paramName) {
    if (hType == nullptr) {
        nullArg(paramName);
        return nullptr;
    }
    auto* type = as<TypeObject>(hType, kTypeType);
    if (type == nullptr) {
        wrongKind(paramName, kTypeType);
        return nullptr;
    }
    return type->info;
}

// Calls the given function for a type handle and unwraps it. A null result means failure, with the
// error left for the caller to read.
const TypeInfo* resolveTypeOf(VTypeOfFunction typeOfFunction, const char* paramName) {
    if (typeOfFunction == nullptr) {
        nullArg(paramName);
        return nullptr;
    }
    VHandle hType = nullptr;
    // No error is set here: the code that VObjectIsOfType goes on to report is the one left by the
    // callback.
    if (typeOfFunction(&hType) < 0) {
        return nullptr;
    }
    const TypeInfo* info = typeInfoOf(hType, paramName);
    // Releasing before the return is fine because info points to the kind's constant, not into the
    // type object.
    release(hType);
    return info;
}

void retain(VObject* object) {
    if (object != nullptr && !object->immortal) {
        // Relaxed order is enough: the caller already holds a reference, so the object cannot
        // vanish, and the increment publishes no data.
        object->refs.fetch_add(1, std::memory_order_relaxed);
    }
}

// Drops one reference and deletes the object with the last one. fetch_sub gives the count before
// the subtraction, so 1 means that none is left. The caller must not touch the object afterwards.
void release(VObject* object) {
    if (object == nullptr || object->immortal) {
        return;
    }
    // acq_rel: the deleting thread must see every write made through the
    // references that were released before.
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete object;
    }
}

} // namespace vhost

using namespace vhost;

// The default for kinds without a copy operation, with the kind's name in the message: a socket
// gives "A Socket cannot be cloned". The output handle is not written.
VResult VObject::clone(VHandle*) const {
    return setError(V_E_NOT_SUPPORTED, std::string("A ") + type->name + " cannot be cloned");
}

VResult VObject::reset() {
    return setError(V_E_NOT_SUPPORTED, std::string("A ") + type->name + " cannot be reset");
}

VResult VObject::waitFor(int64_t, bool*) {
    return setError(V_E_NOT_SUPPORTED, std::string("A ") + type->name + " cannot be waited for");
}

// Walks from the object's own kind up to the root and compares addresses, not names. A socket thus
// matches Socket, then Object, and fails for String. This needs exactly one TypeInfo constant per
// kind.
bool VObject::isA(const TypeInfo& info) const {
    for (const TypeInfo* t = type; t != nullptr; t = t->base) {
        if (t == &info) {
            return true;
        }
    }
    return false;
}

extern "C" {

// Replaces an owning field. The field must hold null or a handle it owns, since the old value is
// released; uninitialised storage would be released as if it were an object.
V_API VResult VObjectSet(VHandle source, VHandle* pField) {
    if (pField == nullptr) {
        return nullArg("pField");
    }
    // Retain comes before release: if source is already in the field and that is its last
    // reference, releasing first would delete it. The field is also updated before the release, so
    // a destructor that reads it finds the new value.
    retain(source);
    VHandle old = *pField;
    *pField = source;
    release(old);
    return 0;
}

// Hands out a new reference. Unlike VObjectSet it does not release what *pOut held, so the output
// may be uninitialised.
V_API VResult VObjectGet(VHandle h, VHandle* pOut) {
    if (pOut == nullptr) {
        return nullArg("pOut");
    }
    retain(h);
    *pOut = h;
    return 0;
}

V_API VResult VObjectUnref(VHandle h) {
    release(h);
    return 0;
}

// Counterpart of VObjectGetArray: releases the elements, then frees the array itself. Null
// elements are allowed, and count must not exceed the array's length.
V_API VResult VObjectUnrefArray(VHandle* array, uint32_t count) {
    if (array == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        release(array[i]);
    }
    return VFree(array);
}

V_API VResult VObjectClone(VHandle h, VHandle* pOut) {
    if (pOut == nullptr) {
        return nullArg("pOut");
    }
    *pOut = nullptr;
    // The clone of null is null, and that counts as success.
    if (h == nullptr) {
        return 0;
    }
    return h->clone(pOut);
}

// Copies the handles, not the objects: both arrays refer to the same objects, with one more
// reference for each element. The outputs are cleared first, so a failed call leaves null and 0,
// and an empty input succeeds even with a null array.
V_API VResult VObjectGetArray(const VHandle* array, uint32_t count, VHandle** pOutArray,
                              uint32_t* pOutCount) {
    if (pOutArray == nullptr) {
        return nullArg("pOutArray");
    }
    if (pOutCount == nullptr) {
        return nullArg("pOutCount");
    }
    *pOutArray = nullptr;
    *pOutCount = 0;
    if (count == 0) {
        return 0;
    }
    if (array == nullptr) {
        return nullArg("array");
    }
    VHandle* copy = nullptr;
    const VResult r = VCAllocArray(sizeof(VHandle), count, &copy);
    if (r < 0) {
        return r;
    }
    for (uint32_t i = 0; i < count; ++i) {
        retain(array[i]);
        copy[i] = array[i];
    }
    *pOutArray = copy;
    *pOutCount = count;
    return 0;
}

V_API VResult VObjectReset(VHandle h) {
    if (h == nullptr) {
        return nullArg("h");
    }
    return h->reset();
}

V_API VResult VObjectGetType(VHandle h, VHandle* phType) {
    if (h == nullptr) {
        return nullArg("h");
    }
    return typeOf(*h->type, phType);
}

// A null handle is of no type, so it gives 0 and success rather than an error. Base kinds count as
// matches.
V_API VResult VObjectIsOfType(VHandle h, VTypeOfFunction typeOfFunction, VBool* pIs) {
    if (pIs == nullptr) {
        return nullArg("pIs");
    }
    const TypeInfo* info = resolveTypeOf(typeOfFunction, "typeOf");
    if (info == nullptr) {
        return VErrorGetLastCode();
    }
    *pIs = (h != nullptr && h->isA(*info)) ? 1 : 0;
    return 0;
}

// A snapshot only: other threads may change the count before the caller looks at it, and for
// immortal objects it does not follow retain and release.
V_API VResult VObjectGetRefCount(VHandle h, uint32_t* pCount) {
    if (h == nullptr) {
        return nullArg("h");
    }
    if (pCount == nullptr) {
        return nullArg("pCount");
    }
    *pCount = h->refs.load(std::memory_order_relaxed);
    return 0;
}

V_API VResult VBooleanTypeOf(VHandle* phType) {
    return typeOf(kBooleanType, phType);
}
V_API VResult VInt32TypeOf(VHandle* phType) {
    return typeOf(kInt32Type, phType);
}
V_API VResult VSizeTypeOf(VHandle* phType) {
    return typeOf(kSizeType, phType);
}
V_API VResult VStringTypeOf(VHandle* phType) {
    return typeOf(kStringType, phType);
}

// Gives 0 for kinds that are not values, such as Object, and 4 for Int32.
V_API VResult VTypeGetValueSize(VHandle hType, size_t* pSize) {
    const TypeInfo* info = typeInfoOf(hType, "hType");
    if (info == nullptr) {
        return VErrorGetLastCode();
    }
    if (pSize == nullptr) {
        return nullArg("pSize");
    }
    *pSize = info->valueSize;
    return 0;
}

V_API VResult VTypeGetName(VHandle hType, VHandle* phName) {
    const TypeInfo* info = typeInfoOf(hType, "hType");
    if (info == nullptr) {
        return VErrorGetLastCode();
    }
    if (phName == nullptr) {
        return nullArg("phName");
    }
    StringObject* s = newString(info->name);
    if (s == nullptr) {
        return V_E_OUT_OF_MEMORY;
    }
    *phName = s;
    return 0;
}

// Copies one value between raw buffers according to its kind. For Int32 with both sizes given as
// 8, four bytes are copied and the rest of the destination stays as it was.
V_API VResult VTypeCopyValue(VHandle hType, const void* source, size_t sourceSize,
                             void* destination, size_t destinationSize) {
    const TypeInfo* info = typeInfoOf(hType, "hType");
    if (info == nullptr) {
        return VErrorGetLastCode();
    }
    if (source == nullptr) {
        return nullArg("source");
    }
    if (destination == nullptr) {
        return nullArg("destination");
    }
    // Tested before the sizes: a kind such as Object has size 0, so it would pass both size checks
    // and report success without copying anything.
    if (info->valueKind == ValueKind::None) {
        return setError(V_E_INVALID_ARG, std::string(info->name) + " is not a value type", "hType");
    }
    // Exactly one value is copied. A caller may pass the destination's size
    // for both sides (a getter that knows only the host's buffer); reading
    // more than the type's size from the source would then run past the
    // field it copies from, so neither side is touched beyond valueSize.
    if (sourceSize < info->valueSize) {
        return setError(V_E_BUFFER_TOO_SMALL,
                        "sourceSize is smaller than one " + std::string(info->name) + " value",
                        "sourceSize");
    }
    if (destinationSize < info->valueSize) {
        return setError(V_E_BUFFER_TOO_SMALL,
                        "destinationSize is smaller than one " + std::string(info->name) + " value",
                        "destinationSize");
    }
    if (info->valueKind == ValueKind::Handle) {
        // The destination is treated as raw storage: a handle already in it is overwritten without
        // a release. memcpy is used since neither buffer need be aligned for a handle.
        VHandle h = nullptr;
        std::memcpy(&h, source, sizeof h);
        retain(h);
        std::memcpy(destination, &h, sizeof h);
        return 0;
    }
    // memmove, so source and destination may overlap or be the same.
    std::memmove(destination, source, info->valueSize);
    return 0;
}

} // extern "C"
