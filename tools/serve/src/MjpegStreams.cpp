#include "MjpegStreams.h"

namespace mxpegserve {
namespace {

// The boundary of every stream. RFC 2046 allows 1 to 70 characters; this
// one cannot occur in a JPEG's entropy-coded data by chance in practice,
// and the part headers never contain it.
constexpr const char* kBoundary = "mxpeg-serve-5f0c2a9e71d34b68-boundary";

} // namespace

const char* MjpegStreams::boundary() {
    return kBoundary;
}

void MjpegStreams::beginStream(Client& client, Camera& camera, SteadyClock::time_point now) {
    std::string head = std::string("HTTP/1.1 200 OK\r\n"
                                   "Content-Type: multipart/x-mixed-replace;boundary=") +
                       kBoundary +
                       "\r\nCache-Control: no-store, no-cache, must-revalidate\r\n"
                       "Pragma: no-cache\r\nConnection: close\r\n\r\n";
    if (client.headOnly) {
        pushText(client, std::move(head), now);
        client.phase = Phase::Responding;
        return;
    }
    // The delimiter line of the first part; each part then ends
    // with the delimiter of the next one.
    head += std::string("--") + kBoundary + "\r\n";
    pushText(client, std::move(head), now);
    client.phase = Phase::Streaming;
    camera.streamClients.fetch_add(1);
}

void MjpegStreams::beginSnapshot(Client& client, Camera& camera, SteadyClock::time_point now) {
    client.want = camera.feed->latestSequence();
    if (client.want == 0) {
        const FeedState state = camera.feed->state();
        respond(client, m_counters, 503, "text/plain; charset=utf-8",
                "camera " + camera.feed->id() + " has no picture yet: " + state.reason + "\n", now,
                "Retry-After: 1\r\n");
        return;
    }
    client.phase = Phase::Snapshot;
    client.deadline = now + m_config.snapshotTimeout;
}

void MjpegStreams::serviceStream(Client& client, SteadyClock::time_point now) {
    if (client.outBytes != 0) {
        return; // the newest picture goes out once this one has
    }
    Camera& camera = cameraOf(client);
    auto picture = camera.encoder->encoded();
    if (!picture || picture->sequence <= client.lastSent) {
        return;
    }
    if (client.lastSent != 0 && picture->sequence > client.lastSent + 1) {
        camera.framesDropped.fetch_add(picture->sequence - client.lastSent - 1);
    }
    client.lastSent = picture->sequence;
    camera.framesDelivered.fetch_add(1);
    Segment s;
    s.data = reinterpret_cast<const char*>(picture->part.data());
    s.size = picture->part.size();
    s.picture = std::move(picture);
    push(client, std::move(s), now);
}

void MjpegStreams::serviceSnapshot(Client& client, SteadyClock::time_point now) {
    Camera& camera = cameraOf(client);
    auto picture = camera.encoder->encoded();
    if (picture && picture->sequence >= client.want) {
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
            std::to_string(picture->jpegSize) +
            "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Picture-Sequence: " +
            std::to_string(picture->sequence) +
            "\r\nX-Picture-Time: " + isoTime(picture->wallTime) + "\r\n\r\n";
        pushText(client, std::move(head), now);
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
