// capture, record and serve take a camera named by one URL, against the
// simulated camera on loopback: what the camera is asked for, the login of
// the URL's user, and the URLs and option mixes that are refused before
// anything connects. devices shows each camera of a camera file as a URL.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <camsim/Server.h>

#include "ProgramRunner.h"

using namespace mainjob;
namespace fs = std::filesystem;

namespace {

camsim::ServerConfig smallCamera(const std::string& address = "127.0.0.1") {
    camsim::ServerConfig config;
    config.address = address;
    config.scene.width = 160;
    config.scene.height = 96;
    return config;
}

// The camera's answered stream requests.
std::vector<camsim::RequestRecord> answered(const camsim::Server& camera) {
    std::vector<camsim::RequestRecord> out;
    for (const camsim::RequestRecord& r : camera.requests()) {
        if (r.status == 200) {
            out.push_back(r);
        }
    }
    return out;
}

} // namespace

TEST(CameraUrl, CaptureRecordAndServeAskWhatTheUrlSays) {
    Scratch scratch;
    const std::string password = "pw-Url-Osprey-6120";
    camsim::ServerConfig config = smallCamera("::1");
    config.auth = {camsim::AuthScheme::DigestSha256, "viewer", password, "camsim", 0};
    camsim::Server camera(config);
    std::ofstream(scratch / "password") << password << "\n";
    const std::string url = "http://viewer@[::1]:" + std::to_string(camera.port()) +
                            "/?camera=yard%20east&fps=10&stream=MxPEG";
    struct Case {
        const char* command;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"capture", {"--frames", "2", "-o", scratch / "c"}},
        {"record", {"--seconds", "2", "-o", scratch / "r"}},
        {"serve", {"--seconds", "2", "--listen", "127.0.0.1:0"}},
    };
    std::size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<std::string> args = {c.command, url, "--password-file", scratch / "password"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Finished r = runMxpeg(scratch, args);
        ASSERT_EQ(r.exitCode, 0) << r.show();
        EXPECT_EQ((r.out + r.err).find("Osprey"), std::string::npos) << r.show();
        const std::vector<camsim::RequestRecord> log = answered(camera);
        ASSERT_GT(log.size(), before) << "no stream request of " << c.command << " was answered";
        for (std::size_t i = before; i < log.size(); ++i) {
            EXPECT_EQ(log[i].camera, "yard east");
            EXPECT_EQ(log[i].fps, 10);
            EXPECT_EQ(log[i].stream, "MxPEG");
            EXPECT_EQ(log[i].auth, "digest");
        }
        before = log.size();
    }
}

TEST(CameraUrl, RefusedBeforeAnythingConnects) {
    Scratch scratch;
    camsim::Server camera(smallCamera());
    const std::string base = "http://127.0.0.1:" + std::to_string(camera.port()) + "/";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {{"capture", "http://viewer:pw-Hidden-4471@127.0.0.1/", "-o", scratch / "a"},
         2,
         "camera URL: a camera URL never holds a password: give it with --password-file FILE"},
        {{"record", "http://viewer:pw-Hidden-4471@127.0.0.1/", "-o", scratch / "b"},
         2,
         "camera URL: a camera URL never holds a password"},
        {{"serve", "http://viewer:pw-Hidden-4471@127.0.0.1/"},
         2,
         "camera URL: a camera URL never holds a password"},
        {{"capture", base, "--port", "81", "-o", scratch / "c"},
         2,
         "--port beside a camera URL: the port goes in the URL: http://HOST:PORT/"},
        {{"record", base, "--fps", "5", "-o", scratch / "d"},
         2,
         "--fps beside a camera URL: the frame rate goes in the URL: ?fps=N"},
        {{"serve", base, "--ip", "127.0.0.1"}, 2, "give exactly one of a camera URL, --ip"},
        {{"capture", "http://viewer@127.0.0.1/", "--user", "other", "-o", scratch / "e"},
         2,
         "--user beside a camera URL that names its user"},
        {{"capture", base, base, "-o", scratch / "f"}, 2, "one camera URL at most"},
        {{"capture", base + "?fps=0", "-o", scratch / "g"},
         2,
         "camera URL: fps=0 is not a whole number from 1 to 1000"},
        {{"capture", "https://127.0.0.1:" + std::to_string(camera.port()) + "/", "--tls", "-o",
          scratch / "h"},
         2,
         "--tls beside a camera URL: https:// says it"},
        {{"record", base, "--tls-verify", "off", "-o", scratch / "i"},
         2,
         "--tls-verify goes with an https:// camera URL"},
        {{"serve", base, "--tls-verify", "off", "--listen", "127.0.0.1:0"},
         2,
         "--tls-verify goes with an https:// camera URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Finished r = runMxpeg(scratch, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.show();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find("Hidden"), std::string::npos) << r.show();
    }
    EXPECT_EQ(camera.connectionsAccepted(), 0);
}

// The camera file's Url: devices shows every camera as a URL (no password,
// though the file holds one), and an https Url speaks TLS: to a camera that
// answers plain HTTP the start fails in words, and the request never goes
// out in the clear.
TEST(CameraUrl, CameraFileUrlInDevicesAndCapture) {
    Scratch scratch;
    camsim::Server camera(smallCamera());
    const std::string port = std::to_string(camera.port());
    std::ofstream(scratch / "cameras.ini")
        << "[Camera]\nId = yard\nUrl = http://viewer@127.0.0.1:" << port
        << "/?camera=yard&fps=12\nPassword = pw-File-Wren-3318\n"
        << "[Camera]\nId = gate\nIp = 192.0.2.11\nChannel = gate 2\nUseMxPEG = off\n"
        << "[Camera]\nId = tls\nUrl = https://127.0.0.1:" << port << "/\n";
    const Finished devices = runMxpeg(scratch, {"devices", "--config", scratch / "cameras.ini"});
    ASSERT_EQ(devices.exitCode, 0) << devices.show();
    EXPECT_NE(devices.out.find("  url           http://viewer@127.0.0.1:" + port +
                               "/?camera=yard&fps=12&stream=MxPEG\n"),
              std::string::npos)
        << devices.out;
    EXPECT_NE(devices.out.find(
                  "  url           http://192.0.2.11:80/?camera=gate%202&fps=20&stream=full\n"),
              std::string::npos)
        << devices.out;
    EXPECT_NE(devices.out.find("  url           https://127.0.0.1:" + port +
                               "/?camera=right&fps=20&stream=MxPEG\n"),
              std::string::npos)
        << devices.out;
    EXPECT_EQ((devices.out + devices.err).find("Wren"), std::string::npos) << devices.show();

    const Finished yard =
        runMxpeg(scratch, {"capture", "--config", scratch / "cameras.ini", "--device", "yard",
                           "--frames", "2", "-o", scratch / "yard"});
    ASSERT_EQ(yard.exitCode, 0) << yard.show();
    const std::vector<camsim::RequestRecord> log = answered(camera);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().camera, "yard");
    EXPECT_EQ(log.back().fps, 12);

    const std::size_t requests = answered(camera).size();
    const Finished tls =
        runMxpeg(scratch, {"capture", "--config", scratch / "cameras.ini", "--device", "tls",
                           "--frames", "1", "-o", scratch / "tls"});
    EXPECT_EQ(tls.exitCode, 1) << tls.show();
    EXPECT_NE(tls.err.find("plain HTTP, not TLS"), std::string::npos) << tls.err;
    EXPECT_EQ(answered(camera).size(), requests) << "the request went out in the clear";
}
