#include "mxpegserve/CameraFeed.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

namespace mxpegserve {
namespace {

// The frame rate is measured over the pictures of this window: long enough
// to smooth out jitter, short enough to follow a change of rate.
constexpr auto kRateWindow = std::chrono::seconds(3);
// At most this many arrival times are kept (a 1000 fps feed over the window
// would need more; the rate is then measured over a shorter span).
constexpr std::size_t kMaxRecent = 512;

} // namespace

std::string isoTime(WallClock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    const int millis = static_cast<int>(ms.count() % 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  millis < 0 ? 0 : millis);
    return text;
}

CameraFeed::CameraFeed(std::string id, std::string displayName, std::string address)
    : id_(std::move(id)), displayName_(std::move(displayName)), address_(std::move(address)) {
    state_.reason = "starting";
}

CameraFeed::~CameraFeed() = default;

FeedState CameraFeed::state() const {
    std::lock_guard lock(mutex_);
    FeedState copy = state_;
    const auto now = SteadyClock::now();
    copy.pictureSinceWall = copy.latest ? copy.latest->wallTime : createdWall_;
    copy.pictureSince = copy.latest ? copy.latest->steadyTime : created_;
    // Pictures of the window; the rate is 0 once the newest is older than
    // the window (a feed that stopped does not keep its last rate).
    auto first = std::find_if(recent_.begin(), recent_.end(),
                              [&](SteadyClock::time_point t) { return now - t <= kRateWindow; });
    const auto n = std::distance(first, recent_.end());
    if (copy.online && copy.latest && now - copy.latest->steadyTime > kStaleAfter) {
        copy.online = false;
        copy.reason = "no picture for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         now - copy.latest->steadyTime)
                                         .count()) +
                      " s";
    }
    if (n >= 2) {
        const std::chrono::duration<double> span = recent_.back() - *first;
        if (span.count() > 0) {
            copy.framesPerSecond = static_cast<double>(n - 1) / span.count();
        }
    }
    return copy;
}

std::shared_ptr<const Picture> CameraFeed::latest() const {
    std::lock_guard lock(mutex_);
    return state_.latest;
}

std::uint64_t CameraFeed::latestSequence() const {
    std::lock_guard lock(mutex_);
    return state_.latest ? state_.latest->sequence : 0;
}

void CameraFeed::setListener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void CameraFeed::publish(int width, int height, std::vector<std::uint8_t> rgb, std::string ctx,
                         WallClock::time_point wallTime, SteadyClock::time_point steadyTime) {
    auto picture = std::make_shared<Picture>();
    auto storage = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgb));
    picture->width = width;
    picture->height = height;
    picture->pixels = storage->data();
    picture->bytesPerRow = 3 * static_cast<std::size_t>(width);
    picture->storage = std::move(storage);
    picture->ctx = std::move(ctx);
    picture->wallTime = wallTime;
    picture->steadyTime = steadyTime;
    publish(std::move(picture));
}

void CameraFeed::publish(std::shared_ptr<Picture> picture, const CaptureTotals& totals) {
    const SteadyClock::time_point steadyTime = picture->steadyTime;
    std::function<void(bool, const std::string&)> event;
    {
        std::lock_guard lock(mutex_);
        picture->sequence = (state_.latest ? state_.latest->sequence : 0) + 1;
        state_.counters.framesReceived += 1;
        state_.counters.pixelBytes += 3 * static_cast<std::uint64_t>(picture->width) *
                                      static_cast<std::uint64_t>(picture->height);
        if (totals.networkBytes) {
            state_.counters.networkBytes = totals.networkBytes;
        }
        if (totals.captureDropped) {
            state_.counters.captureDropped = totals.captureDropped;
        }
        if (!picture->ctx.empty()) {
            state_.lastCtx = picture->ctx;
            state_.lastCtxSequence = picture->sequence;
        }
        if (!state_.online) {
            event = eventListener_;
        }
        state_.online = true;
        state_.reason.clear();
        state_.nextRetry.reset();
        state_.latest = std::move(picture);
        if (recent_.size() == kMaxRecent) {
            recent_.erase(recent_.begin());
        }
        recent_.push_back(steadyTime);
    }
    if (event) {
        event(true, {});
    }
    notify();
}

void CameraFeed::setOffline(const std::string& reason,
                            std::optional<SteadyClock::time_point> nextRetry) {
    std::function<void(bool, const std::string&)> event;
    {
        std::lock_guard lock(mutex_);
        if (state_.online || state_.reason != reason) {
            event = eventListener_;
        }
        state_.online = false;
        state_.reason = reason;
        state_.nextRetry = nextRetry;
    }
    if (event) {
        event(false, reason);
    }
    notify();
}

void CameraFeed::count(const std::function<void(FeedCounters&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_.counters);
}

void CameraFeed::setEventListener(
    std::function<void(bool online, const std::string& reason)> listener) {
    std::lock_guard lock(mutex_);
    eventListener_ = std::move(listener);
}

void CameraFeed::notify() {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener) {
        listener();
    }
}

} // namespace mxpegserve
