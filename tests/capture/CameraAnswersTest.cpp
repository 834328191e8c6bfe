// Captures against cameras that behave like real ones: HTTP answers other
// than the stream, a login, cameras that send bytes but no picture, and
// stops while the camera stalls. The simulated camera serves every case
// over loopback.
#include "CaptureSupport.h"

#include <camsim/Server.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace halden_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "operator";
constexpr const char* kPassword = "s3cret-Pa55word";

camsim::ServerConfig smallCamera() {
    camsim::ServerConfig config;
    config.scene.width = 64;
    config.scene.height = 48;
    config.scene.ctxInterval = 0;
    config.fps = 50;
    return config;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class CameraAnswers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.start()); }
    const VDeviceManagerInterface& dm() const { return host.table(); }

    // A device for the camera at `port`; more parameters as text.
    VDeviceHandle connect(int port,
                          std::vector<std::pair<const wchar_t*, std::string>> extra = {}) {
        const std::string portText = std::to_string(port);
        Bag bag{{L"Ip", "127.0.0.1"}, {L"Port", portText.c_str()}};
        for (const auto& [name, value] : extra) {
            VHandle v = nullptr;
            VValueCreateFromStringA(value.c_str(), 0, &v);
            VPropertyBagAddW(bag.get(), name, v);
            VObjectUnref(v);
        }
        VDeviceHandle device = nullptr;
        EXPECT_EQ(dm().Connect(bag.get(), &device, nullptr), 0) << lastError();
        return device;
    }

    // Starts, expects the start to fail with `code` and `text` in its
    // message, and checks that the device is idle and was never announced.
    void expectFailedStart(VDeviceHandle device, VResult code, const std::string& text) {
        CallbackLog log;
        EXPECT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), code);
        const LastError e = lastError();
        EXPECT_EQ(e.code, code);
        EXPECT_NE(e.message.find(text), std::string::npos) << e << "; wanted: " << text;
        EXPECT_EQ(log.calls.load(), 0);
        VBool capturing = 1;
        EXPECT_EQ(dm().IsCapturing(device, &capturing, log.context()), 0);
        EXPECT_EQ(capturing, 0);
        EXPECT_EQ(formats(dm(), device).count, 0u);
    }

    // Starts and reads one picture; the capture keeps running.
    void expectPicture(VDeviceHandle device, CallbackLog& log) {
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0)
            << lastError();
        const ReadPicture p = readFrame(dm(), device, log.context());
        EXPECT_EQ(p.result, 0) << lastError();
        EXPECT_TRUE(p.image);
        EXPECT_EQ(p.width, 64);
    }

    ModuleHost host;
};

} // namespace

TEST_F(CameraAnswers, StatusOtherThan200EndsTheStartWithTheStatus) {
    struct Case {
        int status;
        std::string text;
    };
    const Case cases[] = {
        {401, "authentication required: camera answered HTTP 401 Unauthorized"},
        {403, "authentication required: camera answered HTTP 403 Forbidden"},
        {404, "camera answered HTTP 404 Not Found"},
        {500, "camera answered HTTP 500 Internal Server Error"},
        {302, "camera answered HTTP 302 Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        camsim::ServerConfig config = smallCamera();
        config.status = c.status;
        camsim::Server camera(config);
        expectFailedStart(connect(camera.port()), V_E_NETWORK, c.text);
    }
}

// A redirection names where it points, cut and with its control
// characters escaped, so that a hostile camera cannot write lines of its
// own into a log.
TEST_F(CameraAnswers, ARedirectionNamesItsLocation) {
    struct Case {
        std::string location;
        std::string shown;
    };
    const Case cases[] = {
        {"http://192.0.2.7/control/faststream.jpg", "http://192.0.2.7/control/faststream.jpg"},
        {"http://x/\x1B[2J\tnext" + std::string(200, 'a'),
         "http://x/\\x1B[2J\\x09next" + std::string(62, 'a') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        FakeCamera::Script script;
        script.mode = FakeCamera::Mode::FiniteThenClose;
        const std::string head = "HTTP/1.0 302 Found\r\nLocation: " + c.location + "\r\n\r\n";
        script.head.assign(head.begin(), head.end());
        FakeCamera camera(script);
        expectFailedStart(connect(camera.port()), V_E_NETWORK,
                          "camera answered HTTP 302 Found, Location: " + c.shown);
        EXPECT_EQ(lastError().message.find("aaaaa" + std::string(80, 'a')), std::string::npos);
    }
}

// Interim answers (1xx) before the camera's 200 are passed over: the
// pictures are those without them. They count against the bound of the
// head, and one that no status line follows is an error.
TEST_F(CameraAnswers, InterimAnswersArePassedOver) {
    const TestStream s = makeStream(streamOptions(64, 48, 3, 4));
    const std::string interim =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
    {
        FakeCamera::Script script;
        script.mode = FakeCamera::Mode::FiniteThenClose;
        script.head.assign(interim.begin(), interim.end());
        script.head.insert(script.head.end(), s.head.begin(), s.head.end());
        script.frames = s.frames;
        FakeCamera camera(script);
        VDeviceHandle device = connect(camera.port());
        CallbackLog log;
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0)
            << lastError();
        std::vector<Picture> seen;
        for (int i = 0; i < 100; ++i) {
            const ReadPicture p = readFrame(dm(), device, log.context());
            ASSERT_EQ(p.result, 0) << lastError();
            if (!p.image) {
                break;
            }
            seen.push_back(p.pixels);
        }
        EXPECT_EQ(seen.size(), s.frames.size());
        EXPECT_EQ(matchInOrder(seen, s.reference).size(), seen.size());
    }
    struct Refused {
        const char* name;
        std::string head;
        VResult code;
        std::string text;
    };
    std::string many;
    while (many.size() <= 16384) {
        many += "HTTP/1.1 100 Continue\r\n\r\n";
    }
    const Refused refused[] = {
        {"interim answers beyond the bound", many + std::string(s.head.begin(), s.head.end()),
         V_E_FORMAT, "the camera's answer head is longer than 16384 bytes"},
        {"no status line after them", interim + "garbage\r\n\r\n", V_E_FORMAT,
         "the camera's interim answer is followed by no HTTP status line"},
        {"a final answer after them", interim + "HTTP/1.0 404 Not Found\r\n\r\n", V_E_NETWORK,
         "camera answered HTTP 404 Not Found"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        FakeCamera::Script script;
        script.mode = FakeCamera::Mode::FiniteThenClose;
        script.head.assign(r.head.begin(), r.head.end());
        FakeCamera camera(script);
        expectFailedStart(connect(camera.port()), r.code, r.text);
    }
}

TEST_F(CameraAnswers, AStreamWithoutHttpHeadIsStillAccepted) {
    // Few enough frames that every picture and the end fit the frame queue.
    const TestStream s = makeStream(streamOptions(64, 48, 4, 3));
    // The same frames with the camera's 200 head and without any head give
    // the same pictures.
    std::vector<Picture> seen[2];
    for (int withHead = 0; withHead < 2; ++withHead) {
        FakeCamera::Script script;
        script.mode = FakeCamera::Mode::FiniteThenClose;
        script.frames = s.frames;
        if (withHead != 0) {
            script.head = s.head;
        }
        FakeCamera camera(script);
        VDeviceHandle device = connect(camera.port());
        CallbackLog log;
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0)
            << lastError();
        for (int i = 0; i < 100; ++i) {
            const ReadPicture p = readFrame(dm(), device, log.context());
            ASSERT_EQ(p.result, 0) << lastError();
            if (!p.image) {
                break;
            }
            seen[withHead].push_back(p.pixels);
        }
    }
    EXPECT_FALSE(seen[0].empty());
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(matchInOrder(seen[0], s.reference).size(), seen[0].size());
}

TEST_F(CameraAnswers, BytesButNoPictureEndTheStartAfterTheFirstPictureTimeout) {
    for (const camsim::Fault fault :
         {camsim::Fault::Endless, camsim::Fault::EndlessHead, camsim::Fault::Trickle}) {
        SCOPED_TRACE(std::string(camsim::faultName(fault)));
        camsim::ServerConfig config = smallCamera();
        config.fault = fault;
        camsim::Server camera(config);
        VDeviceHandle device = connect(camera.port(), {{L"FirstPictureTimeout", "1"}});
        const auto start = Clock::now();
        expectFailedStart(device, V_E_TIMEOUT, "no picture from the camera within 1 s");
        // The timeout and a bounded clean-up; far below the 30 s receive timeout.
        EXPECT_LT(secondsSince(start), 6.0);
        EXPECT_GE(secondsSince(start), 0.9);
    }
}

TEST_F(CameraAnswers, StopReturnsAtOnceWhateverTheCameraDoes) {
    // No cap on the receive timeout: a stop that waited for it would take 30 s.
    for (const camsim::Fault fault : {camsim::Fault::StallAfterHead, camsim::Fault::Endless}) {
        SCOPED_TRACE(std::string(camsim::faultName(fault)));
        camsim::ServerConfig config = smallCamera();
        config.fault = fault;
        config.faultFrames = 3;
        camsim::Server camera(config);
        VDeviceHandle device = connect(camera.port());
        CallbackLog log;
        expectPicture(device, log);
        const auto start = Clock::now();
        EXPECT_EQ(dm().StopCapturing(device, log.context()), 0) << lastError();
        const double took = secondsSince(start);
        EXPECT_LT(took, 2.0);
        RecordProperty(std::string("stop_seconds_") + std::string(camsim::faultName(fault)),
                       std::to_string(took));
        EXPECT_EQ(log.calls.load(), 2);
    }
}

// A host thread that waits in ReadFrame on a stalled camera holds the
// device's monitor; a stop or a disconnect from another thread still
// returns at once, and the reader sees the end.
TEST_F(CameraAnswers, AReaderWaitingOnAStalledCameraHoldsUpNoStop) {
    for (const bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "Disconnect" : "StopCapturing");
        camsim::ServerConfig config = smallCamera();
        config.fault = camsim::Fault::StallAfterHead;
        config.faultFrames = 3;
        camsim::Server camera(config);
        VDeviceHandle device = connect(camera.port());
        CallbackLog log;
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0)
            << lastError();
        std::atomic<int> pictures{0};
        std::atomic<bool> ended{false};
        std::thread reader([&] {
            for (int i = 0; i < 100; ++i) {
                VHandle image = nullptr;
                const VResult r = dm().ReadFrame(device, &image, log.context());
                VObjectUnref(image);
                if (r < 0 || image == nullptr) {
                    break;
                }
                pictures.fetch_add(1);
            }
            ended.store(true);
        });
        // After the camera's three pictures the reader waits for a fourth
        // that never comes.
        eventually([&] { return pictures.load() >= 3; }, 20s);
        const auto start = Clock::now();
        EXPECT_EQ(disconnect ? dm().Disconnect(device, nullptr)
                             : dm().StopCapturing(device, log.context()),
                  0)
            << lastError();
        const double took = secondsSince(start);
        reader.join();
        EXPECT_LT(took, 2.0);
        EXPECT_TRUE(ended.load());
        EXPECT_EQ(pictures.load(), 3);
        EXPECT_EQ(log.calls.load(), 2);
    }
}

TEST_F(CameraAnswers, LoginWithEachScheme) {
    const camsim::AuthScheme schemes[] = {camsim::AuthScheme::Basic, camsim::AuthScheme::Digest,
                                          camsim::AuthScheme::DigestSha256};
    for (const camsim::AuthScheme scheme : schemes) {
        SCOPED_TRACE(std::string(camsim::authName(scheme)));
        camsim::ServerConfig config = smallCamera();
        config.auth = {scheme, kUser, kPassword, "camsim", 0};
        camsim::Server camera(config);
        const std::string expectedScheme = scheme == camsim::AuthScheme::Basic ? "basic" : "digest";
        {
            // The right password: a challenge, then pictures on the second connection.
            VDeviceHandle device =
                connect(camera.port(), {{L"User", kUser}, {L"Password", kPassword}});
            CallbackLog log;
            expectPicture(device, log);
            EXPECT_EQ(dm().StopCapturing(device, log.context()), 0);
            const std::vector<camsim::RequestRecord> r = camera.requests();
            ASSERT_EQ(r.size(), 2u);
            EXPECT_EQ(r[0].status, 401);
            EXPECT_EQ(r[0].auth, "");
            EXPECT_EQ(r[1].status, 200);
            EXPECT_EQ(r[1].auth, expectedScheme);
            // The next capture of the device logs in at once.
            expectPicture(device, log);
            EXPECT_EQ(dm().StopCapturing(device, log.context()), 0);
            const std::vector<camsim::RequestRecord> again = camera.requests();
            ASSERT_EQ(again.size(), 3u);
            EXPECT_EQ(again[2].status, 200);
            EXPECT_EQ(again[2].auth, expectedScheme);
            if (expectedScheme == "digest") {
                EXPECT_EQ(again[1].nc, "00000001");
                EXPECT_EQ(again[2].nc, "00000002");
            }
        }
        // A wrong password and no login at all: a clear error, no picture.
        expectFailedStart(connect(camera.port(), {{L"User", kUser}, {L"Password", "wrong"}}),
                          V_E_NETWORK, "authentication failed: camera answered HTTP 401");
        expectFailedStart(connect(camera.port()), V_E_NETWORK,
                          "authentication required: camera answered HTTP 401");
    }
}

// Basic cannot carry a user name with ':' (the camera would split it at
// the colon): a camera that asks for Basic gets no login and the start says
// why. Digest carries such a name.
TEST_F(CameraAnswers, AUserNameWithAColonIsRefusedForBasicOnly) {
    const std::string user = "site:operator";
    for (const camsim::AuthScheme scheme :
         {camsim::AuthScheme::Basic, camsim::AuthScheme::DigestSha256}) {
        SCOPED_TRACE(std::string(camsim::authName(scheme)));
        camsim::ServerConfig config = smallCamera();
        config.auth = {scheme, user, kPassword, "camsim", 0};
        camsim::Server camera(config);
        VDeviceHandle device = connect(camera.port(), {{L"User", user}, {L"Password", kPassword}});
        if (scheme == camsim::AuthScheme::Basic) {
            expectFailedStart(device, V_E_NETWORK,
                              "authentication impossible: the camera asks for Basic "
                              "authentication, which cannot carry a user name with ':'");
            const std::vector<camsim::RequestRecord> r = camera.requests();
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].auth, "") << "no Basic login was sent";
        } else {
            CallbackLog log;
            expectPicture(device, log);
            EXPECT_EQ(dm().StopCapturing(device, log.context()), 0);
        }
    }
}

TEST_F(CameraAnswers, DigestWithAStaleNonceOnReconnect) {
    camsim::ServerConfig config = smallCamera();
    config.auth = {camsim::AuthScheme::DigestSha256, kUser, kPassword, "camsim", 1};
    camsim::Server camera(config);
    VDeviceHandle device = connect(camera.port(), {{L"User", kUser}, {L"Password", kPassword}});
    CallbackLog log;
    expectPicture(device, log);
    EXPECT_EQ(dm().StopCapturing(device, log.context()), 0);
    // The remembered nonce is good for one connection only: the camera calls
    // it stale, and the module answers the new nonce without failing.
    expectPicture(device, log);
    EXPECT_EQ(dm().StopCapturing(device, log.context()), 0);
    const std::vector<camsim::RequestRecord> r = camera.requests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].status, 401);
    EXPECT_EQ(r[1].status, 200);
    EXPECT_EQ(r[1].nc, "00000001");
    EXPECT_EQ(r[2].status, 401);
    EXPECT_TRUE(r[2].stale);
    EXPECT_EQ(r[2].nc, "00000002");
    EXPECT_EQ(r[3].status, 200);
    EXPECT_EQ(r[3].nc, "00000001");
}

TEST_F(CameraAnswers, ThePasswordIsShownNowhere) {
    camsim::ServerConfig config = smallCamera();
    config.auth = {camsim::AuthScheme::Basic, kUser, kPassword, "camsim", 0};
    camsim::Server camera(config);
    VDeviceHandle device = connect(camera.port(), {{L"User", kUser}, {L"Password", kPassword}});
    std::string seen;
    // Every property the device offers, read through the getter, and what
    // the connect parameters offer as defaults.
    for (const PropertyValue& p : readProperties(dm(), device)) {
        seen += p.key + "=" + p.value + "\n";
    }
    VHandle id = nullptr;
    VHandle name = nullptr;
    dm().GetDeviceId(device, &id);
    dm().GetDeviceDisplayName(device, &name);
    seen += text(id) + "\n" + text(name) + "\n";
    VObjectUnref(id);
    VObjectUnref(name);
    // The errors of a wrong login and of a camera that then refuses.
    VDeviceHandle wrong = connect(camera.port(), {{L"User", kUser}, {L"Password", "x"}});
    CallbackLog log;
    dm().StartCapturing(wrong, CallbackLog::callback, log.context());
    seen += lastError().message + "\n";
    expectPicture(device, log);
    dm().StopCapturing(device, log.context());
    EXPECT_NE(seen.find("127.0.0.1"), std::string::npos) << seen; // the search finds text
    EXPECT_EQ(seen.find(kPassword), std::string::npos) << seen;
}
