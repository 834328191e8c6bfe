#pragma once

// The encoder of one camera: a thread that turns the feed's newest picture
// into a JPEG while some client wants one. It encodes the newest picture
// only; pictures that arrive while it works are skipped.

#include "mxpegserve/CameraFeed.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mxpegserve {

// One encoded picture, shared read-only by every client that sends it.
struct EncodedPicture {
    std::uint64_t sequence = 0;
    int width = 0; // of the JPEG: the picture's own or a smaller one
    int height = 0;
    WallClock::time_point wallTime;
    // A whole multipart part: its headers, the JPEG, then the CRLF and
    // delimiter line of the next part, so a browser shows the picture as soon
    // as it has it. The JPEG alone is bytes [jpegOffset, jpegOffset + jpegSize).
    std::vector<std::uint8_t> part;
    std::size_t jpegOffset = 0;
    std::size_t jpegSize = 0;
};

// The width a stream or snapshot asking for `asked` pixels gets: the
// smallest of a fixed ladder (160, 240, 320, 480, 640, 800, 960, 1280, 1600,
// 1920) at least as wide, 0 (the picture's own size) for 0 or anything wider.
// A few widths per camera bound the encoding work however many sizes
// clients ask for.
int pictureWidth(int asked);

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
    // The widths some client waits for (0: the picture's own size), sorted,
    // each a value of pictureWidth(); empty: encode nothing.
    void setDemand(std::vector<int> widths);
    // The newest picture encoded at that width; null before the first.
    std::shared_ptr<const EncodedPicture> encoded(int width = 0) const;
    std::uint64_t framesEncoded() const { return m_framesEncoded.load(); }

private:
    void run();

    CameraFeed& m_feed;
    const int m_quality;
    const std::string m_boundary;
    const std::function<void()> m_onEncoded;

    mutable std::mutex m_mutex; // guards everything below; taken before the feed's lock
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::vector<int> m_demand;
    std::map<int, std::uint64_t> m_seen; // per width: the newest picture sequence tried
    std::map<int, std::shared_ptr<const EncodedPicture>> m_encoded;
    std::atomic<std::uint64_t> m_framesEncoded{0};
    std::thread m_thread;
};

} // namespace mxpegserve
