#include "mxpegserve/CameraFeed.h"

#include <algorithm>
#include <utility>

namespace mxpegserve {
namespace {

// The frame rate is measured over the pictures of this window: long enough
// to smooth out jitter, short enough to follow a change of rate.
constexpr auto kRateWindow = std::chrono::seconds(3);
// At most this many arrival times are kept (a 1000 fps feed over the window
// would need more; the rate is then measured over a shorter span).
constexpr std::size_t kMaxRecent = 512;
// A feed that is online but has had no picture for this long is shown as
// offline: a stalled camera keeps its capture (and ReadFrame waits) until
// the plug-in's socket timeout ends it, and the page must not show a frozen
// picture meanwhile.
constexpr auto kStaleAfter = std::chrono::seconds(5);

} // namespace

CameraFeed::CameraFeed(std::string id, std::string displayName, std::string address)
    : id_(std::move(id)), displayName_(std::move(displayName)), address_(std::move(address)) {
    state_.reason = "starting";
}

CameraFeed::~CameraFeed() = default;

FeedState CameraFeed::state() const {
    std::lock_guard lock(mutex_);
    FeedState copy = state_;
    const auto now = SteadyClock::now();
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
    picture->width = width;
    picture->height = height;
    picture->rgb = std::move(rgb);
    picture->ctx = std::move(ctx);
    picture->wallTime = wallTime;
    picture->steadyTime = steadyTime;
    {
        std::lock_guard lock(mutex_);
        picture->sequence = (state_.latest ? state_.latest->sequence : 0) + 1;
        state_.counters.framesReceived += 1;
        state_.counters.bytesReceived += picture->rgb.size();
        if (!picture->ctx.empty()) {
            state_.lastCtx = picture->ctx;
            state_.lastCtxSequence = picture->sequence;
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
    notify();
}

void CameraFeed::setOffline(const std::string& reason,
                            std::optional<SteadyClock::time_point> nextRetry) {
    {
        std::lock_guard lock(mutex_);
        state_.online = false;
        state_.reason = reason;
        state_.nextRetry = nextRetry;
    }
    notify();
}

void CameraFeed::count(const std::function<void(FeedCounters&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_.counters);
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
