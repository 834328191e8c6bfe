// What the plug-in harnesses share: libVdmHalden.so loaded and initialised
// once through the host layer, plugged and unplugged per input with a camera
// file in a directory of its own, the devices the notifications announce,
// and reading every device property through its getter as a host does.
#pragma once

#include "VCore.h"
#include "VDevices.h"
#include "VHost.h"
#include "VMedia.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace fuzzhost {

inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

class PluginHost {
public:
    // Aborts when the plug-in cannot be loaded: nothing could be fuzzed.
    PluginHost() {
        char pattern[] = "/tmp/fuzz-vdmhalden-XXXXXX";
        require(::mkdtemp(pattern) != nullptr);
        m_directory = pattern;
        // The camera file's warnings are read, not printed: one per mistake
        // of every input would flood the log.
        VReportSetHandler(
            [](void*, std::int32_t, const char* text) {
                require(text != nullptr);
                volatile std::size_t length = std::strlen(text);
                (void)length;
            },
            nullptr);
        require(VHostPluginLoad(VDMHALDEN_PATH, nullptr, &m_plugin) >= 0);
        VHostPluginSetUserData(m_plugin, this);
        require(VHostPluginInit(m_plugin) >= 0);
        VHandle module = nullptr;
        VHostPluginGetModule(m_plugin, &module);
        const VPluginInterfaceVersion* versions = nullptr;
        std::uint32_t count = 0;
        VPluginModuleGetInterfaceVersions(module, &versions, &count);
        VObjectUnref(module);
        require(count >= 1);
        m_table = static_cast<const VDeviceManagerInterface*>(versions[0].pInterface);
    }

    const VDeviceManagerInterface& dm() const { return *m_table; }

    // Writes the camera file (none for an empty text) and plugs.
    VResult plug(const std::string& ini) {
        const std::string path = m_directory + "/VdmHalden.ini";
        std::remove(path.c_str());
        if (!ini.empty()) {
            std::ofstream(path, std::ios::binary) << ini;
        }
        m_devices.clear();
        VHandle directory = nullptr;
        VStringCreateFromStrOrCharsA(m_directory.c_str(), -1, &directory);
        const VResult r = VHostPluginPlug(m_plugin, directory, V_DEVICE_MANAGER_INTERFACE_VERSION,
                                          0, &kNotifications);
        VObjectUnref(directory);
        return r;
    }
    VResult unplug() {
        m_devices.clear();
        return VHostPluginUnplug(m_plugin);
    }

    // Added and not yet removed, in order.
    const std::vector<VDeviceHandle>& devices() const { return m_devices; }
    std::uint64_t notifications() const { return m_notifications; }

    // Reads id, display name, make and every property; aborts on what a
    // valid device must never do.
    void readDevice(VDeviceHandle device) const {
        for (auto get :
             {m_table->GetDeviceId, m_table->GetDeviceDisplayName, m_table->GetDeviceMake}) {
            VHandle text = nullptr;
            require(get(device, &text) >= 0 && text != nullptr);
            touchString(text);
            VObjectUnref(text);
        }
        VHandle* properties = nullptr;
        std::uint32_t count = 0;
        require(m_table->GetDeviceProperties(device, &properties, &count) >= 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            VHandle type = nullptr;
            VHandle typeName = nullptr;
            VPropertyDescriptorGetPropertyType(properties[i], &type);
            VTypeGetName(type, &typeName);
            const bool isString = typeName != nullptr && textOf(typeName) == "String";
            alignas(8) unsigned char buffer[8] = {};
            require(VDevicePropertyDescriptorGetValue(properties[i], device, buffer,
                                                      sizeof buffer) >= 0);
            if (isString) {
                VHandle s = nullptr;
                std::memcpy(&s, buffer, sizeof s);
                touchString(s);
                VObjectUnref(s);
            }
            VObjectUnref(typeName);
            VObjectUnref(type);
        }
        VObjectUnrefArray(properties, count);
    }

    static std::string textOf(VHandle text) {
        const char* bytes = nullptr;
        std::size_t length = 0;
        if (text == nullptr || VStringGetBufferA(text, &length, &bytes) < 0 || bytes == nullptr) {
            return {};
        }
        return std::string(bytes, length);
    }

private:
    static void touchString(VHandle text) {
        volatile unsigned sum = 0;
        for (const char c : textOf(text)) {
            sum = sum + static_cast<unsigned char>(c);
        }
    }

    static PluginHost* hostOf(VHandle plugin) {
        void* user = nullptr;
        VHostPluginGetUserData(plugin, &user);
        return static_cast<PluginHost*>(user);
    }
    static VResult added(VDeviceHandle device, VHandle plugin, VDeviceContext) {
        PluginHost* host = hostOf(plugin);
        host->m_devices.push_back(device);
        ++host->m_notifications;
        return 0;
    }
    static VResult removing(VDeviceHandle, VHandle plugin, VDeviceContext) {
        ++hostOf(plugin)->m_notifications;
        return 0;
    }
    static VResult removed(VDeviceHandle device, VHandle plugin, VDeviceContext) {
        PluginHost* host = hostOf(plugin);
        std::erase(host->m_devices, device);
        ++host->m_notifications;
        return 0;
    }
    static constexpr VDeviceManagerNotifications kNotifications = {nullptr, added, removing,
                                                                   removed};

    std::string m_directory;
    VHandle m_plugin = nullptr;
    const VDeviceManagerInterface* m_table = nullptr;
    std::vector<VDeviceHandle> m_devices;
    std::uint64_t m_notifications = 0;
};

} // namespace fuzzhost
