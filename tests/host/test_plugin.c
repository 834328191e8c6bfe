/*
 * A tiny device-manager plug-in written in C against the host headers only:
 * it registers at load, unregisters at unload, and offers a few slots of the
 * interface table, so that the host's whole plug-in path can be driven end
 * to end. What it saw is recorded in a counters record that the test reads
 * through a second export.
 */
#include "VCore.h"
#include "VDevices.h"
#include "VMedia.h"

#include <string.h>

#include "test_plugin.h"

/* The callbacks share their state through these statics. Loading registers the module,
   CreateModule fills the table, ModuleInit makes the monitor and the trace source, Plug stores the
   host's callbacks, and Connect then uses them until Unplug clears them. */
static HostTestPluginCounters gCounters;
static VHandle gModule;
static VMonitor gMonitor;
static VHandle gTrace;
/* Set by Plug and cleared by Unplug; ModuleUninit reads it to learn whether it must unplug first. */
static int gPlugged;
static int32_t gPort = 8080; /* the one device property */

/* Declared ahead because Plug hands this function to VModuleCheckInitP before its definition. */
V_API VResult HostTestPluginModuleOf(VHandle* phModule);

static const VModuleOfFunction kDependences[3] = {VCoreModuleOf, VMediaModuleOf, VDevicesModuleOf};
static VDeviceManagerInterface gTable;
/* Only the address of gTable is stored here, so CreateModule can fill the slots later. Slots it
   leaves out stay NULL, as the table has static storage. */
static const VPluginInterfaceVersion kVersions[1] = {{0x0103, 0x0100, 0, &gTable}};

/* Returns the live record and not a snapshot: later callbacks change what the caller sees, and the
   pointer is valid only while the library stays loaded. */
V_API HostTestPluginCounters* HostTestPluginGetCounters(void) {
    return &gCounters;
}

static VResult IsSupported(VBool* pValue) {
    if (pValue == NULL) {
        return VErrorSetLastW(-11, L"pValue is NULL", L"pValue", 0, 0, 0);
    }
    *pValue = 1;
    return 0;
}

static VResult GetDeviceMake(VDeviceHandle hDevice, VHandle* phValue) {
    (void)hDevice;
    return VStringCreateFromStrOrCharsW(L"TestMake", -1, phValue);
}

/* Reads the field through VTypeCopyValue with the host's buffer size for both
 * sides, as a real device manager's getter does. */
static VResult GetPropertyValue(VHandle hDescriptor, VDeviceHandle hDevice, void* pValue,
                                size_t valueSize) {
    VHandle hType = NULL;
    VResult r = VPropertyDescriptorGetPropertyType(hDescriptor, &hType);
    (void)hDevice;
    if (r < 0) {
        return r;
    }
    /* The type handle is released below whether or not the copy succeeds, and the copy's result is
       what the host gets. */
    r = VTypeCopyValue(hType, &gPort, valueSize, pValue, valueSize);
    VObjectUnref(hType);
    return r;
}

/* Builds a list of one descriptor and hands it out as an array. Each step runs only if those
   before it succeeded, while the cleanup runs on every path. */
static VResult GetDeviceProperties(VDeviceHandle hDevice, VHandle** parh, uint32_t* pCount) {
    VStringWrapperStorage storage;
    VHandle hName = NULL, hType = NULL, hGetter = NULL, hData = NULL, hDescriptor = NULL;
    VList list;
    VResult r;
    (void)hDevice;
    /* Cleared first so that VListDispose at the end finds a defined record even when the
       initialisation fails. */
    memset(&list, 0, sizeof list);
    r = VListInitP(&list, 0, VDevicePropertyDescriptorTypeOf);
    if (r >= 0)
        r = VStringCreateWrapperW(L"P|o|rt", -1, &storage, &hName);
    if (r >= 0)
        r = VInt32TypeOf(&hType);
    if (r >= 0)
        r = VValueCreateFromSizeType(4, 0, &hData);
    /* The cast hides the getter's signature, so the compiler cannot notice if it stops matching
       what the host calls. */
    if (r >= 0)
        r = VCallbackCreateRaw((VRawFunction)GetPropertyValue, 0, &hGetter);
    if (r >= 0)
        r = VDevicePropertyDescriptorCreate(hName, hType, V_ATTR_GETTER | V_ATTR_READ_ONLY, 0, 0, 0,
                                            0, 0, 0, hGetter, hData, 0, 0, &hDescriptor);
    if (r >= 0)
        r = VListAddP(&list, VDevicePropertyDescriptorTypeOf, &hDescriptor, 8);
    /* Reached after failures too; handles of steps that did not run are still NULL from their
       declaration. */
    VObjectSet(NULL, &hDescriptor);
    VCallbackSet(NULL, &hGetter);
    VObjectSet(NULL, &hData);
    VObjectSet(NULL, &hType);
    /* hName was built on the local storage record, so it must be let go before this function
       returns. */
    VStringSet(NULL, &hName);
    if (r >= 0)
        r = VListDetachArrayP(&list, 0, VDevicePropertyDescriptorTypeOf, parh, pCount);
    VListDispose(&list);
    return r;
}

/* Reports one device, the address of gPort, to the host. */
static VResult Connect(VHandle hParameters, VDeviceHandle* phDevice, VDeviceContext context) {
    VResult r;
    (void)hParameters;
    VMonitorEnter(&gMonitor);
    /* Needs the callbacks stored by a Plug that accepted the version; the pointer is NULL before
       that and after Unplug. The call is made with the monitor held, so a call back into the
       plug-in on this thread would re-enter it. */
    r = gCounters.notifications->DeviceAdded(&gPort, gCounters.hPlugin, context);
    VMonitorExit(&gMonitor);
    if (r >= 0) {
        *phDevice = &gPort;
    }
    return r;
}

static VResult ModuleInit(void) {
    ++gCounters.inits;
    VMonitorInit(&gMonitor);
    return VTraceSourceCreateW(L"Test.Plugin", &gTrace);
}

/* A nonzero flag tears nothing down and is not counted. */
static VResult ModuleUninit(int32_t flag) {
    if (flag != 0) {
        return 0;
    }
    ++gCounters.uninits;
    /* Unplugging comes first because Connect needs the monitor disposed of below. If it fails, the
       trace source and the monitor are left in place. */
    if (gPlugged) {
        VResult r = VPluginUnplug(gCounters.hPlugin);
        if (r < 0) {
            return r;
        }
    }
    VObjectSet(NULL, &gTrace);
    VMonitorDispose(&gMonitor);
    return 0;
}

static VResult Plug(VHandle hDirectory, uint16_t version, const void* hostCallbacks,
                    VHandle hPlugin) {
    (void)hDirectory;
    ++gCounters.plugs;
    /* Stored before it is checked, so the test can read the result even when it ends the plug. */
    gCounters.checkInitResult = VModuleCheckInitP(HostTestPluginModuleOf, 0);
    if (gCounters.checkInitResult < 0) {
        return gCounters.checkInitResult;
    }
    VMonitorEnter(&gMonitor);
    VMonitorEnter(&gMonitor); /* re-entered, as a plug that updates devices does */
    gCounters.pluggedVersion = version;
    gCounters.hPlugin = hPlugin;
    gPlugged = 1;
    VMonitorExit(&gMonitor);
    VMonitorExit(&gMonitor);
    /* Only the upper byte decides: 0x0103 gives 1 and is accepted, 0x0200 gives 2 and is refused
       with -5. */
    if ((version >> 8) != 1) {
        return VErrorSetLastMPNA(-5, 0, 0, 0, 0, 0);
    }
    /* The pointer is kept, not the table behind it, so the host's table must stay valid until
       Unplug. */
    gCounters.notifications = (const VDeviceManagerNotifications*)hostCallbacks;
    return 0;
}

/* Drops the host's pointers but leaves pluggedVersion and checkInitResult for the test to read
   afterwards. */
static VResult Unplug(void) {
    ++gCounters.unplugs;
    gPlugged = 0;
    gCounters.notifications = NULL;
    gCounters.hPlugin = NULL;
    return 0;
}

static VResult CreateModule(VHandle* phModule) {
    VHandle h = NULL;
    VResult r;
    ++gCounters.creates;
    if (phModule == NULL) {
        return VErrorSetLastW(-11, L"phModule is NULL", L"phModule", 0, 0, 0);
    }
    r = VPluginModuleCreate(&h);
    if (r < 0) {
        return r;
    }
    gTable.IsUpdateSupported = IsSupported;
    gTable.IsConnectSupported = IsSupported;
    gTable.GetDeviceMake = GetDeviceMake;
    gTable.Connect = Connect;
    gTable.GetDeviceProperties = GetDeviceProperties;
    /* From here on the first failure skips all later setters and leads to the release of h, with
       the caller's output untouched. */
    if (r >= 0)
        r = VModuleSetOptions(h, V_MODULE_OPTION_PLUGIN);
    if (r >= 0)
        r = VModuleSetDependences(h, kDependences, 3);
    if (r >= 0)
        r = VModuleSetInit(h, ModuleInit);
    if (r >= 0)
        r = VModuleSetUninit(h, ModuleUninit);
    if (r >= 0)
        r = VModuleSetNameW(h, L"HostTestPlugin");
    if (r >= 0)
        r = VModuleSetTitleW(h, L"Host test plug-in");
    if (r >= 0)
        r = VModuleSetVersionMajor(h, 9);
    if (r >= 0)
        r = VPluginModuleSetPluginNameW(h, L"Test");
    if (r >= 0)
        r = VPluginModuleSetInterfaceTypeW(h, V_DEVICE_MANAGER_INTERFACE_TYPE);
    if (r >= 0)
        r = VPluginModuleSetPriority(h, 0);
    if (r >= 0)
        r = VPluginModuleSetIncompatiblePluginsW(h, NULL);
    if (r >= 0)
        r = VPluginModuleSetPlug(h, Plug);
    if (r >= 0)
        r = VPluginModuleSetUnplug(h, Unplug);
    if (r >= 0)
        r = VPluginModuleSetInterfaceVersions(h, kVersions, 1);
    if (r < 0) {
        VObjectUnref(h);
        return r;
    }
    *phModule = h;
    return 0;
}

/* Normally finds the module that OnLoad registered. It registers by itself if that failed or has
   not run yet, and such a registration does not raise the registered counter. */
V_API VResult HostTestPluginModuleOf(VHandle* phModule) {
    if (gModule == NULL) {
        VResult r = VModuleRegister(CreateModule, &gModule);
        if (r < 0) {
            return r;
        }
    }
    return VObjectGet(gModule, phModule);
}

/* Runs while the library is being loaded, before the loader returns to the host. It cannot report
   an error; a failed registration shows only as registered staying 0. */
__attribute__((constructor)) static void OnLoad(void) {
    if (gModule == NULL && VModuleRegister(CreateModule, &gModule) >= 0) {
        ++gCounters.registered;
    }
}

__attribute__((destructor)) static void OnUnload(void) {
    VModuleUnregister(&gModule);
}
