/*
 * Runs the encoding thread of one camera. notify() and setDemand() wake it; it then compares the
 * feed's newest sequence with what it last tried for each demanded width, encodes the widths that
 * are behind with the mutex released, stores the results and calls onEncoded. Clients fetch the
 * finished parts with encoded() and share them, so the cost depends on the number of widths and
 * not of clients.
 */
#include "JpegEncoder.h"

#include <exception>
#include <span>
#include <utility>

#include <mximaging/JpegCompressor.h>
#include <mximaging/Scale.h>
#include <net/UtcTime.h>

namespace mxpegserve {

JpegEncoder::JpegEncoder(CameraFeed& feed, int quality, std::string boundary,
                         std::function<void()> onEncoded)
    : m_feed(feed), m_quality(quality), m_boundary(std::move(boundary)),
      m_onEncoded(std::move(onEncoded)) {}

JpegEncoder::~JpegEncoder() {
    // The thread uses the members, so it has to be joined before they go.
    stop();
}

void JpegEncoder::start() {
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { run(); });
    }
}

void JpegEncoder::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // Joined without the mutex, which run() needs to leave its wait. Not to be called from
    // onEncoded, where the thread would join itself.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void JpegEncoder::notify() {
    // Taking the lock orders this wake-up after a waiter's test of the
    // predicate, so that it cannot be lost.
    { std::lock_guard lock(m_mutex); }
    m_changed.notify_all();
}

void JpegEncoder::setDemand(std::vector<int> widths) {
    {
        std::lock_guard lock(m_mutex);
        m_demand = std::move(widths);
    }
    m_changed.notify_all();
}

std::shared_ptr<const EncodedPicture> JpegEncoder::encoded(int width) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_encoded.find(width);
    return found == m_encoded.end() ? nullptr : found->second;
}

int pictureWidth(int asked) {
    static constexpr int kLadder[] = {160, 240, 320, 480, 640, 800, 960, 1280, 1600, 1920};
    // For example 500 gives 640, while 2000 is above the ladder and gives 0.
    if (asked <= 0) {
        return 0;
    }
    for (const int width : kLadder) {
        if (width >= asked) {
            return width;
        }
    }
    return 0;
}

namespace {

// One multipart part: its headers, the JPEG, then the CRLF and delimiter
// line of the next part.
std::shared_ptr<EncodedPicture> partOf(std::span<const std::uint8_t> jpeg, const Picture& picture,
                                       int width, int height, const std::string& boundary) {
    auto out = std::make_shared<EncodedPicture>();
    const std::string head =
        "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
        "\r\nX-Picture-Sequence: " + std::to_string(picture.sequence) +
        "\r\nX-Picture-Time: " + net::isoTime(picture.wallTime) + "\r\n\r\n";
    // The delimiter comes after the JPEG and none stands before the headers, so whoever starts a
    // stream has to send the first one.
    const std::string tail = "\r\n--" + boundary + "\r\n";
    out->part.reserve(head.size() + jpeg.size() + tail.size());
    out->part.insert(out->part.end(), head.begin(), head.end());
    out->jpegOffset = out->part.size();
    out->jpegSize = jpeg.size();
    out->part.insert(out->part.end(), jpeg.begin(), jpeg.end());
    out->part.insert(out->part.end(), tail.begin(), tail.end());
    out->sequence = picture.sequence;
    out->wallTime = picture.wallTime;
    out->width = width;
    out->height = height;
    return out;
}

} // namespace

void JpegEncoder::run() {
    mximaging::JpegCompressor compressor(m_quality);
    std::vector<std::uint8_t> shrunk; // the scaled picture of a smaller width
    std::unique_lock lock(m_mutex);
    // Widths of the demand not yet encoded from the newest picture.
    const auto behind = [&] {
        // Called with m_mutex held and takes the feed's lock inside it. With no picture yet the
        // sequence is 0, no width is behind, and so run() gets past its wait only when latest()
        // has a picture to give.
        const std::uint64_t newest = m_feed.latestSequence();
        std::vector<int> widths;
        for (const int width : m_demand) {
            const auto seen = m_seen.find(width);
            if (newest > (seen == m_seen.end() ? 0 : seen->second)) {
                widths.push_back(width);
            }
        }
        return widths;
    };
    for (;;) {
        std::vector<int> widths;
        m_changed.wait(lock, [&] {
            if (m_stopping) {
                return true;
            }
            widths = behind();
            return !widths.empty();
        });
        if (m_stopping) {
            return;
        }
        // Compressing is slow; without the lock, notify(), setDemand() and encoded() need not wait
        // for it.
        lock.unlock();
        const std::shared_ptr<const Picture> picture = m_feed.latest();
        std::vector<std::pair<int, std::shared_ptr<const EncodedPicture>>> made;
        std::shared_ptr<const EncodedPicture> full; // shared by every width not below the picture's
        for (const int width : widths) {
            try {
                // Pictures are never enlarged. For one 640 wide, the widths 0 and 800 share a
                // single full JPEG and 320 is scaled, which makes two encodings.
                if (width == 0 || width >= picture->width) {
                    if (!full) {
                        full = partOf(compressor.compress({picture->pixels, picture->width,
                                                           picture->height, picture->bytesPerRow}),
                                      *picture, picture->width, picture->height, m_boundary);
                        m_framesEncoded.fetch_add(1);
                    }
                    made.emplace_back(width, full);
                } else {
                    const int height =
                        mximaging::scaledHeight(picture->width, picture->height, width);
                    mximaging::shrinkRgb(
                        {picture->pixels, picture->width, picture->height, picture->bytesPerRow},
                        width, height, shrunk);
                    made.emplace_back(width,
                                      partOf(compressor.compress({shrunk.data(), width, height,
                                                                  3 * std::size_t(width)}),
                                             *picture, width, height, m_boundary));
                    m_framesEncoded.fetch_add(1);
                }
            } catch (const std::exception&) {
                // A picture libjpeg-turbo refuses is skipped; m_seen keeps it
                // from being tried again, the clients keep the previous one.
            }
        }
        lock.lock();
        // Records the picture really used, which may be newer than the one behind() saw, and marks
        // failed widths as well.
        for (const int width : widths) {
            m_seen[width] = picture->sequence;
        }
        if (made.empty()) {
            continue;
        }
        for (auto& [width, encoded] : made) {
            m_encoded[width] = std::move(encoded);
        }
        lock.unlock();
        // Called without the lock, so that the callback can use encoded(). What arrives meanwhile
        // is not lost, as the wait tests its predicate before sleeping.
        m_onEncoded();
        lock.lock();
    }
}

} // namespace mxpegserve
