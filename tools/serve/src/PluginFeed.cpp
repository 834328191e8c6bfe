#include "mxpegserve/PluginFeed.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "VCore.h"

namespace mxpegserve {
namespace {

// A failure as the page and status.json show it, in words a person reads:
// what happened, with the plug-in's own text where it says more; never the
// host's result code.
PluginFeed::Offline reasonOf(const char* operation, const hostapp::HostError& error) {
    const std::string& text = error.text();
    const bool starting = std::string_view(operation) == "start";
    if (text.find("refused") != std::string::npos) {
        return {OfflineState::Refused, "the camera refused the connection"};
    }
    // The camera answered but sent no picture in time: the plug-in's text
    // says so, with the time it waited.
    if (text.rfind("no picture from the camera", 0) == 0) {
        return {OfflineState::NoFirstPicture, text};
    }
    if (error.code() == V_E_TIMEOUT || text.find("timed out") != std::string::npos) {
        return {OfflineState::TimedOut, starting ? "the camera did not answer in time"
                                                 : "the camera stopped sending pictures"};
    }
    if (error.code() == V_E_NETWORK) {
        return {OfflineState::Broken, (starting ? "cannot connect to the camera: "
                                                : "the connection to the camera broke: ") +
                                          text};
    }
    return {OfflineState::Failed,
            (starting ? "the capture did not start: " : "the capture failed: ") + text};
}

} // namespace

PluginFeed::PluginFeed(const hostapp::PluginHost& host, VDeviceHandle device,
                       const net::BackoffPolicy& policy)
    : PluginFeed(host, host.describe(device), policy) {}

PluginFeed::PluginFeed(const hostapp::PluginHost& host, const hostapp::DeviceDescription& device,
                       const net::BackoffPolicy& policy)
    : CameraFeed(device.id, device.displayName, device.address()), m_dm(host.deviceManager()),
      m_device(device.handle), m_name(device.name()), m_backoff(policy) {}

PluginFeed::~PluginFeed() {
    stop();
}

void PluginFeed::start() {
    if (!m_thread.joinable()) {
        m_stopping.store(false);
        m_thread = std::thread([this] { run(); });
    }
}

void PluginFeed::stop() {
    {
        std::unique_lock lock(m_waitMutex);
        m_stopping.store(true);
        m_wake.notify_all();
        // A capture waiting for a picture of a stalled camera ends at once.
        if (m_active != nullptr) {
            m_active->interrupt();
        }
        // So does a start waiting for its first picture, also one of a
        // camera that never answers. A stop that comes before the plug-in
        // has taken the start does nothing: until the start has returned,
        // the stop is repeated.
        while (m_starting) {
            hostapp::CaptureSession::interruptStart(m_dm, m_device, this);
            m_wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return !m_starting; });
        }
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void PluginFeed::requestStop() noexcept {
    // Without m_waitMutex: its holder may be waiting for the plug-in's lock,
    // which the caller holds. A backoff wait that misses this wake-up is
    // woken by stop().
    m_stopping.store(true);
    m_wake.notify_all();
}

bool PluginFeed::waitBackoff(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_waitMutex);
    return !m_wake.wait_for(lock, wait, [&] { return m_stopping.load(); });
}

void PluginFeed::run() {
    bool started = false; // a capture has started before: the next start is a reconnect
    while (!m_stopping.load()) {
        setOffline(OfflineState::Connecting, started ? "reconnecting" : "connecting");
        Offline reason{OfflineState::Stopped, "stopped"};
        std::optional<hostapp::CaptureSession> session;
        {
            std::lock_guard lock(m_waitMutex);
            if (m_stopping.load()) {
                break;
            }
            m_starting = true;
        }
        try {
            // The feed is the capture's context, so that stop() can end the
            // start while it waits for the first picture.
            session.emplace(m_dm, m_device, m_name, this);
        } catch (const hostapp::HostError& error) {
            reason = reasonOf("start", error);
            count([](FeedCounters& c) { c.startFailures += 1; });
        }
        {
            std::lock_guard lock(m_waitMutex);
            m_starting = false;
            m_wake.notify_all();
            if (session) {
                m_active = &*session;
                if (m_stopping.load()) {
                    session->interrupt(); // stop() came as the start succeeded
                }
            }
        }
        if (session) {
            if (started) {
                count([](FeedCounters& c) { c.reconnects += 1; });
            }
            started = true;
            bool gotPicture = false;
            reason = capture(*session, gotPicture);
            if (gotPicture) {
                m_backoff.reset();
            }
        }
        {
            std::lock_guard lock(m_waitMutex);
            m_active = nullptr;
        }
        session.reset(); // StopCapturing, when the device still captures
        if (m_stopping.load()) {
            break;
        }
        const auto wait = m_backoff.next();
        setOffline(reason.state, reason.reason, SteadyClock::now() + wait);
        if (!waitBackoff(wait)) {
            break;
        }
    }
    setOffline(OfflineState::Stopped, "stopped");
}

PluginFeed::Offline PluginFeed::capture(hostapp::CaptureSession& session, bool& gotPicture) {
    // The plug-in counts per capture; the feed's totals go on across
    // reconnects: the counts of the captures before this one, plus this one's.
    const CaptureTotals before = m_totals;
    while (!m_stopping.load()) {
        // Each picture keeps its host image: the encoder reads the rows where
        // the plug-in put them, and the image goes once no one holds it.
        auto held = std::make_shared<hostapp::CapturedPicture>();
        try {
            if (!session.next(*held)) {
                return {OfflineState::Ended,
                        "the camera ended the stream"}; // the capture has ended
            }
        } catch (const hostapp::UnusableImage&) {
            count([](FeedCounters& c) { c.decodingErrors += 1; });
            continue;
        } catch (const hostapp::HostError& error) {
            // A failed ReadFrame has ended the capture. Network errors and
            // timeouts come from the camera connection, any other error from
            // the decoding side.
            const bool network = error.code() == V_E_NETWORK || error.code() == V_E_TIMEOUT;
            count([&](FeedCounters& c) { (network ? c.networkErrors : c.decodingErrors) += 1; });
            return reasonOf("capture", error);
        }
        auto picture = std::make_shared<Picture>();
        picture->width = held->width();
        picture->height = held->height();
        picture->pixels = held->rgb();
        picture->bytesPerRow = held->bytesPerRow();
        picture->ctx = held->ctx();
        picture->wallTime = held->wallTime();
        picture->steadyTime = held->steadyTime();
        if (const auto bytes = held->bytesReceived()) {
            m_totals.networkBytes = before.networkBytes.value_or(0) + *bytes;
        }
        if (const auto dropped = held->picturesDropped()) {
            m_totals.captureDropped = before.captureDropped.value_or(0) + *dropped;
        }
        picture->storage = std::move(held);
        publish(std::move(picture), m_totals);
        if (!gotPicture) {
            gotPicture = true;
            m_backoff.reset();
        }
    }
    // Stop requested while capturing; the session's end stops it.
    return {OfflineState::Stopped, "stopped"};
}

} // namespace mxpegserve
