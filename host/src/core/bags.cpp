// Descriptors, property bags, parameter bags, expandable objects, callbacks.
#include "core/internal.hpp"

#include <mutex>
#include <new>
#include <vector>

namespace vhost {

// Holds named, typed data behind C handles and moves it from property bags into typed parameters.
// A parameter bag is built from descriptors and starts with their defaults; applying a property
// bag converts each non-null value to the type of the parameter with the same key, then stores the
// whole set at once. Keys come from stripMarks, so two spellings of a name that strip to the same
// text mean the same entry. Each bag locks its own mutex around its entries, while descriptors,
// callbacks and expandable objects are filled by their constructors and read without a lock.
// Object getters give the caller a reference of its own.
const TypeInfo kPropertyDescriptorType{"PropertyDescriptor", &kObjectType, ValueKind::None, 0};
// The two custom descriptor types name kPropertyDescriptorType as their base, which lets
// asDescriptor and the VPropertyDescriptorGet functions serve both of them.
const TypeInfo kCustomParameterDescriptorType{"CustomParameterDescriptor", &kPropertyDescriptorType,
                                              ValueKind::None, 0};
const TypeInfo kCustomPropertyDescriptorType{"CustomPropertyDescriptor", &kPropertyDescriptorType,
                                             ValueKind::None, 0};
const TypeInfo kPropertyBagType{"PropertyBag", &kObjectType, ValueKind::None, 0};
const TypeInfo kParameterBagType{"ParameterBag", &kObjectType, ValueKind::None, 0};
const TypeInfo kExpandableObjectType{"ExpandableObject", &kObjectType, ValueKind::None, 0};
const TypeInfo kCallbackType{"Callback", &kObjectType, ValueKind::None, 0};

// The creating functions check that the name is a string and the type is a type before they get
// here, because a constructor has no result with which to refuse them.
DescriptorObject::DescriptorObject(const TypeInfo& info, Ref descriptorName, Ref descriptorType,
                                   uint32_t descriptorAttributes)
    : VObject(info), name(std::move(descriptorName)), valueType(std::move(descriptorType)),
      attributes(descriptorAttributes) {
    std::string text;
    // Reads through the member name, not descriptorName: the parameter was moved from in the
    // initialiser list and is empty by now.
    stringText(name.get(), "hName", &text);
    // Worked out once here, so that bag lookups compare plain strings and need not read the name
    // object again.
    key = stripMarks(text);
}

// Adds a getter callback and a data value to the common descriptor. Either may be empty; the
// object only keeps them alive and does not call the getter.
CustomPropertyDescriptorObject::CustomPropertyDescriptorObject(const TypeInfo& info,
                                                               Ref descriptorName,
                                                               Ref descriptorType,
                                                               uint32_t descriptorAttributes,
                                                               Ref getterCallback, Ref dataValue)
    : DescriptorObject(info, std::move(descriptorName), std::move(descriptorType),
                       descriptorAttributes),
      getter(std::move(getterCallback)), data(std::move(dataValue)) {}

namespace {

// A descriptor with a default. Parameter bags are built from this class only, which is what
// permits the unchecked casts from an entry's descriptor to DescriptorObject.
class ParameterDescriptorObject final : public DescriptorObject {
public:
    ParameterDescriptorObject(Ref descriptorName, Ref descriptorType, uint32_t descriptorAttributes,
                              Ref defaultValue)
        : DescriptorObject(kCustomParameterDescriptorType, std::move(descriptorName),
                           std::move(descriptorType), descriptorAttributes),
          m_defaultValue(std::move(defaultValue)) {}
    const Ref& defaultValue() const { return m_defaultValue; }

private:
    Ref m_defaultValue; // a value of valueType, or empty
};

// Names and values, in the order first added. Bags are shared between the
// owner of an expandable object and whoever reads its properties, on any
// thread, so each bag guards its entries.
class PropertyBagObject final : public VObject {
public:
    PropertyBagObject() : VObject(kPropertyBagType) {}

    VResult clone(VHandle* out) const override {
        auto* copy = newObject<PropertyBagObject>();
        if (copy == nullptr) {
            return outOfMemory();
        }
        std::lock_guard<std::mutex> lock(mutex);
        copy->entries = entries; // values are shared, as a bag of handles does
        *out = copy;
        return 0;
    }

    // key is stripMarks of the name and is unique within the bag; name keeps the text as the
    // caller gave it. value may be empty, for a property added with a null value.
    struct Entry {
        std::string key;
        Ref name;
        Ref value;
    };
    // Mutable because clone is const and still has to lock.
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

// The list of parameters is fixed by VParameterBagCreate; afterwards only the values change. The
// mutex therefore guards the values against a reader running beside VParameterBagApplyPropertyBag.
class ParameterBagObject final : public VObject {
public:
    ParameterBagObject() : VObject(kParameterBagType) {}
    struct Entry {
        Ref descriptor; // ParameterDescriptorObject
        Ref value;      // the default, then the applied value; may be empty
    };
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

class ExpandableObject final : public VObject {
public:
    explicit ExpandableObject(Ref bag)
        : VObject(kExpandableObjectType), properties(std::move(bag)) {}
    const Ref properties; // PropertyBagObject, for the object's whole life
};

class CallbackObject final : public VObject {
public:
    CallbackObject(VRawFunction f, void* c) : VObject(kCallbackType), function(f), context(c) {}
    VResult clone(VHandle* out) const override {
        auto* copy = newObject<CallbackObject>(function, context);
        if (copy == nullptr) {
            return outOfMemory();
        }
        *out = copy;
        return 0;
    }
    const VRawFunction function;
    void* const context;
};

// Returns null and stores the error in *r when h is null or no descriptor; on success *r is left
// as it was, so callers test the pointer and not r.
DescriptorObject* asDescriptor(VHandle h, VResult* r) {
    auto* d = as<DescriptorObject>(h, kPropertyDescriptorType);
    if (d == nullptr) {
        *r = (h == nullptr) ? nullArg("hDescriptor")
                            : wrongKind("hDescriptor", kPropertyDescriptorType);
    }
    return d;
}

// Works as asDescriptor does; name is the caller's parameter name for the error text, since bags
// arrive as hBag in some functions and as hProperties in another.
PropertyBagObject* asPropertyBag(VHandle h, const char* name, VResult* r) {
    auto* b = as<PropertyBagObject>(h, kPropertyBagType);
    if (b == nullptr) {
        *r = (h == nullptr) ? nullArg(name) : wrongKind(name, kPropertyBagType);
    }
    return b;
}

// The value converted to the parameter's type: a new reference to the same
// value when its type already fits, else a new value.
VResult convertTo(const TypeInfo& target, VObject* value, const std::string& key, Ref* out) {
    VHandle hType = nullptr;
    if (const VResult r = VValueGetType(value, &hType); r < 0) {
        // Memory that ran out is no fault of the value.
        return r == V_E_OUT_OF_MEMORY
                   ? r
                   : setError(V_E_INVALID_ARG, "The value of " + key + " is not a value", key);
    }
    const TypeInfo* current = typeInfoOf(hType, "hValue");
    release(hType);
    if (current == &target) {
        *out = Ref::share(value);
        return 0;
    }
    VHandle converted = nullptr;
    VResult r = V_E_INVALID_ARG;
    switch (target.valueKind) {
    case ValueKind::Handle: {
        VHandle s = nullptr;
        r = VValueToString(value, 0, 0, &s);
        if (r >= 0) {
            r = VValueCreateFromStringN(s, 0, &converted);
            release(s);
        }
        break;
    }
    case ValueKind::Boolean: {
        VBool b = 0;
        r = VValueToBoolean(value, 0, 0, &b);
        if (r >= 0) {
            r = VValueCreateFromBoolean(b, 0, &converted);
        }
        break;
    }
    case ValueKind::Int32: {
        int32_t n = 0;
        r = VValueToInt32(value, 0, 0, &n);
        if (r >= 0) {
            r = VValueCreateFromInt32(n, 0, &converted);
        }
        break;
    }
    case ValueKind::Size: {
        uint64_t n = 0;
        r = VValueToSizeType(value, 0, 0, &n);
        if (r >= 0) {
            r = VValueCreateFromSizeType(n, 0, &converted);
        }
        break;
    }
    case ValueKind::None:
        break;
    }
    if (r == V_E_OUT_OF_MEMORY) {
        return r; // no fault of the value: its last error says so already
    }
    if (r < 0) {
        return setError(V_E_INVALID_ARG,
                        "The value of " + key + " does not convert to " + target.name, key);
    }
    *out = Ref::adopt(converted);
    return 0;
}

} // namespace

VResult createCustomPropertyDescriptor(const TypeInfo& info, VHandle hName, VHandle hType,
                                       uint32_t attributes, VHandle hGetter, VHandle hData,
                                       VHandle* ph) {
    if (ph == nullptr) {
        return nullArg("phDescriptor");
    }
    *ph = nullptr;
    if (hName == nullptr) {
        return nullArg("hName");
    }
    if (as<StringObject>(hName, kStringType) == nullptr) {
        return wrongKind("hName", kStringType);
    }
    if (typeInfoOf(hType, "hType") == nullptr) {
        return VErrorGetLastCode();
    }
    if (hGetter != nullptr && as<CallbackObject>(hGetter, kCallbackType) == nullptr) {
        return wrongKind("hGetter", kCallbackType);
    }
    auto* d = newObject<CustomPropertyDescriptorObject>(info, Ref::share(hName), Ref::share(hType),
                                                        attributes, Ref::share(hGetter),
                                                        Ref::share(hData));
    if (d == nullptr) {
        return outOfMemory();
    }
    *ph = d;
    return 0;
}

VResult createExpandableObject(VHandle* ph) {
    if (ph == nullptr) {
        return nullArg("ph");
    }
    *ph = nullptr;
    auto* bag = newObject<PropertyBagObject>();
    if (bag == nullptr) {
        return outOfMemory();
    }
    auto* object = newObject<ExpandableObject>(Ref::adopt(bag));
    if (object == nullptr) {
        return outOfMemory(); // the bag went with the temporary Ref
    }
    *ph = object;
    return 0;
}

} // namespace vhost

using namespace vhost;

extern "C" {

V_API VResult VCustomParameterDescriptorTypeOf(VHandle* phType) {
    return typeOf(kCustomParameterDescriptorType, phType);
}
V_API VResult VCustomPropertyDescriptorTypeOf(VHandle* phType) {
    return typeOf(kCustomPropertyDescriptorType, phType);
}
V_API VResult VPropertyBagTypeOf(VHandle* phType) {
    return typeOf(kPropertyBagType, phType);
}
V_API VResult VParameterBagTypeOf(VHandle* phType) {
    return typeOf(kParameterBagType, phType);
}
V_API VResult VExpandableObjectTypeOf(VHandle* phType) {
    return typeOf(kExpandableObjectType, phType);
}
V_API VResult VCallbackTypeOf(VHandle* phType) {
    return typeOf(kCallbackType, phType);
}

V_API VResult VCustomParameterDescriptorCreate(VHandle hName, VHandle hType, uint32_t attributes,
                                               intptr_t, VHandle hDefault, intptr_t, intptr_t,
                                               intptr_t, intptr_t, intptr_t, VHandle* ph) {
    if (ph == nullptr) {
        return nullArg("ph");
    }
    *ph = nullptr;
    if (hName == nullptr) {
        return nullArg("hName");
    }
    if (as<StringObject>(hName, kStringType) == nullptr) {
        return wrongKind("hName", kStringType);
    }
    const TypeInfo* info = typeInfoOf(hType, "hType");
    if (info == nullptr) {
        return VErrorGetLastCode();
    }
    if (info->valueKind == ValueKind::None) {
        return setError(V_E_INVALID_ARG, std::string(info->name) + " is not a value type", "hType");
    }
    if (hDefault != nullptr) {
        VHandle hDefaultType = nullptr;
        if (VValueGetType(hDefault, &hDefaultType) < 0) {
            return wrongKind("hDefault", kValueType);
        }
        const bool same = typeInfoOf(hDefaultType, "hDefault") == info;
        release(hDefaultType);
        if (!same) {
            return setError(V_E_INVALID_ARG, "hDefault is not of the parameter's type", "hDefault");
        }
    }
    auto* d = newObject<ParameterDescriptorObject>(Ref::share(hName), Ref::share(hType), attributes,
                                                   Ref::share(hDefault));
    if (d == nullptr) {
        return outOfMemory();
    }
    *ph = d;
    return 0;
}

// Copying the Ref takes a further reference and detach hands it to the caller, who must release
// it; the descriptor keeps its own. A descriptor without a default gives success and a null
// *phDefault.
V_API VResult VParameterDescriptorGetDefault(VHandle hDescriptor, VHandle* phDefault) {
    if (phDefault == nullptr) {
        return nullArg("phDefault");
    }
    *phDefault = nullptr;
    auto* d = as<ParameterDescriptorObject>(hDescriptor, kCustomParameterDescriptorType);
    if (d == nullptr) {
        return hDescriptor == nullptr ? nullArg("hDescriptor")
                                      : wrongKind("hDescriptor", kCustomParameterDescriptorType);
    }
    *phDefault = Ref(d->defaultValue()).detach();
    return 0;
}

// Gives the name object itself, as it was passed at creation and before stripMarks. On failure
// *phName is not written.
V_API VResult VPropertyDescriptorGetName(VHandle hDescriptor, VHandle* phName) {
    if (phName == nullptr) {
        return nullArg("phName");
    }
    VResult r = 0;
    DescriptorObject* d = asDescriptor(hDescriptor, &r);
    if (d == nullptr) {
        return r;
    }
    *phName = Ref(d->name).detach();
    return 0;
}

// The key is kept as plain text, so each call makes a new string object, whereas the name getter
// shares one.
V_API VResult VPropertyDescriptorGetKey(VHandle hDescriptor, VHandle* phKey) {
    if (phKey == nullptr) {
        return nullArg("phKey");
    }
    VResult r = 0;
    DescriptorObject* d = asDescriptor(hDescriptor, &r);
    if (d == nullptr) {
        return r;
    }
    StringObject* s = newString(d->key);
    if (s == nullptr) {
        return V_E_OUT_OF_MEMORY;
    }
    *phKey = s;
    return 0;
}

V_API VResult VPropertyDescriptorGetPropertyType(VHandle hDescriptor, VHandle* phType) {
    if (phType == nullptr) {
        return nullArg("phType");
    }
    VResult r = 0;
    DescriptorObject* d = asDescriptor(hDescriptor, &r);
    if (d == nullptr) {
        return r;
    }
    *phType = Ref(d->valueType).detach();
    return 0;
}

V_API VResult VPropertyDescriptorGetAttributes(VHandle hDescriptor, uint32_t* pAttributes) {
    if (pAttributes == nullptr) {
        return nullArg("pAttributes");
    }
    VResult r = 0;
    DescriptorObject* d = asDescriptor(hDescriptor, &r);
    if (d == nullptr) {
        return r;
    }
    *pAttributes = d->attributes;
    return 0;
}

// Accepts custom property descriptors only; a parameter descriptor has no data and is refused.
// Null data is a success with a null *phData.
V_API VResult VCustomPropertyDescriptorGetData(VHandle hDescriptor, VHandle* phData) {
    if (phData == nullptr) {
        return nullArg("phData");
    }
    *phData = nullptr;
    auto* d = as<CustomPropertyDescriptorObject>(hDescriptor, kCustomPropertyDescriptorType);
    if (d == nullptr) {
        return hDescriptor == nullptr ? nullArg("hDescriptor")
                                      : wrongKind("hDescriptor", kCustomPropertyDescriptorType);
    }
    *phData = Ref(d->data).detach();
    return 0;
}

V_API VResult VPropertyBagCreate(VHandle* phBag) {
    if (phBag == nullptr) {
        return nullArg("phBag");
    }
    auto* bag = newObject<PropertyBagObject>();
    if (bag == nullptr) {
        *phBag = nullptr;
        return outOfMemory();
    }
    *phBag = bag;
    return 0;
}

// Adds a property or replaces the one with the same key. A replaced entry keeps its position but
// takes the new spelling of the name. A null hValue is stored as an empty value and does not
// remove the entry.
V_API VResult VPropertyBagAddW(VHandle hBag, const wchar_t* name, VHandle hValue) {
    VResult r = 0;
    PropertyBagObject* bag = asPropertyBag(hBag, "hBag", &r);
    if (bag == nullptr) {
        return r;
    }
    if (name == nullptr) {
        return nullArg("name");
    }
    std::string text = toUtf8(name);
    // Has to come before the next statement, which moves text away.
    std::string key = stripMarks(text);
    StringObject* s = newString(std::move(text));
    if (s == nullptr) {
        return V_E_OUT_OF_MEMORY;
    }
    // Taken only after the strings are made, so the lock covers just the search and the store.
    // Searching and adding under one lock keeps two threads from adding the same key twice.
    std::lock_guard<std::mutex> lock(bag->mutex);
    for (auto& e : bag->entries) {
        if (e.key == key) {
            e.name = Ref::adopt(s);
            e.value = Ref::share(hValue);
            return 0;
        }
    }
    bag->entries.push_back({std::move(key), Ref::adopt(s), Ref::share(hValue)});
    return 0;
}

// A missing name is not an error: the result is 0 with a null *phValue, the same as for a property
// stored with a null value. VParameterBagGetW differs and reports V_E_NOT_FOUND.
V_API VResult VPropertyBagGetW(VHandle hBag, const wchar_t* name, VHandle* phValue) {
    if (phValue == nullptr) {
        return nullArg("phValue");
    }
    *phValue = nullptr;
    VResult r = 0;
    PropertyBagObject* bag = asPropertyBag(hBag, "hBag", &r);
    if (bag == nullptr) {
        return r;
    }
    if (name == nullptr) {
        return nullArg("name");
    }
    const std::string key = stripMarks(toUtf8(name));
    std::lock_guard<std::mutex> lock(bag->mutex);
    for (const auto& e : bag->entries) {
        if (e.key == key) {
            *phValue = Ref(e.value).detach();
            return 0;
        }
    }
    return 0;
}

// Entries are never removed and replacements stay in place, so an index below this count remains
// valid; another thread may still add entries after it.
V_API VResult VPropertyBagGetCount(VHandle hBag, uint32_t* pCount) {
    if (pCount == nullptr) {
        return nullArg("pCount");
    }
    VResult r = 0;
    PropertyBagObject* bag = asPropertyBag(hBag, "hBag", &r);
    if (bag == nullptr) {
        return r;
    }
    std::lock_guard<std::mutex> lock(bag->mutex);
    *pCount = static_cast<uint32_t>(bag->entries.size());
    return 0;
}

// Either output may be null when the caller does not want it. Both are read under one lock, so the
// name and value belong together even while another thread replaces the entry.
V_API VResult VPropertyBagGetAt(VHandle hBag, uint32_t index, VHandle* phName, VHandle* phValue) {
    VResult r = 0;
    PropertyBagObject* bag = asPropertyBag(hBag, "hBag", &r);
    if (bag == nullptr) {
        return r;
    }
    std::lock_guard<std::mutex> lock(bag->mutex);
    if (index >= bag->entries.size()) {
        return setError(V_E_NOT_FOUND, "index is beyond the bag's end", "index");
    }
    if (phName != nullptr) {
        *phName = Ref(bag->entries[index].name).detach();
    }
    if (phValue != nullptr) {
        *phValue = Ref(bag->entries[index].value).detach();
    }
    return 0;
}

V_API VResult VParameterBagCreate(const VHandle* descriptors, uint32_t count, VHandle* phBag) {
    if (phBag == nullptr) {
        return nullArg("phBag");
    }
    *phBag = nullptr;
    if (descriptors == nullptr && count > 0) {
        return nullArg("descriptors");
    }
    auto* bag = newObject<ParameterBagObject>();
    if (bag == nullptr) {
        return outOfMemory();
    }
    Ref owner = Ref::adopt(bag);
    for (uint32_t i = 0; i < count; ++i) {
        auto* d = as<ParameterDescriptorObject>(descriptors[i], kCustomParameterDescriptorType);
        if (d == nullptr) {
            return setError(V_E_INVALID_ARG,
                            "descriptors[" + std::to_string(i) + "] is not a parameter descriptor",
                            "descriptors");
        }
        bag->entries.push_back({Ref::share(d), d->defaultValue()});
    }
    *phBag = owner.detach();
    return 0;
}

// Takes over the properties whose keys match a parameter. Parameters that the property bag does
// not mention keep their present value, which may come from an earlier call and not from the
// default.
V_API VResult VParameterBagApplyPropertyBag(VHandle hBag, VHandle hProperties, uint32_t flags) {
    auto* bag = as<ParameterBagObject>(hBag, kParameterBagType);
    if (bag == nullptr) {
        return hBag == nullptr ? nullArg("hBag") : wrongKind("hBag", kParameterBagType);
    }
    if (hProperties == nullptr) {
        return 0; // no properties: nothing to apply
    }
    VResult r = 0;
    PropertyBagObject* properties = asPropertyBag(hProperties, "hProperties", &r);
    if (properties == nullptr) {
        return r;
    }
    // Converted first, stored after: a failure changes nothing.
    std::vector<std::pair<size_t, Ref>> updates;
    {
        // Both locks are held to the end, so readers see either all the old values or all the new
        // ones. This is the one place that holds two bag locks; other code that needs both must
        // take them in this order, property bag first, or two threads could block each other.
        std::lock_guard<std::mutex> lock(properties->mutex);
        std::lock_guard<std::mutex> bagLock(bag->mutex);
        for (const auto& p : properties->entries) {
            // The entry count stands for "not found". With parameters A and B, property B gives
            // index 1 and property C leaves it at 2, which is then skipped or reported according
            // to flags.
            size_t index = bag->entries.size();
            for (size_t i = 0; i < bag->entries.size(); ++i) {
                if (static_cast<DescriptorObject*>(bag->entries[i].descriptor.get())->key ==
                    p.key) {
                    index = i;
                    break;
                }
            }
            if (index == bag->entries.size()) {
                if ((flags & V_APPLY_IGNORE_UNKNOWN) != 0) {
                    continue;
                }
                // Returning here drops the updates collected so far. If B was converted before the
                // unknown C was met, B's parameter still has its old value.
                return setError(V_E_NOT_FOUND, "No parameter is named " + p.key, p.key);
            }
            Ref value;
            // A property with a null value skips the conversion and stores an empty value, which
            // replaces the default too instead of restoring it.
            if (p.value) {
                auto* d = static_cast<DescriptorObject*>(bag->entries[index].descriptor.get());
                const TypeInfo* target = typeInfoOf(d->valueType.get(), "hType");
                if (const VResult c = convertTo(*target, p.value.get(), p.key, &value); c < 0) {
                    return c;
                }
            }
            updates.emplace_back(index, std::move(value));
        }
        // Nothing in this loop can be refused: the indexes were found under the same lock and the
        // values are merely moved in.
        for (auto& u : updates) {
            bag->entries[u.first].value = std::move(u.second);
        }
    }
    return 0;
}

// Success with a null *phValue means the parameter exists but has neither a default nor an applied
// value; an unknown name is V_E_NOT_FOUND.
V_API VResult VParameterBagGetW(VHandle hBag, const wchar_t* name, VHandle* phValue) {
    if (phValue == nullptr) {
        return nullArg("phValue");
    }
    *phValue = nullptr;
    auto* bag = as<ParameterBagObject>(hBag, kParameterBagType);
    if (bag == nullptr) {
        return hBag == nullptr ? nullArg("hBag") : wrongKind("hBag", kParameterBagType);
    }
    if (name == nullptr) {
        return nullArg("name");
    }
    const std::string key = stripMarks(toUtf8(name));
    std::lock_guard<std::mutex> lock(bag->mutex);
    for (const auto& e : bag->entries) {
        if (static_cast<DescriptorObject*>(e.descriptor.get())->key == key) {
            *phValue = Ref(e.value).detach();
            return 0;
        }
    }
    return setError(V_E_NOT_FOUND, "No parameter is named " + key, key);
}

V_API VResult VExpandableObjectCreate(VHandle* ph) {
    return createExpandableObject(ph);
}

// Gives the object's own bag, not a copy, so what the caller adds to it is seen by all holders of
// the object. The bag's reference outlives the object if the caller keeps it.
V_API VResult VExpandableObjectGetProperties(VHandle h, VHandle* phBag) {
    if (phBag == nullptr) {
        return nullArg("phBag");
    }
    *phBag = nullptr;
    auto* object = as<ExpandableObject>(h, kExpandableObjectType);
    if (object == nullptr) {
        return h == nullptr ? nullArg("h") : wrongKind("h", kExpandableObjectType);
    }
    *phBag = Ref(object->properties).detach();
    return 0;
}

V_API VResult VCallbackCreateRaw(VRawFunction function, void* context, VHandle* phCallback) {
    if (phCallback == nullptr) {
        return nullArg("phCallback");
    }
    *phCallback = nullptr;
    if (function == nullptr) {
        return nullArg("function");
    }
    auto* c = newObject<CallbackObject>(function, context);
    if (c == nullptr) {
        return outOfMemory();
    }
    *phCallback = c;
    return 0;
}

// Checks the kind before handing over to VObjectSet, so a field meant for callbacks is not given
// another object. A null source passes the check.
V_API VResult VCallbackSet(VHandle source, VHandle* pField) {
    if (source != nullptr && as<CallbackObject>(source, kCallbackType) == nullptr) {
        return wrongKind("source", kCallbackType);
    }
    return VObjectSet(source, pField);
}

// The function is required and the context optional. Both pointers are borrowed and no reference
// is added, so the caller must hold hCallback for as long as it relies on the object.
V_API VResult VCallbackGetRaw(VHandle hCallback, VRawFunction* pFunction, void** pContext) {
    auto* c = as<CallbackObject>(hCallback, kCallbackType);
    if (c == nullptr) {
        return hCallback == nullptr ? nullArg("hCallback") : wrongKind("hCallback", kCallbackType);
    }
    if (pFunction == nullptr) {
        return nullArg("pFunction");
    }
    *pFunction = c->function;
    if (pContext != nullptr) {
        *pContext = c->context;
    }
    return 0;
}

} // extern "C"
