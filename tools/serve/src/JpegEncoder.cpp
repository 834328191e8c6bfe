#include "JpegEncoder.h"

#include <exception>
#include <span>
#include <utility>

#include <mximaging/JpegCompressor.h>

namespace mxpegserve {

JpegEncoder::JpegEncoder(CameraFeed& feed, int quality, std::string boundary,
                         std::function<void()> onEncoded)
    : feed_(feed), quality_(quality), boundary_(std::move(boundary)),
      onEncoded_(std::move(onEncoded)) {}

JpegEncoder::~JpegEncoder() {
    stop();
}

void JpegEncoder::start() {
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

void JpegEncoder::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void JpegEncoder::notify() {
    // Taking the lock orders this wake-up after a waiter's test of the
    // predicate, so that it cannot be lost.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

void JpegEncoder::setDemand(bool wanted) {
    {
        std::lock_guard lock(mutex_);
        demand_ = wanted;
    }
    changed_.notify_all();
}

std::shared_ptr<const EncodedPicture> JpegEncoder::encoded() const {
    std::lock_guard lock(mutex_);
    return encoded_;
}

void JpegEncoder::run() {
    mximaging::JpegCompressor compressor(quality_);
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock,
                      [&] { return stopping_ || (demand_ && feed_.latestSequence() > seen_); });
        if (stopping_) {
            return;
        }
        lock.unlock();
        const std::shared_ptr<const Picture> picture = feed_.latest();
        auto out = std::make_shared<EncodedPicture>();
        try {
            const std::span<const std::uint8_t> jpeg = compressor.compress(
                {picture->pixels, picture->width, picture->height, picture->bytesPerRow});
            const std::string head =
                "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                "\r\nX-Picture-Sequence: " + std::to_string(picture->sequence) +
                "\r\nX-Picture-Time: " + isoTime(picture->wallTime) + "\r\n\r\n";
            const std::string tail = "\r\n--" + boundary_ + "\r\n";
            out->part.reserve(head.size() + jpeg.size() + tail.size());
            out->part.insert(out->part.end(), head.begin(), head.end());
            out->jpegOffset = out->part.size();
            out->jpegSize = jpeg.size();
            out->part.insert(out->part.end(), jpeg.begin(), jpeg.end());
            out->part.insert(out->part.end(), tail.begin(), tail.end());
        } catch (const std::exception&) {
            // A picture libjpeg-turbo refuses is skipped; seen_ keeps it
            // from being tried again.
            out->part.clear();
            out->jpegSize = 0;
        }
        out->sequence = picture->sequence;
        out->wallTime = picture->wallTime;
        lock.lock();
        seen_ = picture->sequence;
        if (out->jpegSize == 0) {
            continue; // the clients keep the previous picture
        }
        encoded_ = std::move(out);
        framesEncoded_.fetch_add(1);
        lock.unlock();
        onEncoded_();
        lock.lock();
    }
}

} // namespace mxpegserve
