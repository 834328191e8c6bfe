#pragma once

// The VdmHalden plug-in as a host application holds it: loaded through the
// host layer (VHost.h), initialised, plugged with a directory for
// VdmHalden.ini and a notification table that records the devices the
// plug-in announces (DeviceAdded); cameras connected by parameters or taken
// from the camera file; unloaded at the end. Only the host SDK's public
// headers are used, as by an application outside this tree.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SecretBytes.h>
#include <VDevices.h>

#include "hostapp/HostError.h"

namespace hostapp {

// What Connect is given. Unset fields are left to the plug-in's defaults
// (port 80, channel "right", the MxPEG stream, 20 frames/s, the address as
// id and display name).
struct CameraParameters {
    std::string ip;
    std::optional<int> port;
    std::string channel;
    bool full = false; // ask for the "full" stream instead of "MxPEG"
    std::optional<int> fps;
    std::string id;
    std::string displayName;
    // The camera's login; no user: none. The password goes only to the
    // plug-in (which never shows it) and is wiped when the parameters go:
    // serve keeps them for its whole run.
    std::string user;
    secret::SecretBytes password;
    // Seconds StartCapturing waits for the first picture (plug-in default 10;
    // 0: no limit).
    std::optional<int> firstPictureTimeout;
    std::string colour; // "camera" or "jfif"; empty: the plug-in's default (camera)
    // TLS to the camera, and how its certificate is checked: "system", a CA
    // file, "sha256:FINGERPRINT" or "off" (empty: the plug-in's default, system).
    bool tls = false;
    std::string tlsVerify;
};

// One device property as a host reads it through the descriptor's getter.
struct DeviceProperty {
    std::string key;   // "Ip", "Channel", "UseMxPEG", "FrameRate", "Port"
    std::string type;  // "String", "Boolean", "Int32"
    std::string value; // strings as they are, booleans "true"/"false", numbers in decimal
};

struct DeviceDescription {
    VDeviceHandle handle = nullptr; // the plug-in's; valid while the device exists
    std::string id;
    std::string displayName;
    std::string make;
    std::vector<DeviceProperty> properties;
    std::string ip;
    std::int32_t port = 0;
    // "IP:PORT", "[IP]:PORT" for an IPv6 address.
    std::string address() const;
    // "camera ID (IP:PORT)", or "camera IP:PORT" when the id is the address:
    // how messages name the device.
    std::string name() const;
};

// "IP:PORT", with the address in brackets when it holds a colon (IPv6).
std::string joinAddress(const std::string& ip, std::int32_t port);

// What one UpdateDevices changed, in the order the plug-in told it.
struct DeviceChanges {
    std::vector<VDeviceHandle> added;
    // No longer valid: a handle here must not be given to the plug-in again.
    std::vector<VDeviceHandle> removed;
    // Set when the update failed after it had changed something: the
    // changes above stand, the rest was not done.
    std::string error;
};

// Not thread-safe itself; the plug-in's device operations are (its own
// monitors), so captures of different devices may run on threads of their
// own while this object lives.
class PluginHost {
public:
    // Loads the plug-in: `pluginFile` when given, else by name
    // (VHOST_PLUGIN_PATH, then the host's default plug-in directory; run
    // from the build tree, the plug-in the build made when neither has it).
    // Initialises it and plugs it with configDirectory, which holds
    // VdmHalden.ini; an empty configDirectory plugs with an empty directory
    // of its own (no cameras of a file). HostError "plug-in NAME: ..." on
    // failure (a malformed camera file: the text names the file and line).
    explicit PluginHost(const std::string& configDirectory, const std::string& pluginFile = {});
    // Unload, which unplugs (destroying every device, stopping its capture)
    // and uninitialises first. Every capture on it must have ended.
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    const VDeviceManagerInterface& deviceManager() const { return *m_interface; }
    std::uint16_t pluggedVersion() const { return m_version; }
    // The library file that was loaded.
    const std::string& libraryFile() const { return m_file; }
    // The devices the plug-in announced (DeviceAdded) and has not removed,
    // in the order of the announcements: the cameras of the file first,
    // then those connected.
    const std::vector<VDeviceHandle>& devices() const { return m_devices; }

    // Connect with the parameters; HostError "camera IP:PORT: ..." on failure.
    VDeviceHandle connect(const CameraParameters& parameters);
    // Disconnect a device that connect() made (its capture must have
    // ended); the handle is no longer valid afterwards. HostError on failure.
    void disconnect(VDeviceHandle device);
    // The device's id, names and properties, read through the table's
    // getters and the property descriptors as a host reads them.
    DeviceDescription describe(VDeviceHandle device) const;

    // UpdateDevices: the plug-in reads its camera file again, keeps the
    // devices of unchanged cameras (their captures run on) and removes and
    // adds the others. HostError "plug-in NAME: ..." when the file does not
    // read (the text names the file and line) or the update failed before
    // it changed anything.
    DeviceChanges updateDevices();
    // Called from the plug-in's DeviceRemoving, on the thread of the call
    // that removes the device and while the plug-in holds its lock, so it
    // must neither block nor call the plug-in: a capture thread may be
    // waiting for that lock. Meant to tell the device's capture to end.
    void setRemovingListener(std::function<void(VDeviceHandle)> listener);

    // For the notification table.
    void added(VDeviceHandle device);
    void removing(VDeviceHandle device);
    void removed(VDeviceHandle device);

private:
    VHandle m_plugin = nullptr; // owned: unloaded by the destructor
    const VDeviceManagerInterface* m_interface = nullptr;
    std::uint16_t m_version = 0;
    std::string m_file;
    std::string m_ownDirectory; // made, and removed at the end, when none was given
    std::vector<VDeviceHandle> m_devices;
    DeviceChanges* m_changes = nullptr; // while updateDevices runs
    std::function<void(VDeviceHandle)> m_removingListener;
    std::string m_subject;    // "plug-in NAME" in errors
    int m_connectContext = 0; // its address marks our connections
};

} // namespace hostapp
