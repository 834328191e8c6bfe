// The commands of mxpeg that drive the plug-in as a host application does
// (demo, capture, devices) and the simulated camera as a server (camsim),
// run as their users run them: the built program as a child process,
// against cameras on loopback, checked through exit codes, messages and the
// picture files, whose pixels are compared with the pictures the simulated
// camera's scene must decode to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <camsim/Content.h>
#include <camsim/Server.h>
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include "Pictures.h"
#include "ProgramRunner.h"

using namespace mainjob;

namespace {

// The scene of `mxpeg demo --size WxH` and `mxpeg camsim --size WxH`: the
// simulated camera's defaults at that size.
camsim::SceneConfig sceneOfSize(int width, int height) {
    camsim::SceneConfig scene;
    scene.width = width;
    scene.height = height;
    return scene;
}

std::vector<RgbImage> readPictures(const std::string& directory, int count,
                                   const std::string& extension) {
    std::vector<RgbImage> pictures;
    for (int i = 1; i <= count; ++i) {
        const std::string path = frameFile(directory, i, extension);
        pictures.push_back(extension == "ppm" ? readPpm(path) : readJpeg(path));
        EXPECT_GT(pictures.back().width, 0) << path << " is not a complete picture file";
    }
    return pictures;
}

bool contains(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

// ------------------------------------------------------------------ demo

class Demo : public ::testing::TestWithParam<const char*> {};

// The whole path in one process: camera, host layer, plug-in, capture,
// files. PPM files hold the decoded pictures as they are; JPEG files (the
// default) have been through the stream writer once more.
TEST_P(Demo, WritesTheCamerasPictures) {
    const std::string format = GetParam();
    const std::string extension = format == "jpeg" ? "jpg" : format;
    Scratch scratch;
    const std::string dir = scratch / "pictures";
    std::vector<std::string> args = {"demo",   "-o",     dir,     "--frames", "12",
                                     "--size", "160x96", "--fps", "100"};
    if (format != "jpeg") {
        args.insert(args.end(), {"--format", format});
    }
    const Finished r = runMxpeg(scratch, args);
    ASSERT_EQ(r.exitCode, 0) << r.show();
    EXPECT_EQ(r.err, "") << "nothing on standard error when it is not a terminal";
    EXPECT_TRUE(contains(r.out, R"(simulated camera on 127\.0\.0\.1:\d+, 160x96)")) << r.out;
    EXPECT_TRUE(contains(r.out, R"(device +127\.0\.0\.1 "Simulated camera", make Halden)"))
        << r.out;
    EXPECT_TRUE(contains(r.out, R"(started: MJPG 160x96)")) << r.out;
    EXPECT_TRUE(contains(r.out, R"(read +12 frames, 160x96, [0-9.]+ s, [0-9.]+ frames/s)"))
        << r.out;
    // The camera counts a frame when its send has returned, which can be
    // after the plug-in has made a picture of it: the count the demo prints
    // may lag one frame behind what was delivered.
    const long sent = numberAfter(r.out, R"(the camera sent (\d+))") + 1;
    ASSERT_GE(sent, 12) << r.out;
    // Every tenth frame carries a CTX comment, and a picture carries the
    // text of its own frame. Which frames the 12 pictures are is up to the
    // machine: a host that falls five pictures behind loses the oldest.
    const long ctxPictures = numberAfter(r.out, R"(CTX +on (\d+) of 12 pictures)");
    ASSERT_GE(ctxPictures, 0) << r.out;
    if (ctxPictures > 0) {
        const long latest = numberAfter(r.out, R"(the latest: camera=right; frame=(\d+)\n)");
        EXPECT_EQ(latest % 10, 0) << r.out;
        EXPECT_LT(latest, sent) << r.out;
    }

    ASSERT_EQ(countFrameFiles(dir, extension), 12);
    const std::vector<RgbImage> pictures = readPictures(dir, 12, extension);
    const std::vector<RgbImage> expected = expectedPictures(
        sceneOfSize(160, 96), "right", camsim::StreamKind::MxPEG, static_cast<int>(sent));
    if (format == "ppm") {
        // In stream order, and the pictures with text are those of the
        // frames with text.
        const std::vector<int> frames = matchInOrder(pictures, expected);
        ASSERT_EQ(frames.size(), pictures.size());
        EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](int f) { return f % 10 == 0; }),
                  ctxPictures)
            << r.out;
    } else {
        for (std::size_t k = 0; k < pictures.size(); ++k) {
            EXPECT_GE(bestPsnr(pictures[k], expected), 30.0) << "picture " << k + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Demo, ::testing::Values("ppm", "jpeg"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// --colour jfif reaches the plug-in's decoder through Connect: the first
// picture is one of the camera's expected pictures (within the IDCTs'
// rounding) with the default; with jfif it is off from every one of them,
// mostly in blue, as the two formulas differ. (Which frame comes first
// depends on how fast the host reads, so each is compared with all.)
TEST(Demo, ColourJfifReachesThePlugin) {
    Scratch scratch;
    const std::vector<RgbImage> expected =
        expectedPictures(sceneOfSize(160, 96), "right", camsim::StreamKind::MxPEG, 100);
    for (const char* colour : {"camera", "jfif"}) {
        SCOPED_TRACE(colour);
        const std::string dir = scratch / colour;
        const Finished r =
            runMxpeg(scratch, {"demo", "--frames", "1", "--size", "160x96", "--fps", "10",
                               "--format", "ppm", "-q", "--colour", colour, "-o", dir});
        ASSERT_EQ(r.exitCode, 0) << r.show();
        const std::vector<RgbImage> pictures = readPictures(dir, 1, "ppm");
        // The mean difference per channel from the closest expected picture.
        double best[3] = {1e9, 1e9, 1e9};
        double bestTotal = 1e9;
        for (const RgbImage& e : expected) {
            ASSERT_EQ(pictures[0].pixels.size(), e.pixels.size());
            double sum[3] = {0, 0, 0};
            for (std::size_t i = 0; i < e.pixels.size(); ++i) {
                sum[i % 3] += std::abs(pictures[0].pixels[i] - e.pixels[i]);
            }
            const double n = static_cast<double>(e.pixels.size() / 3);
            if (sum[0] + sum[1] + sum[2] < bestTotal * n) {
                bestTotal = (sum[0] + sum[1] + sum[2]) / n;
                for (int c = 0; c < 3; ++c) {
                    best[c] = sum[c] / n;
                }
            }
        }
        if (std::string(colour) == "camera") {
            for (int c = 0; c < 3; ++c) {
                EXPECT_LT(best[c], 1.0) << "channel " << c;
            }
        } else {
            EXPECT_GT(best[2], 3.0);
            EXPECT_GT(best[2], best[0]);
            EXPECT_GT(best[2], best[1]);
        }
    }
}

// ------------------------------------------------------------------ capture

// `mxpeg camsim` in a process of its own, its port read from its first line.
class CameraProcess {
public:
    CameraProcess(const Scratch& scratch, const std::vector<std::string>& args)
        : m_child(kMxpeg, args, scratch.path(), "camsim") {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = m_child.outputSoFar();
            const std::size_t end = out.find('\n');
            if (end != std::string::npos) {
                m_firstLine = out.substr(0, end);
                m_port = numberAfter(m_firstLine, R"((\d+)$)");
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    long port() const { return m_port; }
    const std::string& firstLine() const { return m_firstLine; }
    Child& child() { return m_child; }

private:
    Child m_child;
    std::string m_firstLine;
    long m_port = -1;
};

struct CaptureCase {
    const char* name;
    std::vector<std::string> args; // "PORT" and "CONFIG" are replaced
    const char* camera;            // whose pictures they must be
    camsim::StreamKind kind;
    const char* summary; // the summary line up to the count; "PORT" replaced
    int frames;          // 0: as many as the summary says (a time limit)
};

TEST(Capture, FromACameraInAnotherProcess) {
    Scratch scratch;
    CameraProcess camera(
        scratch, {"camsim", "--port", "0", "--size", "160x96", "--fps", "100", "--seconds", "60"});
    ASSERT_GT(camera.port(), 0) << camera.firstLine();
    EXPECT_EQ(camera.firstLine(), "listening on 127.0.0.1:" + std::to_string(camera.port()));
    const std::string port = std::to_string(camera.port());
    // The camera file of the --config case: its own channel, so its own scene.
    fs::create_directories(scratch / "config");
    std::ofstream(scratch / "config/VdmHalden.ini")
        << "; the yard camera\n[Camera]\nIp = 127.0.0.1\nPort = " << port
        << "\nId = yard\nDisplayName = Yard\nChannel = yard\n";

    const std::vector<CaptureCase> cases = {
        {"by address",
         {"--ip", "127.0.0.1", "--port", "PORT", "--frames", "8"},
         "right",
         camsim::StreamKind::MxPEG,
         "camera 127.0.0.1:PORT: ",
         8},
        {"full stream, a channel that needs escaping",
         {"--ip", "127.0.0.1", "--port", "PORT", "--full", "--channel", "gate 2&3", "--fps", "50",
          "--frames", "6"},
         "gate 2&3",
         camsim::StreamKind::Full,
         "camera 127.0.0.1:PORT: ",
         6},
        {"from the camera file",
         {"--config", "CONFIG", "--device", "yard", "--frames", "5"},
         "yard",
         camsim::StreamKind::MxPEG,
         "camera yard (127.0.0.1:PORT): ",
         5},
        {"for a time",
         {"--ip", "127.0.0.1", "--port", "PORT", "--seconds", "0.4"},
         "right",
         camsim::StreamKind::MxPEG,
         "camera 127.0.0.1:PORT: ",
         0},
    };
    int run = 0;
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = scratch / ("out" + std::to_string(++run));
        std::vector<std::string> args = {"capture", "-o", dir, "--format", "ppm"};
        for (std::string a : c.args) {
            args.push_back(a == "PORT" ? port : a == "CONFIG" ? scratch / "config" : a);
        }
        const Finished r = runMxpeg(scratch, args);
        ASSERT_EQ(r.exitCode, 0) << r.show();
        EXPECT_EQ(r.err, "");
        const std::string summary = std::regex_replace(c.summary, std::regex("PORT"), port);
        ASSERT_EQ(r.out.rfind(summary, 0), 0u) << r.out;
        const long frames = numberAfter(r.out.substr(summary.size()), R"(^(\d+) frames, 160x96, )");
        if (c.frames > 0) {
            EXPECT_EQ(frames, c.frames) << r.out;
        } else {
            EXPECT_GE(frames, 1) << r.out;
            EXPECT_TRUE(contains(r.out, R"(\(time up\)\n$)")) << r.out;
        }
        EXPECT_TRUE(contains(r.out, R"(, [0-9.]+ s, [0-9.]+ frames/s, into )")) << r.out;
        ASSERT_EQ(countFrameFiles(dir, "ppm"), frames);
        const std::vector<RgbImage> pictures = readPictures(dir, static_cast<int>(frames), "ppm");
        // 100 frames/s for at most a few seconds: the pictures are among the first 1000.
        const std::vector<int> matched =
            matchInOrder(pictures, expectedPictures(sceneOfSize(160, 96), c.camera, c.kind,
                                                    c.frames > 0 ? c.frames + 60 : 1000));
        ASSERT_EQ(matched.size(), pictures.size());
        EXPECT_EQ(matched[0], 0);
    }

    // Ctrl-C ends the camera too, with what it served.
    camera.child().signal(SIGINT);
    const Finished served = camera.child().wait(10s);
    EXPECT_EQ(served.exitCode, 0) << served.show();
    EXPECT_TRUE(contains(served.out, "\nserved " + std::to_string(cases.size()) +
                                         " connections, \\d+ frames\n$"))
        << served.out;
}

struct FailureCase {
    const char* name;
    camsim::Fault fault;
    int faultFrames;
    int exitCode;
    const char* message; // regex on standard error ("PORT" replaced); "" for none
    int minFiles;        // pictures written before the end: at least ...
    int maxFiles;        // ... and at most
};

// Cameras that fail, in this process: each run ends in bounded time (the
// receive timeout shortened to 3 s) with a message naming the camera and
// what went wrong; the pictures read before are complete files, as many as
// the summary line says.
TEST(Capture, FailingCamerasEndWithAClearMessage) {
    const std::vector<FailureCase> cases = {
        {"refused", camsim::Fault::Refuse, 0, 1,
         R"(^mxpeg: camera 127\.0\.0\.1:PORT: .*[Rr]efused.*\n$)", 0, 0},
        {"silent", camsim::Fault::StallOnAccept, 0, 1,
         R"(^mxpeg: camera 127\.0\.0\.1:PORT: .*timed out.*\n$)", 0, 0},
        // A frame is a picture at its end-of-image marker: 4 frames, 4
        // pictures, before the camera falls silent.
        {"silent after four frames", camsim::Fault::StallAfterHead, 4, 1,
         R"(^mxpeg: camera 127\.0\.0\.1:PORT: after 4 pictures: .*timed out.*\n$)", 4, 4},
        // Pictures still queued when the connection fails are not delivered.
        {"reset", camsim::Fault::Reset, 3, 1,
         R"(^mxpeg: camera 127\.0\.0\.1:PORT: after [0-3] pictures?: .*\n$)", 0, 3},
        // Not a failure: the stream ends, and the capture with it, after
        // every frame the camera sent (the paced camera is slower than the
        // reader, so the queue drops none).
        {"end of stream", camsim::Fault::Finite, 6, 0, "", 6, 6},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        camsim::ServerConfig config;
        config.scene = sceneOfSize(160, 96);
        config.fault = c.fault;
        config.faultFrames = c.faultFrames;
        camsim::Server server(config);
        const std::string port = std::to_string(server.port());
        const std::string dir = scratch / "out";
        const Finished r = runMxpeg(
            scratch, {"capture", "--ip", "127.0.0.1", "--port", port, "-o", dir, "--frames", "50"},
            // Short enough for the silent cameras, long enough that a busy
            // machine never makes a sending camera look silent.
            {"VHOST_SOCKET_TIMEOUT_CAP_MS=3000"}, 60s);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.show();
        if (*c.message != '\0') {
            EXPECT_TRUE(contains(r.err, std::regex_replace(c.message, std::regex("PORT"), port)))
                << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        // The summary comes also before a failure, once the capture has begun.
        long files = 0;
        if (!r.out.empty()) {
            const std::regex summary(
                "^camera 127\\.0\\.0\\.1:" + port + R"(: (\d+) frames, 160x96, .*)" +
                (c.exitCode == 0 ? R"(\(the camera ended the stream\)\n$)" : R"(\n$)"));
            std::smatch m;
            ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.out;
            files = std::stol(m[1]);
        }
        EXPECT_GE(files, c.minFiles) << r.out;
        EXPECT_LE(files, c.maxFiles) << r.out;
        ASSERT_EQ(countFrameFiles(dir, "jpg"), files);
        readPictures(dir, static_cast<int>(files), "jpg");
    }
}

// The sidecar DIR/pictures.jsonl: one JSON object per picture in the order
// read, naming its file, its number, the host's time of the read, its size
// and its own frame's CTX text. A run in which no picture arrived is no
// success: exit 1 with the reason, and the sidecar is empty.
TEST(Capture, SidecarListsEveryPictureAndARunWithoutOneFails) {
    struct Case {
        const char* name;
        int frames;
        int exitCode;
        const char* message; // regex on standard error, "" for none
    };
    const std::vector<Case> cases = {
        {"six frames", 6, 0, ""},
        {"no frame", 0, 1,
         R"(^mxpeg: camera 127\.0\.0\.1:\d+: no picture arrived \(the camera ended the stream\)\n$)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        camsim::ServerConfig config;
        config.scene = sceneOfSize(160, 96);
        config.scene.ctxInterval = 2; // frames 0, 2, 4 carry a CTX text
        config.fps = 50;
        config.fault = camsim::Fault::Finite;
        config.faultFrames = c.frames;
        camsim::Server server(config);
        const std::string dir = scratch / "out";
        const Finished r = runMxpeg(scratch,
                                    {"capture", "-q", "--ip", "127.0.0.1", "--port",
                                     std::to_string(server.port()), "-o", dir},
                                    {}, 20s);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.show();
        if (*c.message != '\0') {
            EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        std::ifstream sidecar(dir + "/pictures.jsonl");
        ASSERT_TRUE(sidecar.is_open());
        std::vector<std::string> lines;
        for (std::string line; std::getline(sidecar, line);) {
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.frames));
        ASSERT_EQ(countFrameFiles(dir, "jpg"), c.frames);
        for (int i = 0; i < c.frames; ++i) {
            SCOPED_TRACE("line " + std::to_string(i + 1));
            char file[32];
            std::snprintf(file, sizeof file, "frame-%06d.jpg", i + 1);
            // The JSON text of the CTX: its line ends written as \n.
            const std::string ctx =
                i % 2 == 0 ? "camera=right\\nframe=" + std::to_string(i) + "\\n" : std::string();
            const std::string& text = lines[static_cast<std::size_t>(i)];
            const std::string head = "{\"file\": \"" + std::string(file) +
                                     "\", \"sequence\": " + std::to_string(i + 1) +
                                     ", \"dropped\": 0, \"time\": \"";
            const std::string tail =
                "\", \"width\": 160, \"height\": 96, \"ctx\": \"" + ctx + "\"}";
            ASSERT_EQ(text.rfind(head, 0), 0u) << text;
            ASSERT_GE(text.size(), head.size() + tail.size()) << text;
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
            const std::string time =
                text.substr(head.size(), text.size() - head.size() - tail.size());
            EXPECT_TRUE(
                std::regex_match(time, std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\d\dZ)")))
                << time;
        }
    }
}

// A camera that sends its frames in one burst and closes: the pictures the
// frame queue dropped are not lost in silence. The last line of the sidecar
// says how many were lost, every line how many so far (the numbers it skips),
// the summary line repeats the total, and pictures read plus dropped are the
// frames sent.
TEST(Capture, PicturesDroppedForASlowReaderAreReported) {
    constexpr int kFrames = 16;
    Scratch scratch;
    camsim::ServerConfig config;
    config.scene = sceneOfSize(160, 96);
    config.fps = 0; // the whole stream at once
    config.fault = camsim::Fault::Finite;
    config.faultFrames = kFrames;
    camsim::Server server(config);
    const std::string port = std::to_string(server.port());
    const std::string dir = scratch / "out";
    const Finished r =
        runMxpeg(scratch, {"capture", "--ip", "127.0.0.1", "--port", port, "-o", dir}, {}, 20s);
    ASSERT_EQ(r.exitCode, 0) << r.show();
    std::ifstream sidecar(dir + "/pictures.jsonl");
    ASSERT_TRUE(sidecar.is_open());
    const std::regex entry(
        R"(^\{"file": "frame-(\d{6})\.jpg", "sequence": (\d+), "dropped": (\d+), )");
    long lines = 0;
    long dropped = 0;
    long sequence = 0;
    for (std::string line; std::getline(sidecar, line);) {
        ++lines;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, entry)) << line;
        EXPECT_EQ(std::stol(m[1]), lines);
        EXPECT_GT(std::stol(m[2]), sequence) << line;
        sequence = std::stol(m[2]);
        dropped = std::stol(m[3]);
        EXPECT_EQ(dropped, sequence - lines) << "the numbers skipped so far: " << line;
    }
    ASSERT_GT(lines, 0);
    EXPECT_EQ(countFrameFiles(dir, "jpg"), lines);
    EXPECT_EQ(lines + dropped, kFrames) << r.out;
    EXPECT_EQ(sequence, kFrames) << "the newest picture is never the one dropped";
    const std::string summary = "^camera 127\\.0\\.0\\.1:" + port + ": " + std::to_string(lines) +
                                " frames, 160x96, [0-9.]+ s, [0-9.]+ frames/s" +
                                (dropped > 0 ? ", " + std::to_string(dropped) + " dropped" : "") +
                                ", into .*\\(the camera ended the stream\\)\n$";
    EXPECT_TRUE(contains(r.out, summary)) << r.out;
}

// Ctrl-C during a capture: it stops after the picture in progress, every
// file is a complete picture, the summary says so, exit 0.
TEST(Capture, InterruptLeavesCompleteFiles) {
    Scratch scratch;
    camsim::ServerConfig config; // at the 20 frames/s the plug-in asks for
    config.scene = sceneOfSize(640, 480);
    camsim::Server server(config);
    const std::string dir = scratch / "out";
    Child capture(
        kMxpeg,
        {"capture", "--ip", "127.0.0.1", "--port", std::to_string(server.port()), "-o", dir},
        scratch.path(), "capture");
    std::error_code ignored;
    ASSERT_TRUE(eventually([&] { return fs::exists(frameFile(dir, 3, "jpg"), ignored); }, 20s))
        << capture.outputSoFar();
    capture.signal(SIGINT);
    const Finished r = capture.wait(20s);
    ASSERT_EQ(r.exitCode, 0) << r.show();
    EXPECT_TRUE(contains(r.err, "^mxpeg capture: stopping after the picture in progress")) << r.err;
    const long frames = numberAfter(r.out, R"(: (\d+) frames, 640x480, .*\(interrupted\)\n$)");
    ASSERT_GE(frames, 3) << r.out;
    ASSERT_EQ(countFrameFiles(dir, "jpg"), frames);
    for (const RgbImage& picture : readPictures(dir, static_cast<int>(frames), "jpg")) {
        EXPECT_EQ(picture.width, 640);
        EXPECT_EQ(picture.height, 480);
    }
}

// A camera that accepts and sends nothing holds the capture's start until
// the first-picture timeout (60 s here); a Ctrl-C does not wait for it, and
// a run that got no picture exits 1.
// The start waits for the first picture while it holds the plug-in, so no
// stop can reach it: the Ctrl-C has to end it through the host's sockets.
TEST(Capture, InterruptDuringAStalledStartStopsAtOnce) {
    Scratch scratch;
    camsim::ServerConfig config;
    config.fault = camsim::Fault::StallOnAccept;
    camsim::Server server(config);
    Child capture(kMxpeg,
                  {"capture", "--ip", "127.0.0.1", "--port", std::to_string(server.port()), "-o",
                   scratch / "out", "--first-picture-timeout", "60"},
                  scratch.path(), "capture");
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    const auto signalled = std::chrono::steady_clock::now();
    capture.signal(SIGINT);
    const Finished r = capture.wait(30s);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    // Generous, and far below the 60 s the start would otherwise wait.
    EXPECT_LT(took, 5.0) << r.show();
    EXPECT_EQ(r.exitCode, 1) << r.show();
    EXPECT_TRUE(contains(r.err, ": no picture before the interrupt\n$")) << r.show();
    std::size_t files = 0;
    if (fs::exists(scratch / "out")) {
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch / "out")) {
            ++files;
        }
    }
    EXPECT_EQ(files, 0u) << "no picture came, so nothing is written";
}

// ------------------------------------------------------------------ devices

TEST(Devices, ListsTheCamerasOfTheFileAsThePluginOffersThem) {
    Scratch scratch;
    fs::create_directories(scratch / "config");
    std::ofstream(scratch / "config/VdmHalden.ini") << "# two cameras and two sections that "
                                                       "show none\n"
                                                       "[Camera]\n"
                                                       "Ip = 192.0.2.10\n"
                                                       "Port = 8080\n"
                                                       "FrameRate = 12\n"
                                                       "[Cameras]\n"
                                                       "Ip = 192.0.2.99\n"
                                                       "[Camera]\n"
                                                       "Id = gate\n"
                                                       "DisplayName = \"Gate, north\"\n"
                                                       "Ip = gate.example\n"
                                                       "Channel = left\n"
                                                       "UseMxPEG = no\n"
                                                       "Port = abc\n"
                                                       "[Camera]\n"
                                                       "DisplayName = no address\n";
    const Finished r = runMxpeg(scratch, {"devices", "--config", scratch / "config"});
    ASSERT_EQ(r.exitCode, 0) << r.show();
    EXPECT_EQ(r.out, "192.0.2.10\n"
                     "  display name  192.0.2.10\n"
                     "  make          Halden\n"
                     "  url           http://192.0.2.10:8080/?camera=right&fps=12&stream=MxPEG\n"
                     "  Ip            192.0.2.10\n"
                     "  Channel       right\n"
                     "  UseMxPEG      true\n"
                     "  FrameRate     12\n"
                     "  Port          8080\n"
                     "gate\n"
                     "  display name  Gate, north\n"
                     "  make          Halden\n"
                     "  url           http://gate.example:80/?camera=left&fps=20&stream=full\n"
                     "  Ip            gate.example\n"
                     "  Channel       left\n"
                     "  UseMxPEG      false\n"
                     "  FrameRate     20\n"
                     "  Port          80\n" +
                         scratch / "config" + "/VdmHalden.ini: 2 cameras\n");
    const std::string file = scratch / "config/VdmHalden.ini";
    EXPECT_EQ(r.err, "mxpeg: warning: " + file +
                         ":6: section [Cameras] ignored: cameras are sections named [Camera]\n"
                         "mxpeg: warning: " +
                         file +
                         ":14: Port = abc is not a whole number; Port stays 80\n"
                         "mxpeg: warning: " +
                         file + ":15: section [Camera] dropped: it has no Ip\n");

    // --strict: the same texts as errors, nothing listed, exit 1.
    const Finished strict =
        runMxpeg(scratch, {"devices", "--config", scratch / "config", "--strict"});
    EXPECT_EQ(strict.exitCode, 1) << strict.show();
    EXPECT_EQ(strict.out, "");
    EXPECT_NE(strict.err.find("mxpeg: " + file + ":14: Port = abc"), std::string::npos)
        << strict.err;
    EXPECT_NE(strict.err.find("mxpeg: " + file + ": 3 mistakes (--strict)\n"), std::string::npos)
        << strict.err;
}

// Every command prints the camera file's warnings with the one prefix of
// devices. Port 0 fails before any connection is made, so nothing is on the
// network.
TEST(Devices, CaptureWarnsAboutTheCameraFileLikeDevices) {
    Scratch scratch;
    fs::create_directories(scratch / "config");
    std::ofstream(scratch / "config/VdmHalden.ini") << "[Camera]\nId = porch\nIp = 127.0.0.1\n"
                                                       "Port = 0\nFps = 3\n";
    const std::string file = scratch / "config/VdmHalden.ini";
    const Finished r = runMxpeg(scratch, {"capture", "--config", scratch / "config", "--device",
                                          "porch", "--frames", "1", "-o", scratch / "out"});
    EXPECT_EQ(r.exitCode, 1) << r.show();
    EXPECT_EQ(r.err.find("host warning"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("mxpeg: warning: " + file +
                              ":5: unknown key Fps ignored\n"
                              "mxpeg: warning: " +
                              file +
                              ":4: Port = 0 is outside 1..65535: a capture of this camera fails "
                              "(port 0 is out of range)\n",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("port 0 is out of range"), std::string::npos) << r.err;
}

// Runtime errors of the camera file and the camera server: exit 1, the
// message names the file (and line) or the id.
TEST(Devices, CameraFileErrorsNameTheFile) {
    Scratch scratch;
    fs::create_directories(scratch / "bad");
    std::ofstream(scratch / "bad/VdmHalden.ini") << "[Camera]\nIp = 10.0.0.1\nno equals sign\n";
    fs::create_directories(scratch / "one");
    std::ofstream(scratch / "one/VdmHalden.ini") << "[Camera]\nIp = 10.0.0.1\nId = porch\n";
    fs::create_directories(scratch / "empty");
    const std::string bad = scratch / "bad";
    const std::string one = scratch / "one";
    const std::string empty = scratch / "empty";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"devices", "--config", empty}, "mxpeg: " + empty + "/VdmHalden.ini: no such file"},
        {{"devices", "--config", bad}, "mxpeg: plug-in VdmHalden: " + bad + "/VdmHalden.ini:3: "},
        {{"capture", "--config", bad, "--device", "x"}, "/VdmHalden.ini:3: "},
        {{"capture", "--config", one, "--device", "gate", "-o", scratch / "out"},
         "mxpeg: " + one + "/VdmHalden.ini: no camera with the id 'gate' (ids: porch)\n"},
        {{"camsim", "--input", scratch / "missing.mxg"}, scratch / "missing.mxg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2]);
        const Finished r = runMxpeg(scratch, c.args, {}, 20s);
        EXPECT_EQ(r.exitCode, 1) << r.show();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// ------------------------------------------------------------------ usage

TEST(Usage, CommandLineErrorsExitTwoWithTheUsageLine) {
    Scratch scratch;
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"capture"},
         "no camera: give a URL (http://HOST:PORT/), --ip HOST or --config FILE|DIR --device ID"},
        {{"capture", "--ip", "h", "--config", "d"}, "--ip and --config exclude each other"},
        {{"capture", "--config", "d"}, "--config FILE|DIR and --device ID go together"},
        {{"capture", "--config", "d", "--device", "x", "--port", "81"}, "--port goes with --ip"},
        {{"capture", "--ip", "h", "--frames", "3", "--seconds", "1"},
         "--frames and --seconds exclude each other"},
        {{"capture", "--ip", "h", "--port", "70000"}, "--port wants a whole number from 1"},
        {{"capture", "--ip", "h", "--seconds", "0"}, "--seconds wants a number of seconds"},
        {{"capture", "--ip", "h", "--format", "gif"}, "gif"},
        {{"capture", "--ip", "h", "extra"}, "unexpected operand 'extra'"},
        {{"capture", "--ip"}, "option '--ip' needs a value"},
        {{"devices"}, "--config FILE|DIR is required"},
        {{"devices", "--config", "d", "--ip", "h"}, "unknown option '--ip'"},
        {{"demo", "--frames", "0"}, "--frames wants a whole number from 1"},
        {{"demo", "--size", "10"}, "--size wants WIDTHxHEIGHT"},
        {{"camsim", "--fault", "sometimes"}, "--fault wants one of none, refuse"},
        {{"camsim", "--port", "-1"}, "--port wants a whole number from 0"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        const Finished r = runMxpeg(scratch, c.args);
        EXPECT_EQ(r.exitCode, 2) << r.show();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: mxpeg " + c.args[0] + " "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Usage, HelpAndVersionForEachCommand) {
    Scratch scratch;
    const Finished top = runMxpeg(scratch, {"--help"});
    for (const std::string command : {"demo", "capture", "devices", "camsim"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(top.out.find("\n  " + command + " "), std::string::npos) << top.out;
        const Finished help = runMxpeg(scratch, {command, "--help"});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.out.rfind("usage: mxpeg " + command + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("-q, --quiet"), std::string::npos);
        const Finished version = runMxpeg(scratch, {command, "--version"});
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_EQ(version.out, runMxpeg(scratch, {"--version"}).out);
    }
}

} // namespace

// ------------------------------------------------------------------- record

namespace {

struct IndexLine {
    long offset = 0;
    long length = 0;
    std::string time; // "2026-12-25T03:00:00.123Z": text order is time order
    bool full = false;
    bool made = false; // a full frame the recorder made to begin the segment
};

// A recording's segments in time order: the stream file, its bytes and its
// index lines.
struct Segment {
    std::string path;
    std::string bytes;
    std::vector<IndexLine> lines;
};

// `finishedOnly`: the folder of a recording that still runs, whose open
// segment (.part) is passed over.
std::vector<Segment> readSegments(const std::string& directory, bool finishedOnly = false) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<Segment> segments;
    const std::regex line(
        R"re(\{"offset": (\d+), "length": (\d+), "time": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)", "full": (true|false), "tiles": \d+(, "made": "recorder", "requantized": \d+)?, "ctx": "[^"]*"\})re");
    for (const std::string& name : names) {
        EXPECT_TRUE(finishedOnly || !name.ends_with(".part")) << name;
        if (!name.ends_with(".mxg")) {
            continue;
        }
        EXPECT_TRUE(
            std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ(-\d+)?\.mxg)")))
            << name;
        Segment s;
        s.path = (fs::path(directory) / name).string();
        s.bytes = slurp(s.path);
        std::istringstream index(slurp(s.path.substr(0, s.path.size() - 4) + ".jsonl"));
        for (std::string text; std::getline(index, text);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(text, m, line)) << text;
            if (m.size() == 6) {
                s.lines.push_back(
                    {std::stol(m[1]), std::stol(m[2]), m[3], m[4] == "true", m[5].matched});
            }
        }
        segments.push_back(std::move(s));
    }
    return segments;
}

// Every segment: its index lines cover it from byte 0 to its last byte
// without a gap, each indexed range is one whole frame (start- to
// end-of-image marker), and the segment decodes on its own into as many
// pictures as it has lines (a frame the recorder made to begin it, the
// picture of the frame before, too). Returns the number of the camera's
// frames.
long checkSegments(const Scratch& scratch, const std::vector<Segment>& segments) {
    long frames = 0;
    for (const Segment& s : segments) {
        SCOPED_TRACE(s.path);
        long next = 0;
        for (const IndexLine& l : s.lines) {
            EXPECT_EQ(l.offset, next);
            if (l.length < 4 || l.offset + l.length > static_cast<long>(s.bytes.size())) {
                ADD_FAILURE() << "index line outside the segment: " << l.offset << " + "
                              << l.length;
                return -1;
            }
            EXPECT_EQ(static_cast<unsigned char>(s.bytes[static_cast<std::size_t>(l.offset)]),
                      0xFF);
            EXPECT_EQ(static_cast<unsigned char>(s.bytes[static_cast<std::size_t>(l.offset) + 1]),
                      0xD8);
            const std::size_t end = static_cast<std::size_t>(l.offset + l.length);
            EXPECT_EQ(static_cast<unsigned char>(s.bytes[end - 2]), 0xFF);
            EXPECT_EQ(static_cast<unsigned char>(s.bytes[end - 1]), 0xD9);
            next = l.offset + l.length;
        }
        EXPECT_EQ(next, static_cast<long>(s.bytes.size())) << "no cut frame at the end";
        const Finished decoded = runMxpeg(scratch, {"decode", s.path, "--null"});
        EXPECT_EQ(decoded.exitCode, 0) << decoded.show();
        EXPECT_EQ(numberAfter(decoded.out, R"(: (\d+) frames)"), static_cast<long>(s.lines.size()))
            << decoded.out;
        frames += static_cast<long>(std::count_if(s.lines.begin(), s.lines.end(),
                                                  [](const IndexLine& l) { return !l.made; }));
    }
    return frames;
}

} // namespace

// Segments of two seconds from a camera at 20 frames/s: cut where frames
// begin, each decodable on its own and indexed frame by frame, the first one
// starting with the camera's full frame; decode, tojpeg and info of the
// folder with --from/--to count exactly the frames whose index time lies in
// the range, here from the middle of one segment into the next.
TEST(Record, SegmentsAreWholeFramesIndexedAndDecodableAlone) {
    Scratch scratch;
    CameraProcess camera(scratch, {"camsim", "--size", "160x96", "--fps", "20", "--seconds", "60"});
    ASSERT_GT(camera.port(), 0) << camera.firstLine();
    const std::string dir = scratch / "rec";
    const Finished r =
        runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", std::to_string(camera.port()),
                           "-o", dir, "--segment", "2s", "--seconds", "7"});
    ASSERT_EQ(r.exitCode, 0) << r.show();
    const std::vector<Segment> segments = readSegments(dir);
    ASSERT_GE(segments.size(), 3u);
    ASSERT_FALSE(segments[0].lines.empty());
    EXPECT_TRUE(segments[0].lines[0].full);
    const long frames = checkSegments(scratch, segments);
    EXPECT_EQ(numberAfter(r.out, R"(: (\d+) frames in)"), frames) << r.out;
    EXPECT_EQ(numberAfter(r.out, R"(frames in (\d+) segments?)"),
              static_cast<long>(segments.size()));

    // From the 6th frame of the second segment up to its 4th of the third.
    ASSERT_GT(segments[1].lines.size(), 5u);
    ASSERT_GT(segments[2].lines.size(), 3u);
    const std::string from = segments[1].lines[5].time;
    const std::string to = segments[2].lines[3].time;
    long inRange = 0;
    for (const Segment& s : segments) {
        for (const IndexLine& l : s.lines) {
            inRange += !l.made && l.time >= from && l.time < to ? 1 : 0;
        }
    }
    ASSERT_GT(inRange, 0);
    const Finished part = runMxpeg(scratch, {"decode", dir, "--null", "--from", from, "--to", to});
    ASSERT_EQ(part.exitCode, 0) << part.show();
    EXPECT_EQ(numberAfter(part.out, R"(: (\d+) frames)"), inRange) << part.out;
    const Finished jpegs =
        runMxpeg(scratch, {"tojpeg", dir, "-o", scratch / "j", "--from", from, "--to", to});
    ASSERT_EQ(jpegs.exitCode, 0) << jpegs.show();
    EXPECT_EQ(numberAfter(jpegs.out, R"(: (\d+) frames)"), inRange) << jpegs.out;
    const Finished described = runMxpeg(scratch, {"info", dir, "--from", from, "--to", to});
    EXPECT_NE(described.out.find("frames: " + std::to_string(inRange) + " found, " +
                                 std::to_string(inRange) + " decoded"),
              std::string::npos)
        << described.out;
    const Finished all = runMxpeg(scratch, {"info", dir});
    EXPECT_EQ(all.exitCode, 0) << all.show();
    EXPECT_NE(all.out.find("frames: " + std::to_string(frames) + " found, " +
                           std::to_string(frames) + " decoded"),
              std::string::npos)
        << all.out;
}

// --keep by count and by size deletes the oldest segments (in time order,
// only the recording's); a camera that closes after 30 frames is connected
// again, and no segment spans two connections (each decodes alone, the next
// connection's starts full).
TEST(Record, RetentionAndReconnect) {
    Scratch scratch;
    CameraProcess camera(scratch, {"camsim", "--size", "160x96", "--fps", "20", "--seconds", "60"});
    ASSERT_GT(camera.port(), 0) << camera.firstLine();
    const std::string port = std::to_string(camera.port());
    const std::string byCount = scratch / "count";
    const Finished counted =
        runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", port, "-o", byCount,
                           "--segment", "1s", "--seconds", "5", "--keep", "2"});
    ASSERT_EQ(counted.exitCode, 0) << counted.show();
    EXPECT_GE(numberAfter(counted.out, R"(frames in (\d+) segments?)"), 4) << counted.out;
    EXPECT_EQ(readSegments(byCount).size(), 2u);

    const std::string bySize = scratch / "size";
    const Finished sized =
        runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", port, "-o", bySize, "--segment",
                           "1s", "--seconds", "5", "--keep", "60KB"});
    ASSERT_EQ(sized.exitCode, 0) << sized.show();
    const std::vector<Segment> kept = readSegments(bySize);
    std::size_t total = 0;
    for (const Segment& s : kept) {
        total += s.bytes.size();
    }
    EXPECT_LT(kept.size(),
              static_cast<std::size_t>(numberAfter(sized.out, R"(frames in (\d+) segments?)")));
    EXPECT_TRUE(total <= 60000 || kept.size() == 1) << total << " bytes in " << kept.size();
    checkSegments(scratch, kept);

    // Beside an earlier recording with two segments of one second: the one
    // named "-1" is the later and outlives the other; a file not named like
    // a segment is not the recording's and stays.
    const std::string earlier = scratch / "earlier";
    fs::create_directories(earlier);
    // A file named like a segment of 2099 is no segment of this recording:
    // taken as the newest, it had the segment just written deleted.
    for (const char* name :
         {"2026-12-25T03-00-00Z.mxg", "2026-12-25T03-00-00Z.jsonl", "2026-12-25T03-00-00Z-1.mxg",
          "2026-12-25T03-00-00Z-1.jsonl", "notes.mxg", "2099-01-01T00-00-00Z.mxg",
          "2099-01-01T00-00-00Z.jsonl"}) {
        std::ofstream(earlier + "/" + name) << "x";
    }
    const Finished continued =
        runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", port, "-o", earlier,
                           "--segment", "10m", "--seconds", "2", "--keep", "2"});
    ASSERT_EQ(continued.exitCode, 0) << continued.show();
    EXPECT_FALSE(fs::exists(earlier + "/2026-12-25T03-00-00Z.mxg"));
    EXPECT_FALSE(fs::exists(earlier + "/2026-12-25T03-00-00Z.jsonl"));
    EXPECT_TRUE(fs::exists(earlier + "/2026-12-25T03-00-00Z-1.mxg"));
    EXPECT_TRUE(fs::exists(earlier + "/notes.mxg"));
    EXPECT_TRUE(fs::exists(earlier + "/2099-01-01T00-00-00Z.mxg"));
    EXPECT_NE(continued.err.find("2099-01-01T00-00-00Z.mxg: named after a time more than a day "
                                 "ahead of the clock; --keep leaves it alone"),
              std::string::npos)
        << continued.err;
    long streams = 0;
    long recorded = 0;
    for (const auto& entry : fs::directory_iterator(earlier)) {
        streams += entry.path().extension() == ".mxg" ? 1 : 0;
        recorded += entry.path().extension() == ".mxg" && fs::file_size(entry.path()) > 1 ? 1 : 0;
    }
    EXPECT_EQ(streams, 4); // -1, the new segment, notes.mxg, the one of 2099
    EXPECT_EQ(recorded, 1) << "the new segment";

    CameraProcess closing(scratch, {"camsim", "--size", "160x96", "--fps", "20", "--seconds", "60",
                                    "--fault", "finite", "--fault-after", "30"});
    ASSERT_GT(closing.port(), 0) << closing.firstLine();
    const std::string reconnected = scratch / "reconnect";
    const Finished again =
        runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", std::to_string(closing.port()),
                           "-o", reconnected, "--segment", "10m", "--seconds", "5"});
    ASSERT_EQ(again.exitCode, 0) << again.show();
    EXPECT_GE(numberAfter(again.out, R"((\d+) connections?)"), 2) << again.out;
    EXPECT_NE(again.err.find("connecting again in"), std::string::npos) << again.err;
    const std::vector<Segment> segments = readSegments(reconnected);
    ASSERT_GE(segments.size(), 2u);
    for (const Segment& s : segments) {
        ASSERT_FALSE(s.lines.empty());
        EXPECT_TRUE(s.lines[0].full) << s.path;
        EXPECT_LE(s.lines.size(), 30u) << s.path;
    }
    checkSegments(scratch, segments);

    // A camera that never sends a frame: the recording ends with nothing,
    // which is a failure that names why, not an empty success.
    CameraProcess refusing(scratch, {"camsim", "--fault", "refuse", "--seconds", "60"});
    ASSERT_GT(refusing.port(), 0) << refusing.firstLine();
    const std::string nothing = scratch / "nothing";
    const Finished empty =
        runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", std::to_string(refusing.port()),
                           "-o", nothing, "--seconds", "2"});
    EXPECT_EQ(empty.exitCode, 1) << empty.show();
    EXPECT_NE(empty.err.find("no frame recorded: "), std::string::npos) << empty.err;
    EXPECT_TRUE(readSegments(nothing).empty());
}

// Ctrl-C ends a recording: the open segment is closed and renamed, so the
// folder holds only whole segments, whose index lines match their frames.
// SIGTERM and SIGHUP (the terminal closed) end it the same way.
TEST(Record, InterruptLeavesOnlyWholeSegments) {
    Scratch scratch;
    CameraProcess camera(scratch, {"camsim", "--size", "160x96", "--fps", "20", "--seconds", "60"});
    ASSERT_GT(camera.port(), 0) << camera.firstLine();
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        const std::string dir = scratch / ("rec" + std::to_string(number));
        Child record(kMxpeg,
                     {"record", "--ip", "127.0.0.1", "--port", std::to_string(camera.port()), "-o",
                      dir, "--segment", "10m"},
                     scratch.path(), "record");
        // Recording is under way once its first segment holds frames.
        std::error_code ignored;
        auto indexLines = [&] {
            for (const auto& entry : fs::directory_iterator(dir, ignored)) {
                if (entry.path().string().ends_with(".jsonl.part")) {
                    const std::string text = slurp(entry.path());
                    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
                }
            }
            return 0L;
        };
        eventually([&] { return indexLines() >= 5; }, 20s);
        ASSERT_GE(indexLines(), 5) << record.errorsSoFar();
        record.signal(number);
        const Finished r = record.wait(20s);
        ASSERT_EQ(r.exitCode, 0) << r.show();
        EXPECT_TRUE(contains(r.out, R"(frames in 1 segment, .*\(interrupted\)\n$)")) << r.out;
        const std::vector<Segment> segments = readSegments(dir);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_GE(checkSegments(scratch, segments), 5);
    }
}

namespace {

// The markers of a frame's segments from SOI up to SOS, each with its bytes.
std::vector<std::pair<int, std::string>> headerSegments(const std::string& frame) {
    std::vector<std::pair<int, std::string>> out = {{0xD8, frame.substr(0, 2)}};
    std::size_t at = 2;
    while (at + 4 <= frame.size() && static_cast<unsigned char>(frame[at]) == 0xFF) {
        const int code = static_cast<unsigned char>(frame[at + 1]);
        const std::size_t length =
            2 + (static_cast<std::size_t>(static_cast<unsigned char>(frame[at + 2])) << 8 |
                 static_cast<unsigned char>(frame[at + 3]));
        out.emplace_back(code, frame.substr(at, length));
        if (code == 0xDA) {
            break;
        }
        at += length;
    }
    return out;
}

} // namespace

// A segment starts with the camera's frame as it came when that frame
// carries all its tables; a frame without them (here partial frames of a
// camera that sends its tables only in its first frame) gets the tables of
// the frames before it, after its APPn and COM segments, so that the
// segment decodes on its own and an APP0 stays right after SOI.
TEST(Record, SegmentsRepeatOnlyTheTablesTheirFirstFrameLacks) {
    struct Case {
        const char* name;
        bool tablesInEveryFrame;
        bool jfifHeader;
    };
    for (const Case c : {Case{"tables in every frame", true, true},
                         Case{"tables in the first frame only", false, true},
                         Case{"tables in the first frame only, no APP0", false, false}}) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        // 100 frames (5 s at 20 frames/s), replayed in a loop: only frame 0
        // is full, so segments of 1 s begin with partial frames.
        mxpegwriter::WriterConfig writerConfig;
        writerConfig.width = 160;
        writerConfig.height = 96;
        writerConfig.tablesInEveryFrame = c.tablesInEveryFrame;
        writerConfig.jfifHeader = c.jfifHeader;
        mxpegwriter::StreamWriter writer(writerConfig);
        const mxpegwriter::SceneGenerator scene(160, 96, 3);
        std::set<std::string> sent;
        std::string stream;
        for (int i = 0; i < 100; ++i) {
            const std::vector<std::uint8_t> frame = writer.encodeFrame(scene.frame(i));
            sent.emplace(frame.begin(), frame.end());
            stream.append(frame.begin(), frame.end());
        }
        const std::string input = scratch / "camera.mxg";
        std::ofstream(input, std::ios::binary) << stream;
        camsim::ServerConfig config;
        config.inputFile = input;
        camsim::Server camera(config);
        const std::string dir = scratch / "rec";
        const Finished r = runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port",
                                              std::to_string(camera.port()), "-o", dir, "--segment",
                                              "1s", "--seconds", "4"});
        ASSERT_EQ(r.exitCode, 0) << r.show();
        const std::vector<Segment> segments = readSegments(dir);
        ASSERT_GE(segments.size(), 3u);
        checkSegments(scratch, segments);
        int startsPartial = 0;
        for (const Segment& s : segments) {
            SCOPED_TRACE(s.path);
            ASSERT_FALSE(s.lines.empty());
            // The camera's first frame follows the full frame the recorder
            // made when the segment began without one.
            const std::size_t f = s.lines[0].made ? 1 : 0;
            ASSERT_LT(f, s.lines.size());
            // Every frame after the first is the camera's as it came.
            for (std::size_t l = f + 1; l < s.lines.size(); ++l) {
                EXPECT_EQ(sent.count(s.bytes.substr(static_cast<std::size_t>(s.lines[l].offset),
                                                    static_cast<std::size_t>(s.lines[l].length))),
                          1u)
                    << "line " << l + 1;
            }
            const std::string first = s.bytes.substr(static_cast<std::size_t>(s.lines[f].offset),
                                                     static_cast<std::size_t>(s.lines[f].length));
            startsPartial += s.lines[f].full ? 0 : 1;
            if (c.tablesInEveryFrame || (s.lines[f].full && &s == &segments.front())) {
                EXPECT_EQ(sent.count(first), 1u) << "the first frame is not the camera's";
                continue;
            }
            // The camera's frame is this one without its DQT and DHT; they
            // stand right before its first segment that is not APPn or COM.
            const auto segmentsOfFirst = headerSegments(first);
            std::vector<int> codes;
            std::string header; // without DQT and DHT
            std::size_t headerBytes = 0;
            for (const auto& [code, bytes] : segmentsOfFirst) {
                codes.push_back(code);
                headerBytes += bytes.size();
                if (code != 0xDB && code != 0xC4) {
                    header += bytes;
                }
            }
            EXPECT_EQ(sent.count(header + first.substr(headerBytes)), 1u)
                << "without its tables the first frame is not the camera's";
            std::size_t at = 1;
            while (at < codes.size() &&
                   ((codes[at] >= 0xE0 && codes[at] <= 0xEF) || codes[at] == 0xFE)) {
                ++at;
            }
            ASSERT_LT(at + 2, codes.size());
            EXPECT_EQ(codes[at], 0xDB);
            EXPECT_EQ(codes[at + 1], 0xC4);
            EXPECT_NE(codes[at + 2], 0xDB);
            EXPECT_NE(codes[at + 2], 0xC4);
            if (c.jfifHeader) {
                EXPECT_EQ(codes[1], 0xE0) << "APP0 is not right after SOI";
            }
        }
        EXPECT_GE(startsPartial, 1) << "no segment began with a partial frame";
    }
}

// Record's lines name the camera as the other camera commands do: its
// address with an IPv6 address in brackets, and its id with --config. Each
// reconnect is one line of the log with the time, as serve writes it; the
// camera closes after 5 frames, so every connection but the last ends with
// such a line.
TEST(Record, LinesNameTheCameraAndBracketIpv6) {
    camsim::ServerConfig config;
    config.address = "::1";
    config.scene.width = 160;
    config.scene.height = 96;
    config.fault = camsim::Fault::Finite;
    config.faultFrames = 5;
    std::unique_ptr<camsim::Server> camera;
    try {
        camera = std::make_unique<camsim::Server>(config);
    } catch (const std::system_error& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    const std::string port = std::to_string(camera->port());
    struct Case {
        const char* name;
        std::vector<std::string> camera;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"by address", {"--ip", "::1", "--port", port}, "camera [::1]:" + port},
        {"by camera file",
         {"--config", "CONFIG", "--device", "yard"},
         "camera yard ([::1]:" + port + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        fs::create_directories(scratch / "config");
        std::ofstream(scratch / "config/VdmHalden.ini")
            << "[Camera]\nIp = ::1\nPort = " << port << "\nId = yard\n";
        std::vector<std::string> args = {"record", "-o", scratch / "rec", "--seconds", "3"};
        for (const std::string& a : c.camera) {
            args.push_back(a == "CONFIG" ? scratch / "config" : a);
        }
        const Finished r = runMxpeg(scratch, args);
        ASSERT_EQ(r.exitCode, 0) << r.show();
        EXPECT_EQ(r.out.rfind(c.label + ": ", 0), 0u) << r.out;
        const long connections = numberAfter(r.out, R"((\d+) connections?)");
        const std::regex reconnect(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )" +
            std::regex_replace(c.label, std::regex(R"([\[\]().])"), R"(\$&)") +
            R"(: the camera ended the stream; connecting again in \d+ ms)");
        std::istringstream lines(r.err);
        long reconnects = 0;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(std::regex_match(line, reconnect)) << line;
            ++reconnects;
        }
        EXPECT_GE(connections, 2) << r.out;
        EXPECT_TRUE(reconnects == connections || reconnects == connections - 1)
            << reconnects << " lines for " << connections << " connections:\n"
            << r.err;
    }
}

// A camera that asks for a login: record answers its challenge with the
// scheme it offers and records decodable segments; the camera closes after
// 10 frames, and the next connection logs in at once with what worked
// (Basic sent as it is; Digest with the known nonce and the next count,
// which the camera calls stale after one connection, so the new nonce is
// answered). The password is in no output, segment or index line.
TEST(Record, LogsInLikeThePlugInAndKeepsThePasswordOutOfEverything) {
    const std::string password = "pw-Record-Otter-4471";
    for (const camsim::AuthScheme scheme : {camsim::AuthScheme::Basic, camsim::AuthScheme::Digest,
                                            camsim::AuthScheme::DigestSha256}) {
        SCOPED_TRACE(std::string(camsim::authName(scheme)));
        Scratch scratch;
        camsim::ServerConfig config;
        config.scene.width = 160;
        config.scene.height = 96;
        config.fault = camsim::Fault::Finite;
        config.faultFrames = 10;
        config.auth = {scheme, "viewer", password, "camsim", 1};
        camsim::Server camera(config);
        const std::string file = scratch / "password";
        std::ofstream(file) << password << "\nnot the password\n";
        const std::string dir = scratch / "rec";
        const Finished r = runMxpeg(
            scratch, {"record", "--ip", "127.0.0.1", "--port", std::to_string(camera.port()),
                      "--user", "viewer", "--password-file", file, "-o", dir, "--seconds", "3"});
        ASSERT_EQ(r.exitCode, 0) << r.show();
        const std::vector<Segment> segments = readSegments(dir);
        ASSERT_GE(segments.size(), 2u) << r.show();
        EXPECT_GE(checkSegments(scratch, segments), 20);

        const std::vector<camsim::RequestRecord> log = camera.requests();
        ASSERT_GE(log.size(), scheme == camsim::AuthScheme::Basic ? 3u : 4u);
        EXPECT_EQ(log[0].status, 401);
        EXPECT_EQ(log[0].auth, "");
        EXPECT_EQ(log[1].status, 200);
        if (scheme == camsim::AuthScheme::Basic) {
            EXPECT_EQ(log[1].auth, "basic");
            EXPECT_EQ(log[2].auth, "basic"); // the reconnect: no challenge first
            EXPECT_EQ(log[2].status, 200);
        } else {
            EXPECT_EQ(log[1].auth, "digest");
            EXPECT_EQ(log[1].nc, "00000001");
            EXPECT_EQ(log[2].nc, "00000002"); // the known nonce, the next count
            EXPECT_EQ(log[2].status, 401);
            EXPECT_TRUE(log[2].stale);
            EXPECT_EQ(log[3].nc, "00000001"); // the new nonce
            EXPECT_EQ(log[3].status, 200);
        }
        std::vector<std::string> texts = {r.out, r.err};
        for (const auto& entry : fs::directory_iterator(dir)) {
            texts.push_back(slurp(entry.path()));
        }
        for (const std::string& text : texts) {
            EXPECT_EQ(text.find(password), std::string::npos);
        }
    }
}

// Answers that are not the stream, in the plug-in's words: a refused or
// missing login ends the recording at once (exit 1, no segment); another
// status is reported and connected again until --seconds, which then ends
// with nothing recorded: exit 1 as well.
TEST(Record, CameraAnswersThatAreNotTheStream) {
    struct Case {
        const char* name;
        bool login; // --user and --password-file with the wrong password
        std::optional<int> status;
        int exitCode;
        std::string expected; // in stderr
    };
    const std::vector<Case> cases = {
        {"wrong password", true, std::nullopt, 1,
         "authentication failed: camera answered HTTP 401 Unauthorized"},
        {"no login", false, std::nullopt, 1,
         "authentication required: camera answered HTTP 401 Unauthorized"},
        {"403", false, 403, 1, "authentication required: camera answered HTTP 403 Forbidden"},
        // Connected again and again; after --seconds with no frame, a failure.
        {"404", false, 404, 1, "camera answered HTTP 404 Not Found; connecting again in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        camsim::ServerConfig config;
        config.scene.width = 160;
        config.scene.height = 96;
        config.status = c.status;
        if (!c.status) {
            config.auth = {camsim::AuthScheme::DigestSha256, "viewer", "right-password", "camsim",
                           0};
        }
        camsim::Server camera(config);
        const std::string file = scratch / "password";
        std::ofstream(file) << "wrong-password\n";
        std::vector<std::string> args = {
            "record", "--ip",          "127.0.0.1", "--port", std::to_string(camera.port()),
            "-o",     scratch / "rec", "--seconds", "20"};
        if (c.status) {
            args.back() = "2";
        }
        if (c.login) {
            args.insert(args.end(), {"--user", "viewer", "--password-file", file});
        }
        const auto started = std::chrono::steady_clock::now();
        const Finished r = runMxpeg(scratch, args);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(r.exitCode, c.exitCode) << r.show();
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.show();
        if (c.exitCode == 1) {
            // A refused login ends well before the 20 s of --seconds: it is
            // not asked again (the 404 case records for 2 s).
            EXPECT_LT(seconds, 10.0);
            EXPECT_TRUE(readSegments(scratch / "rec").empty());
            EXPECT_EQ(r.err.find("wrong-password"), std::string::npos) << r.err;
        }
    }
}

namespace {

// The index line of a leftover's `n` first frames, as the recorder wrote them.
std::string indexText(const std::string& index, std::size_t lines) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < lines && at != std::string::npos; ++i) {
        at = index.find('\n', at);
        at = at == std::string::npos ? at : at + 1;
    }
    return index.substr(0, at);
}

} // namespace

// A recorder killed with kill -9 leaves NAME.mxg.part and NAME.jsonl.part.
// info reads them up to their last whole frame and says what it leaves out;
// the next record into the folder finishes each (cut after the last whole
// frame, the index trimmed to match, renamed) with one line per segment, or
// removes one without a whole frame and says so; --keep then counts them.
TEST(Record, LeftoversOfAKilledRecorderAreFinished) {
    Scratch scratch;
    CameraProcess camera(scratch, {"camsim", "--size", "160x96", "--fps", "20", "--seconds", "90"});
    ASSERT_GT(camera.port(), 0) << camera.firstLine();
    const std::string port = std::to_string(camera.port());

    // The real thing: a recorder killed while it writes.
    const std::string killed = scratch / "killed";
    {
        Child record(kMxpeg, {"record", "--ip", "127.0.0.1", "--port", port, "-o", killed},
                     scratch.path(), "killed");
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto lines = [&] {
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(killed, ignored)) {
                if (entry.path().string().ends_with(".jsonl.part")) {
                    const std::string text = slurp(entry.path());
                    return std::count(text.begin(), text.end(), '\n');
                }
            }
            return std::ptrdiff_t{0};
        };
        while (lines() < 5 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(lines(), 5) << record.errorsSoFar();
        record.signal(SIGKILL);
        EXPECT_EQ(record.wait(20s).exitCode, 128 + SIGKILL);
    }
    const Finished finished = runMxpeg(
        scratch, {"record", "--ip", "127.0.0.1", "--port", port, "-o", killed, "--seconds", "1"});
    ASSERT_EQ(finished.exitCode, 0) << finished.show();
    EXPECT_TRUE(contains(finished.err, "^mxpeg: " + killed +
                                           "/\\S+Z\\.mxg\\.part: finished, left by a recording "
                                           "that did not end: [1-9]\\d* frames"))
        << finished.err;
    const std::vector<Segment> all = readSegments(killed);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_GE(checkSegments(scratch, all), 6);

    // A table of leftovers made from one whole segment.
    const std::string source = scratch / "source";
    ASSERT_EQ(runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", port, "-o", source,
                                 "--seconds", "1.5"})
                  .exitCode,
              0);
    const std::vector<Segment> sources = readSegments(source);
    ASSERT_EQ(sources.size(), 1u);
    const Segment& whole = sources[0];
    const std::string index = slurp(whole.path.substr(0, whole.path.size() - 4) + ".jsonl");
    const std::size_t n = whole.lines.size();
    ASSERT_GE(n, 8u);
    auto endOf = [&](std::size_t frames) {
        return static_cast<std::size_t>(whole.lines[frames - 1].offset +
                                        whole.lines[frames - 1].length);
    };
    struct Leftover {
        const char* name;
        std::string data;
        std::string index;
        std::size_t kept;    // whole frames that remain; 0: removed
        std::string message; // regex after "mxpeg: FOLDER/NAME.mxg.part: "
    };
    const std::vector<Leftover> leftovers = {
        {"whole", whole.bytes, index, n,
         "finished, left by a recording that did not end: \\d+ frames, \\d+ bytes\n"},
        {"cut inside a frame", whole.bytes.substr(0, endOf(5) + 100), indexText(index, 5), 5,
         "finished, .*: 5 frames, \\d+ bytes; cut after the last whole frame \\(100 bytes "
         "dropped\\)\n"},
        {"index longer than the data", whole.bytes.substr(0, endOf(4) + 30), index, 4,
         "finished, .*: 4 frames, \\d+ bytes; cut after the last whole frame \\(30 bytes and " +
             std::to_string(n - 4) +
             " index lines dropped: line 5 names bytes \\d+ to \\d+ of a \\d+-byte segment\\)\n"},
        {"index line cut short", whole.bytes.substr(0, endOf(3)),
         indexText(index, 3) + index.substr(indexText(index, 3).size(), 20), 3,
         "finished, .*: 3 frames, \\d+ bytes; cut after the last whole frame \\(1 index line "
         "dropped: line 4 is cut short\\)\n"},
        {"empty", "", "", 0, "removed: no whole frame in it \\(0 bytes\\)\n"},
        {"a cut first frame", whole.bytes.substr(0, endOf(1) - 10), index, 0,
         "removed: no whole frame in it \\(\\d+ bytes; line 1 names bytes 0 to \\d+ of a "
         "\\d+-byte segment\\)\n"},
    };
    const std::string folder = scratch / "leftovers";
    const std::string keep = scratch / "keep";
    for (const std::string& dir : {folder, keep}) {
        fs::create_directories(dir);
        int second = 0;
        for (const Leftover& l : leftovers) {
            char name[40];
            std::snprintf(name, sizeof name, "2020-01-01T00-00-%02dZ", second++);
            std::ofstream(dir + "/" + name + ".mxg.part", std::ios::binary) << l.data;
            std::ofstream(dir + "/" + name + ".jsonl.part", std::ios::binary) << l.index;
        }
    }
    std::size_t wholeFrames = 0;
    for (const Leftover& l : leftovers) {
        wholeFrames += l.kept;
    }

    // info reads each .part up to its last whole frame, and says so.
    const Finished described = runMxpeg(scratch, {"info", folder});
    EXPECT_EQ(described.exitCode, 0) << described.show();
    EXPECT_NE(described.out.find("frames: " + std::to_string(wholeFrames) + " found, " +
                                 std::to_string(wholeFrames) + " decoded"),
              std::string::npos)
        << described.show();
    EXPECT_TRUE(contains(described.err, "2020-01-01T00-00-01Z.mxg.part: read up to its last "
                                        "whole frame \\(5 frames\\)"))
        << described.err;
    EXPECT_TRUE(
        contains(described.err, "2020-01-01T00-00-04Z.mxg.part: skipped: no whole frame in it"))
        << described.err;

    const Finished r = runMxpeg(
        scratch, {"record", "--ip", "127.0.0.1", "--port", port, "-o", folder, "--seconds", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.show();
    int second = 0;
    for (const Leftover& l : leftovers) {
        SCOPED_TRACE(l.name);
        char name[40];
        std::snprintf(name, sizeof name, "2020-01-01T00-00-%02dZ", second++);
        const std::string base = folder + "/" + name;
        EXPECT_TRUE(contains(r.err, "(^|\n)mxpeg: " + base + "\\.mxg\\.part: " + l.message))
            << r.err;
        EXPECT_FALSE(fs::exists(base + ".mxg.part"));
        EXPECT_FALSE(fs::exists(base + ".jsonl.part"));
        if (l.kept == 0) {
            EXPECT_FALSE(fs::exists(base + ".mxg"));
            EXPECT_FALSE(fs::exists(base + ".jsonl"));
            continue;
        }
        EXPECT_EQ(fs::file_size(base + ".mxg"), endOf(l.kept));
        EXPECT_EQ(slurp(base + ".jsonl"), indexText(index, l.kept));
    }
    const std::vector<Segment> segments = readSegments(folder);
    EXPECT_EQ(segments.size(), 5u); // four finished, the new one
    checkSegments(scratch, segments);

    // Killed between the two renames of a close: the index is NAME.jsonl
    // already, its data still NAME.mxg.part. They belong together (the
    // leftover was taken for one without an index and removed).
    const std::string between = scratch / "between";
    fs::create_directories(between);
    const std::string renamed = between + "/2020-01-01T00-00-00Z";
    std::ofstream(renamed + ".mxg.part", std::ios::binary) << whole.bytes;
    std::ofstream(renamed + ".jsonl", std::ios::binary) << index;
    const Finished joined = runMxpeg(
        scratch, {"record", "--ip", "127.0.0.1", "--port", port, "-o", between, "--seconds", "1"});
    ASSERT_EQ(joined.exitCode, 0) << joined.show();
    EXPECT_TRUE(contains(joined.err, "(^|\n)mxpeg: " + renamed +
                                         R"(\.mxg\.part: finished, left by a recording that did )"
                                         "not end: " +
                                         std::to_string(n) + R"( frames, \d+ bytes\n)"))
        << joined.err;
    EXPECT_EQ(slurp(renamed + ".mxg"), whole.bytes);
    EXPECT_EQ(slurp(renamed + ".jsonl"), index);
    EXPECT_EQ(readSegments(between).size(), 2u);

    // --keep counts the finished leftovers: the new segment and the newest
    // of them stay.
    const Finished kept = runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", port, "-o",
                                             keep, "--seconds", "1", "--keep", "2"});
    ASSERT_EQ(kept.exitCode, 0) << kept.show();
    const std::vector<Segment> remaining = readSegments(keep);
    ASSERT_EQ(remaining.size(), 2u);
    EXPECT_NE(remaining[0].path.find("2020-01-01T00-00-03Z.mxg"), std::string::npos)
        << remaining[0].path;
}

namespace {

// A listening socket on loopback, port chosen by the system; -1 on failure.
int listenOnLoopback(int family, int backlog, int* port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

// A camera in the test's own hands: each connection is read up to the end
// of its request head (kept, byte for byte) and answered with `answer`,
// then closed. Later connections get the same.
class ScriptedCamera {
public:
    ScriptedCamera(int family, std::string answer) : m_answer(std::move(answer)) {
        m_listener = listenOnLoopback(family, 16, &m_port);
        if (m_listener >= 0) {
            m_thread = std::thread([this] { serve(); });
        }
    }
    ~ScriptedCamera() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_listener >= 0) {
            ::close(m_listener);
        }
    }
    ScriptedCamera(const ScriptedCamera&) = delete;
    ScriptedCamera& operator=(const ScriptedCamera&) = delete;
    int port() const { return m_port; }
    bool listening() const { return m_listener >= 0; }
    // The heads received so far; waits (up to 30 s) until there are `n`.
    std::vector<std::string> heads(std::size_t n) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 30s, [&] { return m_heads.size() >= n; });
        return m_heads;
    }

private:
    void serve() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int c = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            std::string head;
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 &&
                   std::chrono::steady_clock::now() < deadline && !m_stop) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0) {
                    continue;
                }
                char bytes[4096];
                const ssize_t n = ::recv(c, bytes, sizeof bytes, 0);
                if (n <= 0) {
                    break;
                }
                head.append(bytes, static_cast<std::size_t>(n));
            }
            {
                const std::lock_guard lock(m_mutex);
                m_heads.push_back(head);
            }
            m_changed.notify_all();
            std::size_t sent = 0;
            while (sent < m_answer.size() && !m_stop) {
                const ssize_t n =
                    ::send(c, m_answer.data() + sent, m_answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }

    std::string m_answer;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_heads;
    std::thread m_thread;
};

// Waits (up to `timeout`) until the child's standard error holds `text`.
bool waitForErrors(const Child& child, const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (child.errorsSoFar().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string asText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// A camera whose connection is never answered (its SYNs dropped, as behind
// a router when it is unplugged): here a listener whose accept queue the
// test fills itself and never empties. --seconds ends the recording while
// it connects, a connection that takes too long is a failure followed by
// the backoff, and Ctrl-C ends the recording during the next attempt.
TEST(Record, AConnectionNeverAnsweredEndsAtTheDeadlineAndAtCtrlC) {
    Scratch scratch;
    int port = 0;
    const int listener = listenOnLoopback(AF_INET, 0, &port);
    ASSERT_GE(listener, 0);
    // The one connection a backlog of 0 holds: every SYN after it is dropped.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::vector<std::string> camera = {"record", "--ip", "127.0.0.1", "--port",
                                             std::to_string(port)};

    std::vector<std::string> args = camera;
    args.insert(args.end(), {"-o", scratch / "deadline", "--seconds", "2"});
    const Finished timed = runMxpeg(scratch, args, {}, 30s);
    EXPECT_EQ(timed.exitCode, 1) << timed.show();
    EXPECT_NE(timed.err.find("no frame recorded: the camera did not answer the connection"),
              std::string::npos)
        << timed.err;

    args = camera;
    args.insert(args.end(), {"-o", scratch / "interrupt"});
    Child record(kMxpeg, args, scratch.path(), "record");
    EXPECT_TRUE(
        waitForErrors(record, "cannot connect: no answer within 10 s; connecting again in", 60s))
        << record.errorsSoFar();
    record.signal(SIGINT);
    const Finished interrupted = record.wait(30s);
    EXPECT_EQ(interrupted.exitCode, 1) << interrupted.show();
    EXPECT_NE(interrupted.err.find("no frame recorded before the interrupt"), std::string::npos)
        << interrupted.err;
    ::close(filler);
    ::close(listener);
}

// capture and record send one request, byte for byte, whatever the channel
// holds: every byte that could end the line, add a header field or change
// the query is percent-encoded, and no field is added (an IPv6 address is
// written nowhere, so never without its brackets).
TEST(Record, SendsThePlugInsRequestForAnyChannel) {
    Scratch scratch;
    ScriptedCamera camera(AF_INET, "HTTP/1.0 404 Not Found\r\n\r\n");
    ASSERT_TRUE(camera.listening());
    const std::string port = std::to_string(camera.port());
    const std::vector<std::string> channels = {"x\r\nX-Inj: 1", "a b",   "a&fps=1",
                                               "a#b",           "a?b=c", "right"};
    std::size_t heads = 0;
    for (const std::string& channel : channels) {
        SCOPED_TRACE(channel);
        const Finished captured =
            runMxpeg(scratch, {"capture", "--ip", "127.0.0.1", "--port", port, "--channel", channel,
                               "--frames", "1", "-o", scratch / "capture"});
        EXPECT_EQ(captured.exitCode, 1) << captured.show();
        const Finished recorded =
            runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", port, "--channel", channel,
                               "--seconds", "1", "-o", scratch / "record"});
        EXPECT_EQ(recorded.exitCode, 1) << recorded.show();
        // capture's one connection, then record's first of its retries.
        const std::vector<std::string> seen = camera.heads(heads + 2);
        ASSERT_GE(seen.size(), heads + 2);
        const std::string& plugIn = seen[heads];
        const std::string& recorder = seen[heads + 1];
        heads = seen.size();
        EXPECT_EQ(recorder, plugIn);
        EXPECT_EQ(plugIn.find('\n'), plugIn.size() - 3) << plugIn; // one line, then the end
        EXPECT_TRUE(plugIn.starts_with("GET /control/faststream.jpg?stream=MxPEG&camera="))
            << plugIn;
    }
    const std::vector<std::string> seen = camera.heads(2);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], "GET /control/faststream.jpg?stream=MxPEG&camera=x%0D%0AX-Inj%3A%201&fps=20"
                       "&error=current HTTP/1.0\r\n\r\n");

    ScriptedCamera ipv6(AF_INET6, "HTTP/1.0 404 Not Found\r\n\r\n");
    if (!ipv6.listening()) {
        std::cout << "no IPv6 loopback: the record request to ::1 is not checked\n";
        return;
    }
    const Finished recorded =
        runMxpeg(scratch, {"record", "--ip", "::1", "--port", std::to_string(ipv6.port()),
                           "--seconds", "1", "-o", scratch / "record6"});
    EXPECT_EQ(recorded.exitCode, 1) << recorded.show();
    const std::vector<std::string> seen6 = ipv6.heads(1);
    ASSERT_FALSE(seen6.empty());
    EXPECT_EQ(seen6[0], "GET /control/faststream.jpg?stream=MxPEG&camera=right&fps=20"
                        "&error=current HTTP/1.0\r\n\r\n");
}

// An interim answer (100 Continue) is no answer: capture and record both
// read on to the final head and report its status.
TEST(Record, InterimAnswersArePassedOverLikeThePlugInDoes) {
    Scratch scratch;
    ScriptedCamera camera(AF_INET, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 404 Not Found\r\n\r\n");
    ASSERT_TRUE(camera.listening());
    const std::string port = std::to_string(camera.port());
    const Finished captured = runMxpeg(scratch, {"capture", "--ip", "127.0.0.1", "--port", port,
                                                 "--frames", "1", "-o", scratch / "capture"});
    const Finished recorded = runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", port,
                                                 "--seconds", "1", "-o", scratch / "record"});
    for (const Finished* r : {&captured, &recorded}) {
        EXPECT_EQ(r->exitCode, 1) << r->show();
        EXPECT_NE(r->err.find("camera answered HTTP 404 Not Found"), std::string::npos)
            << r->show();
        EXPECT_EQ(r->err.find("100 Continue"), std::string::npos) << r->show();
    }
}

// Frames that no recording can hold are counted by reason in the summary
// line, and the first of each reason is logged when it comes: two frames
// with damaged scan data and one of 65 MiB among three whole frames.
TEST(Record, DroppedFramesAreCountedByReason) {
    Scratch scratch;
    camsim::SceneConfig scene;
    scene.width = 64;
    scene.height = 48;
    camsim::SceneStream frames(scene, "drops", camsim::StreamKind::Full);
    std::string stream = asText(frames.httpHead());
    stream += asText(frames.nextFrame());
    for (int i = 0; i < 2; ++i) {
        // A byte of the scan data becomes a marker that no scan holds.
        std::string damaged = asText(frames.nextFrame());
        const std::size_t scan = damaged.find("\xFF\xDA");
        ASSERT_NE(scan, std::string::npos);
        damaged[damaged.size() - 6] = '\xFF';
        damaged[damaged.size() - 5] = '\x55';
        stream += damaged;
    }
    // SOI, 65 MiB of comment segments, then the rest of a whole frame.
    const std::string large = asText(frames.nextFrame());
    stream += large.substr(0, 2);
    const std::string comment = "\xFF\xFE\xFF\xFF" + std::string(65533, 'c');
    for (std::size_t bytes = 0; bytes < (65u << 20); bytes += comment.size()) {
        stream += comment;
    }
    stream += large.substr(2);
    stream += asText(frames.nextFrame());
    stream += asText(frames.nextFrame());
    ScriptedCamera camera(AF_INET, stream);
    ASSERT_TRUE(camera.listening());
    const std::string dir = scratch / "rec";
    Child record(
        kMxpeg, {"record", "--ip", "127.0.0.1", "--port", std::to_string(camera.port()), "-o", dir},
        scratch.path(), "record");
    // The stream's end is the camera's: the recording then waits to connect again.
    EXPECT_TRUE(waitForErrors(record, "the camera ended the stream; connecting again", 60s))
        << record.errorsSoFar();
    record.signal(SIGINT);
    const Finished r = record.wait(30s);
    ASSERT_EQ(r.exitCode, 0) << r.show();
    EXPECT_TRUE(contains(r.out, R"(: 3 frames in 1 segment, .*, 3 dropped \(2 with damaged scan )"
                                R"(data, 1 larger than 64 MiB\), into )"))
        << r.out;
    std::size_t logged = 0;
    for (std::size_t at = r.err.find("a frame dropped at byte"); at != std::string::npos;
         at = r.err.find("a frame dropped at byte", at + 1)) {
        ++logged;
    }
    EXPECT_EQ(logged, 2u) << r.err;
    EXPECT_NE(r.err.find("of connection 1: with damaged scan data"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("of connection 1: larger than 64 MiB"), std::string::npos) << r.err;
    const Finished described = runMxpeg(scratch, {"info", dir});
    EXPECT_NE(described.out.find("3 decoded"), std::string::npos) << described.show();
}

namespace {

// How many times `text` holds `part`.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The lines that end in '\n' in an index file: what a killed recorder wrote whole.
std::size_t wholeLines(const std::string& indexPath) {
    const std::string text = slurp(indexPath);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Index lines of every segment in `dir`, .part included.
std::size_t linesInFolder(const std::string& dir) {
    std::size_t lines = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored)) {
        const std::string name = entry.path().string();
        if (name.ends_with(".jsonl") || name.ends_with(".jsonl.part")) {
            lines += wholeLines(name);
        }
    }
    return lines;
}

// A camera for the fault tests: small pictures at 20 frames/s, a full one
// every four, so that a segment after a pause begins with a full frame.
camsim::ServerConfig faultCamera() {
    camsim::ServerConfig config;
    config.scene = sceneOfSize(160, 96);
    config.scene.fullFrameInterval = 4;
    config.fps = 20;
    config.maxLifetime = 600s;
    return config;
}

std::vector<std::string> recordArgs(const camsim::Server& camera, const std::string& dir,
                                    const std::string& segment) {
    return {"record", "--ip", "127.0.0.1", "--port", std::to_string(camera.port()),
            "-o",     dir,    "--segment", segment};
}

std::string quoted(const std::string& word) {
    std::string out = "'";
    for (const char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::string unshareProgram() {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const std::string path = std::string(dir) + "/unshare";
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

// A shell script run in a user and mount namespace of its own (unshare -rm):
// it may mount a file system that nobody outside sees but through
// /proc/PID/root. "" when that works here, else why not.
std::string whyNoNamespace(const Scratch& scratch) {
    const std::string unshare = unshareProgram();
    if (unshare.empty()) {
        return "no unshare(1) on this machine";
    }
    const std::string point = scratch / "probe";
    fs::create_directories(point);
    Child probe(unshare, {"-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs " + quoted(point)},
                scratch.path(), "unshare-probe");
    const Finished r = probe.wait(30s);
    return r.exitCode == 0 ? "" : "no tmpfs in a user and mount namespace (unshare -rm): " + r.err;
}

Child inNamespace(const Scratch& scratch, const std::string& script, const std::string& tag) {
    return Child(unshareProgram(), {"-rm", "sh", "-c", script}, scratch.path(), tag);
}

// Fills the file system of `path` with the file `path` until a write fails;
// the error of that write.
int fillUp(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    const std::string block(64 * 1024, 'f');
    int error = 0;
    while (error == 0) {
        std::size_t at = 0;
        while (at < block.size()) {
            const ssize_t n = ::write(fd, block.data() + at, block.size() - at);
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            at += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return error;
}

} // namespace

// A disk that fills up while a camera is recorded: the recording pauses
// with the reason in words and goes on reading the camera; the segment
// that was open ends at its last whole frame and every finished segment
// decodes alone, also while the disk is full; once space returns the
// recording resumes by itself, in a new segment that begins with a full
// frame and decodes alone, and the summary counts the frames missed. The
// disk is a 2 MiB tmpfs of the recorder's own namespace, filled and freed
// from outside through /proc/PID/root.
TEST(Record, AFullDiskPausesTheRecordingUntilSpaceReturns) {
    Scratch scratch;
    if (const std::string why = whyNoNamespace(scratch); !why.empty()) {
        GTEST_SKIP() << why;
    }
    camsim::Server camera(faultCamera());
    const std::string disk = scratch / "disk";
    const std::string rec = disk + "/rec";
    const std::string copy = scratch / "after";
    const std::string pidFile = scratch / "recorder.pid";
    fs::create_directories(disk);
    std::string command;
    for (const std::string& word : recordArgs(camera, rec, "20s")) {
        command += " " + quoted(word);
    }
    // The recorder in the background, so that the namespace outlives it
    // and its folder is copied out once it has ended.
    Child script = inNamespace(scratch,
                               "mount -t tmpfs -o size=2m tmpfs " + quoted(disk) + " || exit 99\n" +
                                   quoted(kMxpeg) + command + " & echo $! > " +
                                   quoted(pidFile + ".new") + " && mv " + quoted(pidFile + ".new") +
                                   " " + quoted(pidFile) + "\nwait $!; rc=$?\ncp -a " +
                                   quoted(rec) + " " + quoted(copy) + "\nexit $rc\n",
                               "full-disk");
    ASSERT_TRUE(eventually([&] { return !slurp(pidFile).empty(); }, 30s)) << script.errorsSoFar();
    const pid_t recorder = static_cast<pid_t>(std::stol(slurp(pidFile)));
    const std::string seen = "/proc/" + std::to_string(script.pid()) + "/root" + rec;
    const std::string filler = "/proc/" + std::to_string(script.pid()) + "/root" + disk + "/filler";

    ASSERT_TRUE(eventually([&] { return linesInFolder(seen) >= 10; }, 60s)) << script.errorsSoFar();
    EXPECT_EQ(fillUp(filler), ENOSPC);
    const std::string paused = "recording paused: the disk is full: No space left on device (" +
                               rec + "); a new segment is tried every 5 s";
    ASSERT_TRUE(
        eventually([&] { return script.errorsSoFar().find(paused) != std::string::npos; }, 60s))
        << script.errorsSoFar();
    // What the cut freed goes too: the disk stays full.
    EXPECT_EQ(fillUp(filler), ENOSPC);
    // Up, and every finished segment whole: the one the pause closed too.
    const std::vector<Segment> whileFull = readSegments(seen, true);
    ASSERT_GE(whileFull.size(), 1u);
    EXPECT_GE(checkSegments(scratch, whileFull), 10);
    EXPECT_EQ(::kill(recorder, 0), 0) << "the recorder ended on a full disk";

    const std::size_t resumedBefore = occurrences(script.errorsSoFar(), "recording resumed after");
    ASSERT_TRUE(fs::remove(filler));
    ASSERT_TRUE(eventually(
        [&] {
            return occurrences(script.errorsSoFar(), "recording resumed after") > resumedBefore;
        },
        60s))
        << script.errorsSoFar();
    const std::size_t before = linesInFolder(seen);
    ASSERT_TRUE(eventually([&] { return linesInFolder(seen) >= before + 10; }, 60s))
        << script.errorsSoFar();
    ::kill(recorder, SIGTERM);
    const Finished r = script.wait(60s);
    ASSERT_EQ(r.exitCode, 0) << r.show();
    EXPECT_TRUE(contains(r.err, R"(Z camera 127\.0\.0\.1:\d+: recording resumed after \d+\.\d s )"
                                R"(\(the disk is full: No space left on device \()" +
                                    rec + R"(\)\), [1-9]\d* frames missed\n)"))
        << r.err;
    const std::vector<Segment> segments = readSegments(copy);
    ASSERT_GE(segments.size(), whileFull.size() + 1);
    const long frames = checkSegments(scratch, segments);
    EXPECT_EQ(numberAfter(r.out, R"(: (\d+) frames in)"), frames) << r.out;
    EXPECT_GT(numberAfter(r.out, R"(, (\d+) missed while paused, into )"), 0) << r.out;
    // The segments finished while the disk was full are as they were.
    for (const Segment& s : whileFull) {
        const std::string name = fs::path(s.path).filename().string();
        EXPECT_EQ(slurp(copy + "/" + name), s.bytes) << name;
    }
    // The newest segment began after the pause, with a full frame.
    ASSERT_FALSE(segments.back().lines.empty());
    EXPECT_TRUE(segments.back().lines[0].full) << segments.back().path;
}

// A file size limit (as `ulimit -f` sets) makes each segment's write fail
// once the segment reaches it: the segment ends at its last whole frame,
// within the limit, and the recording pauses and resumes in a new segment
// again and again; every segment decodes alone.
TEST(Record, AFileSizeLimitEndsEachSegmentAtItsLastWholeFrame) {
    Scratch scratch;
    camsim::ServerConfig config = faultCamera();
    config.scene = sceneOfSize(320, 240);
    config.scene.fullFrameInterval = 4;
    config.fps = 50;
    camsim::Server camera(config);
    const std::string dir = scratch / "limited";
    constexpr rlim_t kLimit = 150000;
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit limited = before;
    limited.rlim_cur = kLimit;
    setrlimit(RLIMIT_FSIZE, &limited);
    Child record(kMxpeg, recordArgs(camera, dir, "10m"), scratch.path(), "record-limited");
    setrlimit(RLIMIT_FSIZE, &before);
    const std::string paused = "recording paused: a segment reached the file size limit: File too "
                               "large (" +
                               dir + ")";
    ASSERT_TRUE(eventually([&] { return occurrences(record.errorsSoFar(), paused) >= 2; }, 90s))
        << record.errorsSoFar();
    record.signal(SIGINT);
    const Finished r = record.wait(60s);
    ASSERT_EQ(r.exitCode, 0) << r.show();
    EXPECT_GE(occurrences(r.err, "recording resumed after"), 1u) << r.err;
    const std::vector<Segment> segments = readSegments(dir);
    ASSERT_GE(segments.size(), 2u);
    for (const Segment& s : segments) {
        EXPECT_LE(s.bytes.size(), kLimit) << s.path;
        ASSERT_FALSE(s.lines.empty());
        EXPECT_TRUE(s.lines[0].full) << s.path;
    }
    const long frames = checkSegments(scratch, segments);
    EXPECT_EQ(numberAfter(r.out, R"(: (\d+) frames in)"), frames) << r.out;
    EXPECT_GT(numberAfter(r.out, R"(, (\d+) missed while paused, into )"), 0) << r.out;
}

// A recording folder that cannot be made or written is an error at start
// that names it (exit 1), before the camera is asked for anything.
TEST(Record, AFolderThatCannotBeWrittenIsAnErrorAtStart) {
    Scratch scratch;
    camsim::Server camera(faultCamera());
    const std::string file = scratch / "a-file";
    std::ofstream(file) << "x";
    const std::string locked = scratch / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string readOnly = scratch / "read-only";
    fs::create_directories(readOnly);
    const bool namespaces = whyNoNamespace(scratch).empty();
    struct Case {
        const char* name;
        std::string folder;
        std::string message; // after "mxpeg: FOLDER: "
        std::string setUp;   // a script that mounts first: in a namespace of its own
        bool applies;
    };
    const std::vector<Case> cases = {
        {"a file", file, "not a directory\n", "", true},
        {"under a file", file + "/rec", "cannot create the folder: Not a directory\n", "", true},
        // Permissions bind no one with CAP_DAC_OVERRIDE.
        {"no permission", locked, "cannot write into the folder: Permission denied\n", "",
         geteuid() != 0},
        {"a read-only disk", readOnly + "/rec", "cannot create the folder: Read-only file system\n",
         "mount -t tmpfs -o ro tmpfs " + quoted(readOnly), namespaces},
        {"a folder on a read-only disk", readOnly + "/rec",
         "cannot write into the folder: Read-only file system\n",
         "mount -t tmpfs tmpfs " + quoted(readOnly) + " && mkdir " + quoted(readOnly + "/rec") +
             " && mount -o remount,ro " + quoted(readOnly),
         namespaces},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.applies) {
            std::cout << c.name << ": not tried (root, or no namespace of its own)\n";
            continue;
        }
        std::vector<std::string> args = recordArgs(camera, c.folder, "10m");
        args.insert(args.end(), {"--seconds", "5"});
        Finished r;
        if (c.setUp.empty()) {
            r = runMxpeg(scratch, args);
        } else {
            std::string command = c.setUp + " || exit 99\nexec " + quoted(kMxpeg);
            for (const std::string& word : args) {
                command += " " + quoted(word);
            }
            r = inNamespace(scratch, command, "unwritable").wait(60s);
        }
        EXPECT_EQ(r.exitCode, 1) << r.show();
        EXPECT_EQ(r.err, "mxpeg: " + c.folder + ": " + c.message) << r.show();
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(camera.requests().empty()) << camera.requests()[0].requestLine;
    fs::permissions(locked, fs::perms::owner_all);
}

// kill -9 at moments chosen at random (after a random number of frames,
// segments of one second, so that some kills land in a cut or a rename):
// each time the next recording into the folder keeps every finished
// segment as it was and finishes the killed one with every frame whose
// index line was whole, and the folder decodes segment by segment.
TEST(Record, KilledAtRandomMomentsLosesNoWholeFrame) {
    Scratch scratch;
    camsim::Server camera(faultCamera());
    const std::string dir = scratch / "rec";
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::map<std::string, std::string> finished; // name -> bytes, of every finished segment
    struct Killed {
        std::string base;  // FOLDER/NAME of the segment it left open; "" for none
        std::size_t lines; // whole index lines it left
        std::string index; // those lines
    };
    std::optional<Killed> left;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Child record(kMxpeg, recordArgs(camera, dir, "1s"), scratch.path(),
                     "record" + std::to_string(round));
        if (left) {
            // Finished before the camera is connected; the recording's own
            // first lines come after.
            ASSERT_TRUE(eventually(
                [&] { return linesInFolder(dir) > 0 && !fs::exists(left->base + ".mxg.part"); },
                60s))
                << record.errorsSoFar();
            if (left->lines == 0) {
                EXPECT_FALSE(fs::exists(left->base + ".mxg")) << left->base;
            } else {
                EXPECT_EQ(slurp(left->base + ".jsonl"), left->index) << left->base;
            }
        }
        // Every segment finished before (and the one just finished) as it was.
        for (const auto& [name, bytes] : finished) {
            EXPECT_EQ(slurp(dir + "/" + name), bytes) << name;
        }
        const std::size_t target =
            linesInFolder(dir) + std::uniform_int_distribution<std::size_t>(1, 40)(random);
        ASSERT_TRUE(eventually([&] { return linesInFolder(dir) >= target; }, 60s))
            << record.errorsSoFar();
        record.signal(SIGKILL);
        EXPECT_EQ(record.wait(30s).exitCode, 128 + SIGKILL);

        left.reset();
        finished.clear();
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string path = entry.path().string();
            if (path.ends_with(".mxg")) {
                finished[entry.path().filename().string()] = slurp(path);
            } else if (path.ends_with(".mxg.part")) {
                ASSERT_FALSE(left) << "two segments open at once: " << path;
                const std::string base = path.substr(0, path.size() - 9);
                // Killed between the two renames of a close, the index is
                // final already.
                const std::string index =
                    fs::exists(base + ".jsonl.part") ? base + ".jsonl.part" : base + ".jsonl";
                const std::string text = slurp(index);
                left = Killed{base, wholeLines(index), text.substr(0, text.rfind('\n') + 1)};
            }
        }
        for (const Segment& s : readSegments(dir, true)) {
            SCOPED_TRACE(s.path);
            EXPECT_FALSE(s.lines.empty());
        }
    }
    // The last one finished by a short recording, which ends normally.
    std::vector<std::string> args = recordArgs(camera, dir, "1s");
    args.insert(args.end(), {"--seconds", "1"});
    const Finished r = runMxpeg(scratch, args);
    ASSERT_EQ(r.exitCode, 0) << r.show();
    if (left && left->lines > 0) {
        EXPECT_EQ(slurp(left->base + ".jsonl"), left->index) << r.err;
    }
    for (const auto& [name, bytes] : finished) {
        EXPECT_EQ(slurp(dir + "/" + name), bytes) << name;
    }
    const std::vector<Segment> segments = readSegments(dir);
    EXPECT_GE(checkSegments(scratch, segments), 6);
}

// Every duration has a bound: a --segment above 292 years overflowed the
// clock arithmetic (a segment cut at every frame), so does a --keep age.
TEST(Record, DurationsOutsideTheirBoundsAreUsageErrors) {
    Scratch scratch;
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"--segment", "106752d"}, "--segment wants a duration from 1s to 7d"},
        {{"--segment", "99999999d"}, "--segment wants a duration from 1s to 7d"},
        {{"--segment", "8d"}, "--segment wants a duration from 1s to 7d"},
        {{"--segment", "604801s"}, "--segment wants a duration from 1s to 7d"},
        {{"--segment", "0s"}, "--segment wants a duration from 1s to 7d"},
        {{"--keep", "3651d"}, "--keep: an age is at most 3650d"},
        {{"--keep", "99999999h"}, "--keep: an age is at most 3650d"},
    };
    for (const auto& [options, message] : refused) {
        SCOPED_TRACE(options[1]);
        std::vector<std::string> args = {"record", "--ip",          "127.0.0.1", "--port", "9",
                                         "-o",     scratch / "rec", "--seconds", "1"};
        args.insert(args.end(), options.begin(), options.end());
        const Finished r = runMxpeg(scratch, args);
        EXPECT_EQ(r.exitCode, 2) << r.show();
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    // The bounds themselves are taken: the recording runs (and fails for
    // want of a camera, exit 1).
    const Finished longest =
        runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", "9", "-o", scratch / "rec",
                           "--seconds", "1", "--segment", "7d", "--keep", "3650d"});
    EXPECT_EQ(longest.exitCode, 1) << longest.show();
    EXPECT_NE(longest.err.find("no frame recorded"), std::string::npos) << longest.err;
}
