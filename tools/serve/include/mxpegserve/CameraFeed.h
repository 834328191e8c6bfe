#pragma once

// A camera feed: the source of pictures behind one camera of the live view.
// It keeps the newest picture only (older ones are replaced, never queued),
// the camera's online state with the reason when it is offline, and the
// capture's monotonic counters. Feeds publish from their own threads; the
// HTTP side reads from others. Every member is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mxpegserve {

// Clocks. A picture carries both readings of the moment ReadFrame returned
// it: the system clock (UTC wall time) for display and for status.json, the
// steady clock for intervals (frame rate, age, timeouts), which does not jump
// when the wall clock is set.
using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// A camera whose newest picture is older than this is offline, whatever its
// capture says: a stalled camera keeps its capture (and ReadFrame waits)
// until the plug-in's socket timeout ends it, and no one may be shown a
// frozen picture as live meanwhile.
constexpr auto kStaleAfter = std::chrono::seconds(5);
// Why such a camera is offline, after "no picture for N s: ". Its capture
// has not ended, so the camera neither refused nor closed: what reaches the
// host from it is no picture (it sends nothing, or bytes that never make
// one).
inline constexpr const char* kStaleWhy = "the camera stopped sending pictures";

// What a camera that is not online is doing, beside the reason in words:
// what the page, status.json ("state") and the log decide by, so that none
// of them reads the reason's text.
enum class OfflineState {
    Online,         // not offline
    Starting,       // the feed has not begun to connect
    Connecting,     // a capture is being started, the first or again after a failure
    Refused,        // the camera refused the connection
    TimedOut,       // the camera did not answer in time, or a capture timed out
    NoFirstPicture, // the camera answered but sent no picture in the start's time
    Broken,         // the connection to the camera failed or broke
    Ended,          // the camera ended the stream
    Failed,         // the capture failed otherwise: an HTTP status, a login, the decoding side
    Stale,          // the capture goes on, but no picture for more than kStaleAfter
    Stopped,        // the feed was stopped
};
// "online", "starting", "connecting", "refused", "timed out", "no first
// picture", "broken", "ended", "failed", "stale", "stopped".
const char* offlineStateName(OfflineState state);
// A state of the feed's own course (starting, connecting, stopped) rather
// than a fault of the camera: the log leaves it out unless asked.
bool offlineStateTransient(OfflineState state);

// One picture as the host received it. Immutable once published; shared by
// every reader through shared_ptr<const Picture>.
struct Picture {
    std::uint64_t sequence = 0; // 1, 2, 3, ... per feed, continued across reconnects
    int width = 0;
    int height = 0;
    // height rows of 3 x width bytes (R G B), bytesPerRow apart, top row
    // first; owned by `storage` (the host's image itself, or a copy), so a
    // picture reaches the encoder without being copied.
    const std::uint8_t* pixels = nullptr;
    std::size_t bytesPerRow = 0;
    std::shared_ptr<const void> storage;
    std::string ctx; // the image's "Halden.CTX" text; often empty
    WallClock::time_point wallTime;
    SteadyClock::time_point steadyTime;
};

// Counters of the capture side, monotonic over the feed's life.
struct FeedCounters {
    std::uint64_t framesReceived = 0; // pictures ReadFrame returned
    std::uint64_t pixelBytes = 0;     // 3 x width x height of those pictures
    // Network bytes the capture received (the camera's HTTP answers) and
    // pictures the capture's frame queue dropped, as the plug-in counts them,
    // over all captures; unknown while the plug-in attaches no counters.
    std::optional<std::uint64_t> networkBytes;
    std::optional<std::uint64_t> captureDropped;
    std::uint64_t decodingErrors = 0; // captures ended by a pipeline error, unusable images
    std::uint64_t networkErrors = 0;  // captures ended by a network error or timeout
    std::uint64_t reconnects = 0;     // successful starts after the first one
    std::uint64_t startFailures = 0;  // StartCapturing calls that failed
    // Pictures decoded. A feed that parses frames apart from decoding them
    // (see CameraFeed::frameArrived) decodes only while someone looks, so
    // this stays behind framesReceived; otherwise the two are equal.
    std::uint64_t framesDecoded = 0;
};

// Everything the status page shows of a feed, taken at one moment.
struct FeedState {
    bool online = false;
    OfflineState offline = OfflineState::Starting; // Online when online
    std::string reason; // why the camera is offline, in words; "" when online
    // Offline only because the newest picture is older than kStaleAfter
    // while the capture goes on; reason is then "no picture for N s: " and
    // kStaleWhy.
    bool stale = false;
    FeedCounters counters;
    std::shared_ptr<const Picture> latest;            // null before the first picture
    std::string lastCtx;                              // newest non-empty CTX text
    std::uint64_t lastCtxSequence = 0;                // the picture that carried it
    std::optional<SteadyClock::time_point> nextRetry; // when offline and a retry is planned
    double framesPerSecond = 0;                       // received, over the last few seconds
    // The newest picture's times, or the feed's creation before the first:
    // "no picture since". Offline, the page says "offline since" this.
    WallClock::time_point pictureSinceWall;
    SteadyClock::time_point pictureSince;
    // Whether the feed records the camera now, and why not when it should
    // ("" when it records or does not record at all).
    bool recording = false;
    std::string recordingError;
};

class CameraFeed {
public:
    CameraFeed(std::string id, std::string displayName, std::string address);
    virtual ~CameraFeed();
    CameraFeed(const CameraFeed&) = delete;
    CameraFeed& operator=(const CameraFeed&) = delete;

    // Starts and stops the feed's own threads. stop() returns once they have
    // ended; it is called by the owner before destruction and may be called
    // more than once.
    virtual void start() = 0;
    virtual void stop() = 0;

    const std::string& id() const { return m_id; }
    // Before start() only, while no other thread reads id(): the live server
    // renames an id that cannot stand in its URLs and labels.
    void setId(std::string id) { m_id = std::move(id); }
    const std::string& displayName() const { return m_displayName; }
    const std::string& address() const { return m_address; } // for messages and the page

    // Someone wants this camera's pictures: a stream client (called again
    // and again while it is connected), a snapshot request, a wall tile's
    // polling. A feed that decodes only while asked decodes for a while
    // after each call. Returns the sequence number from which a picture
    // shows the camera as it is now: 0 when the newest one already does, a
    // higher one while the feed has not decoded for a while (the newest
    // picture is old, the next one will be current). From any thread; it
    // must not block.
    virtual std::uint64_t want() { return 0; }

    FeedState state() const;
    std::shared_ptr<const Picture> latest() const;
    std::uint64_t latestSequence() const;

    // Called (from the publishing thread, without the feed's lock held) after
    // every new picture and every change of the online state. Set before
    // start(); the listener must not block.
    void setListener(std::function<void()> listener);
    // Called (from the feed's thread, without its lock) when the online
    // state or the offline reason changes: online with "" after the first
    // picture of a capture, offline with the reason ("connecting", "refused
    // ...", "stopped"). Set before start(); it must not block for long.
    void setEventListener(std::function<void(bool online, const std::string& reason)> listener);

protected:
    // For implementations: publishes a picture (sequence and counters are
    // filled in here) and marks the feed online.
    void publish(int width, int height, std::vector<std::uint8_t> rgb, std::string ctx,
                 WallClock::time_point wallTime, SteadyClock::time_point steadyTime);
    // The same for a picture the implementation filled in (all but the
    // sequence), with the capture's network counters when it has them.
    struct CaptureTotals {
        std::optional<std::uint64_t> networkBytes;
        std::optional<std::uint64_t> captureDropped;
    };
    void publish(std::shared_ptr<Picture> picture, const CaptureTotals& totals = {});
    void setOffline(OfflineState state, const std::string& reason,
                    std::optional<SteadyClock::time_point> nextRetry = std::nullopt);
    // The same for a reason of no known kind (OfflineState::Failed).
    void setOffline(const std::string& reason,
                    std::optional<SteadyClock::time_point> nextRetry = std::nullopt);
    // For a feed that parses the camera's frames apart from decoding them:
    // a frame arrived (counted as received; it keeps the feed online, sets
    // the frame rate, the CTX text and the staleness). Once called, publish()
    // counts pictures as decoded only.
    void frameArrived(WallClock::time_point wallTime, SteadyClock::time_point steadyTime,
                      const std::string& ctx);
    void setRecording(bool recording, std::string error);
    // Changes counters under the lock.
    void count(const std::function<void(FeedCounters&)>& change);

private:
    void notify();

    std::string m_id;
    const std::string m_displayName;
    const std::string m_address;

    const WallClock::time_point m_createdWall = WallClock::now();
    const SteadyClock::time_point m_created = SteadyClock::now();

    mutable std::mutex m_mutex; // guards everything below
    FeedState m_state;
    std::vector<SteadyClock::time_point> m_recent; // arrival times of the last pictures
    bool m_framesApart = false; // frameArrived() counts frames, publish() pictures
    std::optional<std::pair<WallClock::time_point, SteadyClock::time_point>> m_lastFrame;
    std::function<void()> m_listener;
    std::function<void(bool, const std::string&)> m_eventListener;
};

} // namespace mxpegserve
