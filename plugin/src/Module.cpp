// Registration of the module with the host and the plug-in lifecycle:
// export, library load and unload, the module creator, init and uninit,
// plug and unplug, and the prologue shared by the interface operations.
#include "Module.h"

#include <mutex>
#include <string>

#include <mx/Framework.h>
#include <mxm/mxm.h>
#include <mxpeg/LargeBuffer.h>
#include <mxpeg/StaticComponentList.h>

// The library's only exported symbol (a linker version script hides the rest).
extern "C" __attribute__((visibility("default"))) VResult VdmHaldenModuleOf(VHandle* phModule);

namespace vdm {

ModuleState& state() {
    // Zero-initialised storage: usable before any constructor of the library
    // has run, and again after every unplug.
    static ModuleState instance;
    return instance;
}

VResult fail(VResult code, const wchar_t* message, const wchar_t* parameter) {
    return VErrorSetLastW(code, message, parameter, 0, 0, 0);
}

VResult failWithHostText(VResult code) {
    return VErrorSetLastMPNA(code, nullptr, nullptr, 0, 0, 0);
}

VResult failNull(const wchar_t* name) {
    std::wstring message(name);
    message += L" is NULL";
    return VErrorSetLastW(V_E_NULL_POINTER, message.c_str(), name, 0, 0, 0);
}

VResult ensureLastError(VResult result) {
    if (result < 0 && VErrorGetLastCode() != result) {
        failWithHostText(result);
    }
    return result;
}

namespace {

constexpr const wchar_t* kCopyright = L"Copyright (c) Tavelin. All rights reserved.";

// The host keeps pointers to these tables, so they live in static storage.
const VModuleOfFunction kDependences[3] = {VCoreModuleOf, VMediaModuleOf, VDevicesModuleOf};

// The table the host calls through; slots the module does not serve stay
// null. Constant, so nothing can change it once the host holds it.
constexpr VDeviceManagerInterface kInterface = [] {
    VDeviceManagerInterface t{};
    t.IsUpdateSupported = IsSupported;
    t.UpdateDevices = UpdateDevices;
    t.GetDeviceFlag = GetDeviceFlag;
    t.GetDeviceId = GetDeviceId;
    t.GetDeviceDisplayName = GetDeviceDisplayName;
    t.GetDeviceMake = GetDeviceMake;
    t.StartCapturing = StartCapturing;
    t.ReadFrame = ReadFrame;
    t.StopCapturing = StopCapturing;
    t.IsCapturing = IsCapturing;
    t.GetFormats = GetFormats;
    t.GetCurrentFormat = GetCurrentFormat;
    t.SetCurrentFormat = SetCurrentFormat;
    t.IsConnectSupported = IsSupported; // slots 0 and 36 share one function
    t.GetConnectParameters = GetConnectParameters;
    t.Connect = Connect;
    t.Disconnect = Disconnect;
    t.GetDeviceProperties = GetDeviceProperties;
    return t;
}();

// One entry: versions 1.0 to 1.3 are served through kInterface.
const VPluginInterfaceVersion kInterfaceVersions[1] = {{0x0103, 0x0100, 0, &kInterface}};

// Serialises registration between the load notification and callers of the
// export on several threads.
std::mutex gRegisterMutex;

VResult ModuleInit() {
    return guarded([] {
        ModuleState& s = state();
        VMonitorInit(&s.globalMonitor);
        s.initialized = 1;
        return VTraceSourceCreateW(L"Devices.Halden", &s.traceSource);
    });
}

VResult ModuleUninit(int32_t flag) {
    return guarded([flag] {
        if (flag != 0) {
            return VResult{0}; // the process is ending: release nothing
        }
        ModuleState& s = state();
        if (s.plugged != 0) {
            if (const VResult r = VPluginUnplug(s.hPlugin); r < 0) {
                return r;
            }
        }
        VObjectSet(nullptr, &s.traceSource);
        VMonitorDispose(&s.globalMonitor);
        s.initialized = 0;
        return VResult{0};
    });
}

VResult Plug(VHandle hDirectory, uint16_t version, const void* hostCallbacks, VHandle hPlugin) {
    return guarded([&] {
        ModuleState& s = state();
        if (const VResult r = VModuleCheckInitP(VdmHaldenModuleOf, 0); r < 0) {
            return r;
        }
        if (s.initialized == 0) {
            return fail(V_E_INVALID_STATE, L"VdmHalden is not initialized");
        }
        std::lock_guard lifecycle(s.lifecycleMutex);
        MonitorGuard lock(s.globalMonitor);
        if (s.plugged != 0) {
            // A second plug would overwrite the lists, the framework and the
            // devices of the first; the host unplugs before it plugs again.
            return fail(V_E_INVALID_STATE, L"VdmHalden is already plugged");
        }
        s.pluggedVersion = version;
        s.hPlugin = hPlugin;
        s.plugged = 1;
        if (!isSupportedVersion(version)) {
            return failWithHostText(V_E_UNSUPPORTED);
        }
        s.hostCallbacks = static_cast<const VDeviceManagerNotifications*>(hostCallbacks);
        if (const VResult r = configs().init(); r < 0) {
            return r;
        }
        if (const VResult r = ReadConfigFile(hDirectory); r < 0) {
            return r;
        }
        // UpdateDevices reads the file there again.
        if (hDirectory != nullptr) {
            if (const VResult r = VStringClone(hDirectory, &s.cameraDirectory); r < 0) {
                return r;
            }
        }
        try {
            s.framework = new mx::Framework(mxStaticComponentList());
        } catch (...) {
            s.framework = nullptr;
        }
        if (s.framework == nullptr) {
            return fail(V_E_FAIL, L"Failed to initialize Halden framework");
        }
        s.deviceByHandle.clear();
        if (const VResult r = devices().init(); r < 0) {
            return r;
        }
        // The file was just read and there were no devices: none is removed.
        std::vector<CameraDevice*> removed;
        return ReconcileDevices(&removed);
    });
}

VResult Unplug() {
    return guarded([] {
        ModuleState& s = state();
        if (s.initialized == 0) {
            return fail(V_E_INVALID_STATE, L"VdmHalden is not initialized");
        }
        std::lock_guard lifecycle(s.lifecycleMutex);
        std::vector<CameraDevice*> doomed;
        {
            // From here every operation finds the module unplugged, and no
            // handle is valid; the captures end without globalMonitor.
            MonitorGuard lock(s.globalMonitor);
            s.plugged = 0;
            doomed.assign(devices().begin(), devices().end());
            s.deviceByHandle.clear();
            if (const VResult r = devices().clear(); r < 0) {
                return r;
            }
        }
        // Every capture is told to end first, so that they wind down
        // together; then the devices go, last to first. The host hears
        // nothing of their end.
        for (CameraDevice* device : doomed) {
            RequestStop(device);
        }
        for (auto at = doomed.rbegin(); at != doomed.rend(); ++at) {
            if (const VResult r = DestroyDevice(*at); r < 0) {
                return r;
            }
        }
        MonitorGuard lock(s.globalMonitor);
        if (const VResult r = VListDispose(&s.deviceList); r < 0) {
            return r;
        }
        // Every pipeline has gone with its device; the framework goes next,
        // and the large buffers kept for the next capture: the host may now
        // unload the module, whose mappings would then be lost.
        {
            std::lock_guard pipeline(s.pipelineMutex);
            delete s.framework;
            s.framework = nullptr;
        }
        mx::LargeBuffer::dropSpares();
        for (CameraConfig* config : s.retiredConfigs) {
            FreeConfig(config);
        }
        s.retiredConfigs.clear();
        VObjectSet(nullptr, &s.cameraDirectory);
        if (const VResult r = FreeAllConfigs(); r < 0) {
            return r;
        }
        if (const VResult r = VListDispose(&s.configList); r < 0) {
            return r;
        }
        if (s.connectParameters != nullptr) {
            if (const VResult r = VObjectUnrefArray(s.connectParameters, s.connectParameterCount);
                r < 0) {
                return r;
            }
        }
        s.connectParameters = nullptr;
        s.connectParameterCount = 0;
        s.hostCallbacks = nullptr;
        s.pluggedVersion = 0;
        s.hPlugin = nullptr;
        return VResult{0};
    });
}

// Steps 4 to 6 of the creator: the module, then the plug-in description.
VResult describe(VHandle h) {
    VResult r = 0;
    (void)((r = VModuleSetOptions(h, V_MODULE_OPTION_PLUGIN)) < 0 ||
           (r = VModuleSetDependences(h, kDependences, 3)) < 0 ||
           (r = VModuleSetInit(h, ModuleInit)) < 0 || (r = VModuleSetUninit(h, ModuleUninit)) < 0 ||
           (r = VModuleSetNameW(h, L"VdmHalden")) < 0 ||
           (r = VModuleSetTitleW(h, L"Tavelin Devices Halden Module 9.0")) < 0 ||
           (r = VModuleSetProductW(h, L"Tavelin Devices")) < 0 ||
           (r = VModuleSetCompanyW(h, L"Tavelin")) < 0 ||
           (r = VModuleSetCopyrightW(h, kCopyright)) < 0 ||
           (r = VModuleSetIdW(h, L"Devices.Halden")) < 0 ||
           (r = VModuleSetNativeIdW(h, L"VdmHalden")) < 0 ||
           (r = VModuleSetVersionMajor(h, 9)) < 0 || (r = VModuleSetVersionMinor(h, 0)) < 0 ||
           (r = VModuleSetVersionBuild(h, 0)) < 0 || (r = VModuleSetVersionRevision(h, 0)) < 0 ||
           (r = VPluginModuleSetPluginNameW(h, L"Halden")) < 0 ||
           (r = VPluginModuleSetInterfaceTypeW(h, L"VDeviceManager")) < 0 ||
           (r = VPluginModuleSetPriority(h, 0)) < 0 ||
           (r = VPluginModuleSetIncompatiblePluginsW(h, nullptr)) < 0 ||
           (r = VPluginModuleSetPlug(h, Plug)) < 0 || (r = VPluginModuleSetUnplug(h, Unplug)) < 0 ||
           (r = VPluginModuleSetInterfaceVersions(h, kInterfaceVersions, 1)) < 0);
    return r;
}

VResult CreateModule(VHandle* phModule) {
    return guarded([phModule] {
        if (phModule == nullptr) {
            return failNull(L"phModule");
        }
        VHandle h = nullptr;
        if (const VResult r = VPluginModuleCreate(&h); r < 0) {
            return r;
        }
        if (const VResult r = describe(h); r < 0) {
            VObjectUnref(h);
            return r;
        }
        *phModule = h; // the creator's reference passes to the caller
        return VResult{0};
    });
}

VResult registerModule() {
    std::lock_guard<std::mutex> lock(gRegisterMutex);
    ModuleState& s = state();
    if (s.hModule != nullptr) {
        return VResult{0};
    }
    return VModuleRegister(CreateModule, &s.hModule);
}

// Load notification. A shared library's constructor cannot refuse the load
// on this platform, so a failed registration is reported here and tried
// again (and returned) by the export.
__attribute__((constructor)) void onLibraryLoad() {
    try {
        if (const VResult r = registerModule(); r < 0) {
            if (VErrorReport(r) >= 0) {
                VModuleUnregister(&state().hModule);
            }
        }
    } catch (...) {
        // std::mutex cannot fail here in practice; nothing may leave a
        // constructor function.
    }
}

// Unload notification. Nothing tells a destructor function whether dlclose
// or the end of the process runs it, so it unregisters in both cases; the
// host keeps its registry alive past its own static destructors for this.
__attribute__((destructor)) void onLibraryUnload() {
    try {
        std::lock_guard<std::mutex> lock(gRegisterMutex);
        VModuleUnregister(&state().hModule);
        releaseStatusHandlers();
    } catch (...) {
    }
}

} // namespace

VResult enterOperation(std::optional<MonitorGuard>& lock) {
    ModuleState& s = state();
    if (s.initialized == 0) {
        return fail(V_E_INVALID_STATE, L"VdmHalden is not initialized");
    }
    lock.emplace(s.globalMonitor);
    if (s.plugged == 0) {
        return fail(V_E_INVALID_STATE, L"VdmHalden is not plugged");
    }
    return 0;
}

VResult findDevice(VDeviceHandle hDevice, CameraDevice** ppDevice) {
    if (hDevice == nullptr) {
        return failNull(L"hDevice");
    }
    const ModuleState& s = state();
    const auto found = s.deviceByHandle.find(hDevice);
    if (found == s.deviceByHandle.end()) {
        return fail(V_E_INVALID_ARG, L"VdmHalden device handle is invalid");
    }
    *ppDevice = found->second;
    return 0;
}

VResult enterDeviceOperation(std::optional<MonitorGuard>& lock, VDeviceHandle hDevice,
                             CameraDevice** ppDevice) {
    if (const VResult r = enterOperation(lock); r < 0) {
        return r;
    }
    return findDevice(hDevice, ppDevice);
}

VResult notify(VDmNotificationFunction VDeviceManagerNotifications::*slot, CameraDevice* device,
               VDeviceContext context) {
    ModuleState& s = state();
    if (!isSupportedVersion(s.pluggedVersion)) {
        return failWithHostText(V_E_UNSUPPORTED);
    }
    // A host may leave slots of its table empty: a notification nobody
    // listens to is no failure.
    if (s.hostCallbacks == nullptr || s.hostCallbacks->*slot == nullptr) {
        return 0;
    }
    const VResult r = (s.hostCallbacks->*slot)(device, s.hPlugin, context);
    return r < 0 ? ensureLastError(r) : 0;
}

} // namespace vdm

extern "C" VResult VdmHaldenModuleOf(VHandle* phModule) {
    return vdm::guarded([phModule] {
        if (phModule == nullptr) {
            return vdm::failNull(L"phModule");
        }
        *phModule = nullptr;
        if (const VResult r = vdm::registerModule(); r < 0) {
            return r;
        }
        return VObjectGet(vdm::state().hModule, phModule);
    });
}
