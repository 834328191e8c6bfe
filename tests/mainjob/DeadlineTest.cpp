// The commands against cameras that do not cooperate: --seconds ends a
// capture at its time whatever the camera does, Ctrl-C stops capture and
// serve within about a second on a stalled camera, and a login given by
// --user and --password-file reaches the camera without showing up in any
// output.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <camsim/Server.h>

#include "ProgramRunner.h"

using namespace mainjob;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

camsim::ServerConfig smallCamera(camsim::Fault fault, int frames) {
    camsim::ServerConfig config;
    config.scene.width = 160;
    config.scene.height = 96;
    config.fault = fault;
    config.faultFrames = frames;
    return config;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits (bounded) until the capture has written its first picture.
bool firstPictureWritten(const std::string& dir) {
    std::error_code ignored;
    return eventually([&] { return fs::exists(frameFile(dir, 1, "jpg"), ignored); }, 20s);
}

} // namespace

// The 30 s receive timeout and the 10 s first-picture timeout are both far
// beyond the 2 s asked for: each case ends near 2 s or it fails.
TEST(Deadline, SecondsEndsTheCaptureWhateverTheCameraDoes) {
    struct Case {
        camsim::Fault fault;
        int frames; // sent before the fault
        int exitCode;
        std::string expected; // in stdout (exit 0) or stderr (exit 1)
    };
    const Case cases[] = {
        {camsim::Fault::StallAfterHead, 3, 0, "(time up)"},
        {camsim::Fault::Endless, 3, 0, "(time up)"},
        {camsim::Fault::EndlessHead, 0, 1, "no picture from the camera within 2 s"},
        {camsim::Fault::Trickle, 0, 1, "no picture from the camera within 2 s"},
        {camsim::Fault::Endless, 0, 1, "no picture from the camera within 2 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(camsim::faultName(c.fault)));
        Scratch scratch;
        camsim::Server camera(smallCamera(c.fault, c.frames));
        const auto start = Clock::now();
        const Finished r = runMxpeg(scratch, {"capture", "--ip", "127.0.0.1", "--port",
                                              std::to_string(camera.port()), "--seconds", "2", "-o",
                                              scratch / "out"});
        const double took = secondsSince(start);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.show();
        EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find(c.expected), std::string::npos)
            << r.show();
        EXPECT_GE(took, 1.9);
        EXPECT_LT(took, 6.0);
    }
}

TEST(Deadline, InterruptOfACaptureOnAStalledCamera) {
    Scratch scratch;
    camsim::Server camera(smallCamera(camsim::Fault::StallAfterHead, 3));
    const std::string dir = scratch / "out";
    Child capture(
        kMxpeg,
        {"capture", "--ip", "127.0.0.1", "--port", std::to_string(camera.port()), "-o", dir},
        scratch.path(), "capture");
    ASSERT_TRUE(firstPictureWritten(dir)) << capture.outputSoFar();
    // The camera has fallen silent: no picture lets the loop look at the flag.
    const auto start = Clock::now();
    capture.signal(SIGINT);
    const Finished r = capture.wait(20s);
    const double took = secondsSince(start);
    ASSERT_EQ(r.exitCode, 0) << r.show();
    EXPECT_LT(took, 3.0) << r.show();
    const long frames = numberAfter(r.out, R"(: (\d+) frames, 160x96, .*\(interrupted\)\n$)");
    EXPECT_GE(frames, 1) << r.out;
    EXPECT_EQ(countFrameFiles(dir, "jpg"), frames);
}

TEST(Deadline, InterruptOfServeOnAStalledCamera) {
    Scratch scratch;
    camsim::Server camera(smallCamera(camsim::Fault::StallAfterHead, 3));
    Child serve(kMxpeg,
                {"serve", "--ip", "127.0.0.1", "--port", std::to_string(camera.port()), "--listen",
                 "127.0.0.1:0"},
                scratch.path(), "serve");
    ASSERT_TRUE(camera.waitForRequests(1, 20s)) << serve.outputSoFar();
    eventually([&] { return camera.framesSent() >= 3; }, 20s);
    ASSERT_EQ(camera.framesSent(), 3);
    const auto start = Clock::now();
    serve.signal(SIGINT);
    const Finished r = serve.wait(20s);
    const double took = secondsSince(start);
    EXPECT_EQ(r.exitCode, 0) << r.show();
    // Without the wake-up the feed waits out the socket timeout (10 s in serve).
    EXPECT_LT(took, 3.0) << r.show();
}

TEST(Deadline, LoginFromAPasswordFileAndThePasswordShownNowhere) {
    const std::string password = "pw-Zebra-7731";
    for (const camsim::AuthScheme scheme :
         {camsim::AuthScheme::Basic, camsim::AuthScheme::DigestSha256}) {
        SCOPED_TRACE(std::string(camsim::authName(scheme)));
        Scratch scratch;
        camsim::ServerConfig config = smallCamera(camsim::Fault::None, 0);
        config.auth = {scheme, "viewer", password, "camsim", 0};
        camsim::Server camera(config);
        const std::string file = scratch / "password";
        std::ofstream(file) << password << "\nsecond line is not the password\n";
        const Finished r =
            runMxpeg(scratch, {"capture", "--ip", "127.0.0.1", "--port",
                               std::to_string(camera.port()), "--user", "viewer", "--password-file",
                               file, "--frames", "3", "-o", scratch / "out"});
        EXPECT_EQ(r.exitCode, 0) << r.show();
        EXPECT_EQ(countFrameFiles(scratch / "out", "jpg"), 3);
        // A wrong password is a clear error.
        std::ofstream(file) << "wrong\n";
        const Finished wrong =
            runMxpeg(scratch, {"capture", "--ip", "127.0.0.1", "--port",
                               std::to_string(camera.port()), "--user", "viewer", "--password-file",
                               file, "--frames", "3", "-o", scratch / "wrong"});
        EXPECT_EQ(wrong.exitCode, 1) << wrong.show();
        EXPECT_NE(wrong.err.find("authentication failed"), std::string::npos) << wrong.show();
        for (const std::string& text : {r.out, r.err, wrong.out, wrong.err}) {
            EXPECT_EQ(text.find(password), std::string::npos) << text;
        }
    }
}

TEST(Deadline, DemoWithALogin) {
    Scratch scratch;
    const std::string password = "pw-Demo-Heron-5120";
    const std::string file = scratch / "password";
    std::ofstream(file) << password << "\n";
    const Finished r =
        runMxpeg(scratch, {"demo", "--frames", "3", "--size", "160x96", "--user", "viewer",
                           "--password-file", file, "-o", scratch / "out"});
    EXPECT_EQ(r.exitCode, 0) << r.show();
    EXPECT_NE(r.out.find("login viewer (Digest)"), std::string::npos) << r.out;
    EXPECT_EQ(countFrameFiles(scratch / "out", "jpg"), 3);
    EXPECT_EQ(r.out.find(password), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
}
