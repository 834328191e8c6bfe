#pragma once

// The encoder of one camera: a thread that turns the feed's newest picture
// into a JPEG while some client wants one. It encodes the newest picture
// only; pictures that arrive while it works are skipped.

#include "mxpegserve/CameraFeed.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mxpegserve {

// One encoded picture, shared read-only by every client that sends it.
struct EncodedPicture {
    std::uint64_t sequence = 0;
    WallClock::time_point wallTime;
    // A whole multipart part: its headers, the JPEG, then the CRLF and
    // delimiter line of the next part, so a browser shows the picture as soon
    // as it has it. The JPEG alone is bytes [jpegOffset, jpegOffset + jpegSize).
    std::vector<std::uint8_t> part;
    std::size_t jpegOffset = 0;
    std::size_t jpegSize = 0;
};

class JpegEncoder {
public:
    // onEncoded is called on the encoder thread after each new picture; it
    // must not block. The feed must outlive the encoder.
    JpegEncoder(CameraFeed& feed, int quality, std::string boundary,
                std::function<void()> onEncoded);
    ~JpegEncoder(); // stop()
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    void start();
    void stop();   // signal, join
    void notify(); // the feed has something new
    void setDemand(bool wanted);
    std::shared_ptr<const EncodedPicture> encoded() const;
    std::uint64_t framesEncoded() const { return framesEncoded_.load(); }

private:
    void run();

    CameraFeed& feed_;
    const int quality_;
    const std::string boundary_;
    const std::function<void()> onEncoded_;

    mutable std::mutex mutex_; // guards everything below; taken before the feed's lock
    std::condition_variable changed_;
    bool stopping_ = false;
    bool demand_ = false;
    std::uint64_t seen_ = 0; // the newest picture sequence tried
    std::shared_ptr<const EncodedPicture> encoded_;
    std::atomic<std::uint64_t> framesEncoded_{0};
    std::thread thread_;
};

} // namespace mxpegserve
