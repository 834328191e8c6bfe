// The `mxpeg serve` program: usage errors, runtime errors, and a camera that
// refuses while the server keeps running.
#include "ChildProcess.h"
#include "ServeCommand.h"
#include "ServeSupport.h"

#include "camsim/Server.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace servetest {
namespace {

TEST(ServeCommand, UsageErrorsExitWith2) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--ip", "127.0.0.1", "--demo"},
        {"--demo", "--listen", "nowhere"},
        {"--demo", "--listen", "127.0.0.1:99999"},
        {"--demo", "--listen", "::1:8090"}, // IPv6 without brackets
        {"--demo", "--listen", "[]:8090"},
        {"--demo", "--listen", "8090"},
        {"--demo", "extra"},
        {"--demo", "--fps", "fast"},
        {"--demo", "--allow-host", "camwall.example:8090"}, // the port is the server's
        {"--demo", "--allow-host", ""},
        {"--demo", "--allow-host", "a/b"},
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
    // The port stays zero, so bind picks a free one and getsockname reads it back into the same
    // struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening, not just binding, holds the port: on Linux a socket with SO_REUSEADDR may share a
    // port that is merely bound, but not one that is listened on.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The socket is closed only after serve has returned, so the port is taken for the whole run.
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
    // --seconds makes the program end by itself, so exit code 0 here means that it ran its time
    // out although the camera never let it in.
    const ProgramRun run =
        serve({"--ip", "127.0.0.1", "--port", port, "--listen", "127.0.0.1:0", "--seconds", "2"});
    EXPECT_EQ(run.exit, 0) << run.output;
    // The leading space and the line end pin the match to the whole tail of a log line, so extra
    // words after the reason would fail the test.
    EXPECT_NE(run.output.find(" camera 127.0.0.1: offline: the camera refused the connection\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("0 frames received"), std::string::npos) << run.output;
}

// One GET over IPv4 or IPv6 loopback, with the Host header `host` (by
// default the loopback address and the port); the status code, 0 when no
// answer, -1 when the connection was refused.
int statusOver(int family, std::uint16_t port, const std::string& path, std::string host = {}) {
    Connection c(family == AF_INET6 ? "::1" : "127.0.0.1", port);
    if (!c.connected()) {
        return -1;
    }
    if (host.empty()) {
        host = (family == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
    }
    c.send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    c.readToEnd(5000ms);
    return parseResponse(c.text(), true).status;
}

// Probes by binding port 0 on ::1, which fails when the machine has no such address or no IPv6 at
// all.
bool ipv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// The port of the URL on the first line ("... http://HOST:PORT/").
std::uint16_t portOfUrl(const std::string& line) {
    const std::size_t slash = line.rfind('/');
    const std::size_t colon = line.rfind(':', slash);
    if (slash == std::string::npos || colon == std::string::npos) {
        return 0;
    }
    return static_cast<std::uint16_t>(std::atoi(line.substr(colon + 1, slash - colon - 1).c_str()));
}

// A camera with a login, given with --user and --password-file: the
// pictures come, and the password is on no page, in no status and in no
// line of the log.
TEST(ServeCommand, LoginFromAPasswordFileIsShownNowhere) {
    const std::string password = "pw-Serve-Lynx-4410";
    camsim::ServerConfig config;
    config.scene.width = 160;
    config.scene.height = 96;
    config.auth = {camsim::AuthScheme::Digest, "viewer", password, "camsim", 0};
    camsim::Server camera(config);
    const haldentest::Scratch scratch;
    const std::string file = scratch.write("password", password + "\n");
    Child child({MXPEG_PATH, "serve", "--ip", "127.0.0.1", "--port", std::to_string(camera.port()),
                 "--id", "yard", "--user", "viewer", "--password-file", file, "--listen",
                 "127.0.0.1:0", "-v"},
                true, {"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR}, true);
    const std::string line = child.firstLine(15000ms);
    const std::uint16_t port = portOfUrl(line);
    ASSERT_NE(port, 0) << line;
    // The login worked: the camera logged a request with it, and a
    // picture arrived.
    ASSERT_TRUE(eventually(
        [&] {
            for (const camsim::RequestRecord& r : camera.requests()) {
                if (r.status == 200 && r.auth == "digest") {
                    return true;
                }
            }
            return false;
        },
        15000ms));
    ASSERT_TRUE(
        eventually([&] { return get(port, "/camera/yard/snapshot.jpg").status == 200; }, 15000ms));
    std::string everything = line + "\n";
    for (const char* path : {"/", "/status.json", "/camera/yard/status.json", "/metrics"}) {
        const Response r = get(port, path);
        EXPECT_EQ(r.status, 200) << path;
        everything += r.body;
    }
    EXPECT_EQ(child.signalAndWait(SIGINT, 20000ms), 0);
    everything += child.allOutput(5000ms);
    EXPECT_NE(everything.find("yard"), std::string::npos); // the search sees the pages
    EXPECT_EQ(everything.find(password), std::string::npos) << everything;
    // -v: a picture's request is logged with its answer's status, as others are.
    EXPECT_NE(everything.find(" GET /camera/yard/snapshot.jpg -> 200\n"), std::string::npos)
        << everything;
}

// Each form of --listen serves on the addresses it names. (That it serves
// nowhere else cannot be seen from here: another process may hold the same
// port number on the other address.)
TEST(ServeCommand, ListensWhereListenSays) {
    const bool v6 = ipv6Loopback();
    struct Case {
        std::string listen;
        bool overIpv4;
        bool overIpv6;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:0", true, false},
        {"localhost:0", true, false},
        {"[::1]:0", false, true},
        {":0", true, true}, // every address (no login: the test is alone on loopback)
    };
    for (const Case& c : cases) {
        if (!v6 && c.overIpv6) {
            continue; // no IPv6 loopback on this machine
        }
        SCOPED_TRACE(c.listen);
        Child child({MXPEG_PATH, "serve", "--demo", "--listen", c.listen, "--no-login", "-q"}, true,
                    {"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR});
        const std::string line = child.firstLine(15000ms);
        const std::uint16_t port = portOfUrl(line);
        ASSERT_NE(port, 0) << line;
        if (c.overIpv4) {
            EXPECT_EQ(statusOver(AF_INET, port, "/status.json"), 200);
        }
        if (c.overIpv6) {
            EXPECT_EQ(statusOver(AF_INET6, port, "/status.json"), 200);
        }
        EXPECT_EQ(child.signalAndWait(SIGINT, 20000ms), 0);
    }
}

// On every address, a request is answered when its Host names the address
// it came in on or a name of --allow-host (each with the port), and only
// then.
TEST(ServeCommand, AnswersTheHostNamesAllowHostGives) {
    Child child({MXPEG_PATH, "serve", "--demo", "--listen", ":0", "--no-login", "--allow-host",
                 "camwall.example", "--allow-host", "Wall.Local", "-q"},
                true, {"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR});
    const std::string line = child.firstLine(15000ms);
    const std::uint16_t port = portOfUrl(line);
    ASSERT_NE(port, 0) << line;
    const std::string p = ":" + std::to_string(port);
    EXPECT_EQ(statusOver(AF_INET, port, "/status.json", "camwall.example" + p), 200);
    EXPECT_EQ(statusOver(AF_INET, port, "/status.json", "wall.local" + p), 200);
    EXPECT_EQ(statusOver(AF_INET, port, "/status.json", "127.0.0.1" + p), 200);
    EXPECT_EQ(statusOver(AF_INET, port, "/status.json", "attacker.example" + p), 421);
    EXPECT_EQ(statusOver(AF_INET, port, "/status.json", "camwall.example:1"), 421);
    if (ipv6Loopback()) {
        EXPECT_EQ(statusOver(AF_INET6, port, "/status.json", "[::1]" + p), 200);
        EXPECT_EQ(statusOver(AF_INET6, port, "/status.json", "attacker.example" + p), 421);
    }
    EXPECT_EQ(child.signalAndWait(SIGINT, 20000ms), 0);
}

// SIGHUP reads the camera file again: a camera added, one changed (another
// port), then a broken file that keeps both. Every log line starts with its
// UTC time; -v logs the requests.
TEST(ServeCommand, SighupReadsTheCameraFileAgain) {
    camsim::Server first{camsim::ServerConfig{}};
    camsim::Server second{camsim::ServerConfig{}};
    const haldentest::Scratch scratch;
    const auto dir = scratch.path();
    const auto write = [&](const std::string& text) {
        std::ofstream(dir / "VdmHalden.ini", std::ios::trunc) << text;
    };
    const auto camera = [](const std::string& id, std::uint16_t port) {
        return "[Camera]\nIp = 127.0.0.1\nPort = " + std::to_string(port) + "\nId = " + id +
               "\nDisplayName = " + id + "\n";
    };
    write(camera("a", first.port()));
    Child child({MXPEG_PATH, "serve", "--config", dir.string(), "--listen", "127.0.0.1:0", "-v"},
                true, {"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR}, true);
    ASSERT_TRUE(child.waitFor("camera a: online\n", 20000ms)) << child.output();
    const std::uint16_t port = portOfUrl(child.output().substr(0, child.output().find('\n')));
    ASSERT_NE(port, 0) << child.output();
    const auto addresses = [&] {
        const std::string j = get(port, "/status.json").body;
        std::map<std::string, std::string> out;
        for (std::size_t at = j.find("{\"id\":"); at != std::string::npos;
             at = j.find("{\"id\":", at + 1)) {
            const std::string object = j.substr(at, j.find('}', at) - at);
            out[*jsonValue(object, "id")] = jsonValue(object, "address").value_or("");
        }
        return out;
    };
    const std::string a1 = "\"127.0.0.1:" + std::to_string(first.port()) + "\"";
    const std::string a2 = "\"127.0.0.1:" + std::to_string(second.port()) + "\"";
    EXPECT_EQ(addresses(), (std::map<std::string, std::string>{{"\"a\"", a1}}));

    write(camera("a", second.port()) + camera("b", first.port()));
    std::size_t mark = child.output().size();
    child.signalAndWait(SIGHUP, 0ms);
    ASSERT_TRUE(child.waitFor("SIGHUP: serving 2 cameras\n", 20000ms, mark)) << child.output();
    EXPECT_NE(child.output().find("camera a: changed, restarted\n", mark), std::string::npos);
    EXPECT_NE(child.output().find("camera b: added\n", mark), std::string::npos);
    EXPECT_EQ(addresses(), (std::map<std::string, std::string>{{"\"a\"", a2}, {"\"b\"", a1}}));

    write(camera("b", first.port()));
    mark = child.output().size();
    child.signalAndWait(SIGHUP, 0ms);
    ASSERT_TRUE(child.waitFor("SIGHUP: serving 1 camera\n", 20000ms, mark)) << child.output();
    EXPECT_NE(child.output().find("camera a: removed\n", mark), std::string::npos);
    EXPECT_EQ(addresses(), (std::map<std::string, std::string>{{"\"b\"", a1}}));

    write("[Camera\nIp = ");
    mark = child.output().size();
    child.signalAndWait(SIGHUP, 0ms);
    ASSERT_TRUE(child.waitFor("reload failed, keeping the cameras read before: ", 20000ms, mark))
        << child.output();
    ASSERT_TRUE(child.waitFor("SIGHUP: serving 1 camera\n", 20000ms, mark)) << child.output();
    EXPECT_EQ(addresses(), (std::map<std::string, std::string>{{"\"b\"", a1}}));

    EXPECT_EQ(child.signalAndWait(SIGINT, 20000ms), 0);
    child.waitFor("\n(the end)", 2000ms); // the rest of the output
    const std::string& out = child.output();
    EXPECT_NE(out.find(" GET /status.json -> 200\n"), std::string::npos) << out;
    const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z .*)");
    std::size_t lines = 0;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        ++lines;
        at = end == std::string::npos ? out.size() : end + 1;
    }
    EXPECT_GT(lines, 10u);
}

// A reload keeps what did not change running: a viewer of an unchanged
// camera keeps its one stream connection and goes on receiving pictures
// (their sequence goes on, a restarted capture's would begin again), its
// counters go on and no reconnect is counted; the changed camera restarts
// (its viewer's stream ends) in its place on the page, the removed one
// answers 404, the added one is served.
TEST(ServeCommand, SighupKeepsUnchangedCamerasRunning) {
    camsim::Server first{camsim::ServerConfig{}};
    camsim::Server second{camsim::ServerConfig{}};
    const haldentest::Scratch scratch;
    const auto dir = scratch.path();
    const auto camera = [](const std::string& id, std::uint16_t port, int fps) {
        return "[Camera]\nIp = 127.0.0.1\nPort = " + std::to_string(port) + "\nId = " + id +
               "\nFrameRate = " + std::to_string(fps) + "\n";
    };
    std::ofstream(dir / "VdmHalden.ini", std::ios::trunc)
        << camera("a", first.port(), 25) << camera("b", first.port(), 10)
        << camera("c", second.port(), 25);
    Child child({MXPEG_PATH, "serve", "--config", dir.string(), "--listen", "127.0.0.1:0"}, true,
                {"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR}, true);
    for (const char* line : {" camera a: online\n", " camera b: online\n", " camera c: online\n"}) {
        ASSERT_TRUE(child.waitFor(line, 20000ms)) << line << child.output();
    }
    const std::uint16_t port = portOfUrl(child.output().substr(0, child.output().find('\n')));
    ASSERT_NE(port, 0) << child.output();

    StreamClient viewerA(port, "/camera/a/stream.mjpeg");
    StreamClient viewerB(port, "/camera/b/stream.mjpeg");
    ASSERT_TRUE(viewerA.readParts(3, 20000ms));
    ASSERT_TRUE(viewerB.readParts(1, 20000ms));
    const long long receivedBefore =
        jsonNumber(get(port, "/camera/a/status.json").body, "frames_received");
    ASSERT_GT(receivedBefore, 0);

    std::ofstream(dir / "VdmHalden.ini", std::ios::trunc)
        << camera("a", first.port(), 25) << camera("b", first.port(), 12)
        << camera("d", second.port(), 25);
    const std::size_t mark = child.output().size();
    child.signalAndWait(SIGHUP, 0ms);
    ASSERT_TRUE(child.waitFor("SIGHUP: serving 3 cameras\n", 20000ms, mark)) << child.output();
    const std::string log = child.output().substr(mark);
    for (const char* line :
         {" camera a: unchanged, kept running\n", " camera b: changed, restarted\n",
          " camera c: removed\n", " camera d: added\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }

    // a's viewer: the same connection, pictures after the reload too.
    const std::size_t partsAtReload = viewerA.reader().parts().size();
    ASSERT_TRUE(viewerA.readParts(partsAtReload + 5, 20000ms)) << "a's stream ended";
    std::uint64_t last = 0;
    for (auto& part : viewerA.reader().parts()) {
        const std::uint64_t sequence = std::stoull(part.headers["x-picture-sequence"]);
        EXPECT_GT(sequence, last);
        last = sequence;
    }
    EXPECT_FALSE(viewerA.connection().closed());
    // b's viewer watched a camera that restarted: its stream ended.
    viewerB.connection().readToEnd(20000ms);
    EXPECT_TRUE(viewerB.connection().closed());

    const std::string a = get(port, "/camera/a/status.json").body;
    EXPECT_GT(jsonNumber(a, "frames_received"), receivedBefore) << a;
    EXPECT_EQ(jsonNumber(a, "reconnects"), 0) << a;
    EXPECT_EQ(jsonNumber(a, "stream_clients"), 1) << a;
    EXPECT_EQ(get(port, "/camera/c/status.json").status, 404);
    EXPECT_TRUE(eventually(
        [&] { return jsonValue(get(port, "/camera/d/status.json").body, "online") == "true"; },
        20000ms));
    // The changed camera in its old place, the added one last.
    const std::string all = get(port, "/status.json").body;
    const std::size_t atA = all.find("{\"id\":\"a\"");
    const std::size_t atB = all.find("{\"id\":\"b\"");
    const std::size_t atD = all.find("{\"id\":\"d\"");
    ASSERT_NE(atD, std::string::npos) << all;
    EXPECT_LT(atA, atB) << all;
    EXPECT_LT(atB, atD) << all;
    EXPECT_EQ(child.signalAndWait(SIGINT, 20000ms), 0);
}

// A camera whose id the server renames (taken, or not usable in a URL) is
// named in every log line as it is served: its online line, its reload line.
TEST(ServeCommand, LogLinesNameCamerasByTheIdTheyAreServedAs) {
    camsim::Server first{camsim::ServerConfig{}};
    camsim::Server second{camsim::ServerConfig{}};
    camsim::Server third{camsim::ServerConfig{}};
    const haldentest::Scratch scratch;
    const auto dir = scratch.path();
    const auto camera = [](const std::string& id, std::uint16_t port) {
        return "[Camera]\nIp = 127.0.0.1\nPort = " + std::to_string(port) + "\nId = " + id + "\n";
    };
    std::ofstream(dir / "VdmHalden.ini", std::ios::trunc)
        << camera("cam", first.port()) << camera("cam", second.port())
        << camera("x\xE9y", third.port());
    Child child({MXPEG_PATH, "serve", "--config", dir.string(), "--listen", "127.0.0.1:0"}, true,
                {"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR}, true);
    for (const char* line :
         {" camera cam: online\n", " camera cam-2: online\n", " camera x_y: online\n"}) {
        EXPECT_TRUE(child.waitFor(line, 20000ms)) << line << child.output();
    }
    const std::size_t mark = child.output().size();
    child.signalAndWait(SIGHUP, 0ms);
    ASSERT_TRUE(child.waitFor("SIGHUP: serving 3 cameras\n", 20000ms, mark)) << child.output();
    EXPECT_NE(child.output().find(" camera cam-2: unchanged", mark), std::string::npos)
        << child.output();
    EXPECT_EQ(child.signalAndWait(SIGINT, 20000ms), 0);
    child.waitFor("\n(the end)", 2000ms);
    EXPECT_EQ(child.output().find('\xE9'), std::string::npos) << child.output();
}

// A reload never closes the listening socket: a client that connects
// meanwhile waits in its queue and is answered, none is refused. One client
// asks again and again; at most its one request in flight per reload may be
// closed unanswered.
TEST(ServeCommand, AReloadRefusesNoConnection) {
    camsim::Server sim{camsim::ServerConfig{}};
    const haldentest::Scratch scratch;
    const auto dir = scratch.path();
    std::ofstream(dir / "VdmHalden.ini", std::ios::trunc)
        << "[Camera]\nIp = 127.0.0.1\nPort = " << sim.port() << "\nId = a\n";
    Child child({MXPEG_PATH, "serve", "--config", dir.string(), "--listen", "127.0.0.1:0"}, true,
                {"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR}, true);
    ASSERT_TRUE(child.waitFor("camera a: online\n", 20000ms)) << child.output();
    const std::uint16_t port = portOfUrl(child.output().substr(0, child.output().find('\n')));
    ASSERT_NE(port, 0) << child.output();

    std::atomic<bool> done{false};
    int refused = 0;
    int unanswered = 0;
    int answered = 0;
    std::thread client([&] {
        while (!done.load()) {
            const int status = statusOver(AF_INET, port, "/status.json");
            (status < 0 ? refused : status == 200 ? answered : unanswered) += 1;
        }
    });
    constexpr int kReloads = 3;
    for (int i = 0; i < kReloads; ++i) {
        const std::size_t mark = child.output().size();
        child.signalAndWait(SIGHUP, 0ms);
        EXPECT_TRUE(child.waitFor("SIGHUP: serving 1 camera\n", 20000ms, mark)) << child.output();
    }
    done.store(true);
    client.join();
    EXPECT_EQ(refused, 0);
    EXPECT_LE(unanswered, kReloads);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(statusOver(AF_INET, port, "/camera/a/status.json"), 200);
    EXPECT_EQ(child.signalAndWait(SIGINT, 20000ms), 0);
}

} // namespace
} // namespace servetest
