#pragma once

// The real camera feed: captures through the VdmHalden plug-in exactly as a
// host application does (VHost.h to load, init and plug it; the
// device-manager table to Connect, StartCapturing, ReadFrame in a loop,
// StopCapturing), on a thread of its own per camera, and starts the capture
// again with capped exponential backoff when it ends.

#include "mxpegserve/Backoff.h"
#include "mxpegserve/CameraFeed.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VDevices.h"

namespace mxpegserve {

// A camera given on the command line: the connect parameters of the plug-in.
struct CameraSettings {
    std::string ip;
    int port = 80;
    std::string channel;     // "" : the plug-in's default
    bool full = false;       // stream "full" instead of "MxPEG"
    int fps = 0;             // 0: the plug-in's default
    std::string id;          // "" : the plug-in's default (the address)
    std::string displayName; // "" : the plug-in's default
};

// The plug-in, loaded, initialised and plugged for the life of the object.
// Not thread-safe itself; the plug-in's operations are (its own monitors).
class PluginHost {
public:
    struct Device {
        VDeviceHandle handle = nullptr;
        std::string id;
        std::string displayName;
        std::string address; // "IP:PORT"
    };

    // pluginPath empty: the plug-in "VdmHalden" by name (VHOST_PLUGIN_PATH,
    // then the host's default directory). configDirectory empty: plugged with
    // an empty directory of its own (no camera file). Throws
    // std::runtime_error with the host's message on failure.
    PluginHost(const std::string& pluginPath, const std::string& configDirectory);
    ~PluginHost(); // unplug, uninit, unload; every feed on it must be stopped
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    const VDeviceManagerInterface& deviceManager() const { return *interface_; }
    // The devices of the camera file, in the order the plug-in announced them.
    const std::vector<Device>& fileDevices() const { return fileDevices_; }
    // Connects a further camera; std::runtime_error naming it on failure.
    Device connect(const CameraSettings& settings);

    // For the notification table.
    void deviceAdded(VDeviceHandle device);

private:
    Device describe(VDeviceHandle device) const;

    VHandle plugin_ = nullptr; // owned: unloaded by the destructor
    const VDeviceManagerInterface* interface_ = nullptr;
    std::string ownDirectory_; // made (and removed) when none was given
    std::vector<VDeviceHandle> announced_;
    std::vector<Device> fileDevices_;
};

// One camera of a PluginHost. The capture thread is the only thread that
// calls StartCapturing, ReadFrame and StopCapturing on the device.
class PluginFeed : public CameraFeed {
public:
    // The host must outlive the feed.
    PluginFeed(PluginHost& host, const PluginHost::Device& device, const BackoffPolicy& policy);
    ~PluginFeed() override; // stop()

    void start() override;
    // Sets the stop flag, wakes a backoff wait and joins the capture thread.
    // A ReadFrame in progress returns with the next picture or when the
    // plug-in's socket timeout ends a stalled capture (VSocketSetTimeoutCap
    // bounds it); there is no other way to wake it.
    void stop() override;

private:
    void run();
    // Reads pictures until the capture ends or a stop; returns the reason.
    std::string capture(bool& gotPicture);
    void endCapture(); // StopCapturing, when the device still captures
    bool waitBackoff(std::chrono::milliseconds wait); // false: stop requested
    std::string describeError(const char* operation, std::int32_t code) const;

    const VDeviceManagerInterface& dm_;
    VDeviceHandle device_;
    Backoff backoff_;

    std::atomic<bool> stopping_{false};
    std::mutex waitMutex_; // with wake_: the backoff wait, woken by stop()
    std::condition_variable wake_;
    std::thread thread_;
};

} // namespace mxpegserve
