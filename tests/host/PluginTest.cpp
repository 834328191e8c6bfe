// The host application's plug-in path, end to end, with a real shared
// library loaded by the dynamic loader.
#include "VCore.h"
#include "VDevices.h"
#include "VHost.h"

#include "support/Scratch.h"
#include "test_plugin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

std::string text(VHandle h) {
    if (h == nullptr) {
        return "<null>";
    }
    const char* bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(VStringGetBufferA(h, &length, &bytes), 0);
    return std::string(bytes, length);
}

uint32_t refs(VHandle h) {
    uint32_t n = 0;
    EXPECT_EQ(VObjectGetRefCount(h, &n), 0);
    return n;
}

// What the host application sees of its notifications.
struct HostApp {
    std::vector<std::string> calls;
    VHandle plugin = nullptr;
};

VResult deviceAdded(VDeviceHandle hDevice, VHandle hPlugin, VDeviceContext context) {
    void* user = nullptr;
    EXPECT_EQ(VHostPluginGetUserData(hPlugin, &user), 0);
    auto* app = static_cast<HostApp*>(user);
    EXPECT_EQ(hPlugin, app->plugin);
    app->calls.push_back("added " + std::to_string(*static_cast<int32_t*>(hDevice)) + " " +
                         std::to_string(reinterpret_cast<uintptr_t>(context)));
    return 0;
}

const VDeviceManagerNotifications kNotifications = {nullptr, deviceAdded, nullptr, nullptr};

// A symbol of a library that the host has loaded; RTLD_NOLOAD only finds it,
// and the extra reference is dropped again at once.
void* symbolOf(const char* path, const char* name) {
    void* library = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return nullptr;
    }
    void* symbol = ::dlsym(library, name);
    ::dlclose(library);
    return symbol;
}

HostTestPluginCounters* countersOf(const char* path) {
    auto get = reinterpret_cast<HostTestPluginGetCountersFunction>(
        symbolOf(path, "HostTestPluginGetCounters"));
    return get != nullptr ? get() : nullptr;
}

TEST(HostPlugin, LoadInitPlugUseUnplugUninitUnload) {
    HostApp app;
    ASSERT_EQ(VHostPluginLoad(HOST_TEST_PLUGIN_PATH, nullptr, &app.plugin), 0)
        << VErrorGetLastMessageA();
    ASSERT_EQ(VHostPluginSetUserData(app.plugin, &app), 0);
    HostTestPluginCounters* counters = countersOf(HOST_TEST_PLUGIN_PATH);
    ASSERT_NE(counters, nullptr);
    EXPECT_EQ(counters->registered, 1); // the load notification registered it
    EXPECT_EQ(counters->creates, 1);

    // The module as described by its creator.
    VHandle module = nullptr;
    ASSERT_EQ(VHostPluginGetModule(app.plugin, &module), 0);
    VHandle t = nullptr;
    ASSERT_EQ(VModuleGetText(module, V_MODULE_TEXT_NAME, &t), 0);
    EXPECT_EQ(text(t), "HostTestPlugin");
    VObjectUnref(t);
    ASSERT_EQ(VModuleGetText(module, V_MODULE_TEXT_INTERFACE_TYPE, &t), 0);
    EXPECT_EQ(text(t), "VDeviceManager");
    VObjectUnref(t);
    ASSERT_EQ(VModuleGetText(module, V_MODULE_TEXT_INCOMPATIBLE_PLUGINS, &t), 0);
    EXPECT_EQ(t, nullptr);
    const VModuleOfFunction* dependences = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(VModuleGetDependences(module, &dependences, &count), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(dependences[0], &VCoreModuleOf);

    // Plug before init is refused; plug checks the module's init itself.
    VHandle directory = nullptr;
    VStringCreateFromStrOrCharsW(L"/nonexistent", -1, &directory);
    EXPECT_EQ(VHostPluginPlug(app.plugin, directory, V_DEVICE_MANAGER_INTERFACE_VERSION, 0,
                              &kNotifications),
              V_E_INVALID_STATE);
    EXPECT_EQ(counters->plugs, 0);
    ASSERT_EQ(VHostPluginInit(app.plugin), 0);
    EXPECT_EQ(counters->inits, 1);

    ASSERT_EQ(VHostPluginPlug(app.plugin, directory, V_DEVICE_MANAGER_INTERFACE_VERSION, 0,
                              &kNotifications),
              0);
    EXPECT_EQ(counters->checkInitResult, 0);
    EXPECT_EQ(counters->pluggedVersion, 0x0103);
    EXPECT_EQ(counters->hPlugin, app.plugin);
    const void* raw = nullptr;
    ASSERT_EQ(VHostPluginGetInterface(app.plugin, &raw), 0);
    const auto* table = static_cast<const VDeviceManagerInterface*>(raw);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->IsUpdateSupported, table->IsConnectSupported);
    EXPECT_EQ(table->StartCapturing, nullptr);

    // Drive the table: a notification comes back to the host with its plug-in.
    VBool flag = 0;
    ASSERT_EQ(table->IsUpdateSupported(&flag), 0);
    EXPECT_EQ(flag, 1);
    VDeviceHandle device = nullptr;
    ASSERT_EQ(table->Connect(nullptr, &device, reinterpret_cast<VDeviceContext>(7)), 0);
    ASSERT_EQ(app.calls.size(), 1u);
    EXPECT_EQ(app.calls[0], "added 8080 7");
    VHandle make = nullptr;
    ASSERT_EQ(table->GetDeviceMake(device, &make), 0);
    EXPECT_EQ(text(make), "TestMake");
    VObjectUnref(make);

    VHandle* properties = nullptr;
    uint32_t propertyCount = 0;
    ASSERT_EQ(table->GetDeviceProperties(device, &properties, &propertyCount), 0);
    ASSERT_EQ(propertyCount, 1u);
    VHandle key = nullptr;
    ASSERT_EQ(VPropertyDescriptorGetKey(properties[0], &key), 0);
    EXPECT_EQ(text(key), "Port");
    VObjectUnref(key);
    int64_t value = 0;
    ASSERT_EQ(VDevicePropertyDescriptorGetValue(properties[0], device, &value, sizeof value), 0);
    EXPECT_EQ(static_cast<int32_t>(value), 8080);
    VObjectUnrefArray(properties, propertyCount);

    // Uninit while plugged: the module unplugs through the host's own path.
    ASSERT_EQ(VHostPluginUninit(app.plugin), 0);
    EXPECT_EQ(counters->uninits, 1);
    EXPECT_EQ(counters->unplugs, 1);
    VBool plugged = 1;
    ASSERT_EQ(VHostPluginIsPlugged(app.plugin, &plugged), 0);
    EXPECT_EQ(plugged, 0);
    EXPECT_EQ(VHostPluginGetInterface(app.plugin, &raw), V_E_INVALID_STATE);
    const auto moduleOf = reinterpret_cast<VModuleOfFunction>(
        symbolOf(HOST_TEST_PLUGIN_PATH, "HostTestPluginModuleOf"));
    ASSERT_NE(moduleOf, nullptr);
    EXPECT_EQ(VModuleCheckInitP(moduleOf, 0), V_E_INVALID_STATE);

    // Unload: the unload notification unregisters the module, so only the
    // test's own reference is left.
    EXPECT_EQ(refs(module), 4u); // test, host plug-in object, registry, the library's field
    ASSERT_EQ(VHostPluginUnload(app.plugin), 0);
    EXPECT_EQ(::dlopen(HOST_TEST_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(refs(module), 1u);
    EXPECT_EQ(VHostPluginInit(app.plugin), V_E_INVALID_STATE);
    VObjectUnref(module);
    VObjectUnref(directory);
    VObjectUnref(app.plugin);
}

TEST(HostPlugin, VersionChoice) {
    struct Case {
        uint16_t hostVersion;
        uint16_t version;
        VResult result;
        uint16_t plugged; // what plug received, 0 when not called
    };
    const Case cases[] = {
        {0x0103, 0, 0, 0x0103},                    // the host's own version
        {0x0105, 0, 0, 0x0103},                    // a newer host gets the plug-in's newest
        {0x0101, 0, 0, 0x0101},                    // an older host within the range
        {0x0200, 0, V_E_UNSUPPORTED, 0},           // another major number: plug not called
        {0x0103, 0x0200, V_E_UNSUPPORTED, 0x0200}, // offered as given; the module refuses
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        VHandle plugin = nullptr;
        ASSERT_EQ(VHostPluginLoad(HOST_TEST_PLUGIN_PATH, "HostTestPluginModuleOf", &plugin), 0);
        HostTestPluginCounters* counters = countersOf(HOST_TEST_PLUGIN_PATH);
        ASSERT_NE(counters, nullptr);
        // The library was unloaded by the previous case, so its state is fresh.
        EXPECT_EQ(counters->plugs, 0);
        ASSERT_EQ(VHostPluginInit(plugin), 0);
        EXPECT_EQ(VHostPluginPlug(plugin, nullptr, c.hostVersion, c.version, &kNotifications),
                  c.result);
        EXPECT_EQ(counters->plugs, c.plugged != 0 ? 1 : 0);
        if (c.plugged != 0) {
            EXPECT_EQ(counters->pluggedVersion, c.plugged);
        }
        uint16_t version = 0;
        VHostPluginGetPluggedVersion(plugin, &version);
        EXPECT_EQ(version, c.plugged);
        // A plug that was called counts as plugged, also when it failed, and
        // unplugging reaches the module.
        VBool plugged = 0;
        VHostPluginIsPlugged(plugin, &plugged);
        EXPECT_EQ(plugged, c.plugged != 0 ? 1 : 0);
        ASSERT_EQ(VHostPluginUnplug(plugin), 0);
        EXPECT_EQ(counters->unplugs, c.plugged != 0 ? 1 : 0);
        ASSERT_EQ(VHostPluginUnload(plugin), 0);
        VObjectUnref(plugin);
    }
}

TEST(HostPlugin, LoadFailures) {
    VHandle plugin = nullptr;
    EXPECT_EQ(VHostPluginLoad("/nonexistent/libNothing.so", nullptr, &plugin), V_E_NOT_FOUND);
    EXPECT_NE(std::string(VErrorGetLastMessageA()).find("/nonexistent/libNothing.so"),
              std::string::npos);
    EXPECT_EQ(VHostPluginLoad(HOST_TEST_PLUGIN_PATH, "NoSuchExport", &plugin), V_E_NO_INTERFACE);
    EXPECT_EQ(plugin, nullptr);
    EXPECT_EQ(::dlopen(HOST_TEST_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr); // closed again
}

// Sets VHOST_PLUGIN_PATH for one scope (nullptr: unset) and restores it.
class PluginPathScope {
public:
    explicit PluginPathScope(const char* value) {
        if (const char* old = ::getenv(V_HOST_PLUGIN_PATH_VARIABLE); old != nullptr) {
            m_saved = old;
            m_hadValue = true;
        }
        if (value != nullptr) {
            ::setenv(V_HOST_PLUGIN_PATH_VARIABLE, value, 1);
        } else {
            ::unsetenv(V_HOST_PLUGIN_PATH_VARIABLE);
        }
    }
    ~PluginPathScope() {
        if (m_hadValue) {
            ::setenv(V_HOST_PLUGIN_PATH_VARIABLE, m_saved.c_str(), 1);
        } else {
            ::unsetenv(V_HOST_PLUGIN_PATH_VARIABLE);
        }
    }

private:
    std::string m_saved;
    bool m_hadValue = false;
};

std::string directoryOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

TEST(HostPlugin, LoadByNameSearchesEnvironmentThenDefaultDirectory) {
    // The default directory sits next to the libVCore that was loaded, which
    // is what keeps an installed prefix relocatable.
    VHandle hDefault = nullptr;
    ASSERT_EQ(VHostGetDefaultPluginDirectory(&hDefault), 0);
    const std::string defaultDir = text(hDefault);
    VObjectUnref(hDefault);
    EXPECT_EQ(defaultDir, std::string(HOST_VCORE_DIR) + "/halden/plugins");

    const std::string pluginDir = directoryOf(HOST_TEST_PLUGIN_PATH);
    VHandle plugin = nullptr;
    {
        // Neither the default directory nor an unrelated one holds it; the
        // text names every directory searched.
        PluginPathScope scope("/nonexistent/a");
        EXPECT_EQ(VHostPluginLoadByName("HostTestPlugin", &plugin), V_E_NOT_FOUND);
        EXPECT_EQ(plugin, nullptr);
        const std::string message = VErrorGetLastMessageA();
        EXPECT_NE(message.find("libHostTestPlugin.so"), std::string::npos) << message;
        EXPECT_NE(message.find("/nonexistent/a"), std::string::npos) << message;
        EXPECT_NE(message.find(defaultDir), std::string::npos) << message;
    }
    {
        // Empty entries are skipped; the export name follows from the name.
        const std::string path = "/nonexistent/a::" + pluginDir;
        PluginPathScope scope(path.c_str());
        ASSERT_EQ(VHostPluginLoadByName("HostTestPlugin", &plugin), 0) << VErrorGetLastMessageA();
        ASSERT_NE(countersOf(HOST_TEST_PLUGIN_PATH), nullptr); // the same library was loaded
        EXPECT_EQ(VHostPluginInit(plugin), 0);
        EXPECT_EQ(VHostPluginUnload(plugin), 0);
        VObjectUnref(plugin);
        plugin = nullptr;
    }
    {
        // The first directory holding the file wins, even when that file
        // does not load: the caller hears of the broken one, not of a
        // different library found further on.
        const haldentest::Scratch broken;
        const std::string file = broken / "libHostTestPlugin.so";
        std::ofstream(file) << "not a shared library\n";
        const std::string path = broken.string() + ":" + pluginDir;
        PluginPathScope scope(path.c_str());
        EXPECT_EQ(VHostPluginLoadByName("HostTestPlugin", &plugin), V_E_NOT_FOUND);
        EXPECT_NE(std::string(VErrorGetLastMessageA()).find(file), std::string::npos);
        EXPECT_EQ(::dlopen(HOST_TEST_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
    EXPECT_EQ(VHostPluginLoadByName("", &plugin), V_E_INVALID_ARG);
    EXPECT_EQ(VHostPluginLoadByName("../HostTestPlugin", &plugin), V_E_INVALID_ARG);
    EXPECT_EQ(VHostPluginLoadByName(nullptr, &plugin), V_E_NULL_POINTER);
    EXPECT_STREQ(VErrorGetLastParameterA(), "name");
    EXPECT_EQ(VHostPluginLoadByName("HostTestPlugin", nullptr), V_E_NULL_POINTER);
}

} // namespace
