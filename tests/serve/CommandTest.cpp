// The `mxpeg serve` program: usage errors, runtime errors, and a camera that
// refuses while the server keeps running.
#include "ChildProcess.h"
#include "ServeSupport.h"

#include "camsim/Server.h"

namespace servetest {
namespace {

struct ProgramRun {
    int exit = -1;
    std::string output; // standard output and error
};

ProgramRun serve(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {MXPEG_PATH, "serve"});
    Child child(arguments, true, {"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR}, true);
    ProgramRun run;
    run.output = child.allOutput(20000ms);
    run.exit = child.signalAndWait(0, 20000ms);
    return run;
}

TEST(ServeCommand, UsageErrorsExitWith2) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--ip", "127.0.0.1", "--demo"},
        {"--demo", "--listen", "nowhere"},
        {"--demo", "--listen", "127.0.0.1:99999"},
        {"--demo", "extra"},
        {"--demo", "--fps", "fast"},
    };
    for (const auto& arguments : cases) {
        const ProgramRun run = serve(arguments);
        EXPECT_EQ(run.exit, 2) << run.output;
        EXPECT_NE(run.output.find("usage"), std::string::npos) << run.output;
    }
}

TEST(ServeCommand, RuntimeErrorsExitWith1AndNameWhatFailed) {
    // A port in use.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ProgramRun run = serve({"--demo", "--listen", busy});
    ::close(fd);
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_NE(run.output.find("listen " + busy), std::string::npos) << run.output;

    run = serve({"--demo", "--listen", "127.0.0.1:0", "--plugin", "/nonexistent/libVdmHalden.so"});
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_NE(run.output.find("/nonexistent/libVdmHalden.so"), std::string::npos) << run.output;
}

TEST(ServeCommand, KeepsServingWhileTheCameraRefusesAndSaysWhy) {
    camsim::ServerConfig config;
    config.fault = camsim::Fault::Refuse;
    camsim::Server camera(config);
    const std::string port = std::to_string(camera.port());
    const ProgramRun run =
        serve({"--ip", "127.0.0.1", "--port", port, "--listen", "127.0.0.1:0", "--seconds", "2"});
    EXPECT_EQ(run.exit, 0) << run.output;
    EXPECT_NE(run.output.find("camera 127.0.0.1: offline: start: "), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("0 frames received"), std::string::npos) << run.output;
}

} // namespace
} // namespace servetest
