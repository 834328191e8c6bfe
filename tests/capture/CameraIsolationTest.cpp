// One camera never holds up another: a camera that stalls, never accepts,
// trickles or refuses the login, beside healthy cameras captured in the same
// process. Its starts and retries must not stop the others' pictures, and a
// stop, a disconnect or an unplug during its start must not wait for it.
#include "CaptureSupport.h"

#include <camsim/Server.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using namespace halden_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

enum class Fault {
    Stall,          // accepts, reads the request, sends nothing
    StallAfterHead, // the answer's head, then nothing
    NeverAccepts,   // a listener whose accept queue is full: the SYN is dropped
    Trickle,        // the stream, one byte every 20 ms: no picture in time
    LoginRefused,   // asks for a login and refuses the one given
    LoginLoops,     // answers every request with 401 and a fresh challenge
};

std::string faultName(Fault fault) {
    switch (fault) {
    case Fault::Stall:
        return "Stall";
    case Fault::StallAfterHead:
        return "StallAfterHead";
    case Fault::NeverAccepts:
        return "NeverAccepts";
    case Fault::Trickle:
        return "Trickle";
    case Fault::LoginRefused:
        return "LoginRefused";
    case Fault::LoginLoops:
        return "LoginLoops";
    }
    return "?";
}

// Whether a start of this camera waits (for its first-picture timeout or
// longer) rather than failing at once.
bool startWaits(Fault fault) {
    return fault != Fault::LoginRefused && fault != Fault::LoginLoops;
}

camsim::SceneConfig smallScene() {
    camsim::SceneConfig scene;
    scene.width = 160;
    scene.height = 96;
    return scene;
}

// Whether a connect of this machine to `port` on loopback waits for its
// answer: a socket in SYN_SENT towards it.
bool connectPending(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", static_cast<unsigned>(port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, status;
        fields >> slot >> local >> remote >> status;
        if (status == "02" && remote.size() > 5 &&
            remote.compare(remote.size() - 5, 5, suffix) == 0) {
            return true;
        }
    }
    return false;
}

// One faulty camera of the given kind, and the Connect parameters of a
// device for it.
class FaultyCamera {
public:
    explicit FaultyCamera(Fault fault) : m_fault(fault) {
        camsim::ServerConfig config;
        config.scene = smallScene();
        switch (fault) {
        case Fault::Stall:
            config.fault = camsim::Fault::StallOnAccept;
            break;
        case Fault::StallAfterHead:
            config.fault = camsim::Fault::StallAfterHead;
            config.faultFrames = 0;
            break;
        case Fault::NeverAccepts:
            config.fault = camsim::Fault::Unreachable;
            break;
        case Fault::Trickle:
            config.fault = camsim::Fault::Trickle;
            break;
        case Fault::LoginRefused:
            config.auth.scheme = camsim::AuthScheme::Digest;
            config.auth.user = "viewer";
            config.auth.password = "the camera's own";
            break;
        case Fault::LoginLoops:
            config.fault = camsim::Fault::LoginLoop;
            break;
        }
        m_server = std::make_unique<camsim::Server>(config);
    }

    int port() const { return m_server->port(); }

    // A device for the camera; a start gives up after `timeoutSeconds`
    // without a picture.
    VDeviceHandle connect(const VDeviceManagerInterface& dm, int timeoutSeconds) const {
        const std::string portText = std::to_string(port());
        const std::string timeout = std::to_string(timeoutSeconds);
        const bool login = m_fault == Fault::LoginRefused || m_fault == Fault::LoginLoops;
        Bag bag{{L"Ip", "127.0.0.1"},
                {L"Port", portText.c_str()},
                {L"FirstPictureTimeout", timeout.c_str()},
                {L"DisplayName", "faulty"}};
        if (login) {
            VHandle v = nullptr;
            VValueCreateFromStringA("viewer", 0, &v);
            VPropertyBagAddW(bag.get(), L"User", v);
            VObjectUnref(v);
            VValueCreateFromStringA("a wrong one", 0, &v);
            VPropertyBagAddW(bag.get(), L"Password", v);
            VObjectUnref(v);
        }
        VDeviceHandle device = nullptr;
        EXPECT_EQ(dm.Connect(bag.get(), &device, nullptr), 0) << lastError();
        return device;
    }

    // Waits until the camera has seen the start's connection (for the
    // camera that never accepts: until the start's connect waits).
    void waitForTheStart() const {
        if (m_fault == Fault::NeverAccepts) {
            ASSERT_TRUE(haldentest::eventually([this] { return connectPending(port()); }, 20000ms));
        } else {
            ASSERT_TRUE(m_server->waitForRequests(1, 20000ms));
        }
    }

private:
    Fault m_fault;
    std::unique_ptr<camsim::Server> m_server;
};

constexpr int kHealthyFps = 5;
constexpr auto kFrameInterval = std::chrono::milliseconds(1000 / kHealthyFps);

// A healthy camera captured in the test's process, read on a thread of its
// own as a host application does, with the arrival time of every picture.
class HealthyCapture {
public:
    HealthyCapture(const VDeviceManagerInterface& dm, int seed) : m_dm(dm) {
        camsim::ServerConfig config;
        config.scene = smallScene();
        config.scene.seed = static_cast<std::uint64_t>(seed);
        config.fps = kHealthyFps;
        m_camera = std::make_unique<camsim::Server>(config);
        m_device = connectCamera(dm, m_camera->port());
        EXPECT_EQ(dm.StartCapturing(m_device, CallbackLog::callback, m_log.context()), 0)
            << lastError();
        m_reader = std::thread([this] { read(); });
    }
    ~HealthyCapture() { finish(); }
    HealthyCapture(const HealthyCapture&) = delete;
    HealthyCapture& operator=(const HealthyCapture&) = delete;

    // Ends the reads (after the next picture) and the capture; after an
    // unplug only the reads, which the end of the device has ended.
    void finish(bool stopCapture = true) {
        if (!m_reader.joinable()) {
            return;
        }
        m_stop.store(true);
        m_reader.join();
        if (stopCapture) {
            EXPECT_EQ(m_dm.StopCapturing(m_device, m_log.context()), 0) << lastError();
        }
    }

    struct Arrival {
        Clock::time_point time;
        std::uint64_t sequence;
        std::uint64_t dropped;
    };
    std::vector<Arrival> arrivals() const {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }
    std::size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_arrivals.size();
    }
    long long framesSent() const { return m_camera->framesSent(); }
    VResult readResult() const { return m_readResult.load(); }

private:
    void read() {
        while (!m_stop.load()) {
            const ReadPicture p = readFrame(m_dm, m_device, m_log.context());
            if (p.result < 0 || !p.image) {
                m_readResult.store(p.result < 0 ? p.result : V_E_FAIL);
                return;
            }
            std::lock_guard lock(m_mutex);
            m_arrivals.push_back({Clock::now(), std::stoull(p.sequence), std::stoull(p.dropped)});
        }
    }

    const VDeviceManagerInterface& m_dm;
    std::unique_ptr<camsim::Server> m_camera;
    VDeviceHandle m_device = nullptr;
    CallbackLog m_log;
    std::atomic<bool> m_stop{false};
    std::atomic<VResult> m_readResult{0};
    mutable std::mutex m_mutex;
    std::vector<Arrival> m_arrivals;
    std::thread m_reader;
};

std::string describe(const std::vector<HealthyCapture::Arrival>& arrivals, std::size_t at) {
    return "picture " + std::to_string(arrivals[at].sequence) + " came " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              arrivals[at].time - arrivals[at - 1].time)
                              .count()) +
           " ms after picture " + std::to_string(arrivals[at - 1].sequence);
}

class CameraIsolation : public ::testing::TestWithParam<Fault> {
protected:
    void SetUp() override { ASSERT_TRUE(host.start()); }
    const VDeviceManagerInterface& dm() const { return host.table(); }
    ModuleHost host;
};

std::string caseName(const ::testing::TestParamInfo<Fault>& info) {
    return faultName(info.param);
}

} // namespace

// The faulty camera is started again and again, as a host that retries does,
// while two healthy cameras are read. Their pictures keep coming at the
// camera's pace: every one of them, in order, none more than three frame
// intervals after the one before.
TEST_P(CameraIsolation, HealthyCamerasKeepTheirPaceWhileAFaultyOneStarts) {
    const Fault fault = GetParam();
    FaultyCamera faulty(fault);
    HealthyCapture first(dm(), 21);
    HealthyCapture second(dm(), 22);
    VDeviceHandle device = faulty.connect(dm(), 2);
    ASSERT_TRUE(
        haldentest::eventually([&] { return first.count() > 0 && second.count() > 0; }, 20000ms));
    const Clock::time_point from = Clock::now();

    // Two and a half first-picture timeouts of starts and retries.
    CallbackLog faultyLog;
    int starts = 0;
    while (Clock::now() - from < 5s) {
        const VResult r = dm().StartCapturing(device, CallbackLog::callback, faultyLog.context());
        ++starts;
        EXPECT_LT(r, 0) << "start " << starts << " of a camera that gives no picture";
        if (r >= 0) {
            dm().StopCapturing(device, faultyLog.context());
        }
        if (!startWaits(fault)) {
            std::this_thread::sleep_for(100ms); // a retrying host's pause, not a synchronisation
        }
    }
    const Clock::time_point to = Clock::now();
    EXPECT_GE(starts, 2);
    EXPECT_EQ(faultyLog.calls.load(), 0) << "no start began a capture";

    for (HealthyCapture* healthy : {&first, &second}) {
        healthy->finish();
        EXPECT_EQ(healthy->readResult(), 0) << lastError();
        const std::vector<HealthyCapture::Arrival> arrivals = healthy->arrivals();
        ASSERT_FALSE(arrivals.empty());
        // Nothing lost: the pictures are numbered without a hole, the queue
        // dropped none, and all the camera sent arrived but for the frame
        // in flight (a picture is complete when the next frame begins).
        for (std::size_t i = 1; i < arrivals.size(); ++i) {
            ASSERT_EQ(arrivals[i].sequence, arrivals[i - 1].sequence + 1) << describe(arrivals, i);
        }
        EXPECT_EQ(arrivals.back().dropped, 0u);
        EXPECT_GE(static_cast<long long>(arrivals.back().sequence) + 2, healthy->framesSent());
        // And on time while the faulty camera started.
        for (std::size_t i = 1; i < arrivals.size(); ++i) {
            if (arrivals[i].time > from && arrivals[i - 1].time < to) {
                EXPECT_LE(arrivals[i].time - arrivals[i - 1].time, 3 * kFrameInterval)
                    << describe(arrivals, i);
            }
        }
    }
}

namespace {

enum class Action { Stop, Disconnect, Unplug };

struct DuringStart {
    Fault fault;
    Action action;
};

std::string actionName(Action action) {
    switch (action) {
    case Action::Stop:
        return "Stop";
    case Action::Disconnect:
        return "Disconnect";
    case Action::Unplug:
        return "Unplug";
    }
    return "?";
}

class EndDuringStart : public ::testing::TestWithParam<DuringStart> {
protected:
    void SetUp() override { ASSERT_TRUE(host.start()); }
    const VDeviceManagerInterface& dm() const { return host.table(); }
    ModuleHost host;
};

std::vector<DuringStart> endCases() {
    std::vector<DuringStart> cases;
    for (Fault fault : {Fault::Stall, Fault::StallAfterHead, Fault::NeverAccepts, Fault::Trickle}) {
        for (Action action : {Action::Stop, Action::Disconnect, Action::Unplug}) {
            cases.push_back({fault, action});
        }
    }
    return cases;
}

std::string endCaseName(const ::testing::TestParamInfo<DuringStart>& info) {
    return faultName(info.param.fault) + actionName(info.param.action);
}

} // namespace

// A start that waits for a camera that gives nothing (here with a
// first-picture timeout of 30 s) ends as soon as the host stops the capture,
// disconnects the camera or unplugs the module, and that call does not wait
// for the camera. Meanwhile the device answers at once, and a healthy
// camera's capture goes on.
TEST_P(EndDuringStart, TheCallReturnsAtOnceAndTheStartFails) {
    const DuringStart c = GetParam();
    FaultyCamera faulty(c.fault);
    auto healthy = std::make_unique<HealthyCapture>(dm(), 31);
    VDeviceHandle device = faulty.connect(dm(), 30);
    CallbackLog faultyLog;
    std::promise<VResult> started;
    std::future<VResult> startResult = started.get_future();
    std::thread starter([&] {
        started.set_value(dm().StartCapturing(device, CallbackLog::callback, faultyLog.context()));
    });
    faulty.waitForTheStart();

    // The device's queries and a second start do not wait for the first.
    const Clock::time_point asked = Clock::now();
    VBool capturing = 1;
    EXPECT_EQ(dm().IsCapturing(device, &capturing, faultyLog.context()), 0);
    EXPECT_EQ(capturing, 0);
    EXPECT_EQ(formats(dm(), device).count, 0u);
    EXPECT_EQ(dm().StartCapturing(device, CallbackLog::callback, faultyLog.context()),
              V_E_INVALID_STATE);
    EXPECT_NE(lastError().message.find("already capturing"), std::string::npos) << lastError();
    EXPECT_LT(Clock::now() - asked, 1s);
    EXPECT_EQ(startResult.wait_for(0s), std::future_status::timeout) << "the start still waits";

    const Clock::time_point before = Clock::now();
    VResult r = 0;
    switch (c.action) {
    case Action::Stop:
        r = dm().StopCapturing(device, faultyLog.context());
        break;
    case Action::Disconnect:
        r = dm().Disconnect(device, nullptr);
        break;
    case Action::Unplug:
        r = host.unplug();
        break;
    }
    const auto took = Clock::now() - before;
    EXPECT_EQ(r, 0) << lastError();
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    ASSERT_EQ(startResult.wait_for(20s), std::future_status::ready);
    starter.join();
    EXPECT_LT(startResult.get(), 0);
    EXPECT_EQ(faultyLog.calls.load(), 0) << "a start that failed began no capture";

    if (c.action == Action::Unplug) {
        healthy->finish(false); // its device went with the module
        return;
    }
    if (c.action == Action::Stop) {
        capturing = 1;
        EXPECT_EQ(dm().IsCapturing(device, &capturing, faultyLog.context()), 0);
        EXPECT_EQ(capturing, 0);
    }
    // The healthy camera goes on: three more pictures, in order.
    const std::size_t seen = healthy->count();
    EXPECT_TRUE(haldentest::eventually([&] { return healthy->count() >= seen + 3; }, 20000ms));
    healthy->finish();
    EXPECT_EQ(healthy->readResult(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, CameraIsolation,
                         ::testing::Values(Fault::Stall, Fault::StallAfterHead, Fault::NeverAccepts,
                                           Fault::Trickle, Fault::LoginRefused, Fault::LoginLoops),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Faults, EndDuringStart, ::testing::ValuesIn(endCases()), endCaseName);
