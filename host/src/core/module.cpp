// Module objects, their registry, the plug-in description and trace sources.
#include "core/module.hpp"

#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace vhost {

// PluginModule derives from Module, so a plug-in module passes wherever a module is expected but
// not the reverse. Both kinds are the same C++ class, ModuleObject, and differ only in the
// TypeInfo given at construction; the casts in asModule and asPluginModule rely on that.
const TypeInfo kModuleType{"Module", &kObjectType, ValueKind::None, 0};
const TypeInfo kPluginModuleType{"PluginModule", &kModuleType, ValueKind::None, 0};
const TypeInfo kTraceSourceType{"TraceSource", &kObjectType, ValueKind::None, 0};

namespace {

// Modules registered with VModuleRegister; the registry holds one reference
// to each. Never destroyed: a plug-in that is still loaded when the process
// ends unregisters from its unload notification, which runs after the static
// destructors of this library.
std::mutex gRegistryMutex; // trivially destructible
std::vector<VObject*>& registry() {
    // Allocated on first use and deliberately never deleted, so the vector outlives static
    // destruction.
    static auto* modules = new std::vector<VObject*>(); // guarded by gRegistryMutex
    return *modules;
}

class TraceSourceObject final : public VObject {
public:
    explicit TraceSourceObject(Ref sourceName)
        : VObject(kTraceSourceType), name(std::move(sourceName)) {}
    const Ref name;
};

// Returns the module without taking a reference. On failure it returns null and sets *r to the
// recorded error; on success *r is left alone, so callers start it at 0.
ModuleObject* asModule(VHandle h, VResult* r) {
    auto* m = as<ModuleObject>(h, kModuleType);
    if (m == nullptr) {
        *r = h == nullptr ? nullArg("hModule") : wrongKind("hModule", kModuleType);
    }
    return m;
}

// Same contract as asModule, but a plain module is refused as the wrong kind.
ModuleObject* asPluginModule(VHandle h, VResult* r) {
    auto* m = as<ModuleObject>(h, kPluginModuleType);
    if (m == nullptr) {
        *r = h == nullptr ? nullArg("hModule") : wrongKind("hModule", kPluginModuleType);
    }
    return m;
}

// Common path of the text setters. Null text clears the entry. Otherwise the new string is built
// first, so running out of memory leaves the old text in place.
VResult setText(VHandle hModule, VModuleText which, const wchar_t* text, bool pluginOnly) {
    VResult r = 0;
    ModuleObject* m = pluginOnly ? asPluginModule(hModule, &r) : asModule(hModule, &r);
    if (m == nullptr) {
        return r;
    }
    if (text == nullptr) {
        m->texts[which] = Ref();
        return 0;
    }
    StringObject* s = newString(toUtf8(text));
    if (s == nullptr) {
        return V_E_OUT_OF_MEMORY;
    }
    // adopt takes over the reference the new string was born with. Assigning the Ref releases the
    // text that was there before.
    m->texts[which] = Ref::adopt(s);
    return 0;
}

// Stores one plain field of a module (of a plug-in module when
// `pluginOnly`).
template <class T>
VResult setField(VHandle hModule, T ModuleObject::*field, T value, bool pluginOnly) {
    VResult r = 0;
    ModuleObject* m = pluginOnly ? asPluginModule(hModule, &r) : asModule(hModule, &r);
    if (m == nullptr) {
        return r;
    }
    // The field is chosen by a pointer to member, so one template serves options, priority and the
    // callback fields. Callbacks are stored as given, null included.
    m->*field = value;
    return 0;
}

// Reads one plain field of a module into *out; `outName` names `out` in the
// error when it is NULL.
template <class T>
VResult getField(VHandle hModule, T ModuleObject::*field, T* out, const char* outName,
                 bool pluginOnly) {
    VResult r = 0;
    ModuleObject* m = pluginOnly ? asPluginModule(hModule, &r) : asModule(hModule, &r);
    if (m == nullptr) {
        return r;
    }
    if (out == nullptr) {
        return nullArg(outName);
    }
    *out = m->*field;
    return 0;
}

// index must be 0 to 3, for major, minor, build and revision; it is not checked here, and the four
// callers pass constants.
VResult setVersionPart(VHandle hModule, size_t index, uint16_t n) {
    VResult r = 0;
    ModuleObject* m = asModule(hModule, &r);
    if (m == nullptr) {
        return r;
    }
    m->version[index] = n;
    return 0;
}

} // namespace

VResult hostLibraryModule(const char* name, VHandle* phModule) {
    if (phModule == nullptr) {
        return nullArg("phModule");
    }
    static std::mutex mutex;
    // Immortal modules in a map that is never destroyed: they stay
    // reachable until the process has ended.
    static auto* modules = new std::map<std::string, ModuleObject*>();
    std::lock_guard<std::mutex> lock(mutex);
    ModuleObject*& m = (*modules)[name];
    if (m == nullptr) {
        m = newObject<ModuleObject>(kModuleType);
        if (m == nullptr) {
            return outOfMemory();
        }
        m->immortal = true;
        m->initialized = true;
        m->texts[V_MODULE_TEXT_NAME] = Ref::adopt(newString(name));
        m->texts[V_MODULE_TEXT_ID] = Ref::adopt(newString(std::string("Host.") + name));
        m->version = {1, 3, 0, 0};
    }
    *phModule = m;
    return 0;
}

} // namespace vhost

using namespace vhost;

extern "C" {

V_API VResult VModuleTypeOf(VHandle* phType) {
    return typeOf(kModuleType, phType);
}
V_API VResult VPluginModuleTypeOf(VHandle* phType) {
    return typeOf(kPluginModuleType, phType);
}
V_API VResult VTraceSourceTypeOf(VHandle* phType) {
    return typeOf(kTraceSourceType, phType);
}

V_API VResult VCoreModuleOf(VHandle* phModule) {
    return hostLibraryModule("VCore", phModule);
}

// Runs the creator and records the module it makes. On success the object carries two references,
// one for the registry and one for the caller, and VModuleUnregister gives up both. phModule is
// written only on success.
V_API VResult VModuleRegister(VModuleCreateFunction creator, VHandle* phModule) {
    if (phModule == nullptr) {
        return nullArg("phModule");
    }
    if (creator == nullptr) {
        return nullArg("creator");
    }
    VHandle h = nullptr;
    // The creator runs before the lock is taken, so it may itself register or unregister modules
    // without deadlocking on gRegistryMutex.
    if (const VResult r = creator(&h); r < 0) {
        return r;
    }
    VResult r = 0;
    if (asModule(h, &r) == nullptr) {
        // The creator's object is ours to drop when it is of the wrong kind. The error set next
        // replaces the one asModule recorded, which would have blamed hModule, an argument this
        // function does not have.
        release(h);
        return setError(V_E_INVALID_ARG, "The creator made no module object", "creator");
    }
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        retain(h);
        registry().push_back(h);
    }
    *phModule = h;
    return 0;
}

// Undoes VModuleRegister. A null handle counts as already unregistered and succeeds, so a repeated
// call with the same variable does no harm.
V_API VResult VModuleUnregister(VHandle* phModule) {
    if (phModule == nullptr) {
        return nullArg("phModule");
    }
    VHandle h = *phModule;
    if (h == nullptr) {
        return 0;
    }
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        std::vector<VObject*>& modules = registry();
        for (auto it = modules.begin(); it != modules.end(); ++it) {
            // Compares pointers only. The object is not touched until it is found, so a handle
            // unknown to the registry gives V_E_NOT_FOUND and *phModule keeps its value.
            if (*it == h) {
                modules.erase(it);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        return setError(V_E_NOT_FOUND, "The module is not registered", "phModule");
    }
    // Both releases come after the lock is dropped, because the last one may run the module's
    // destructor and that should not happen while holding the registry.
    release(h); // the registry's reference
    *phModule = nullptr;
    release(h); // the caller's
    return 0;
}

// Succeeds only when moduleOf yields a module whose initialized flag is set. A failure of moduleOf
// itself is passed on unchanged.
V_API VResult VModuleCheckInitP(VModuleOfFunction moduleOf, uint32_t) {
    if (moduleOf == nullptr) {
        return nullArg("moduleOf");
    }
    VHandle h = nullptr;
    if (const VResult r = moduleOf(&h); r < 0) {
        return r;
    }
    VResult r = 0;
    ModuleObject* m = asModule(h, &r);
    if (m != nullptr && !m->initialized.load()) {
        r = setError(V_E_INVALID_STATE, "The module is not initialized by the host");
    }
    // Reached on success and failure alike, since the handle from moduleOf is treated as a
    // reference to give back. m must not be used after this line.
    release(h);
    return r;
}

V_API VResult VPluginModuleCreate(VHandle* phModule) {
    if (phModule == nullptr) {
        return nullArg("phModule");
    }
    auto* m = newObject<ModuleObject>(kPluginModuleType);
    *phModule = m;
    return m == nullptr ? outOfMemory() : 0;
}

V_API VResult VModuleSetOptions(VHandle hModule, uint32_t options) {
    return setField(hModule, &ModuleObject::options, options, false);
}

// Keeps the caller's table by pointer, without copying it, so the table must stay valid and
// unchanged as long as the module may be asked for it. A null table with count 0 clears the
// setting.
V_API VResult VModuleSetDependences(VHandle hModule, const VModuleOfFunction* dependences,
                                    uint32_t count) {
    VResult r = 0;
    ModuleObject* m = asModule(hModule, &r);
    if (m == nullptr) {
        return r;
    }
    if (dependences == nullptr && count > 0) {
        return nullArg("dependences");
    }
    // The whole table is checked before anything is stored, so a null entry leaves the previous
    // dependences in force. The message gives the index, for example dependences[2] is NULL.
    for (uint32_t i = 0; i < count; ++i) {
        if (dependences[i] == nullptr) {
            return setError(V_E_INVALID_ARG, "dependences[" + std::to_string(i) + "] is NULL",
                            "dependences");
        }
    }
    m->dependences = dependences;
    m->dependenceCount = count;
    return 0;
}

V_API VResult VModuleSetInit(VHandle hModule, VModuleInitFunction init) {
    return setField(hModule, &ModuleObject::init, init, false);
}

V_API VResult VModuleSetUninit(VHandle hModule, VModuleUninitFunction uninit) {
    return setField(hModule, &ModuleObject::uninit, uninit, false);
}

V_API VResult VModuleSetNameW(VHandle h, const wchar_t* t) {
    return setText(h, V_MODULE_TEXT_NAME, t, false);
}
V_API VResult VModuleSetTitleW(VHandle h, const wchar_t* t) {
    return setText(h, V_MODULE_TEXT_TITLE, t, false);
}
V_API VResult VModuleSetProductW(VHandle h, const wchar_t* t) {
    return setText(h, V_MODULE_TEXT_PRODUCT, t, false);
}
V_API VResult VModuleSetCompanyW(VHandle h, const wchar_t* t) {
    return setText(h, V_MODULE_TEXT_COMPANY, t, false);
}
V_API VResult VModuleSetCopyrightW(VHandle h, const wchar_t* t) {
    return setText(h, V_MODULE_TEXT_COPYRIGHT, t, false);
}
V_API VResult VModuleSetIdW(VHandle h, const wchar_t* t) {
    return setText(h, V_MODULE_TEXT_ID, t, false);
}
V_API VResult VModuleSetNativeIdW(VHandle h, const wchar_t* t) {
    return setText(h, V_MODULE_TEXT_NATIVE_ID, t, false);
}
V_API VResult VModuleSetVersionMajor(VHandle h, uint16_t n) {
    return setVersionPart(h, 0, n);
}
V_API VResult VModuleSetVersionMinor(VHandle h, uint16_t n) {
    return setVersionPart(h, 1, n);
}
V_API VResult VModuleSetVersionBuild(VHandle h, uint16_t n) {
    return setVersionPart(h, 2, n);
}
V_API VResult VModuleSetVersionRevision(VHandle h, uint16_t n) {
    return setVersionPart(h, 3, n);
}

// The setters from here to VPluginModuleSetInterfaceVersions pass true or call asPluginModule, so
// they refuse a plain module.
V_API VResult VPluginModuleSetPluginNameW(VHandle h, const wchar_t* t) {
    return setText(h, V_MODULE_TEXT_PLUGIN_NAME, t, true);
}
V_API VResult VPluginModuleSetInterfaceTypeW(VHandle h, const wchar_t* t) {
    return setText(h, V_MODULE_TEXT_INTERFACE_TYPE, t, true);
}
V_API VResult VPluginModuleSetIncompatiblePluginsW(VHandle h, const wchar_t* t) {
    return setText(h, V_MODULE_TEXT_INCOMPATIBLE_PLUGINS, t, true);
}

V_API VResult VPluginModuleSetPriority(VHandle hModule, int32_t priority) {
    return setField(hModule, &ModuleObject::priority, priority, true);
}

V_API VResult VPluginModuleSetPlug(VHandle hModule, VPluginPlugFunction plug) {
    return setField(hModule, &ModuleObject::plug, plug, true);
}

V_API VResult VPluginModuleSetUnplug(VHandle hModule, VPluginUnplugFunction unplug) {
    return setField(hModule, &ModuleObject::unplug, unplug, true);
}

// As with the dependences, only the pointer and count are kept, so the table must outlive its use
// through the module. The entries themselves are not examined.
V_API VResult VPluginModuleSetInterfaceVersions(VHandle hModule,
                                                const VPluginInterfaceVersion* table,
                                                uint32_t count) {
    VResult r = 0;
    ModuleObject* m = asPluginModule(hModule, &r);
    if (m == nullptr) {
        return r;
    }
    if (table == nullptr && count > 0) {
        return nullArg("table");
    }
    m->interfaceVersions = table;
    m->interfaceVersionCount = count;
    return 0;
}

// Hands out a new reference that the caller must release. A text that was never set, or was
// cleared, gives a null handle with success, so callers must test *phText as well as the result.
V_API VResult VModuleGetText(VHandle hModule, VModuleText which, VHandle* phText) {
    if (phText == nullptr) {
        return nullArg("phText");
    }
    *phText = nullptr;
    VResult r = 0;
    ModuleObject* m = asModule(hModule, &r);
    if (m == nullptr) {
        return r;
    }
    const auto index = static_cast<size_t>(which);
    // The cast to an unsigned index lets this one comparison reject negative values as well as
    // those past the last text.
    if (index >= m->texts.size()) {
        return setError(V_E_INVALID_ARG, "Unknown module text", "which");
    }
    *phText = Ref(m->texts[index]).detach();
    return 0;
}

V_API VResult VModuleGetOptions(VHandle hModule, uint32_t* pOptions) {
    return getField(hModule, &ModuleObject::options, pOptions, "pOptions", false);
}

// Fills all four elements in the order major, minor, build, revision; the array parameter is
// really a pointer, so the caller must provide room for four.
V_API VResult VModuleGetVersion(VHandle hModule, uint16_t version[4]) {
    VResult r = 0;
    ModuleObject* m = asModule(hModule, &r);
    if (m == nullptr) {
        return r;
    }
    if (version == nullptr) {
        return nullArg("version");
    }
    for (size_t i = 0; i < 4; ++i) {
        version[i] = m->version[i];
    }
    return 0;
}

// Returns the very table given to VModuleSetDependences, not a copy; the caller must not free it.
// Both outputs are checked before either is written.
V_API VResult VModuleGetDependences(VHandle hModule, const VModuleOfFunction** pTable,
                                    uint32_t* pCount) {
    VResult r = 0;
    ModuleObject* m = asModule(hModule, &r);
    if (m == nullptr) {
        return r;
    }
    if (pTable == nullptr) {
        return nullArg("pTable");
    }
    if (pCount == nullptr) {
        return nullArg("pCount");
    }
    *pTable = m->dependences;
    *pCount = m->dependenceCount;
    return 0;
}

V_API VResult VModuleIsInitialized(VHandle hModule, VBool* pInitialized) {
    VResult r = 0;
    ModuleObject* m = asModule(hModule, &r);
    if (m == nullptr) {
        return r;
    }
    if (pInitialized == nullptr) {
        return nullArg("pInitialized");
    }
    *pInitialized = m->initialized.load() ? 1 : 0;
    return 0;
}

V_API VResult VPluginModuleGetPriority(VHandle hModule, int32_t* pPriority) {
    return getField(hModule, &ModuleObject::priority, pPriority, "pPriority", true);
}

// Lends the stored table in the same way as VModuleGetDependences, but only for plug-in modules.
V_API VResult VPluginModuleGetInterfaceVersions(VHandle hModule,
                                                const VPluginInterfaceVersion** pTable,
                                                uint32_t* pCount) {
    VResult r = 0;
    ModuleObject* m = asPluginModule(hModule, &r);
    if (m == nullptr) {
        return r;
    }
    if (pTable == nullptr) {
        return nullArg("pTable");
    }
    if (pCount == nullptr) {
        return nullArg("pCount");
    }
    *pTable = m->interfaceVersions;
    *pCount = m->interfaceVersionCount;
    return 0;
}

V_API VResult VTraceSourceCreateW(const wchar_t* name, VHandle* phSource) {
    if (phSource == nullptr) {
        return nullArg("phSource");
    }
    *phSource = nullptr;
    if (name == nullptr) {
        return nullArg("name");
    }
    StringObject* s = newString(toUtf8(name));
    if (s == nullptr) {
        return V_E_OUT_OF_MEMORY;
    }
    auto* t = newObject<TraceSourceObject>(Ref::adopt(s));
    if (t == nullptr) {
        return outOfMemory();
    }
    *phSource = t;
    return 0;
}

} // extern "C"
