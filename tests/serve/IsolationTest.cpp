// One faulty camera beside two healthy ones in a real `mxpeg serve`: while
// the faulty camera starts and retries again and again, the healthy
// cameras' pictures keep coming, every one that their cameras sent, and a
// SIGHUP that adds a camera does not wait for the faulty camera's start.
#include "ChildProcess.h"
#include "ServeSupport.h"

#include "camsim/Server.h"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace servetest {
namespace {

// Small pictures at a low rate, so that a busy machine under
// ThreadSanitizer keeps up with both healthy cameras.
constexpr int kFps = 5;
constexpr auto kInterval = std::chrono::milliseconds(1000 / kFps);
// Frames camsim has sent that the server may not have read yet: the
// plug-in's frame queue (5) and the frames on their way to it.
constexpr long long kInFlight = 8;

// One kind of faulty camera: how camsim fails, and the login the camera
// file gives it (none when empty).
struct FaultKind {
    const char* name;
    camsim::Fault fault;
    std::string cameraPassword; // the camera's login; empty: it asks for none
    bool loginInFile;           // the camera file gives User = viewer, Password = right
};

std::string nameOf(const ::testing::TestParamInfo<FaultKind>& info) {
    return info.param.name;
}
void PrintTo(const FaultKind& kind, std::ostream* out) {
    *out << kind.name;
}

// The kinds whose every start waits for the first-picture timeout...
const std::vector<FaultKind> kSlowStarts = {
    {"stall", camsim::Fault::StallOnAccept, "", false},
    {"stall_after_head", camsim::Fault::StallAfterHead, "", false},
    {"unreachable", camsim::Fault::Unreachable, "", false},
    {"trickle", camsim::Fault::Trickle, "", false},
};
// ...and those that fail each start after a few round trips.
const std::vector<FaultKind> kLoginFaults = {
    {"login_refused", camsim::Fault::None, "another", true},
    {"login_loop", camsim::Fault::LoginLoop, "right", true},
};

camsim::ServerConfig healthyCamera() {
    camsim::ServerConfig config;
    config.scene.width = 160;
    config.scene.height = 120;
    config.fps = kFps;
    config.maxLifetime = std::chrono::minutes(10);
    return config;
}

camsim::ServerConfig faultyCamera(const FaultKind& kind) {
    camsim::ServerConfig config = healthyCamera();
    config.fault = kind.fault;
    if (!kind.cameraPassword.empty()) {
        config.auth = {camsim::AuthScheme::Digest, "viewer", kind.cameraPassword, "camsim", 0};
    }
    return config;
}

std::string cameraSection(const std::string& id, std::uint16_t port) {
    return "[Camera]\nIp = 127.0.0.1\nPort = " + std::to_string(port) + "\nId = " + id +
           "\nFrameRate = " + std::to_string(kFps) + "\n";
}

std::string faultySection(const FaultKind& kind, std::uint16_t port, int firstPictureTimeout) {
    std::string section = cameraSection("f", port) +
                          "FirstPictureTimeout = " + std::to_string(firstPictureTimeout) + "\n";
    if (kind.loginInFile) {
        section += "User = viewer\nPassword = right\n";
    }
    return section;
}

// A camera folder of its own in the temporary directory, removed at the end.
struct CameraFolder {
    std::filesystem::path path;
    explicit CameraFolder(const std::string& name)
        : path(std::filesystem::temp_directory_path() /
               ("mxpeg-serve-" + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path);
    }
    ~CameraFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    void write(const std::string& text) const {
        std::ofstream(path / "VdmHalden.ini", std::ios::trunc) << text;
    }
};

std::unique_ptr<Child> startServe(const CameraFolder& folder, bool verbose) {
    std::vector<std::string> argv = {MXPEG_PATH,           "serve",    "--config",
                                     folder.path.string(), "--listen", "127.0.0.1:0"};
    if (verbose) {
        argv.push_back("-v");
    }
    return std::make_unique<Child>(
        argv, true, std::vector<std::string>{"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR}, true);
}

// The port of the URL on the first line ("... mxpeg serve: http://HOST:PORT/").
std::uint16_t portOfFirstLine(const std::string& output) {
    const std::string line = output.substr(0, output.find('\n'));
    const std::size_t slash = line.rfind('/');
    const std::size_t colon = line.rfind(':', slash);
    if (slash == std::string::npos || colon == std::string::npos) {
        return 0;
    }
    return static_cast<std::uint16_t>(std::atoi(line.substr(colon + 1, slash - colon - 1).c_str()));
}

// "2026-12-22T18:10:11.123Z" in milliseconds since the epoch; -1 when malformed.
long long millisecondsOf(const std::string& time) {
    std::tm tm{};
    int milliseconds = 0;
    if (std::sscanf(time.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &milliseconds) != 7) {
        return -1;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<long long>(::timegm(&tm)) * 1000 + milliseconds;
}

// Follows one camera's pictures, one snapshot after another
// (`snapshot.jpg?after=SEQ` waits for a newer one), and keeps each
// picture's sequence number and the time ReadFrame returned it.
class Follower {
public:
    struct Seen {
        std::uint64_t sequence;
        long long time; // ms, the server's picture time
    };
    Follower(std::uint16_t port, std::string id)
        : m_port(port), m_id(std::move(id)), m_thread([this] { run(); }) {}
    ~Follower() { stop(); }
    // Ends the following after the request in progress.
    void stop() {
        m_done.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    void run() {
        std::uint64_t after = 0;
        while (!m_done.load()) {
            const Response r = request(
                m_port,
                "GET /camera/" + m_id + "/snapshot.jpg?width=160&after=" + std::to_string(after) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n\r\n",
                10000ms);
            if (r.status != 200) {
                continue; // 503 while the camera has no picture yet, or is stale
            }
            const std::uint64_t sequence = std::stoull(r.headers.at("x-picture-sequence"));
            const long long time = millisecondsOf(r.headers.at("x-picture-time"));
            EXPECT_GT(sequence, after);
            EXPECT_GE(time, 0) << r.headers.at("x-picture-time");
            after = sequence;
            std::lock_guard lock(m_mutex);
            m_seen.push_back({sequence, time});
        }
    }
    std::uint16_t m_port;
    std::string m_id;
    std::atomic<bool> m_done{false};
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
    std::thread m_thread;
};

struct CameraCounts {
    long long received = -1; // frames_received
    long long dropped = -1;  // capture_frames_dropped (null counts as -1)
    long long startFailures = -1;
    std::string online;
};

CameraCounts countsOf(std::uint16_t port, const std::string& id) {
    const std::string json = get(port, "/camera/" + id + "/status.json").body;
    CameraCounts counts;
    counts.received = jsonNumber(json, "frames_received");
    counts.dropped = jsonNumber(json, "capture_frames_dropped");
    counts.startFailures = jsonNumber(json, "start_failures");
    counts.online = jsonValue(json, "online").value_or("");
    return counts;
}

class FaultyCameraBesideHealthyOnes : public ::testing::TestWithParam<FaultKind> {};

// A short first-picture timeout (3 s) makes the faulty camera start and
// fail again and again; over at least three of its failed starts both
// healthy cameras deliver every picture their cameras sent (none dropped
// by the plug-in's frame queue, the rest still on the way), and no two
// pictures in a row are more than three frame intervals apart.
TEST_P(FaultyCameraBesideHealthyOnes, HealthyCamerasKeepDeliveringEveryPicture) {
    const FaultKind& kind = GetParam();
    camsim::Server a{healthyCamera()};
    camsim::Server b{healthyCamera()};
    camsim::Server f{faultyCamera(kind)};
    const CameraFolder folder(std::string("isolation-") + kind.name);
    folder.write(cameraSection("a", a.port()) + cameraSection("b", b.port()) +
                 faultySection(kind, f.port(), 3));
    const std::unique_ptr<Child> serve = startServe(folder, false);
    ASSERT_TRUE(serve->waitFor(" camera a: online\n", 20000ms)) << serve->output();
    ASSERT_TRUE(serve->waitFor(" camera b: online\n", 20000ms)) << serve->output();
    const std::uint16_t port = portOfFirstLine(serve->output());
    ASSERT_NE(port, 0) << serve->output();

    Follower followA(port, "a");
    Follower followB(port, "b");
    const CameraCounts startA = countsOf(port, "a");
    const CameraCounts startB = countsOf(port, "b");
    const long long sentA = a.framesSent();
    const long long sentB = b.framesSent();
    const long long failuresBefore = countsOf(port, "f").startFailures;
    ASSERT_GE(failuresBefore, 0);
    // Three more of its starts fail: the faulty camera is tried over and over.
    EXPECT_TRUE(eventually([&] { return countsOf(port, "f").startFailures >= failuresBefore + 3; },
                           90000ms))
        << serve->output();
    const CameraCounts endA = countsOf(port, "a");
    const CameraCounts endB = countsOf(port, "b");
    const long long sentDuringA = a.framesSent() - sentA;
    const long long sentDuringB = b.framesSent() - sentB;
    EXPECT_EQ(countsOf(port, "f").online, "false");
    followA.stop();
    followB.stop();

    for (const auto& [id, begin, end, sent, follower] :
         {std::tuple{"a", startA, endA, sentDuringA, &followA},
          std::tuple{"b", startB, endB, sentDuringB, &followB}}) {
        SCOPED_TRACE(std::string("camera ") + id);
        EXPECT_EQ(end.online, "true");
        EXPECT_GT(sent, 5 * kFps); // the window is several seconds long
        EXPECT_EQ(end.dropped, begin.dropped) << "the plug-in's frame queue dropped pictures";
        EXPECT_GE(end.received - begin.received, sent - kInFlight)
            << "pictures received against frames the camera sent";
        const std::vector<Follower::Seen> seen = follower->seen();
        ASSERT_GE(seen.size(), 2u);
        long long longest = 0;
        std::uint64_t longestAfter = 0;
        for (std::size_t i = 1; i < seen.size(); ++i) {
            const long long gap = seen[i].time - seen[i - 1].time;
            if (gap > longest) {
                longest = gap;
                longestAfter = seen[i - 1].sequence;
            }
        }
        EXPECT_LE(longest, 3 * kInterval.count())
            << "longest gap " << longest << " ms after picture " << longestAfter << ", over "
            << seen.size() << " pictures followed";
    }
    EXPECT_EQ(serve->signalAndWait(SIGINT, 40000ms), 0);
}

INSTANTIATE_TEST_SUITE_P(SlowStarts, FaultyCameraBesideHealthyOnes,
                         ::testing::ValuesIn(kSlowStarts), nameOf);
INSTANTIATE_TEST_SUITE_P(Logins, FaultyCameraBesideHealthyOnes, ::testing::ValuesIn(kLoginFaults),
                         nameOf);

class ReloadDuringAStart : public ::testing::TestWithParam<FaultKind> {};

// A SIGHUP that adds a camera while the faulty camera's start waits for
// its first picture (30 s, or serve's 10 s socket timeout for a camera
// that sends nothing) is done, and the new camera online, while that start
// still waits: the reload never waits for another camera's start.
// A second SIGHUP that changes the starting camera ends its start. The log
// says when a start begins (-v: "camera f: offline: connecting") and when
// a reload is done ("SIGHUP: serving N cameras").
TEST_P(ReloadDuringAStart, ASighupDoesNotWaitForTheStartingCamera) {
    const FaultKind& kind = GetParam();
    camsim::Server a{healthyCamera()};
    camsim::Server b{healthyCamera()};
    camsim::Server f{faultyCamera(kind)};
    const CameraFolder folder(std::string("reload-") + kind.name);
    const std::string healthy = cameraSection("a", a.port()) + cameraSection("b", b.port());
    const std::string faulty = faultySection(kind, f.port(), 30);
    folder.write(healthy + faulty);
    const std::unique_ptr<Child> serve = startServe(folder, true);
    ASSERT_TRUE(serve->waitFor(" camera a: online\n", 40000ms)) << serve->output();
    ASSERT_TRUE(serve->waitFor(" camera b: online\n", 40000ms)) << serve->output();
    const std::uint16_t port = portOfFirstLine(serve->output());
    ASSERT_NE(port, 0) << serve->output();
    ASSERT_TRUE(serve->waitFor(" camera f: offline: connecting\n", 40000ms)) << serve->output();
    if (kind.fault != camsim::Fault::Unreachable) {
        // The camera has the start's request: the start is under way.
        ASSERT_TRUE(f.waitForRequests(1, 20000ms));
    }
    ASSERT_EQ(countsOf(port, "f").startFailures, 0);

    folder.write(healthy + faulty + cameraSection("c", a.port()));
    const std::size_t mark = serve->output().size();
    serve->signalAndWait(SIGHUP, 0ms);
    // Well within the start's 30 s; the counters below say whether the
    // start was still waiting.
    ASSERT_TRUE(serve->waitFor("SIGHUP: serving 4 cameras\n", 15000ms, mark)) << serve->output();
    EXPECT_EQ(countsOf(port, "f").startFailures, 0) << "the reload waited for the start to fail";
    EXPECT_TRUE(eventually([&] { return countsOf(port, "c").online == "true"; }, 15000ms));
    EXPECT_EQ(countsOf(port, "f").startFailures, 0)
        << "the new camera came online only after the start failed";

    // Now the starting camera itself changes: its start is ended, not
    // waited for (it would go on for at least 10 s from its beginning).
    folder.write(healthy + faultySection(kind, f.port(), 29) + cameraSection("c", a.port()));
    const std::size_t again = serve->output().size();
    serve->signalAndWait(SIGHUP, 0ms);
    ASSERT_TRUE(serve->waitFor("SIGHUP: serving 4 cameras\n", 5000ms, again)) << serve->output();
    EXPECT_NE(serve->output().find(" camera f: changed, restarted\n", again), std::string::npos)
        << serve->output();
    EXPECT_EQ(serve->signalAndWait(SIGINT, 40000ms), 0);
}

INSTANTIATE_TEST_SUITE_P(SlowStarts, ReloadDuringAStart, ::testing::ValuesIn(kSlowStarts), nameOf);

} // namespace
} // namespace servetest
