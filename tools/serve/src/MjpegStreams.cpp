#include "MjpegStreams.h"

#include "net/UtcTime.h"

#include <algorithm>
#include <cstdio>

namespace mxpegserve {
namespace {

// The boundary of every stream. RFC 2046 allows 1 to 70 characters; this
// one cannot occur in a JPEG's entropy-coded data by chance in practice,
// and the part headers never contain it.
constexpr const char* kBoundary = "mxpeg-serve-5f0c2a9e71d34b68-boundary";

// Whole seconds, for the messages.
long long secondsOf(SteadyClock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

} // namespace

bool MjpegStreams::refuseStale(Client& client, Camera& camera, bool waitForFirst,
                               SteadyClock::time_point now) {
    const FeedState state = camera.feed->state();
    const auto age = now - state.pictureSince;
    const bool tooOld = age > kStaleAfter;
    if (state.latest && (!tooOld || client.allowStale)) {
        return false;
    }
    if (!state.latest && !tooOld && (waitForFirst || state.online)) {
        // A camera that is starting: the stream waits for its first
        // picture; so does a snapshot of one whose frames arrive but are
        // decoded only now that someone asks.
        return false;
    }
    std::string why = state.latest
                          ? "has had no picture for " + std::to_string(secondsOf(age)) + " s"
                          : "has no picture yet";
    if (state.stale) {
        why += std::string(": ") + kStaleWhy; // its reason would say the age again
    } else if (!state.reason.empty()) {
        why += ": " + state.reason;
    }
    respond(client, m_counters, 503, "text/plain; charset=utf-8",
            "camera " + camera.feed->id() + " " + why + "\n" +
                (state.latest ? "(?stale=1 gives the last picture)\n" : ""),
            now, tooOld ? "Retry-After: 5\r\n" : "Retry-After: 1\r\n");
    return true;
}

const char* MjpegStreams::boundary() {
    return kBoundary;
}

void MjpegStreams::beginStream(Client& client, Camera& camera, SteadyClock::time_point now) {
    if (refuseStale(client, camera, true, now)) {
        return;
    }
    std::string head = std::string("HTTP/1.1 200 OK\r\n"
                                   "Content-Type: multipart/x-mixed-replace;boundary=") +
                       kBoundary +
                       "\r\nCache-Control: no-store, no-cache, must-revalidate\r\n"
                       "Pragma: no-cache\r\nConnection: close\r\n" +
                       client.extraHead + "\r\n";
    client.status = 200;
    if (client.headOnly) {
        pushText(client, std::move(head), now);
        client.phase = Phase::Responding;
        return;
    }
    // The delimiter line of the first part; each part then ends
    // with the delimiter of the next one.
    head += std::string("--") + kBoundary + "\r\n";
    pushText(client, std::move(head), now);
    // The first part shows the camera as it is now, never an old picture
    // of a feed that decoded nothing for a while.
    if (const std::uint64_t current = camera.feed->want(); current > 0) {
        client.lastSent = current - 1;
    }
    client.phase = Phase::Streaming;
    camera.streamClients.fetch_add(1);
}

void MjpegStreams::beginSnapshot(Client& client, Camera& camera, SteadyClock::time_point now) {
    if (refuseStale(client, camera, false, now)) {
        return;
    }
    client.want = std::max({camera.feed->latestSequence(), client.after + 1, camera.feed->want()});
    client.phase = Phase::Snapshot;
    client.deadline = now + m_config.snapshotTimeout;
}

void MjpegStreams::serviceStream(Client& client, SteadyClock::time_point now) {
    if (client.outBytes != 0) {
        return; // the newest picture goes out once this one has
    }
    if (client.interval.count() > 0 && now < client.nextPartDue) {
        return; // ?fps: not yet
    }
    Camera& camera = cameraOf(client);
    auto picture = camera.encoder->encoded(client.width);
    if (!picture || picture->sequence <= client.lastSent) {
        return;
    }
    // With a 100 ms interval and a part due at 1000, sending at 1030 makes the next one due at
    // 1100. Sending at 1250 finds 1100 already past, so the schedule restarts at 1350 and no burst
    // follows to catch up.
    if (client.interval.count() > 0) {
        // Due times step by the interval, so the rate is the one asked for on
        // average although parts can only go when a picture arrives.
        client.nextPartDue = client.lastSent == 0 || client.nextPartDue + client.interval < now
                                 ? now + client.interval
                                 : client.nextPartDue + client.interval;
    } else if (client.lastSent != 0 && picture->sequence > client.lastSent + 1) {
        // Going from sequence 7 to 10 counts two drops, 8 and 9. Gaps are not counted for a client
        // with an interval, since it asked for fewer pictures.
        camera.framesDropped.fetch_add(picture->sequence - client.lastSent - 1);
    }
    client.lastSent = picture->sequence;
    camera.framesDelivered.fetch_add(1);
    Segment s;
    s.data = reinterpret_cast<const char*>(picture->part.data());
    s.size = picture->part.size();
    // The segment takes over the picture that owns the bytes s.data points to, so they outlive
    // this call. Sequence, data and size must be read before this move.
    s.picture = std::move(picture);
    push(client, std::move(s), now);
}

void MjpegStreams::serviceSnapshot(Client& client, SteadyClock::time_point now) {
    Camera& camera = cameraOf(client);
    auto picture = camera.encoder->encoded(client.width);
    if (picture && picture->sequence >= client.want) {
        const std::shared_ptr<const Picture> latest = camera.feed->latest();
        const auto age = latest && latest->sequence == picture->sequence
                             ? now - latest->steadyTime
                             : SteadyClock::duration::zero();
        char ageText[32];
        std::snprintf(ageText, sizeof ageText, "%.1f", std::chrono::duration<double>(age).count());
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
            std::to_string(picture->jpegSize) +
            "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Picture-Sequence: " +
            std::to_string(picture->sequence) +
            "\r\nX-Picture-Time: " + net::isoTime(picture->wallTime) +
            "\r\nX-Picture-Age: " + ageText + "\r\n" + client.extraHead + "\r\n";
        pushText(client, std::move(head), now);
        client.status = 200;
        if (!client.headOnly) {
            Segment s;
            s.data = reinterpret_cast<const char*>(picture->part.data()) + picture->jpegOffset;
            s.size = picture->jpegSize;
            s.picture = std::move(picture);
            push(client, std::move(s), now);
        }
        camera.framesDelivered.fetch_add(1);
        client.phase = Phase::Responding;
    } else if (now >= client.deadline) {
        respond(client, m_counters, 503, "text/plain; charset=utf-8",
                "camera " + camera.feed->id() + ": no fresh picture in time\n", now,
                "Retry-After: 1\r\n");
    }
}

} // namespace mxpegserve
