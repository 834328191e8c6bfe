// `mxpeg serve --record` and `mxpeg record --config DIR` as processes
// against simulated cameras on loopback: one connection per camera whatever
// the viewers, every recorded frame the camera's own bytes, decoding only
// while someone looks (and then the whole current picture), the recording
// of every camera of a file, --keep-total, SIGHUP and a folder that cannot
// be written.
#include "ChildProcess.h"
#include "ServeSupport.h"

#include "camsim/Content.h"
#include "camsim/ExpectedPicture.h"
#include "camsim/Server.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

namespace servetest {
namespace {

namespace fs = std::filesystem;

constexpr int kFps = 10;

camsim::ServerConfig camera(int fullEvery = 0) {
    camsim::ServerConfig config;
    config.scene.width = 160;
    config.scene.height = 120;
    config.scene.fullFrameInterval = fullEvery;
    config.fps = kFps;
    config.maxLifetime = std::chrono::minutes(10);
    return config;
}

std::string section(const std::string& id, std::uint16_t port, int fps = kFps) {
    return "[Camera]\nIp = 127.0.0.1\nPort = " + std::to_string(port) + "\nId = " + id +
           "\nFrameRate = " + std::to_string(fps) + "\n";
}

// A folder of the test's own: the camera file and the recordings.
struct Folder {
    fs::path path;
    explicit Folder(const std::string& name)
        : path(fs::temp_directory_path() /
               ("mxpeg-record-" + name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path / "cameras");
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    void cameras(const std::string& text) const {
        std::ofstream(path / "cameras" / "VdmHalden.ini", std::ios::trunc) << text;
    }
    std::string recordings() const { return (path / "rec").string(); }
};

std::unique_ptr<Child> run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), MXPEG_PATH);
    return std::make_unique<Child>(
        arguments, true, std::vector<std::string>{"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR}, true);
}

std::unique_ptr<Child> serve(const Folder& folder, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {
        "serve",     "--config", (folder.path / "cameras").string(), "--listen", "127.0.0.1:0",
        "--quality", "100"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run(arguments);
}

std::uint16_t portOf(Child& child) {
    if (!child.waitFor("/\n", 20000ms)) {
        return 0;
    }
    const std::string& out = child.output();
    const std::size_t http = out.find("http://127.0.0.1:");
    return http == std::string::npos
               ? 0
               : static_cast<std::uint16_t>(std::atoi(out.c_str() + http + 17));
}

long long metric(std::uint16_t port, const std::string& name, const std::string& id) {
    const auto v =
        metricValue(get(port, "/metrics").body, "mxpeg_serve_" + name + "{camera=\"" + id + "\"}");
    return v ? std::atoll(v->c_str()) : -1;
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every frame of a camera's folder, by its index lines, in time order.
std::vector<std::vector<std::uint8_t>> recordedFrames(const fs::path& folder) {
    std::vector<fs::path> segments;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".mxg") {
            segments.push_back(entry.path());
        }
    }
    std::sort(segments.begin(), segments.end());
    std::vector<std::vector<std::uint8_t>> frames;
    for (const fs::path& segment : segments) {
        const std::vector<std::uint8_t> data = readFile(segment);
        fs::path index = segment;
        index.replace_extension(".jsonl");
        std::ifstream lines(index);
        std::string line;
        while (std::getline(lines, line)) {
            const long long offset = jsonNumber(line, "offset");
            const long long length = jsonNumber(line, "length");
            if (offset < 0 || length <= 0 ||
                static_cast<std::size_t>(offset + length) > data.size()) {
                ADD_FAILURE() << index << ": " << line;
                return frames;
            }
            frames.emplace_back(data.begin() + offset, data.begin() + offset + length);
        }
    }
    return frames;
}

// The recorded frames against the frames camsim makes for a client, one
// for one from the first: the camera's bytes exactly.
void expectCameraBytes(const fs::path& folder, const camsim::ServerConfig& config) {
    const std::vector<std::vector<std::uint8_t>> frames = recordedFrames(folder);
    ASSERT_GT(frames.size(), 5u) << folder;
    camsim::SceneStream stream(config.scene, "right", camsim::StreamKind::MxPEG);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i], stream.nextFrame()) << folder << ": frame " << i;
    }
}

struct Viewers {
    const char* name;
    bool record;
    int streams;   // stream clients per camera
    int snapshots; // snapshot requests per camera
};

class OneConnection : public ::testing::TestWithParam<Viewers> {};

// Whatever the viewers (none, streams, snapshots), each camera has one
// connection, recording or not; recorded, every frame is the camera's.
TEST_P(OneConnection, PerCameraWhateverTheViewers) {
    const Viewers& viewers = GetParam();
    camsim::Server a{camera()};
    camsim::Server b{camera()};
    const Folder folder(std::string("connections-") + viewers.name);
    folder.cameras(section("a", a.port()) + section("b", b.port()));
    std::vector<std::string> more;
    if (viewers.record) {
        more = {"--record", folder.recordings()};
    }
    const auto child = serve(folder, more);
    const std::uint16_t port = portOf(*child);
    ASSERT_NE(port, 0) << child->output();
    for (const char* id : {"a", "b"}) {
        ASSERT_TRUE(
            eventually([&] { return metric(port, "frames_received_total", id) >= 10; }, 30000ms))
            << id << "\n"
            << child->output();
        std::vector<std::unique_ptr<StreamClient>> streams;
        for (int i = 0; i < viewers.streams; ++i) {
            streams.push_back(std::make_unique<StreamClient>(port, std::string("/camera/") + id +
                                                                       "/stream.mjpeg"));
        }
        for (auto& stream : streams) {
            EXPECT_TRUE(stream->readParts(3, 20000ms)) << id;
        }
        for (int i = 0; i < viewers.snapshots; ++i) {
            EXPECT_EQ(get(port, std::string("/camera/") + id + "/snapshot.jpg").status, 200) << id;
        }
    }
    EXPECT_EQ(a.connectionsAccepted(), 1);
    EXPECT_EQ(b.connectionsAccepted(), 1);
    EXPECT_EQ(child->signalAndWait(SIGINT, 40000ms), 0) << child->output();
    if (viewers.record) {
        expectCameraBytes(fs::path(folder.recordings()) / "a", a.config());
        expectCameraBytes(fs::path(folder.recordings()) / "b", b.config());
    }
}

INSTANTIATE_TEST_SUITE_P(Viewers, OneConnection,
                         ::testing::Values(Viewers{"plugin_no_viewer", false, 0, 0},
                                           Viewers{"plugin_three_streams", false, 3, 2},
                                           Viewers{"record_no_viewer", true, 0, 0},
                                           Viewers{"record_one_stream", true, 1, 0},
                                           Viewers{"record_three_streams", true, 3, 2},
                                           Viewers{"record_snapshots", true, 0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

class DecodeOnDemand : public ::testing::TestWithParam<int> {};

// Without viewers the camera is parsed (frames received, online) but not
// decoded; the first snapshot then is the whole picture of a frame the
// camera just sent, and decoding goes on while asked.
TEST_P(DecodeOnDemand, NothingDecodedUntilAskedThenTheCurrentPicture) {
    const camsim::ServerConfig config = camera(GetParam());
    camsim::Server a{config};
    const Folder folder("demand-" + std::to_string(GetParam()));
    folder.cameras(section("a", a.port()));
    const auto child = serve(folder, {"--record", folder.recordings()});
    const std::uint16_t port = portOf(*child);
    ASSERT_NE(port, 0) << child->output();
    ASSERT_TRUE(
        eventually([&] { return metric(port, "frames_received_total", "a") >= 5; }, 30000ms))
        << child->output();
    const long long received = metric(port, "frames_received_total", "a");
    // Sixty more frames (six seconds of the camera) and still no picture.
    ASSERT_TRUE(eventually(
        [&] { return metric(port, "frames_received_total", "a") >= received + 60; }, 60000ms));
    EXPECT_EQ(metric(port, "frames_decoded_total", "a"), 0);
    EXPECT_EQ(metric(port, "online", "a"), 1);

    const long long sentBefore = a.framesSent();
    const Response snapshot = get(port, "/camera/a/snapshot.jpg");
    const long long sentAfter = a.framesSent();
    ASSERT_EQ(snapshot.status, 200) << snapshot.body;
    // The decoder began at a full frame made of the kept coefficients, not
    // at the camera's first frame: a few frames decoded, not the sixty and
    // more since (a loaded machine may add some before the metrics come).
    EXPECT_LT(metric(port, "frames_decoded_total", "a"), 30);
    const Decoded picture = decodeJpeg(reinterpret_cast<const std::uint8_t*>(snapshot.body.data()),
                                       snapshot.body.size());
    ASSERT_TRUE(picture.ok);
    // It is the picture after one of the frames sent around the request,
    // whole (quality 100: only the JPEG's rounding differs).
    camsim::SceneStream stream(config.scene, "right", camsim::StreamKind::MxPEG);
    // PSNR, as the JPEG's chroma subsampling differs from the decoder's
    // replication at edges: a picture with tiles missing or of another
    // frame is far below.
    double best = 0;
    long long bestFrame = -1;
    for (long long i = 0; i <= sentAfter; ++i) {
        stream.nextFrame();
        if (i + 20 < sentBefore) {
            continue;
        }
        const mxpegwriter::RgbImage expected = camsim::decodeAsMxpeg(stream.writer().canvasJpeg());
        ASSERT_EQ(expected.pixels.size(), picture.rgb.size());
        double squares = 0;
        for (std::size_t k = 0; k < picture.rgb.size(); ++k) {
            const double d = double(picture.rgb[k]) - double(expected.pixels[k]);
            squares += d * d;
        }
        const double mse = squares / static_cast<double>(picture.rgb.size());
        const double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
        if (psnr > best) {
            best = psnr;
            bestFrame = i;
        }
    }
    // (The right frame measures about 35 dB here, its neighbours 22 to 25.)
    EXPECT_GE(best, 32.0) << "best match: frame " << bestFrame << " of " << sentBefore << ".."
                          << sentAfter;
    // Asked, it decodes: a stream client keeps it going.
    StreamClient viewer(port, "/camera/a/stream.mjpeg");
    EXPECT_TRUE(viewer.readParts(5, 20000ms));
    EXPECT_GT(metric(port, "frames_decoded_total", "a"), 1);
    EXPECT_EQ(a.connectionsAccepted(), 1);
    EXPECT_EQ(child->signalAndWait(SIGINT, 40000ms), 0) << child->output();
}

INSTANTIATE_TEST_SUITE_P(FullFrames, DecodeOnDemand, ::testing::Values(0, 10),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("first_only")
                                                    : "every_" + std::to_string(info.param);
                         });

std::vector<fs::path> closedSegments(const fs::path& folder) {
    std::vector<fs::path> segments;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".mxg") {
            segments.push_back(entry.path());
        }
    }
    std::sort(segments.begin(), segments.end());
    return segments;
}

// record --config DIR without --device: every camera into DIR/ID, a
// camera that refuses every connection beside them holding up neither;
// it alone is the failure the exit status and the message tell.
TEST(RecordEveryCamera, OfTheFileEachIntoItsFolder) {
    camsim::Server a{camera()};
    camsim::Server b{camera(5)};
    camsim::ServerConfig refusing = camera();
    refusing.fault = camsim::Fault::Refuse;
    camsim::Server c{refusing};
    const Folder folder("every");
    folder.cameras(section("a", a.port()) + section("b", b.port()) + section("c", c.port()));
    const auto child = run({"record", "--config", (folder.path / "cameras").string(), "-o",
                            folder.recordings(), "--seconds", "3"});
    const std::string output = child->allOutput(30000ms);
    EXPECT_EQ(child->signalAndWait(0, 30000ms), 1) << output;
    EXPECT_NE(
        output.find("camera c (127.0.0.1:" + std::to_string(c.port()) + "): no frame recorded: "),
        std::string::npos)
        << output;
    expectCameraBytes(fs::path(folder.recordings()) / "a", a.config());
    expectCameraBytes(fs::path(folder.recordings()) / "b", b.config());
    EXPECT_TRUE(closedSegments(fs::path(folder.recordings()) / "c").empty());
}

// --keep-total: over both cameras' folders the oldest segments go first
// until the rest fits, never a camera's newest one.
TEST(ServeRecord, KeepTotalBoundsAllFoldersTogether) {
    camsim::Server a{camera()};
    camsim::Server b{camera()};
    const Folder folder("keep-total");
    folder.cameras(section("a", a.port()) + section("b", b.port()));
    constexpr std::uintmax_t kBound = 60000;
    const auto child = serve(folder, {"--record", folder.recordings(), "--segment", "1s",
                                      "--keep-total", std::to_string(kBound) + "B"});
    ASSERT_NE(portOf(*child), 0) << child->output();
    const fs::path rec(folder.recordings());
    std::vector<fs::path> firstA;
    ASSERT_TRUE(
        eventually([&] { return (firstA = closedSegments(rec / "a")).size() >= 2; }, 60000ms));
    const fs::path oldest = firstA.front();
    // Segments come and go; the first is deleted once the total passes the bound.
    EXPECT_TRUE(eventually([&] { return !fs::exists(oldest); }, 90000ms)) << child->output();
    EXPECT_EQ(child->signalAndWait(SIGINT, 40000ms), 0) << child->output();
    std::uintmax_t total = 0;
    std::uintmax_t newest = 0;
    for (const char* id : {"a", "b"}) {
        const std::vector<fs::path> segments = closedSegments(rec / id);
        ASSERT_FALSE(segments.empty()) << id;
        for (const fs::path& segment : segments) {
            total += fs::file_size(segment);
        }
        newest += fs::file_size(segments.back());
    }
    // The stop closed one more segment per camera after the last pass.
    EXPECT_LE(total, kBound + 2 * newest);
}

// SIGHUP with --record: an unchanged camera records on into its open
// segment over the same connection; a changed one is connected again and
// starts a new segment.
TEST(ServeRecord, SighupKeepsUnchangedCamerasRecording) {
    camsim::Server a{camera()};
    camsim::Server b{camera()};
    const Folder folder("sighup");
    folder.cameras(section("a", a.port()) + section("b", b.port()));
    const auto child = serve(folder, {"--record", folder.recordings()});
    const std::uint16_t port = portOf(*child);
    ASSERT_NE(port, 0) << child->output();
    for (const char* id : {"a", "b"}) {
        ASSERT_TRUE(
            eventually([&] { return metric(port, "frames_received_total", id) >= 5; }, 30000ms))
            << child->output();
    }
    folder.cameras(section("a", a.port()) + section("b", b.port(), kFps - 1));
    const std::size_t mark = child->output().size();
    child->signalAndWait(SIGHUP, 0ms);
    ASSERT_TRUE(child->waitFor("SIGHUP: serving 2 cameras\n", 20000ms, mark)) << child->output();
    EXPECT_NE(child->output().find("camera a: unchanged, kept running", mark), std::string::npos);
    EXPECT_NE(child->output().find("camera b: changed, restarted", mark), std::string::npos);
    ASSERT_TRUE(eventually([&] { return metric(port, "recording", "b") == 1; }, 30000ms));
    const fs::path rec(folder.recordings());
    EXPECT_TRUE(closedSegments(rec / "a").empty()) << "camera a's segment was cut";
    EXPECT_EQ(closedSegments(rec / "b").size(), 1u) << "camera b's first segment is closed";
    EXPECT_EQ(a.connectionsAccepted(), 1);
    EXPECT_EQ(b.connectionsAccepted(), 2);
    EXPECT_EQ(child->signalAndWait(SIGINT, 40000ms), 0) << child->output();
    expectCameraBytes(rec / "a", a.config());
}

// A serve --record killed with its segments open leaves them as .part; the
// next start finishes them (cut after the last whole frame, renamed) as
// record does, and every frame in them is still the camera's.
TEST(ServeRecord, LeftoversOfAKilledRunAreFinishedAtStart) {
    camsim::Server a{camera()};
    const Folder folder("killed");
    folder.cameras(section("a", a.port()));
    const fs::path rec(folder.recordings());
    {
        const auto child = serve(folder, {"--record", folder.recordings()});
        const std::uint16_t port = portOf(*child);
        ASSERT_NE(port, 0) << child->output();
        ASSERT_TRUE(
            eventually([&] { return metric(port, "frames_received_total", "a") >= 10; }, 30000ms));
        child->signalAndWait(SIGKILL, 10000ms);
    }
    ASSERT_TRUE(closedSegments(rec / "a").empty());
    const auto again = serve(folder, {"--record", folder.recordings()});
    ASSERT_TRUE(again->waitFor("finished, left by a recording that did not end", 30000ms))
        << again->output();
    EXPECT_EQ(closedSegments(rec / "a").size(), 1u);
    const std::uint16_t port = portOf(*again);
    ASSERT_NE(port, 0) << again->output();
    ASSERT_TRUE(
        eventually([&] { return metric(port, "frames_received_total", "a") >= 5; }, 30000ms));
    EXPECT_EQ(again->signalAndWait(SIGINT, 40000ms), 0) << again->output();
    // Both runs' frames: each run's from the first frame of its connection.
    const std::vector<fs::path> segments = closedSegments(rec / "a");
    ASSERT_EQ(segments.size(), 2u);
    camsim::SceneStream stream(a.config().scene, "right", camsim::StreamKind::MxPEG);
    const std::vector<std::vector<std::uint8_t>> frames = recordedFrames(rec / "a");
    ASSERT_GE(frames.size(), 10u);
    EXPECT_EQ(frames.front(), stream.nextFrame());
}

// A recording folder that cannot be used is an error at start naming it.
TEST(ServeRecord, UnwritableFolderIsAnErrorAtStart) {
    camsim::Server a{camera()};
    const Folder folder("unwritable");
    folder.cameras(section("a", a.port()));
    std::ofstream(folder.path / "file") << "not a folder";
    fs::create_directories(folder.path / "rec");
    std::ofstream(folder.path / "rec" / "a") << "a file where the camera's folder goes";
    for (const fs::path& root : {folder.path / "file" / "rec", folder.path / "rec"}) {
        SCOPED_TRACE(root.string());
        const auto child = serve(folder, {"--record", root.string()});
        const std::string output = child->allOutput(30000ms);
        EXPECT_EQ(child->signalAndWait(0, 30000ms), 1) << output;
        EXPECT_NE(output.find("mxpeg: " + root.string()), std::string::npos) << output;
        EXPECT_EQ(output.find("http://"), std::string::npos) << output;
    }
}

} // namespace
} // namespace servetest
