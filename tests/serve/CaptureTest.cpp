// The plug-in feed: libVdmHalden.so loaded through the host layer, capturing
// from the simulated camera on loopback, with counters, the offline reason
// and reconnects checked against what the camera sent.
#include "ServeSupport.h"

#include "mxpegserve/LiveServer.h"
#include "mxpegserve/PluginFeed.h"

#include "VCore.h"
#include "camsim/Server.h"
#include "net/Backoff.h"

#include <iostream>
#include <memory>

namespace servetest {
namespace {

using hostapp::PluginHost;
using mxpegserve::PluginFeed;
using net::BackoffPolicy;

// Every socket timeout of the plug-in at most 3 s for the test's life: a
// stalled capture ends (and a stop returns) within that.
class TimeoutCap {
public:
    TimeoutCap() : m_previous(VSocketGetTimeoutCap()) { VSocketSetTimeoutCap(3000); }
    ~TimeoutCap() { VSocketSetTimeoutCap(m_previous); }
    TimeoutCap(const TimeoutCap&) = delete;
    TimeoutCap& operator=(const TimeoutCap&) = delete;

private:
    std::uint32_t m_previous;
};

camsim::ServerConfig camera(camsim::Fault fault, int frames, std::uint16_t port = 0) {
    camsim::ServerConfig c;
    c.port = port;
    c.fault = fault;
    c.faultFrames = frames;
    c.fps = 50;
    c.scene.ctxInterval = 5;
    return c;
}

hostapp::CameraParameters settingsFor(std::uint16_t port) {
    hostapp::CameraParameters s;
    s.ip = "127.0.0.1";
    s.port = port;
    s.id = "sim";
    s.displayName = "Simulated camera";
    return s;
}

// The plug-in queues five pictures and, when the host falls behind, drops
// the oldest to keep the newest: a feed may miss pictures on a busy machine.
// Of a stream that ends, the last four always arrive (the end takes the
// fifth place).
constexpr std::uint64_t kLastPicturesAlwaysDelivered = 4;

class ServeCapture : public ::testing::Test {
protected:
    TimeoutCap m_cap;
    PluginHost m_host{"", VDMHALDEN_PATH};
};

TEST_F(ServeCapture, CountsThePicturesOfASimulatedCamera) {
    camsim::Server sim(camera(camsim::Fault::Finite, 24));
    PluginFeed feed(m_host, m_host.connect(settingsFor(sim.port())),
                    BackoffPolicy{.initial = std::chrono::minutes(1)});
    mxpegserve::ServerConfig config;
    config.port = 0;
    mxpegserve::LiveServer server(config, {&feed});
    feed.start();
    ASSERT_TRUE(eventually(
        [&] {
            const auto s = feed.state();
            return !s.online && s.nextRetry.has_value();
        },
        20000ms));
    const mxpegserve::FeedState state = feed.state();
    EXPECT_EQ(state.reason, "the camera ended the stream");
    EXPECT_EQ(state.offline, mxpegserve::OfflineState::Ended);
    EXPECT_EQ(sim.framesSent(), 24);
    // Every frame of a stream that ends is a picture, the last one too.
    // The plug-in counts what its queue dropped: with the pictures received
    // that is every frame the camera sent.
    const std::uint64_t completed = 24;
    const std::uint64_t received = state.counters.framesReceived;
    ASSERT_TRUE(state.counters.captureDropped.has_value());
    EXPECT_EQ(received + *state.counters.captureDropped, completed);
    EXPECT_GE(received, kLastPicturesAlwaysDelivered);
    EXPECT_EQ(state.counters.pixelBytes, received * 320 * 240 * 3);
    EXPECT_EQ(state.counters.reconnects, 0u);
    EXPECT_EQ(state.counters.startFailures, 0u);
    EXPECT_EQ(state.counters.networkErrors + state.counters.decodingErrors, 0u);
    ASSERT_TRUE(state.latest);
    EXPECT_EQ(state.latest->width, 320);
    EXPECT_EQ(state.latest->height, 240);
    EXPECT_NE(state.lastCtx.find("camera=right"), std::string::npos) << state.lastCtx;
    EXPECT_NE(state.lastCtx.find("frame=20"), std::string::npos) << state.lastCtx;
    // Frame 20 is picture 21, the fourth from the end, so it always arrives
    // (the feed's sequence counts the pictures received), and the text
    // travels with its own picture.
    EXPECT_EQ(state.lastCtxSequence, received - (completed - 21));

    Response status = get(server.port(), "/camera/sim/status.json");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(jsonNumber(status.body, "frames_received"), static_cast<long long>(received));
    // Network bytes as the plug-in counted them where they arrived: at least
    // the 24 frames' JPEG markers, and what status.json shows.
    ASSERT_TRUE(state.counters.networkBytes.has_value());
    EXPECT_GT(*state.counters.networkBytes, 24u * 4);
    EXPECT_EQ(jsonNumber(status.body, "network_bytes_received"),
              static_cast<long long>(*state.counters.networkBytes));
    EXPECT_EQ(jsonValue(status.body, "online"), "false");
    EXPECT_EQ(jsonValue(status.body, "address"),
              "\"127.0.0.1:" + std::to_string(sim.port()) + "\"");
    Response snapshot = get(server.port(), "/camera/sim/snapshot.jpg");
    ASSERT_EQ(snapshot.status, 200);
    EXPECT_EQ(snapshot.headers["x-picture-sequence"], std::to_string(received));
    const Decoded picture = decodeJpeg(reinterpret_cast<const std::uint8_t*>(snapshot.body.data()),
                                       snapshot.body.size());
    EXPECT_TRUE(picture.ok);
    EXPECT_EQ(picture.width, 320);
    server.stop();
    feed.stop();
}

// A reset behind the last frame ends the capture as a network error, after
// the pictures that came before it.
TEST_F(ServeCapture, AResetAfterFramesIsANetworkErrorAfterThePictures) {
    camsim::Server sim(camera(camsim::Fault::Reset, 10));
    PluginFeed feed(m_host, m_host.connect(settingsFor(sim.port())),
                    BackoffPolicy{.initial = std::chrono::minutes(1)});
    feed.start();
    ASSERT_TRUE(eventually(
        [&] {
            const auto s = feed.state();
            return !s.online && s.nextRetry.has_value();
        },
        20000ms));
    const mxpegserve::FeedState state = feed.state();
    EXPECT_EQ(sim.framesSent(), 10);
    EXPECT_EQ(state.reason.rfind("the connection to the camera broke: ", 0), 0u) << state.reason;
    EXPECT_EQ(state.offline, mxpegserve::OfflineState::Broken);
    EXPECT_NE(state.reason.find("reset"), std::string::npos) << state.reason;
    EXPECT_EQ(state.counters.networkErrors, 1u);
    EXPECT_EQ(state.counters.decodingErrors, 0u);
    EXPECT_EQ(state.counters.startFailures, 0u);
    // Pictures came before the error; never more than the camera sent.
    ASSERT_TRUE(state.counters.captureDropped.has_value());
    EXPECT_GE(state.counters.framesReceived, 1u);
    EXPECT_LE(state.counters.framesReceived + *state.counters.captureDropped, 10u);
    feed.stop();
}

TEST_F(ServeCapture, ReconnectsOnceAfterTheCameraRestartsOnTheSamePort) {
    auto sim = std::make_unique<camsim::Server>(camera(camsim::Fault::Finite, 10));
    const std::uint16_t port = sim->port();
    // The first retry waits 1.6 to 2.4 s: time enough, on any machine that
    // runs this, to put the replacement camera on the port. Whether it was
    // there in time is checked, not assumed.
    PluginFeed feed(m_host, m_host.connect(settingsFor(port)), BackoffPolicy{.initial = 2000ms});
    feed.start();
    // Ten frames, ten pictures, then the camera closes.
    ASSERT_TRUE(eventually([&] { return feed.state().nextRetry.has_value(); }, 20000ms));
    const auto offline = feed.state();
    const auto retryAt = *offline.nextRetry;
    const std::uint64_t completed = 10;
    ASSERT_TRUE(offline.counters.captureDropped.has_value());
    EXPECT_EQ(offline.counters.framesReceived + *offline.counters.captureDropped, completed);
    EXPECT_GE(offline.counters.framesReceived, kLastPicturesAlwaysDelivered);
    EXPECT_EQ(offline.latest->sequence, offline.counters.framesReceived);
    EXPECT_EQ(offline.reason, "the camera ended the stream");
    sim.reset();
    sim = std::make_unique<camsim::Server>(camera(camsim::Fault::None, 0, port));
    const bool replacedBeforeTheRetry = Clock::now() < retryAt;
    const std::uint64_t before = offline.counters.framesReceived;
    ASSERT_TRUE(eventually([&] { return feed.latestSequence() > before + 6; }, 20000ms));
    const auto state = feed.state();
    // No start before the planned retry: the new capture's pictures are
    // later, and the sequence goes on from the first capture.
    EXPECT_GE(state.latest->steadyTime, retryAt);
    EXPECT_EQ(state.latest->sequence, state.counters.framesReceived);
    EXPECT_TRUE(state.online);
    EXPECT_EQ(state.reason, "");
    if (replacedBeforeTheRetry) {
        // One retry, and it found the new camera.
        EXPECT_EQ(state.counters.reconnects, 1u);
        EXPECT_EQ(state.counters.startFailures, 0u);
        EXPECT_EQ(sim->connectionsAccepted(), 1);
    } else {
        // Too slow a machine for the plan: a retry may have found the old
        // camera or a closed port; a later one reached the new camera.
        std::cout << "note: the replacement camera came after the planned retry\n";
        EXPECT_GE(state.counters.reconnects, 1u);
        EXPECT_GE(sim->connectionsAccepted(), 1);
    }
    feed.stop();
    EXPECT_EQ(feed.state().reason, "stopped");
    EXPECT_EQ(feed.state().offline, mxpegserve::OfflineState::Stopped);
}

TEST_F(ServeCapture, RetriesWhenTheFirstStartFailsAndShowsWhy) {
    auto sim = std::make_unique<camsim::Server>(camera(camsim::Fault::Refuse, 0));
    const std::uint16_t port = sim->port();
    PluginFeed feed(m_host, m_host.connect(settingsFor(port)),
                    BackoffPolicy{.initial = 200ms, .maximum = 400ms});
    feed.start();
    ASSERT_TRUE(eventually([&] { return feed.state().counters.startFailures >= 2; }, 20000ms));
    const auto offline = feed.state();
    EXPECT_FALSE(offline.online);
    EXPECT_EQ(offline.reason, "the camera refused the connection");
    EXPECT_EQ(offline.offline, mxpegserve::OfflineState::Refused);
    EXPECT_EQ(offline.counters.framesReceived, 0u);
    sim.reset();
    sim = std::make_unique<camsim::Server>(camera(camsim::Fault::None, 0, port));
    ASSERT_TRUE(eventually([&] { return feed.latestSequence() >= 3; }, 20000ms));
    EXPECT_TRUE(feed.state().online);
    EXPECT_EQ(feed.state().counters.reconnects, 0u) << "the first good start is no reconnect";
    feed.stop();
}

// A camera that answers and then sends no picture is not one that did not
// answer: the reason says that no picture came, as the plug-in words it.
TEST_F(ServeCapture, ACameraThatSendsNoPictureIsShownSo) {
    for (const camsim::Fault fault : {camsim::Fault::Endless, camsim::Fault::EndlessHead}) {
        SCOPED_TRACE(std::string(camsim::faultName(fault)));
        camsim::Server sim(camera(fault, 0));
        hostapp::CameraParameters settings = settingsFor(sim.port());
        settings.firstPictureTimeout = 1;
        PluginFeed feed(m_host, m_host.connect(settings), BackoffPolicy{.initial = 10000ms});
        feed.start();
        // The failure is counted before its reason is set.
        ASSERT_TRUE(eventually(
            [&] {
                const auto state = feed.state();
                return state.counters.startFailures >= 1 && state.reason != "connecting";
            },
            20000ms));
        const auto offline = feed.state();
        EXPECT_FALSE(offline.online);
        EXPECT_EQ(offline.reason, "no picture from the camera within 1 s");
        EXPECT_EQ(offline.offline, mxpegserve::OfflineState::NoFirstPicture);
        feed.stop();
    }
}

// stop() ends a start that waits for its first picture: the camera sends
// bytes that never form a picture (so no receive timeout ends it), the
// start would wait 30 s, and the stop returns long before; the reload of
// `mxpeg serve` and its Ctrl-C rely on it.
TEST_F(ServeCapture, AStopEndsAStartThatWaitsForItsFirstPicture) {
    camsim::Server sim(camera(camsim::Fault::Endless, 0));
    hostapp::CameraParameters settings = settingsFor(sim.port());
    settings.firstPictureTimeout = 30;
    PluginFeed feed(m_host, m_host.connect(settings), BackoffPolicy{.initial = 10000ms});
    feed.start();
    ASSERT_TRUE(sim.waitForRequests(1, 20000ms)); // the start is under way
    const auto before = std::chrono::steady_clock::now();
    feed.stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 10s) << "the stop waited for the start's first-picture timeout";
    const auto state = feed.state();
    EXPECT_EQ(state.reason, "stopped");
    EXPECT_EQ(state.counters.framesReceived, 0u);
}

} // namespace
} // namespace servetest
