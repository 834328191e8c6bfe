/*
 * Lets all users in a process share one plug-in host and looks up cameras through it. The first
 * acquire creates the host for a config directory, later ones must name the same directory, and
 * the last release destroys it. One mutex guards the host's creation, count and removal; a second,
 * inside the object, makes camera lookups take turns.
 */
#include "SharedHost.h"

#include <charconv>
#include <stdexcept>

namespace gsthalden {

namespace {

// The host and its users, counted by hand rather than by a weak pointer, so
// that the last user's unload ends under the lock before a new plug begins.
std::mutex sharedMutex;
SharedHost* sharedHost = nullptr;
int sharedUsers = 0;
// Meaningful only while sharedHost is set; the next creation overwrites it.
std::string sharedDirectory;

// Deleter of the pointers acquire returns. Each acquire counts as one user however often its
// pointer is copied: after two acquires the first release leaves the count at 1, the second
// deletes the host.
void release(SharedHost*) {
    const std::lock_guard<std::mutex> lock(sharedMutex);
    if (--sharedUsers == 0) {
        delete sharedHost;
        sharedHost = nullptr;
    }
}

} // namespace

std::shared_ptr<SharedHost> SharedHost::acquire(const std::string& configDirectory) {
    const std::lock_guard<std::mutex> lock(sharedMutex);
    if (sharedHost == nullptr) {
        // If the constructor throws, pointer and count are unchanged and the next acquire tries
        // again.
        sharedHost = new SharedHost(configDirectory);
        sharedDirectory = configDirectory;
    } else if (sharedDirectory != configDirectory) {
        throw std::runtime_error(
            "the VdmHalden plug-in is plugged once per process, and another haldensrc "
            "plugged it with " +
            (sharedDirectory.empty() ? std::string("no camera file")
                                     : "the camera file of " + sharedDirectory) +
            ": every haldensrc of a process takes the same config");
    }
    ++sharedUsers;
    return std::shared_ptr<SharedHost>(sharedHost, release);
}

SharedHost::SharedHost(const std::string& configDirectory)
    : m_configDirectory(configDirectory), m_host(configDirectory) {}

// Takes no lock itself; callers must already hold m_mutex.
SharedHost::Camera SharedHost::described(VDeviceHandle device) {
    const hostapp::DeviceDescription description = m_host.describe(device);
    Camera camera;
    camera.device = device;
    camera.name = description.name();
    for (const hostapp::DeviceProperty& property : description.properties) {
        if (property.key == "FrameRate") {
            int fps = 0;
            const auto [end, error] = std::from_chars(
                property.value.data(), property.value.data() + property.value.size(), fps);
            // Accepts only a whole positive number: "25" gives 25, while "12.5" stops at the point
            // and "0" fails the last test, so both leave the camera's default fps.
            if (error == std::errc{} && end == property.value.data() + property.value.size() &&
                fps > 0) {
                camera.fps = fps;
            }
        }
    }
    return camera;
}

SharedHost::Camera SharedHost::connect(const hostapp::CameraParameters& parameters) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return described(m_host.connect(parameters));
}

SharedHost::Camera SharedHost::fileDevice(const std::string& id) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Collects the ids passed over, so that a failed search can list what the file offers.
    std::string ids;
    for (VDeviceHandle device : m_host.devices()) {
        const hostapp::DeviceDescription description = m_host.describe(device);
        if (description.id == id) {
            return described(device);
        }
        ids += (ids.empty() ? "" : ", ") + description.id;
    }
    throw hostapp::HostError(
        "config " + m_configDirectory, 0,
        "no camera with id " + id +
            (ids.empty() ? " (the file has none)" : " (the file has " + ids + ")"));
}

} // namespace gsthalden
