#pragma once

// The VdmHalden plug-in is plugged once per process, so every haldensrc of a
// process shares one host: plugged by the first element that starts, with
// its camera file, and unloaded when the last one stops. The host itself is
// not made for several threads; the plug-in's capture operations are, so
// only the plugging, connecting and describing happen under this lock.

#include <memory>
#include <mutex>
#include <string>

#include "hostapp/PluginHost.h"

namespace gsthalden {

class SharedHost {
public:
    // A share of the process's host, plugged with configDirectory (empty:
    // no camera file). HostError when it cannot be loaded or plugged;
    // std::runtime_error when it is plugged already with another folder.
    static std::shared_ptr<SharedHost> acquire(const std::string& configDirectory);

    explicit SharedHost(const std::string& configDirectory);
    SharedHost(const SharedHost&) = delete;
    SharedHost& operator=(const SharedHost&) = delete;

    const VDeviceManagerInterface& deviceManager() const { return m_host.deviceManager(); }

    // The device for a capture, with how messages name it and the frame rate
    // it asks of the camera (0 when it does not say).
    struct Camera {
        VDeviceHandle device = nullptr;
        std::string name;
        int fps = 0;
    };
    Camera connect(const hostapp::CameraParameters& parameters);
    // The device of the camera file with this id; HostError when none has it.
    Camera fileDevice(const std::string& id);

private:
    Camera described(VDeviceHandle device);

    std::mutex m_mutex;
    std::string m_configDirectory;
    hostapp::PluginHost m_host;
};

} // namespace gsthalden
