#include "mxpegserve/PluginFeed.h"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "VCore.h"

namespace mxpegserve {
namespace {

// A failure as the page and status.json show it: "OPERATION: MESSAGE (code N)".
std::string reasonOf(const char* operation, const hostapp::HostError& error) {
    return std::string(operation) + ": " + error.text() + " (code " + std::to_string(error.code()) +
           ")";
}

} // namespace

PluginFeed::PluginFeed(const hostapp::PluginHost& host, VDeviceHandle device,
                       const BackoffPolicy& policy)
    : PluginFeed(host, host.describe(device), policy) {}

PluginFeed::PluginFeed(const hostapp::PluginHost& host, const hostapp::DeviceDescription& device,
                       const BackoffPolicy& policy)
    : CameraFeed(device.id, device.displayName, device.address()), dm_(host.deviceManager()),
      device_(device.handle), name_(device.name()), backoff_(policy) {}

PluginFeed::~PluginFeed() {
    stop();
}

void PluginFeed::start() {
    if (!thread_.joinable()) {
        stopping_.store(false);
        thread_ = std::thread([this] { run(); });
    }
}

void PluginFeed::stop() {
    {
        std::lock_guard lock(waitMutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool PluginFeed::waitBackoff(std::chrono::milliseconds wait) {
    std::unique_lock lock(waitMutex_);
    return !wake_.wait_for(lock, wait, [&] { return stopping_.load(); });
}

void PluginFeed::run() {
    bool started = false; // a capture has started before: the next start is a reconnect
    while (!stopping_.load()) {
        setOffline(started ? "reconnecting" : "connecting");
        std::string reason;
        std::optional<hostapp::CaptureSession> session;
        try {
            session.emplace(dm_, device_, name_);
        } catch (const hostapp::HostError& error) {
            reason = reasonOf("start", error);
            count([](FeedCounters& c) { c.startFailures += 1; });
        }
        if (session) {
            if (started) {
                count([](FeedCounters& c) { c.reconnects += 1; });
            }
            started = true;
            bool gotPicture = false;
            reason = capture(*session, gotPicture);
            if (gotPicture) {
                backoff_.reset();
            }
        }
        session.reset(); // StopCapturing, when the device still captures
        if (stopping_.load()) {
            break;
        }
        const auto wait = backoff_.next();
        setOffline(reason, SteadyClock::now() + wait);
        if (!waitBackoff(wait)) {
            break;
        }
    }
    setOffline("stopped");
}

std::string PluginFeed::capture(hostapp::CaptureSession& session, bool& gotPicture) {
    hostapp::CapturedPicture picture;
    while (!stopping_.load()) {
        try {
            if (!session.next(picture)) {
                return "the camera ended the stream"; // the capture has ended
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
        const int width = picture.width();
        const int height = picture.height();
        const size_t row = static_cast<size_t>(width) * 3U;
        std::vector<std::uint8_t> rgb(row * static_cast<size_t>(height));
        for (int y = 0; y < height; ++y) {
            std::memcpy(rgb.data() + row * static_cast<size_t>(y),
                        picture.rgb() + picture.bytesPerRow() * static_cast<size_t>(y), row);
        }
        std::string ctx = picture.ctx();
        const auto wallTime = picture.wallTime();
        const auto steadyTime = picture.steadyTime();
        picture.reset();
        publish(width, height, std::move(rgb), std::move(ctx), wallTime, steadyTime);
        if (!gotPicture) {
            gotPicture = true;
            backoff_.reset();
        }
    }
    return "stopped"; // stop requested while capturing; the session's end stops it
}

} // namespace mxpegserve
