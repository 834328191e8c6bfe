// A host application for the VdmHalden module, as the tests drive it: the
// library is loaded through the host layer, initialised and plugged with a
// notification table that records every call; the test then works through
// the device-manager interface table.
#pragma once

#include "VCore.h"
#include "VDevices.h"
#include "VHost.h"
#include "VMedia.h"

#include <gtest/gtest.h>

#include "support/Scratch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace halden_test {

inline std::string text(VHandle h) {
    if (h == nullptr) {
        return "<null>";
    }
    const char* bytes = nullptr;
    size_t length = 0;
    if (VStringGetBufferA(h, &length, &bytes) < 0) {
        return "<not a string>";
    }
    return std::string(bytes, length);
}

// The last error of the calling thread, as one comparable record.
struct LastError {
    VResult code;
    std::string message;
    std::string parameter;
    bool operator==(const LastError&) const = default;
};
inline LastError lastError() {
    return {VErrorGetLastCode(), VErrorGetLastMessageA(), VErrorGetLastParameterA()};
}
inline std::ostream& operator<<(std::ostream& os, const LastError& e) {
    return os << e.code << " \"" << e.message << "\" (" << e.parameter << ")";
}

// A string handle released at scope end.
class String {
public:
    explicit String(const std::string& s) {
        VStringCreateFromStrOrCharsA(s.c_str(), static_cast<ptrdiff_t>(s.size()), &m_h);
    }
    ~String() { VObjectUnref(m_h); }
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    VHandle get() const { return m_h; }

private:
    VHandle m_h = nullptr;
};

// A property bag of text values, released at scope end (the module's
// parameter bag converts each text to its parameter's type).
class Bag {
public:
    Bag(std::initializer_list<std::pair<const wchar_t*, const char*>> items) {
        VPropertyBagCreate(&m_h);
        for (const auto& [name, value] : items) {
            VHandle v = nullptr;
            VValueCreateFromStringA(value, 0, &v);
            VPropertyBagAddW(m_h, name, v);
            VObjectUnref(v);
        }
    }
    ~Bag() { VObjectUnref(m_h); }
    Bag(const Bag&) = delete;
    Bag& operator=(const Bag&) = delete;
    VHandle get() const { return m_h; }

private:
    VHandle m_h = nullptr;
};

// One notification the host received.
struct Notification {
    enum Kind { Added, Removing, Removed } kind;
    VDeviceHandle device;
    VHandle plugin;
    VDeviceContext context;
    bool operator==(const Notification&) const = default;
};

// The host application. Notifications may come from any thread; they are
// recorded under a lock.
class ModuleHost {
public:
    ModuleHost() = default;
    ~ModuleHost() { unload(); }
    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;

    // Loads libVdmHalden.so; the module comes from its export.
    VResult load() {
        const VResult r = VHostPluginLoad(VDMHALDEN_PATH, nullptr, &m_plugin);
        if (r >= 0) {
            VHostPluginSetUserData(m_plugin, this);
        }
        return r;
    }
    VResult init() { return VHostPluginInit(m_plugin); }
    // Plugs with the camera file `ini` (none when empty) in a new directory.
    VResult plug(const std::string* ini = nullptr, uint16_t version = 0) {
        if (ini != nullptr) {
            m_dir.write("VdmHalden.ini", *ini);
        }
        String directory(m_dir.string());
        return plug(directory, version);
    }
    // Plugs with a directory string the caller made (a test that counts the
    // host's allocations makes it beforehand).
    VResult plug(const String& directory, uint16_t version = 0) {
        return VHostPluginPlug(m_plugin, directory.get(), V_DEVICE_MANAGER_INTERFACE_VERSION,
                               version, &kNotifications);
    }
    VResult unplug() { return VHostPluginUnplug(m_plugin); }
    VResult uninit() { return VHostPluginUninit(m_plugin); }
    VResult unload() {
        if (m_plugin == nullptr) {
            return 0;
        }
        const VResult r = VHostPluginUnload(m_plugin);
        VObjectUnref(m_plugin);
        m_plugin = nullptr;
        return r;
    }
    // load, init and plug; false (with a test failure) when a step fails.
    bool start(const std::string* ini = nullptr) {
        if (load() < 0 || init() < 0) {
            ADD_FAILURE() << "load/init: " << lastError();
            return false;
        }
        if (plug(ini) < 0) {
            ADD_FAILURE() << "plug: " << lastError();
            return false;
        }
        return true;
    }

    // The interface table as the module describes it; available also before
    // init and while unplugged (the host's GetInterface is not).
    const VDeviceManagerInterface& table() const {
        VHandle module = nullptr;
        VHostPluginGetModule(m_plugin, &module);
        const VPluginInterfaceVersion* versions = nullptr;
        uint32_t count = 0;
        VPluginModuleGetInterfaceVersions(module, &versions, &count);
        VObjectUnref(module);
        return *static_cast<const VDeviceManagerInterface*>(versions[0].pInterface);
    }
    VHandle plugin() const { return m_plugin; }
    std::string directory() const { return m_dir.string(); }
    void writeCameraFile(const std::string& ini) const { m_dir.write("VdmHalden.ini", ini); }

    std::vector<Notification> notifications() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notifications;
    }
    void clearNotifications() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notifications.clear();
    }
    // What the next notifications return (0: success).
    void setNotificationResult(VResult r) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notificationResult = r;
    }

    // The devices the host knows: added and not yet removed.
    std::vector<VDeviceHandle> devices() const {
        std::vector<VDeviceHandle> known;
        for (const Notification& n : notifications()) {
            if (n.kind == Notification::Added) {
                known.push_back(n.device);
            } else if (n.kind == Notification::Removed) {
                std::erase(known, n.device);
            }
        }
        return known;
    }

private:
    static VResult record(Notification::Kind kind, VDeviceHandle device, VHandle plugin,
                          VDeviceContext context) {
        void* user = nullptr;
        VHostPluginGetUserData(plugin, &user);
        auto* host = static_cast<ModuleHost*>(user);
        if (host == nullptr) {
            ADD_FAILURE() << "notification with an unknown plug-in";
            return V_E_FAIL;
        }
        std::lock_guard<std::mutex> lock(host->m_mutex);
        host->m_notifications.push_back({kind, device, plugin, context});
        if (host->m_notificationResult < 0) {
            VErrorSetLastMPNA(host->m_notificationResult, "refused by the host", nullptr, 0, 0, 0);
        }
        return host->m_notificationResult;
    }
    static VResult added(VDeviceHandle d, VHandle p, VDeviceContext c) {
        return record(Notification::Added, d, p, c);
    }
    static VResult removing(VDeviceHandle d, VHandle p, VDeviceContext c) {
        return record(Notification::Removing, d, p, c);
    }
    static VResult removed(VDeviceHandle d, VHandle p, VDeviceContext c) {
        return record(Notification::Removed, d, p, c);
    }
    static constexpr VDeviceManagerNotifications kNotifications = {nullptr, added, removing,
                                                                   removed};

    VHandle m_plugin = nullptr;
    haldentest::Scratch m_dir; // the camera file
    mutable std::mutex m_mutex;
    std::vector<Notification> m_notifications;
    VResult m_notificationResult = 0;
};

// Reads a device property through its descriptor's getter, as a host does.
struct PropertyValue {
    std::string key;
    std::string type;
    std::string value; // strings as they are, numbers and booleans in decimal
};
inline std::vector<PropertyValue> readProperties(const VDeviceManagerInterface& dm,
                                                 VDeviceHandle device) {
    std::vector<PropertyValue> out;
    VHandle* properties = nullptr;
    uint32_t count = 0;
    if (dm.GetDeviceProperties(device, &properties, &count) < 0) {
        ADD_FAILURE() << "GetDeviceProperties: " << lastError();
        return out;
    }
    for (uint32_t i = 0; i < count; ++i) {
        VHandle key = nullptr;
        VHandle type = nullptr;
        VHandle typeName = nullptr;
        VPropertyDescriptorGetKey(properties[i], &key);
        VPropertyDescriptorGetPropertyType(properties[i], &type);
        VTypeGetName(type, &typeName);
        PropertyValue p{text(key), text(typeName), {}};
        alignas(8) unsigned char buffer[8] = {};
        EXPECT_EQ(VDevicePropertyDescriptorGetValue(properties[i], device, buffer, sizeof buffer),
                  0)
            << lastError();
        if (p.type == "String") {
            VHandle s = nullptr;
            std::memcpy(&s, buffer, sizeof s);
            p.value = text(s);
            VObjectUnref(s);
        } else {
            int32_t n = 0;
            std::memcpy(&n, buffer, sizeof n);
            p.value = std::to_string(n);
        }
        out.push_back(p);
        VObjectUnref(typeName);
        VObjectUnref(type);
        VObjectUnref(key);
    }
    VObjectUnrefArray(properties, count);
    return out;
}

inline std::string deviceString(VResult (*get)(VDeviceHandle, VHandle*), VDeviceHandle device) {
    VHandle h = nullptr;
    const VResult r = get(device, &h);
    std::string s = r < 0 ? "error " + std::to_string(r) : text(h);
    VObjectUnref(h);
    return s;
}

} // namespace halden_test
