// The host application's side of a plug-in: load, init, plug, unplug,
// uninit, unload.
#include "VHost.h"
#include "core/module.hpp"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>

namespace vhost {
// Loads a plug-in library and drives it through its life: load, init, plug, unplug, uninit,
// unload. The exported functions check the handle and pass the call to a HostPluginObject, which
// owns the library and its module and refuses steps taken out of order. VHostPluginLoadByName
// finds the file in the search path and leaves the rest to VHostPluginLoad. A recursive mutex in
// the object serialises the steps, while the plugged state, version, interface and user data are
// atomics that can be read without it. Dropping the object unloads whatever is still loaded.
const TypeInfo kHostPluginType{"HostPlugin", &kObjectType, ValueKind::None, 0};
} // namespace vhost

using namespace vhost;

namespace {

// One loaded plug-in. The module's functions run with the mutex held; it is recursive so that they
// may call back into this object on the same thread.
class HostPluginObject final : public VObject {
public:
    // Takes over both the dlopen handle and the module reference.
    HostPluginObject(void* libraryHandle, Ref pluginModule)
        : VObject(kHostPluginType), library(libraryHandle), module(std::move(pluginModule)) {}

    // Makes the release of the last reference a full shutdown. The result of unload() is lost
    // here, so a host that wants to see errors calls VHostPluginUnload first.
    ~HostPluginObject() override { unload(); }

    // The cast relies on VHostPluginLoad having checked the type. The result is null after
    // unload(), which is why init() and plug() test library first.
    ModuleObject* moduleObject() const { return static_cast<ModuleObject*>(module.get()); }

    // Calling it again after success does nothing. After a failure the flags are still false, so
    // the call can be repeated.
    VResult init() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (library == nullptr) {
            return unloadedError();
        }
        if (initialized) {
            return 0;
        }
        ModuleObject* m = moduleObject();
        // Dependences are checked, not initialized: the host must have initialized those plug-ins
        // before this one.
        for (uint32_t i = 0; i < m->dependenceCount; ++i) {
            VHandle dependence = nullptr;
            if (const VResult r = m->dependences[i](&dependence); r < 0) {
                return r;
            }
            VBool ready = 0;
            const VResult r = VModuleIsInitialized(dependence, &ready);
            // Released before r is looked at, so the error path gives the reference back too.
            release(dependence);
            if (r < 0) {
                return r;
            }
            if (ready == 0) {
                return setError(V_E_INVALID_STATE,
                                "Dependence " + std::to_string(i) + " is not initialized");
            }
        }
        // A module without an init function counts as initialized at once.
        if (m->init != nullptr) {
            if (const VResult r = m->init(); r < 0) {
                return r;
            }
        }
        initialized = true;
        // The module keeps its own copy of the state; uninit() clears both.
        m->initialized = true;
        return 0;
    }

    // Picks an interface version, publishes it and calls the module's plug. A version of 0 asks
    // for negotiation with hostVersion; any other value is a request for that version. If the
    // module's plug fails, the object still counts as plugged, so unplug() must run before another
    // attempt.
    VResult plug(VHandle hDirectory, uint16_t hostVersion, uint16_t version,
                 const void* notifications) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (library == nullptr) {
            return unloadedError();
        }
        if (!initialized) {
            return setError(V_E_INVALID_STATE, "The plug-in is not initialized");
        }
        if (plugged) {
            return setError(V_E_INVALID_STATE, "The plug-in is already plugged");
        }
        ModuleObject* m = moduleObject();
        if (m->plug == nullptr) {
            return setError(V_E_NO_INTERFACE, "The plug-in has no plug function");
        }
        if (m->interfaceVersionCount == 0) {
            return setError(V_E_UNSUPPORTED, "The plug-in has no interface versions");
        }
        const VPluginInterfaceVersion* chosen = nullptr;
        uint16_t chosenVersion = version;
        // The first entry that fits wins, so the order of the module's table decides between
        // overlapping ranges.
        for (uint32_t i = 0; i < m->interfaceVersionCount && chosen == nullptr; ++i) {
            const VPluginInterfaceVersion& e = m->interfaceVersions[i];
            if (version != 0) {
                if (version >= e.minimumVersion && version <= e.version) {
                    chosen = &e;
                }
                continue;
            }
            // The high byte is the major version and the low byte the minor one. Entries of
            // another major version are skipped.
            if ((e.version >> 8) != (hostVersion >> 8)) {
                continue;
            }
            // The lower of the two versions is what both sides know. With host 0x0203 and an entry
            // from 0x0200 to 0x0205, both is 0x0203, which is not below the minimum, so 0x0203 is
            // chosen. With a minimum of 0x0204 the entry would not fit.
            const uint16_t both = e.version < hostVersion ? e.version : hostVersion;
            if (both >= e.minimumVersion) {
                chosen = &e;
                chosenVersion = both;
            }
        }
        if (chosen == nullptr) {
            if (version == 0) {
                return setError(V_E_UNSUPPORTED, "No interface version of the plug-in serves "
                                                 "host version " +
                                                     std::to_string(hostVersion >> 8) + "." +
                                                     std::to_string(hostVersion & 0xFF));
            }
            // A requested version outside all ranges is not refused here: the first entry supplies
            // the interface table, and the module's plug gets the number as requested and can
            // decide on it.
            chosen = &m->interfaceVersions[0];
        }
        // Counted as plugged before the call: a failing plug may leave state
        // that only the module's unplug releases.
        plugged = true;
        pluggedVersion = chosenVersion;
        interfaceTable = chosen->pInterface;
        // The module gets this object as its plug-in handle, the one that VPluginUnplug accepts.
        return m->plug(hDirectory, chosenVersion, notifications, this);
    }

    // Returns 0 when there is nothing to unplug. If the module's unplug fails, its code is
    // returned, but the object counts as unplugged all the same.
    VResult unplug() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (!plugged) {
            return 0;
        }
        // Cleared first: an unplug that calls back into VPluginUnplug finds
        // nothing left to do.
        plugged = false;
        pluggedVersion = 0;
        interfaceTable = nullptr;
        ModuleObject* m = moduleObject();
        return m->unplug != nullptr ? m->unplug() : 0;
    }

    // Unlike unplug(), it clears the state only after the module agreed: when the module's uninit
    // fails, the plug-in stays initialized and the call can be repeated.
    VResult uninit() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (!initialized) {
            return 0;
        }
        ModuleObject* m = moduleObject();
        if (m->uninit != nullptr) {
            if (const VResult r = m->uninit(0); r < 0) {
                return r;
            }
        }
        initialized = false;
        m->initialized = false;
        return 0;
    }

    // Runs the remaining steps in reverse order of setup and closes the library even if one of
    // them fails. The first failure is the one returned. A second call finds library null and
    // returns 0.
    VResult unload() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (library == nullptr) {
            return 0;
        }
        VResult result = unplug();
        // uninit() runs even after a failed unplug(); its error counts only if there was none
        // before.
        if (const VResult r = uninit(); r < 0 && result >= 0) {
            result = r;
        }
        // The reference must go before dlclose, since the module comes from the library and its
        // code may no longer be mapped afterwards.
        module = Ref();
        // The library's unload notification unregisters its module.
        if (::dlclose(library) != 0 && result >= 0) {
            const char* why = ::dlerror();
            result = setError(V_E_FAIL, std::string("Cannot unload: ") + (why ? why : "?"));
        }
        // Marks the object as unloaded even when dlclose reported an error, so the handle is not
        // closed twice.
        library = nullptr;
        return result;
    }

    static VResult unloadedError() {
        return setError(V_E_INVALID_STATE, "The plug-in has been unloaded");
    }

    // Serialises load, init, plug, unplug, uninit and unload. The getters
    // below read atomics without it: a notification that the module sends
    // from another thread while this lock is held (for instance while the
    // module's unplug waits for that thread) must not wait for it.
    std::recursive_mutex mutex;
    void* library; // dlopen handle, owned; null once unloaded
    Ref module;    // the plug-in module
    bool initialized = false;
    std::atomic<bool> plugged{false};
    std::atomic<uint16_t> pluggedVersion{0};
    // Points to a table supplied by the module, so it must not be used after the library is
    // unloaded.
    std::atomic<const void*> interfaceTable{nullptr};
    // Belongs to the host: stored and returned, never followed or freed here.
    std::atomic<void*> userData{nullptr};
};

// Sets *r only when it returns null, which is when the callers use it.
HostPluginObject* asHostPlugin(VHandle h, VResult* r) {
    auto* p = as<HostPluginObject>(h, kHostPluginType);
    if (p == nullptr) {
        *r = h == nullptr ? nullArg("hPlugin") : wrongKind("hPlugin", kHostPluginType);
    }
    return p;
}

// "dir/libVdmHalden.so.1" -> "VdmHaldenModuleOf"
std::string exportNameFor(std::string_view path) {
    const size_t slash = path.rfind('/');
    std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (file.starts_with("lib")) {
        file.remove_prefix(3);
    }
    // Cuts at the first dot, so version suffixes go as well: "VdmHalden.so.1" becomes "VdmHalden".
    // A name without a dot is used whole.
    const size_t dot = file.find('.');
    if (dot != std::string_view::npos) {
        file = file.substr(0, dot);
    }
    return std::string(file) + "ModuleOf";
}

// Any object of this library serves to ask the loader where it came from.
const char kAnchor = 0;

// "halden/plugins" next to libVCore. Deriving it from the library's own
// location rather than compiling in the install prefix keeps an installed
// tree relocatable: `cmake --install --prefix` may put it anywhere.
std::string defaultPluginDirectory() {
    Dl_info info{};
    std::string dir = ".";
    if (::dladdr(&kAnchor, &info) != 0 && info.dli_fname != nullptr) {
        const std::string_view file = info.dli_fname;
        const size_t slash = file.rfind('/');
        // For a library directly in the root, "/libVCore.so", the directory becomes empty and the
        // result is "/halden/plugins". A path without a slash keeps ".", relative to the working
        // directory.
        if (slash == 0) {
            dir = "";
        } else if (slash != std::string_view::npos) {
            dir = std::string(file.substr(0, slash));
        }
    }
    return dir + "/halden/plugins";
}

// Directories from the environment come first and the default comes last, so the variable can
// override an installed plug-in. "/a::/b" gives "/a", "/b" and the default; the empty part is
// skipped.
std::vector<std::string> pluginSearchPath() {
    std::vector<std::string> dirs;
    if (const char* env = std::getenv(V_HOST_PLUGIN_PATH_VARIABLE); env != nullptr) {
        std::string_view rest = env;
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) {
                dirs.emplace_back(dir);
            }
            // Without another colon the rest becomes empty, which ends the loop; substr(0, npos)
            // above has then taken the whole remainder.
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    dirs.push_back(defaultPluginDirectory());
    return dirs;
}

// Follows symbolic links, but accepts regular files only, so a directory with a matching name does
// not stop the search.
bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

extern "C" {

V_API VResult VHostPluginTypeOf(VHandle* phType) {
    return typeOf(kHostPluginType, phType);
}

V_API VResult VHostPluginLoad(const char* path, const char* exportName, VHandle* phPlugin) {
    if (phPlugin == nullptr) {
        return nullArg("phPlugin");
    }
    *phPlugin = nullptr;
    if (path == nullptr) {
        return nullArg("path");
    }
    const std::string symbol = exportName != nullptr ? exportName : exportNameFor(path);
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        return setError(V_E_NOT_FOUND,
                        std::string("Cannot load ") + path + ": " + (why ? why : "?"), "path");
    }
    auto moduleOf = reinterpret_cast<VModuleOfFunction>(::dlsym(library, symbol.c_str()));
    if (moduleOf == nullptr) {
        ::dlclose(library);
        return setError(V_E_NO_INTERFACE, std::string(path) + " does not export " + symbol,
                        "exportName");
    }
    VHandle hModule = nullptr;
    if (const VResult r = moduleOf(&hModule); r < 0) {
        ::dlclose(library);
        return r;
    }
    if (as<ModuleObject>(hModule, kPluginModuleType) == nullptr) {
        release(hModule);
        ::dlclose(library);
        return setError(V_E_NO_INTERFACE, symbol + " gave no plug-in module", "exportName");
    }
    auto* p = newObject<HostPluginObject>(library, Ref::adopt(hModule));
    if (p == nullptr) {
        ::dlclose(library); // the module went with the temporary Ref
        return outOfMemory();
    }
    *phPlugin = p;
    return 0;
}

// "VdmHalden" becomes the file "libVdmHalden.so" and, through exportNameFor, the export
// "VdmHaldenModuleOf".
V_API VResult VHostPluginLoadByName(const char* name, VHandle* phPlugin) {
    if (phPlugin == nullptr) {
        return nullArg("phPlugin");
    }
    *phPlugin = nullptr;
    if (name == nullptr) {
        return nullArg("name");
    }
    const std::string_view n = name;
    // A slash would let the name lead out of the searched directories.
    if (n.empty() || n.find('/') != std::string_view::npos) {
        return setError(V_E_INVALID_ARG, "Plug-in name \"" + std::string(n) + "\" is not a name",
                        "name");
    }
    const std::string file = "lib" + std::string(n) + ".so";
    std::string searched;
    for (const std::string& dir : pluginSearchPath()) {
        const std::string path = dir + "/" + file;
        if (isFile(path)) {
            // The first file found decides. If it fails to load, its error is returned and later
            // directories are not tried.
            return VHostPluginLoad(path.c_str(), nullptr, phPlugin);
        }
        searched += (searched.empty() ? "" : ", ") + dir;
    }
    return setError(V_E_NOT_FOUND, "Plug-in " + file + " not found in " + searched, "name");
}

// Returns the computed path without checking that the directory exists.
V_API VResult VHostGetDefaultPluginDirectory(VHandle* phDirectory) {
    if (phDirectory == nullptr) {
        return nullArg("phDirectory");
    }
    const std::string dir = defaultPluginDirectory();
    return VStringCreateFromStrOrCharsA(dir.c_str(), static_cast<ptrdiff_t>(dir.size()),
                                        phDirectory);
}

V_API VResult VHostPluginGetModule(VHandle hPlugin, VHandle* phModule) {
    if (phModule == nullptr) {
        return nullArg("phModule");
    }
    *phModule = nullptr;
    VResult r = 0;
    HostPluginObject* p = asHostPlugin(hPlugin, &r);
    if (p == nullptr) {
        return r;
    }
    // Keeps unload() from resetting the reference while it is copied. The caller receives a
    // reference of its own.
    std::lock_guard<std::recursive_mutex> lock(p->mutex);
    *phModule = Ref(p->module).detach();
    return 0;
}

V_API VResult VHostPluginInit(VHandle hPlugin) {
    VResult r = 0;
    HostPluginObject* p = asHostPlugin(hPlugin, &r);
    return p == nullptr ? r : p->init();
}

V_API VResult VHostPluginPlug(VHandle hPlugin, VHandle hDirectory, uint16_t hostVersion,
                              uint16_t version, const void* notifications) {
    VResult r = 0;
    HostPluginObject* p = asHostPlugin(hPlugin, &r);
    return p == nullptr ? r : p->plug(hDirectory, hostVersion, version, notifications);
}

// Gives 0 without an error when nothing is plugged, unlike VHostPluginGetInterface, which fails in
// that state.
V_API VResult VHostPluginGetPluggedVersion(VHandle hPlugin, uint16_t* pVersion) {
    if (pVersion == nullptr) {
        return nullArg("pVersion");
    }
    VResult r = 0;
    HostPluginObject* p = asHostPlugin(hPlugin, &r);
    if (p == nullptr) {
        return r;
    }
    *pVersion = p->pluggedVersion.load();
    return 0;
}

// The pointer remains the module's property and is good only while the plug-in is plugged.
V_API VResult VHostPluginGetInterface(VHandle hPlugin, const void** ppInterface) {
    if (ppInterface == nullptr) {
        return nullArg("ppInterface");
    }
    *ppInterface = nullptr;
    VResult r = 0;
    HostPluginObject* p = asHostPlugin(hPlugin, &r);
    if (p == nullptr) {
        return r;
    }
    if (!p->plugged) {
        return setError(V_E_INVALID_STATE, "The plug-in is not plugged", "hPlugin");
    }
    *ppInterface = p->interfaceTable.load();
    return 0;
}

// Takes no lock, so the answer may be out of date as soon as it is returned if another thread
// plugs or unplugs.
V_API VResult VHostPluginIsPlugged(VHandle hPlugin, VBool* pPlugged) {
    if (pPlugged == nullptr) {
        return nullArg("pPlugged");
    }
    VResult r = 0;
    HostPluginObject* p = asHostPlugin(hPlugin, &r);
    if (p == nullptr) {
        return r;
    }
    *pPlugged = p->plugged.load() ? 1 : 0;
    return 0;
}

V_API VResult VHostPluginUnplug(VHandle hPlugin) {
    VResult r = 0;
    HostPluginObject* p = asHostPlugin(hPlugin, &r);
    return p == nullptr ? r : p->unplug();
}

// The same operation as VHostPluginUnplug; a module can call it with the handle its plug function
// received.
V_API VResult VPluginUnplug(VHandle hPlugin) {
    return VHostPluginUnplug(hPlugin);
}

V_API VResult VHostPluginUninit(VHandle hPlugin) {
    VResult r = 0;
    HostPluginObject* p = asHostPlugin(hPlugin, &r);
    return p == nullptr ? r : p->uninit();
}

// The handle itself stays valid and must still be released; init and plug on it then fail with
// V_E_INVALID_STATE.
V_API VResult VHostPluginUnload(VHandle hPlugin) {
    VResult r = 0;
    HostPluginObject* p = asHostPlugin(hPlugin, &r);
    return p == nullptr ? r : p->unload();
}

// Independent of the life cycle: it can be set before init, and unplug or unload does not clear
// it.
V_API VResult VHostPluginSetUserData(VHandle hPlugin, void* userData) {
    VResult r = 0;
    HostPluginObject* p = asHostPlugin(hPlugin, &r);
    if (p == nullptr) {
        return r;
    }
    p->userData = userData;
    return 0;
}

V_API VResult VHostPluginGetUserData(VHandle hPlugin, void** pUserData) {
    if (pUserData == nullptr) {
        return nullArg("pUserData");
    }
    VResult r = 0;
    HostPluginObject* p = asHostPlugin(hPlugin, &r);
    if (p == nullptr) {
        return r;
    }
    *pUserData = p->userData.load();
    return 0;
}

} // extern "C"
