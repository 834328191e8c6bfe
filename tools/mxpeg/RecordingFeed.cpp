#include "RecordingFeed.h"

#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "Pipeline.h"

namespace mxpegcli {

namespace {

namespace fs = std::filesystem;
using mxpegserve::SteadyClock;
using mxpegserve::WallClock;

// A failure of the camera client in the words the live view uses for every
// feed (the plug-in's feeds say the same things the same way).
std::string offlineReason(const std::string& failure) {
    if (failure.find("refused") != std::string::npos) {
        return "the camera refused the connection";
    }
    if (failure == "the camera ended the stream") {
        return failure;
    }
    if (failure.find("nothing received for") != std::string::npos) {
        return "the camera stopped sending pictures";
    }
    if (failure.find("timed out") != std::string::npos ||
        failure.find("no answer within") != std::string::npos ||
        failure == "the camera did not answer the connection") {
        return "the camera did not answer in time";
    }
    if (failure.rfind("cannot connect: ", 0) == 0) {
        return "cannot connect to the camera: " + failure.substr(16);
    }
    return "the connection to the camera broke: " + failure;
}

// Where the SOI and the APPn/COM segments after it end in a frame; 2 when
// anything else comes first (as the recorder places a segment's tables).
std::size_t headerEnd(const std::uint8_t* bytes, std::size_t size) {
    std::size_t at = 2;
    while (at + 4 <= size && bytes[at] == 0xFF &&
           ((bytes[at + 1] >= 0xE0 && bytes[at + 1] <= 0xEF) || bytes[at + 1] == 0xFE)) {
        const std::size_t segment =
            2 + (static_cast<std::size_t>(bytes[at + 2]) << 8 | bytes[at + 3]);
        if (segment < 4 || at + segment > size) {
            break;
        }
        at += segment;
    }
    return at;
}

} // namespace

// Frames the parser dropped: counted as frames the capture lost, the first
// of each reason logged.
class RecordingFeed::Drops final : public FrameDrops {
public:
    explicit Drops(RecordingFeed& feed) : m_feed(feed) {}
    void count(Reason reason, std::uint64_t offset, long connection) override {
        m_feed.count([](mxpegserve::FeedCounters& c) {
            c.captureDropped = c.captureDropped.value_or(0) + 1;
        });
        if (++m_counts[reason] == 1 && m_feed.m_log) {
            m_feed.m_log("camera " + m_feed.id() + ": a frame dropped at byte " +
                         std::to_string(offset) + " of connection " + std::to_string(connection) +
                         " (the next such drops are only counted)");
        }
    }

private:
    RecordingFeed& m_feed;
    std::map<Reason, long> m_counts;
};

RecordingFeed::RecordingFeed(std::string id, std::string displayName, Camera camera,
                             std::string root, const RecordSettings& settings,
                             mx::ColourFormula colour, KeepTotal* keepTotal,
                             std::function<void(const std::string&)> log)
    : CameraFeed(std::move(id), std::move(displayName),
                 camera.ip.find(':') != std::string::npos
                     ? "[" + camera.ip + "]:" + std::to_string(camera.port)
                     : camera.ip + ":" + std::to_string(camera.port)),
      m_root(std::move(root)), m_settings(settings), m_colour(colour), m_keepTotal(keepTotal),
      m_log(std::move(log)), m_drops(std::make_unique<Drops>(*this)), m_camera(std::move(camera)) {}

RecordingFeed::~RecordingFeed() {
    stop();
}

void RecordingFeed::prepare() {
    m_settings.directory = (fs::path(m_root) / id()).string();
    // Made and writable now, not only at the first segment: a folder the recording
    // cannot use is said at start, naming it.
    prepareRecordingFolder(m_settings.directory);
    finishLeftovers(m_settings.directory);
    m_camera.label = "camera " + id() + " (" + address() + ")";
}

void RecordingFeed::start() {
    if (m_recording.joinable()) {
        return;
    }
    if (m_settings.directory.empty()) {
        prepare();
    }
    m_stopping.store(false);
    m_recorder = std::make_unique<CameraRecorder>(m_camera, m_settings, *m_drops, *this);
    // A full disk pauses the recording (the live view goes on) and it
    // resumes by itself: status.json says so while it lasts.
    m_recorder->onStateChange([this](const RecordingState& now) {
        m_recordingNow = now.recording;
        m_writerPaused = !now.recording;
        setRecording(now.recording, now.error);
        if (m_log) {
            m_log("camera " + id() + ": " +
                  (now.recording ? std::string("recording resumed")
                                 : "recording paused: " + now.error));
        }
    });
    m_decoding = std::thread([this] { decode(); });
    m_recording = std::thread([this] { record(); });
}

void RecordingFeed::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping.store(true);
        m_changed.notify_all();
    }
    if (m_recording.joinable()) {
        m_recording.join();
    }
    if (m_decoding.joinable()) {
        m_decoding.join();
    }
}

bool RecordingFeed::wanted(SteadyClock::time_point now) const {
    return now < m_wantedUntil;
}

std::uint64_t RecordingFeed::want() {
    bool current = false;
    {
        std::lock_guard lock(m_mutex);
        const auto now = SteadyClock::now();
        if (!wanted(now)) {
            m_changed.notify_all();
        }
        m_wantedUntil = now + kDemandHold;
        current = m_current;
        if (!current) {
            m_wantBase = true;
        }
    }
    return current ? 0 : latestSequence() + 1;
}

void RecordingFeed::record() {
    const std::function<bool()> stop = [this] { return m_stopping.load(); };
    while (!stop()) {
        std::string error;
        try {
            m_recorder->run(stop);
        } catch (const LoginRefused& refused) {
            setOffline(refused.reason());
            error = refused.reason();
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        if (stop()) {
            break;
        }
        m_recordingNow = false;
        setRecording(false, error);
        // Asking again at once would fail the same way.
        const auto until = SteadyClock::now() + std::chrono::seconds(5);
        while (SteadyClock::now() < until && !stop()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    setRecording(false, "");
    setOffline("stopped");
}

void RecordingFeed::connecting(long connection) {
    m_connection = connection;
    m_connectionFrames = 0;
    setOffline(connection == 1 ? "connecting" : "reconnecting");
}

void RecordingFeed::received(std::size_t bytes) {
    m_networkBytes += bytes;
    const std::uint64_t total = m_networkBytes;
    count([total](mxpegserve::FeedCounters& c) { c.networkBytes = total; });
}

void RecordingFeed::frame(const ParsedFrame& frame) {
    const auto steady = SteadyClock::now();
    if (m_connectionFrames++ == 0 && m_connection > 1) {
        // A connection after the first that brought a frame: a reconnect.
        count([](mxpegserve::FeedCounters& c) { c.reconnects += 1; });
    }
    if (!m_recordingNow && !m_writerPaused) {
        m_recordingNow = true;
        setRecording(true, "");
    }
    frameArrived(frame.arrived, steady, frame.ctx);
    auto held = std::make_shared<HeldFrame>();
    held->wallTime = frame.arrived;
    held->steadyTime = steady;
    held->ctx = frame.ctx;
    bool base = false;
    bool makeBase = false;
    {
        std::lock_guard lock(m_mutex);
        base = frame.full || m_held.empty();
        makeBase = m_wantBase && !base;
        m_wantBase = false;
    }
    // The whole picture before this frame, as one full frame made from the
    // coefficients the recorder keeps: the decoder starts there instead of
    // at the newest full frame the camera sent, however long ago.
    std::shared_ptr<HeldFrame> made;
    if (makeBase && frame.before != nullptr && frame.before->complete()) {
        made = std::make_shared<HeldFrame>();
        if (frame.before->writeFullFrame(made->bytes)) {
            made->wallTime = frame.arrived;
            made->steadyTime = steady;
        } else {
            made.reset();
        }
    }
    if (base || made) {
        // The first frame the decoder gets carries every table, as a
        // segment's first frame does; so does the frame after a made one,
        // whose Huffman tables may be the standard ones.
        const std::vector<std::uint8_t> tables = m_recorder->tables().segments(frame.tables);
        const std::size_t split = tables.empty() ? frame.size : headerEnd(frame.bytes, frame.size);
        held->bytes.reserve(frame.size + tables.size());
        held->bytes.insert(held->bytes.end(), frame.bytes, frame.bytes + split);
        held->bytes.insert(held->bytes.end(), tables.begin(), tables.end());
        held->bytes.insert(held->bytes.end(), frame.bytes + split, frame.bytes + frame.size);
    } else {
        held->bytes.assign(frame.bytes, frame.bytes + frame.size);
    }
    std::lock_guard lock(m_mutex);
    if (base || made) {
        m_held.clear();
        m_heldBytes = 0;
    }
    if (made) {
        made->number = ++m_frameNumber;
        m_heldBytes += made->bytes.size();
        m_held.push_back(std::move(made));
    }
    held->number = ++m_frameNumber;
    m_heldBytes += held->bytes.size();
    m_held.push_back(std::move(held));
    while (m_heldBytes > kMaxHeldBytes && m_held.size() > 2) {
        m_heldBytes -= m_held[1]->bytes.size();
        m_held.erase(m_held.begin() + 1);
    }
    if (wanted(steady)) {
        m_changed.notify_all();
    }
}

void RecordingFeed::segmentClosed() {
    if (m_keepTotal != nullptr) {
        m_keepTotal->apply();
    }
}

void RecordingFeed::waiting(const std::string& reason, std::chrono::milliseconds wait) {
    m_recordingNow = false;
    setRecording(false, "");
    const std::string words = offlineReason(reason);
    count([&](mxpegserve::FeedCounters& c) {
        if (words.find("broke") != std::string::npos ||
            words.find("stopped sending") != std::string::npos) {
            c.networkErrors += 1;
        }
    });
    setOffline(words, SteadyClock::now() + wait);
}

void RecordingFeed::decode() {
    std::optional<ParsingChain> chain;
    std::uint64_t appended = 0;
    std::uint64_t parsed = 0;
    std::uint64_t decoded = 0; // the frame decoded last, while m_current
    // How long a start waits for the made full frame: a camera sends its
    // next frame within this at 10 frames/s and more; a slower one is
    // decoded from the frames held.
    constexpr auto kBaseWait = std::chrono::milliseconds(120);
    SteadyClock::duration baseWait{};
    auto dropChain = [&] {
        std::lock_guard lock(ComponentFramework::chainLock());
        chain.reset();
        appended = parsed = 0;
    };
    for (;;) {
        std::vector<std::shared_ptr<const HeldFrame>> todo;
        {
            std::unique_lock lock(m_mutex);
            for (;;) {
                if (m_stopping.load()) {
                    break;
                }
                const auto now = SteadyClock::now();
                if (!wanted(now)) {
                    m_current = false;
                    if (chain) {
                        // Nobody looks: the decoder's memory goes too.
                        lock.unlock();
                        dropChain();
                        lock.lock();
                        continue;
                    }
                    m_changed.wait(lock);
                    continue;
                }
                std::size_t from = 0;
                bool found = false;
                if (m_current) {
                    for (std::size_t i = 0; i < m_held.size(); ++i) {
                        if (m_held[i]->number == decoded + 1) {
                            from = i;
                            found = true;
                            break;
                        }
                    }
                    if (!found && !m_held.empty() && m_held.back()->number == decoded) {
                        m_changed.wait_until(lock, m_wantedUntil);
                        continue;
                    }
                }
                if (m_held.empty()) {
                    m_changed.wait_until(lock, m_wantedUntil);
                    continue;
                }
                if (!m_current && m_wantBase && m_held.size() > 2 && baseWait < kBaseWait) {
                    // The next frame brings a made full frame: cheaper than
                    // decoding every frame since the camera's last one (with
                    // one or two frames held, those are decoded at once).
                    const auto until = now + (kBaseWait - baseWait);
                    m_changed.wait_until(lock, until);
                    baseWait += SteadyClock::now() - now;
                    continue;
                }
                baseWait = {};
                todo.assign(m_held.begin() + static_cast<std::ptrdiff_t>(found ? from : 0),
                            m_held.end());
                break;
            }
        }
        if (m_stopping.load()) {
            break;
        }
        try {
            if (!chain) {
                std::lock_guard lock(ComponentFramework::chainLock());
                chain.emplace(decodingChain(m_colour));
            }
            mx::IMemoryWriter::Segment newest;
            bool have = false;
            std::uint64_t pictures = 0;
            for (const auto& frame : todo) {
                chain->source->appendMemoryChunk(frame->bytes.data(), frame->bytes.size());
                appended += frame->bytes.size();
                while (parsed < appended) {
                    const int read = chain->parser->processStream(2048);
                    if (read <= 0) {
                        throw std::runtime_error("the decoder took no more bytes");
                    }
                    parsed += static_cast<std::uint64_t>(read);
                }
                mx::IMemoryWriter::Segment fetched;
                while (!chain->writer->fetchSegment(fetched)) {
                    if (fetched.data == nullptr || fetched.size == 0) {
                        continue;
                    }
                    if (have) {
                        delete[] newest.data;
                    }
                    newest = std::move(fetched);
                    fetched = {};
                    have = true;
                    ++pictures;
                }
                decoded = frame->number;
            }
            if (have) {
                // Of a catch-up only the last picture is shown: it is the
                // camera as it is now.
                auto picture = std::make_shared<mxpegserve::Picture>();
                picture->width = static_cast<int>(newest.width);
                picture->height = static_cast<int>(newest.height);
                picture->pixels = newest.data;
                picture->bytesPerRow = newest.bytesPerRow;
                picture->storage = std::shared_ptr<const void>(newest.data, [](const void* p) {
                    delete[] static_cast<const unsigned char*>(p);
                });
                picture->ctx = todo.back()->ctx;
                picture->wallTime = todo.back()->wallTime;
                picture->steadyTime = todo.back()->steadyTime;
                count([&](mxpegserve::FeedCounters& c) {
                    c.framesDecoded += pictures - 1; // publish() counts the one shown
                });
                publish(std::move(picture));
            }
            std::lock_guard lock(m_mutex);
            m_current = true;
        } catch (const std::exception&) {
            count([](mxpegserve::FeedCounters& c) { c.decodingErrors += 1; });
            dropChain();
            std::lock_guard lock(m_mutex);
            m_current = false;
        }
    }
    dropChain();
}

} // namespace mxpegcli
