// Registration and the plug-in lifecycle, driven through the host layer.
#include "ModuleHost.h"

#include <dlfcn.h>

#include <cstdio>
#include <set>

using namespace halden_test;

namespace {

// One section makes one device. A test that needs a second camera appends another section to this
// text.
const std::string kOneCamera = "[Camera]\nIp = 192.0.2.10\n";

// Every symbol the library exports, as `nm -D --defined-only` lists them.
std::set<std::string> exportedSymbols() {
    std::set<std::string> symbols;
    const std::string command = std::string(NM_PATH) + " -D --defined-only " + VDMHALDEN_PATH;
    FILE* pipe = ::popen(command.c_str(), "r");
    // The failure is recorded here, and the empty set returned cannot match the expected one
    // either.
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return symbols;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string entry(line);
        // fgets keeps the line end, which would otherwise become part of the symbol name.
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) {
            entry.pop_back();
        }
        // nm prints the name last, after address and type, so "0000000000001139 T
        // VdmHaldenModuleOf" yields "VdmHaldenModuleOf". A line without a space is taken whole.
        const size_t space = entry.rfind(' ');
        symbols.insert(space == std::string::npos ? entry : entry.substr(space + 1));
    }
    // pclose returns the exit status of the command, so a failing nm is reported as such and not
    // just as a wrong set of symbols.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return symbols;
}

// Returns "<unset>" when the module gives no text object, which keeps a missing text apart from an
// empty one. The reference obtained from the module is released here.
std::string moduleText(VHandle module, VModuleText which) {
    VHandle h = nullptr;
    VModuleGetText(module, which, &h);
    std::string s = h == nullptr ? "<unset>" : text(h);
    VObjectUnref(h);
    return s;
}

uint32_t refCount(VHandle h) {
    uint32_t n = 0;
    VObjectGetRefCount(h, &n);
    return n;
}

} // namespace

TEST(PluginExport, OnlyTheModuleOfFunctionIsExported) {
    // The whole set is compared, so an additional exported symbol fails the test just as a missing
    // one does.
    EXPECT_EQ(exportedSymbols(), std::set<std::string>{"VdmHaldenModuleOf"});
}

TEST(PluginRegistration, ExportRegistersOnceAndHandsOutReferences) {
    ModuleHost host;
    ASSERT_EQ(host.load(), 0) << lastError();
    // RTLD_NOLOAD yields a handle only if the library is already in the process. The function
    // looked up next is therefore that of the instance the host loaded, not of a second copy. The
    // dlclose at the end gives this handle back.
    void* library = ::dlopen(VDMHALDEN_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto moduleOf = reinterpret_cast<VModuleOfFunction>(::dlsym(library, "VdmHaldenModuleOf"));
    ASSERT_NE(moduleOf, nullptr);
    VHandle first = nullptr;
    VHandle second = nullptr;
    ASSERT_EQ(moduleOf(&first), 0);
    // Others hold references to the module as well, so the test compares with this count and not
    // with a fixed number.
    const uint32_t afterFirst = refCount(first);
    ASSERT_EQ(moduleOf(&second), 0);
    EXPECT_EQ(first, second);
    // The same object again, with one more reference that now belongs to the caller. Releasing
    // both later references must bring the count back to afterFirst.
    EXPECT_EQ(refCount(first), afterFirst + 1);
    VHandle hostsModule = nullptr;
    ASSERT_EQ(VHostPluginGetModule(host.plugin(), &hostsModule), 0);
    EXPECT_EQ(hostsModule, first);
    VObjectUnref(hostsModule);
    VObjectUnref(second);
    EXPECT_EQ(refCount(first), afterFirst);
    VObjectUnref(first);
    // A null out pointer is refused with an error whose third text names the parameter.
    EXPECT_EQ(moduleOf(nullptr), V_E_NULL_POINTER);
    EXPECT_EQ(lastError(), (LastError{V_E_NULL_POINTER, "phModule is NULL", "phModule"}));
    ::dlclose(library);
}

TEST(PluginRegistration, ModuleAndPluginDescription) {
    ModuleHost host;
    ASSERT_EQ(host.load(), 0) << lastError();
    VHandle module = nullptr;
    ASSERT_EQ(VHostPluginGetModule(host.plugin(), &module), 0);
    EXPECT_EQ(moduleText(module, V_MODULE_TEXT_NAME), "VdmHalden");
    EXPECT_EQ(moduleText(module, V_MODULE_TEXT_TITLE), "Tavelin Devices Halden Module 9.0");
    EXPECT_EQ(moduleText(module, V_MODULE_TEXT_PRODUCT), "Tavelin Devices");
    EXPECT_EQ(moduleText(module, V_MODULE_TEXT_COMPANY), "Tavelin");
    // The wording is left open; it just has to be set.
    EXPECT_NE(moduleText(module, V_MODULE_TEXT_COPYRIGHT), "<unset>");
    EXPECT_EQ(moduleText(module, V_MODULE_TEXT_ID), "Devices.Halden");
    EXPECT_EQ(moduleText(module, V_MODULE_TEXT_NATIVE_ID), "VdmHalden");
    EXPECT_EQ(moduleText(module, V_MODULE_TEXT_PLUGIN_NAME), "Halden");
    EXPECT_EQ(moduleText(module, V_MODULE_TEXT_INTERFACE_TYPE), "VDeviceManager");
    EXPECT_EQ(moduleText(module, V_MODULE_TEXT_INCOMPATIBLE_PLUGINS), "<unset>");
    uint32_t options = 0;
    ASSERT_EQ(VModuleGetOptions(module, &options), 0);
    EXPECT_EQ(options, 4u);
    // Filled with ones so that the expected zeros must have been written by the call. The priority
    // below starts at -1 for the same reason.
    uint16_t version[4] = {1, 1, 1, 1};
    ASSERT_EQ(VModuleGetVersion(module, version), 0);
    EXPECT_EQ(std::vector<uint16_t>(version, version + 4), (std::vector<uint16_t>{9, 0, 0, 0}));
    const VModuleOfFunction* dependences = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(VModuleGetDependences(module, &dependences, &count), 0);
    ASSERT_EQ(count, 3u);
    // The dependences are functions, compared by address and in order.
    EXPECT_EQ(dependences[0], &VCoreModuleOf);
    EXPECT_EQ(dependences[1], &VMediaModuleOf);
    EXPECT_EQ(dependences[2], &VDevicesModuleOf);
    int32_t priority = -1;
    ASSERT_EQ(VPluginModuleGetPriority(module, &priority), 0);
    EXPECT_EQ(priority, 0);
    const VPluginInterfaceVersion* versions = nullptr;
    ASSERT_EQ(VPluginModuleGetInterfaceVersions(module, &versions, &count), 0);
    ASSERT_EQ(count, 1u);
    // The high byte is the major version. 0x0103 and 0x0100 share major 1, and a later test is
    // refused with 0x0200.
    EXPECT_EQ(versions[0].version, 0x0103);
    EXPECT_EQ(versions[0].minimumVersion, 0x0100);
    EXPECT_EQ(versions[0].reserved, 0u);
    VObjectUnref(module);

    // Exactly the served slots are filled; 0 and 36 are one function.
    const auto* slots = reinterpret_cast<void* const*>(&host.table());
    const std::set<int> served = {0,  1,  6,  8,  9,  10, 13, 14, 15,
                                  16, 30, 31, 32, 36, 37, 38, 39, 40};
    for (int slot = 0; slot < V_DEVICE_MANAGER_SLOT_COUNT; ++slot) {
        // Checks both directions: a served slot left empty fails, and so does a filled slot
        // missing from the set.
        EXPECT_EQ(slots[slot] != nullptr, served.count(slot) == 1) << "slot " << slot;
    }
    EXPECT_EQ(slots[0], slots[36]);
}

// Walks through load, init, plug, unplug and uninit, and calls operations between the steps. The
// code is V_E_INVALID_STATE each time, so the message is what tells "not initialized" from "not
// plugged".
TEST(PluginLifecycle, OperationsBeforeInitAndWhileUnplugged) {
    ModuleHost host;
    ASSERT_EQ(host.load(), 0) << lastError();
    const VDeviceManagerInterface& dm = host.table();
    const LastError notInitialized{V_E_INVALID_STATE, "VdmHalden is not initialized", ""};
    const LastError notPlugged{V_E_INVALID_STATE, "VdmHalden is not plugged", ""};
    VHandle* array = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(dm.UpdateDevices(), V_E_INVALID_STATE);
    EXPECT_EQ(lastError(), notInitialized);
    EXPECT_EQ(dm.GetConnectParameters(&array, &count), V_E_INVALID_STATE);
    EXPECT_EQ(lastError(), notInitialized);
    // The flags and the make answer without any state.
    VBool flag = 0;
    EXPECT_EQ(dm.IsUpdateSupported(&flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(deviceString(dm.GetDeviceMake, nullptr), "Halden");

    ASSERT_EQ(host.init(), 0) << lastError();
    EXPECT_EQ(dm.UpdateDevices(), V_E_INVALID_STATE);
    EXPECT_EQ(lastError(), notPlugged);
    VDeviceHandle device = nullptr;
    // The bag is null as well, but the state is checked first. On a plugged module the same bag
    // gives V_E_INVALID_ARG.
    EXPECT_EQ(dm.Connect(nullptr, &device, nullptr), V_E_INVALID_STATE);
    EXPECT_EQ(lastError(), notPlugged);

    ASSERT_EQ(host.plug(&kOneCamera), 0) << lastError();
    ASSERT_EQ(host.devices().size(), 1u);
    VDeviceHandle fileCamera = host.devices()[0];
    ASSERT_EQ(host.unplug(), 0) << lastError();
    // The handle outlived its device, yet the answer is "not plugged" and not "invalid handle":
    // the state check comes before the lookup.
    EXPECT_EQ(dm.GetDeviceId(fileCamera, reinterpret_cast<VHandle*>(&array)), V_E_INVALID_STATE);
    EXPECT_EQ(lastError(), notPlugged);

    ASSERT_EQ(host.uninit(), 0) << lastError();
    // After uninit the message is again the one from before init.
    EXPECT_EQ(dm.UpdateDevices(), V_E_INVALID_STATE);
    EXPECT_EQ(lastError(), notInitialized);
}

TEST(PluginLifecycle, PlugWithUnsupportedMajorVersionCreatesNothing) {
    ModuleHost host;
    ASSERT_EQ(host.load(), 0);
    ASSERT_EQ(host.init(), 0);
    // Major version 2 is refused even though a camera file is given, and no device is announced.
    ASSERT_EQ(host.plug(&kOneCamera, 0x0200), V_E_UNSUPPORTED);
    EXPECT_EQ(lastError().code, V_E_UNSUPPORTED);
    // The text is the general one for the code, not a message of the module's own.
    EXPECT_EQ(lastError().message, VErrorGetCodeTextA(V_E_UNSUPPORTED));
    EXPECT_TRUE(host.notifications().empty());
    // plugged stays set: the operations pass the prologue and find no device
    // and no notification table to use.
    const VDeviceManagerInterface& dm = host.table();
    // Not V_E_INVALID_STATE: the call got past the state checks and failed later.
    EXPECT_EQ(dm.UpdateDevices(), V_E_UNSUPPORTED);
    VDeviceHandle device = nullptr;
    EXPECT_LT(dm.Connect(nullptr, &device, nullptr), 0);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(host.notifications().empty());
    // The failed plug still has to be undone by an unplug, which succeeds and clears the way for
    // the next plug.
    EXPECT_EQ(host.unplug(), 0) << lastError();
    // A later plug with the right version works from a clean state.
    ASSERT_EQ(host.plug(&kOneCamera), 0) << lastError();
    EXPECT_EQ(host.devices().size(), 1u);
}

TEST(PluginLifecycle, PlugWithoutCameraFileGivesNoDevice) {
    ModuleHost host;
    // Started without a camera file, the module has no device to announce, and the plug succeeds
    // all the same.
    ASSERT_TRUE(host.start());
    EXPECT_TRUE(host.notifications().empty());
    // The framework exists: it is what a capture asks for its components;
    // here its presence shows as a working plug and a clean unplug.
    EXPECT_EQ(host.table().UpdateDevices(), 0);
    EXPECT_TRUE(host.notifications().empty());
    EXPECT_EQ(host.unplug(), 0) << lastError();
}

TEST(PluginLifecycle, UnplugDestroysDevicesWithoutNotifications) {
    ModuleHost host;
    // Two sections, so two devices from the file. Together with the one connected below that makes
    // the three asserted later.
    const std::string two = kOneCamera + "[Camera]\nIp = 192.0.2.11\n";
    ASSERT_TRUE(host.start(&two));
    const VDeviceManagerInterface& dm = host.table();
    VHandle bag = nullptr;
    // The bag is built by hand here, and the value and the bag are released right after Connect,
    // while the connected device is still in use.
    VPropertyBagCreate(&bag);
    VHandle value = nullptr;
    VValueCreateFromStringA("10.0.0.9", 0, &value);
    VPropertyBagAddW(bag, L"Ip", value);
    VDeviceHandle connected = nullptr;
    ASSERT_EQ(dm.Connect(bag, &connected, reinterpret_cast<VDeviceContext>(3)), 0) << lastError();
    VObjectUnref(value);
    VObjectUnref(bag);
    ASSERT_EQ(host.devices().size(), 3u);
    // Clears the three Added entries, so the check after unplug sees what unplug itself sends.
    // Disconnect sends Removing and Removed; unplug sends neither.
    host.clearNotifications();
    ASSERT_EQ(host.unplug(), 0) << lastError();
    EXPECT_TRUE(host.notifications().empty());
    // Plugged again, the file's cameras come back; the connected one is gone.
    ASSERT_EQ(host.plug(), 0) << lastError();
    // The list was empty, so these two were announced by the new plug. Devices made by Connect do
    // not survive an unplug.
    EXPECT_EQ(host.devices().size(), 2u);
}

TEST(PluginLifecycle, UninitWhilePluggedUnplugsThroughTheHost) {
    ModuleHost host;
    ASSERT_TRUE(host.start(&kOneCamera));
    ASSERT_EQ(host.devices().size(), 1u);
    host.clearNotifications();
    // There is no unplug before this call. Uninit has to bring it about, and the host's own
    // plugged state must show it afterwards.
    ASSERT_EQ(host.uninit(), 0) << lastError();
    // Starts as 1, so the 0 expected below must come from the call.
    VBool plugged = 1;
    ASSERT_EQ(VHostPluginIsPlugged(host.plugin(), &plugged), 0);
    EXPECT_EQ(plugged, 0);
    EXPECT_TRUE(host.notifications().empty());
    EXPECT_EQ(host.table().UpdateDevices(), V_E_INVALID_STATE);
    EXPECT_EQ(lastError().message, "VdmHalden is not initialized");
    // And the whole path again on the same loaded library.
    ASSERT_EQ(host.init(), 0) << lastError();
    ASSERT_EQ(host.plug(&kOneCamera), 0) << lastError();
    EXPECT_EQ(host.devices().size(), 1u);
}

TEST(PluginLifecycle, UnloadWhilePluggedAndReload) {
    // Two rounds, each with its own host, so the second loads the library anew after the first has
    // unloaded it. State left over from the first round would show there.
    for (int round = 0; round < 2; ++round) {
        ModuleHost host;
        ASSERT_TRUE(host.start(&kOneCamera));
        EXPECT_EQ(host.devices().size(), 1u);
        // Unloading straight from the plugged state, without unplug or uninit before it, has to
        // succeed.
        EXPECT_EQ(host.unload(), 0) << lastError();
    }
}
