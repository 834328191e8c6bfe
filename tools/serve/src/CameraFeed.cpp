/*
 * Holds the newest picture, status and counters of one camera behind a single mutex. Pictures come
 * in through publish(), failures through setOffline(), and frames that are reported apart from
 * their decoding through frameArrived(). Readers get copies or shared pointers. Staleness and the
 * frame rate are worked out in state() when it is asked, so no timer is needed. Both listeners are
 * called after the mutex is released: the event listener on changes of online or reason, the plain
 * one to say that there is something new to fetch.
 */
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

} // namespace

const char* offlineStateName(OfflineState state) {
    switch (state) {
    case OfflineState::Online:
        return "online";
    case OfflineState::Starting:
        return "starting";
    case OfflineState::Connecting:
        return "connecting";
    case OfflineState::Refused:
        return "refused";
    case OfflineState::TimedOut:
        return "timed out";
    case OfflineState::NoFirstPicture:
        return "no first picture";
    case OfflineState::Broken:
        return "broken";
    case OfflineState::Ended:
        return "ended";
    case OfflineState::Failed:
        return "failed";
    case OfflineState::Stale:
        return "stale";
    case OfflineState::Stopped:
        return "stopped";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so that a
    // compiler can warn when a new state lacks its name.
    return "failed";
}

bool offlineStateTransient(OfflineState state) {
    return state == OfflineState::Starting || state == OfflineState::Connecting ||
           state == OfflineState::Stopped;
}

CameraFeed::CameraFeed(std::string id, std::string displayName, std::string address)
    : m_id(std::move(id)), m_displayName(std::move(displayName)), m_address(std::move(address)) {
    m_state.reason = "starting";
}

CameraFeed::~CameraFeed() = default;

FeedState CameraFeed::state() const {
    std::lock_guard lock(m_mutex);
    // Everything below adjusts the copy: m_state itself stays online while the camera is stale, so
    // the next picture ends the staleness without an online event.
    FeedState copy = m_state;
    const auto now = SteadyClock::now();
    // Before the first picture the time counts from the creation of the feed.
    copy.pictureSinceWall = copy.latest ? copy.latest->wallTime : m_createdWall;
    copy.pictureSince = copy.latest ? copy.latest->steadyTime : m_created;
    if (m_framesApart) {
        // The camera's frames tell whether it is live, decoded or not.
        copy.pictureSinceWall = m_lastFrame ? m_lastFrame->first : m_createdWall;
        copy.pictureSince = m_lastFrame ? m_lastFrame->second : m_created;
    }
    // Pictures of the window; the rate is 0 once the newest is older than
    // the window (a feed that stopped does not keep its last rate).
    auto first = std::find_if(m_recent.begin(), m_recent.end(),
                              [&](SteadyClock::time_point t) { return now - t <= kRateWindow; });
    const auto n = std::distance(first, m_recent.end());
    // A feed that is already offline keeps its own reason; only one that claims to be online can
    // turn stale.
    if (copy.online && (copy.latest || m_lastFrame) && now - copy.pictureSince > kStaleAfter) {
        copy.online = false;
        copy.offline = OfflineState::Stale;
        copy.stale = true;
        copy.reason =
            "no picture for " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(now - copy.pictureSince).count()) +
            " s: " + kStaleWhy;
    }
    // n pictures span n - 1 intervals: four pictures at 0, 0.5, 1 and 1.5 s give 3 / 1.5 = 2 per
    // second. Equal arrival times give a span of 0, which must not be divided by.
    if (n >= 2) {
        const std::chrono::duration<double> span = m_recent.back() - *first;
        if (span.count() > 0) {
            copy.framesPerSecond = static_cast<double>(n - 1) / span.count();
        }
    }
    return copy;
}

std::shared_ptr<const Picture> CameraFeed::latest() const {
    std::lock_guard lock(m_mutex);
    return m_state.latest;
}

std::uint64_t CameraFeed::latestSequence() const {
    std::lock_guard lock(m_mutex);
    // Sequences start at 1, so 0 means that there is no picture yet.
    return m_state.latest ? m_state.latest->sequence : 0;
}

void CameraFeed::setListener(std::function<void()> listener) {
    // A call of the previous listener may still be running, or about to start, when this returns,
    // because notify() works on its own copy.
    std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
}

void CameraFeed::publish(int width, int height, std::vector<std::uint8_t> rgb, std::string ctx,
                         WallClock::time_point wallTime, SteadyClock::time_point steadyTime) {
    auto picture = std::make_shared<Picture>();
    auto storage = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgb));
    picture->width = width;
    picture->height = height;
    // The pointer goes into the vector that storage owns; the picture holds both, so the pixels
    // live as long as the picture does.
    picture->pixels = storage->data();
    picture->bytesPerRow = 3 * static_cast<std::size_t>(width);
    picture->storage = std::move(storage);
    picture->ctx = std::move(ctx);
    picture->wallTime = wallTime;
    picture->steadyTime = steadyTime;
    publish(std::move(picture));
}

void CameraFeed::publish(std::shared_ptr<Picture> picture, const CaptureTotals& totals) {
    // Read now, since the picture has been moved into m_state by the time m_recent needs it.
    const SteadyClock::time_point steadyTime = picture->steadyTime;
    std::function<void(bool, const std::string&)> event;
    {
        std::lock_guard lock(m_mutex);
        // Numbered under the lock, so that concurrent publishers cannot give two pictures the same
        // sequence.
        picture->sequence = (m_state.latest ? m_state.latest->sequence : 0) + 1;
        m_state.counters.framesDecoded += 1;
        m_state.counters.pixelBytes += 3 * static_cast<std::uint64_t>(picture->width) *
                                       static_cast<std::uint64_t>(picture->height);
        if (m_framesApart) {
            // The frame was counted, and the feed set online, when it arrived.
            m_state.latest = std::move(picture);
        } else {
            m_state.counters.framesReceived += 1;
            // The totals replace the counters and are not added to them; a total of zero leaves
            // the earlier value standing.
            if (totals.networkBytes) {
                m_state.counters.networkBytes = totals.networkBytes;
            }
            if (totals.captureDropped) {
                m_state.counters.captureDropped = totals.captureDropped;
            }
            if (!picture->ctx.empty()) {
                m_state.lastCtx = picture->ctx;
                m_state.lastCtxSequence = picture->sequence;
            }
            // Must be tested before online is set below, or the change from offline would go
            // unnoticed.
            if (!m_state.online) {
                event = m_eventListener;
            }
            m_state.online = true;
            m_state.reason.clear();
            m_state.nextRetry.reset();
            m_state.latest = std::move(picture);
            // The oldest time goes first, which keeps m_recent in order of arrival, as the search
            // in state() expects.
            if (m_recent.size() == kMaxRecent) {
                m_recent.erase(m_recent.begin());
            }
            m_recent.push_back(steadyTime);
        }
    }
    if (event) {
        event(true, {});
    }
    notify();
}

void CameraFeed::frameArrived(WallClock::time_point wallTime, SteadyClock::time_point steadyTime,
                              const std::string& ctx) {
    std::function<void(bool, const std::string&)> event;
    {
        std::lock_guard lock(m_mutex);
        // Nothing here clears this again: from the first call on, publish() leaves the received
        // count, the online state and the arrival times to this method, so that no frame is
        // counted twice.
        m_framesApart = true;
        m_state.counters.framesReceived += 1;
        if (!ctx.empty()) {
            m_state.lastCtx = ctx;
            // Here the number counts received frames, whereas publish() stores the sequence of a
            // picture.
            m_state.lastCtxSequence = m_state.counters.framesReceived;
        }
        if (!m_state.online) {
            event = m_eventListener;
        }
        m_state.online = true;
        m_state.offline = OfflineState::Online;
        m_state.reason.clear();
        m_state.nextRetry.reset();
        m_lastFrame.emplace(wallTime, steadyTime);
        if (m_recent.size() == kMaxRecent) {
            m_recent.erase(m_recent.begin());
        }
        m_recent.push_back(steadyTime);
    }
    // Only the change to online wakes the plain listener; a frame by itself brings no new picture,
    // and publish() notifies once it is decoded.
    if (event) {
        event(true, {});
        notify();
    }
}

void CameraFeed::setRecording(bool recording, std::string error) {
    std::lock_guard lock(m_mutex);
    m_state.recording = recording;
    m_state.recordingError = std::move(error);
}

void CameraFeed::setOffline(const std::string& reason,
                            std::optional<SteadyClock::time_point> nextRetry) {
    setOffline(OfflineState::Failed, reason, nextRetry);
}

void CameraFeed::setOffline(OfflineState state, const std::string& reason,
                            std::optional<SteadyClock::time_point> nextRetry) {
    std::function<void(bool, const std::string&)> event;
    {
        std::lock_guard lock(m_mutex);
        // Retries that fail for the same reason raise one event, not one per attempt; the plain
        // listener below is told each time, as nextRetry may have changed.
        if (m_state.online || m_state.reason != reason) {
            event = m_eventListener;
        }
        m_state.online = false;
        // Online makes no sense as the cause of being offline, so it is stored as Failed.
        m_state.offline = state == OfflineState::Online ? OfflineState::Failed : state;
        m_state.reason = reason;
        m_state.nextRetry = nextRetry;
    }
    if (event) {
        event(false, reason);
    }
    notify();
}

void CameraFeed::count(const std::function<void(FeedCounters&)>& change) {
    std::lock_guard lock(m_mutex);
    // The callback runs with the mutex held: it should be short and must not call other methods of
    // the feed, which take the same lock.
    change(m_state.counters);
}

void CameraFeed::setEventListener(
    std::function<void(bool online, const std::string& reason)> listener) {
    std::lock_guard lock(m_mutex);
    m_eventListener = std::move(listener);
}

void CameraFeed::notify() {
    std::function<void()> listener;
    {
        std::lock_guard lock(m_mutex);
        // Copied so that the call happens without the lock. JpegEncoder takes its own mutex before
        // the feed's; a listener reaching JpegEncoder::notify() with the feed locked would take
        // them in the opposite order and could deadlock.
        listener = m_listener;
    }
    if (listener) {
        listener();
    }
}

} // namespace mxpegserve
