/*
 * Gathers what each camera has delivered, queues bytes for a client and writes the server's short
 * answers. refuse() calls respond(), which builds head and body as one text and passes it through
 * pushText() to push(). Nothing is sent here: the bytes wait in client.out.
 */
#include "ServerParts.h"

#include "net/StatusText.h"

namespace mxpegserve {

// Each counter is loaded by itself, so the figures may be a little apart while pictures are going
// out.
DeliveryCounters deliveryOf(const Camera& camera) {
    DeliveryCounters d;
    d.framesDelivered = camera.framesDelivered.load();
    d.framesDropped = camera.framesDropped.load();
    d.framesEncoded = camera.encoder->framesEncoded();
    d.bytesSent = camera.bytesSent.load();
    d.streamClients = camera.streamClients.load();
    return d;
}

std::vector<CameraView> viewsOf(const std::vector<std::unique_ptr<Camera>>& cameras) {
    std::vector<CameraView> v;
    for (const auto& camera : cameras) {
        v.push_back({camera->feed, camera->feed->state(), deliveryOf(*camera)});
    }
    return v;
}

void push(Client& client, Segment segment, SteadyClock::time_point now) {
    // Without this reset a client that had nothing queued for a while would keep an old
    // lastProgress and look stalled as soon as bytes are added.
    if (client.outBytes == 0) {
        client.lastProgress = now;
    }
    if (segment.data == nullptr) {
        segment.data = segment.owned.data();
        segment.size = segment.owned.size();
    }
    client.outBytes += segment.size;
    client.out.push_back(std::move(segment));
}

void pushText(Client& client, std::string text, SteadyClock::time_point now) {
    Segment s;
    s.owned = std::move(text);
    push(client, std::move(s), now);
}

void respond(Client& client, ServerCounters& counters, int status, const std::string& contentType,
             const std::string& body, SteadyClock::time_point now,
             const std::string& extraHeaders) {
    // Content-Length counts the body even when HEAD leaves it out. client.extraHead and
    // extraHeaders must hold whole lines, each ending in CRLF, as the blank line follows them
    // directly.
    std::string head = "HTTP/1.1 " + net::statusLine(status) + "\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n" + client.extraHead +
                       extraHeaders + "\r\n";
    if (!client.headOnly) {
        head += body;
    }
    pushText(client, std::move(head), now);
    client.phase = Phase::Responding;
    client.status = status;
    if (status >= 400 && status < 500 && status != 404) {
        counters.badRequests.fetch_add(1);
    }
}

void refuse(Client& client, ServerCounters& counters, int status, const std::string& message,
            SteadyClock::time_point now) {
    respond(client, counters, status, "text/plain; charset=utf-8", message + "\n", now,
            status == 405 ? "Allow: GET, HEAD\r\n" : "");
}

} // namespace mxpegserve
