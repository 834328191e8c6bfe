#pragma once

// The real camera feed: captures through the VdmHalden plug-in exactly as a
// host application does (the host-application layer, tools/hostapp: load,
// plug, Connect; a capture session of StartCapturing, ReadFrame in a loop,
// StopCapturing), on a thread of its own per camera, and starts the capture
// again with capped exponential backoff when it ends.

#include "mxpegserve/CameraFeed.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <hostapp/CaptureSession.h>
#include <hostapp/PluginHost.h>
#include <net/Backoff.h>

namespace mxpegserve {

// One camera of a plugged plug-in. The capture thread is the only thread
// that calls StartCapturing, ReadFrame and StopCapturing on the device.
class PluginFeed : public CameraFeed {
public:
    // The host must outlive the feed; the device is one of its devices.
    PluginFeed(const hostapp::PluginHost& host, VDeviceHandle device,
               const net::BackoffPolicy& policy);
    ~PluginFeed() override; // stop()

    void start() override;
    // Sets the stop flag, wakes a backoff wait, ends a start or a capture
    // in progress (StopCapturing with the feed's capture context: a start
    // waiting for its first picture fails, a ReadFrame waiting for the
    // next one returns) and joins the capture thread.
    void stop() override;
    // Tells the capture thread to end after its current call, without a
    // lock and without calling the plug-in: safe from a plug-in
    // notification (the device is going, and the plug-in ends its capture).
    // stop() still joins the thread.
    void requestStop() noexcept;

    // Why a capture ended or did not start.
    struct Offline {
        OfflineState state;
        std::string reason;
    };

private:
    PluginFeed(const hostapp::PluginHost& host, const hostapp::DeviceDescription& device,
               const net::BackoffPolicy& policy);
    void run();
    // Reads pictures until the capture ends or a stop; returns why it ended.
    Offline capture(hostapp::CaptureSession& session, bool& gotPicture);
    bool waitBackoff(std::chrono::milliseconds wait); // false: stop requested

    const VDeviceManagerInterface& m_dm;
    VDeviceHandle m_device;
    std::string m_name; // of the device in messages: "camera ID (IP:PORT)"
    net::Backoff m_backoff;
    CaptureTotals m_totals; // capture thread only

    std::atomic<bool> m_stopping{false};
    std::mutex m_waitMutex; // with m_wake: the backoff wait, woken by stop()
    std::condition_variable m_wake;
    // The capture in progress, for stop() to interrupt, and whether a start
    // is under way; guarded by m_waitMutex.
    hostapp::CaptureSession* m_active = nullptr;
    bool m_starting = false;
    std::thread m_thread;
};

} // namespace mxpegserve
