#pragma once

// A camera of `serve --record`: one connection, made by the recorder's
// camera client, whose frames are recorded into the camera's folder and,
// only while someone looks, decoded into the feed's pictures. The recording
// thread never waits for the decoding: it hands each frame to a list the
// decoding thread reads (the frames since the newest full one, bounded),
// so that a viewer who arrives gets the whole current picture: decoded from
// a full frame the recorder makes of the picture from its kept coefficients
// at the next frame, or else from that newest full frame on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mxpeg/TileColour.h>
#include <mxpegserve/CameraFeed.h>

#include "CameraRecorder.h"
#include "KeepTotal.h"

namespace mxpegcli {

// How long a feed goes on decoding after the last want(): a stream client
// asks again every loop of the server (at least twice a second), a wall
// tile with each snapshot it fetches (at least once a second), so three
// seconds without a request mean nobody looks.
constexpr auto kDemandHold = std::chrono::seconds(3);
// The frames kept for a viewer who arrives: those since the newest full
// frame, at most this many bytes (beyond, the oldest partial frames after
// the full one go, and the tiles only they coded show what the full frame
// held).
constexpr std::size_t kMaxHeldBytes = 8 * 1024 * 1024;

class RecordingFeed final : public mxpegserve::CameraFeed, public RecordingEvents {
public:
    // `root`/ID is the camera's folder (the id as the live server leaves
    // it: call prepare() after the server has taken the feed). `keepTotal`
    // may be null. `log` gets the lines a recording logs (from its thread).
    RecordingFeed(std::string id, std::string displayName, Camera camera, std::string root,
                  const RecordSettings& settings, mx::ColourFormula colour, KeepTotal* keepTotal,
                  std::function<void(const std::string&)> log);
    ~RecordingFeed() override; // stop()

    // Makes the camera's folder and finishes what a killed recording left
    // there. RuntimeError naming the folder when it cannot be written.
    void prepare();
    const std::string& folder() const { return m_settings.directory; }

    void start() override;
    void stop() override;
    std::uint64_t want() override;

private:
    struct HeldFrame {
        std::uint64_t number = 0; // 1, 2, ... over the feed's life
        std::vector<std::uint8_t> bytes;
        mxpegserve::WallClock::time_point wallTime;
        mxpegserve::SteadyClock::time_point steadyTime;
        std::string ctx;
    };

    void record();
    void decode();
    bool wanted(mxpegserve::SteadyClock::time_point now) const;

private:
    // RecordingEvents, on the recording thread
    void connecting(long connection) override;
    void received(std::size_t bytes) override;
    void frame(const ParsedFrame& frame) override;
    void segmentClosed() override;
    void waiting(const std::string& reason, std::chrono::milliseconds wait) override;

    class Drops;
    const std::string m_root;
    RecordSettings m_settings;
    const mx::ColourFormula m_colour;
    KeepTotal* const m_keepTotal;
    const std::function<void(const std::string&)> m_log;
    std::unique_ptr<Drops> m_drops;
    std::unique_ptr<CameraRecorder> m_recorder; // made at start(), with the folder
    Camera m_camera;
    std::atomic<bool> m_stopping{false};
    std::uint64_t m_networkBytes = 0; // recording thread only
    bool m_recordingNow = false;      // recording thread only
    bool m_writerPaused = false;      // recording thread only: a full disk
    long m_connection = 0;            // recording thread only
    long m_connectionFrames = 0;      // recording thread only

    // The frames for the decoder and the demand, guarded by m_mutex.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<const HeldFrame>> m_held; // a full frame first (or the first one)
    std::size_t m_heldBytes = 0;
    std::uint64_t m_frameNumber = 0;
    mxpegserve::SteadyClock::time_point m_wantedUntil{};
    // The newest picture shows the camera as it is: the decoder has decoded
    // every frame since the held full frame and goes on.
    bool m_current = false;
    // A viewer came while the decoder was not current: the recording
    // thread makes a full frame of the picture from the kept coefficients
    // at the next partial frame, so that decoding starts there.
    bool m_wantBase = false;

    std::thread m_recording;
    std::thread m_decoding;
};

} // namespace mxpegcli
