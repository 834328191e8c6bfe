// Captures of the simulated camera (tools/camsim): its pictures against the
// scene it streams, the request it logged, sixteen cameras on one server,
// and its network faults.
#include "CaptureSupport.h"

#include <camsim/ExpectedPicture.h>
#include <camsim/Server.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace halden_test;
using namespace std::chrono_literals;

namespace {

camsim::SceneConfig smallScene() {
    camsim::SceneConfig scene;
    scene.width = 160;
    scene.height = 96;
    scene.ctxInterval = 100000; // a comment on frame 0 only
    return scene;
}

// The pictures of the first `frames` frames of `camera`'s stream, decoded
// offline by the pipeline components (frame i's picture at index i).
std::vector<Picture> referencePictures(const camsim::SceneConfig& scene, const std::string& camera,
                                       camsim::StreamKind kind, int frames) {
    camsim::SceneStream stream(scene, camera, kind);
    std::vector<std::uint8_t> all = stream.httpHead();
    for (int i = 0; i <= frames; ++i) { // one more: a picture ends at the next frame's start
        const std::vector<std::uint8_t> frame = stream.nextFrame();
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return decodeOffline(all);
}

int maxDifference(const Picture& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) {
        return 256;
    }
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    }
    return worst;
}

class CamsimCapture : public PluggedModuleTest {};

} // namespace

TEST_F(CamsimCapture, PicturesOfTheSimulatedCamera) {
    camsim::ServerConfig config;
    config.scene = smallScene();
    config.fps = 200;
    camsim::Server camera(config);
    constexpr int kFrames = 400; // more than 2 s at 200 fps: the reads end well before
    const std::vector<Picture> reference =
        referencePictures(config.scene, "right", camsim::StreamKind::MxPEG, kFrames);
    // The offline decode is the writer's picture within the decoder's IDCT
    // tolerance.
    EXPECT_LE(
        maxDifference(
            reference[0],
            camsim::expectedPicture(config.scene, "right", camsim::StreamKind::MxPEG, 0).pixels),
        4);

    VDeviceHandle device = connectCamera(dm(), camera.port());
    ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    EXPECT_EQ(log.calls.load(), 1);
    const FormatSeen f = formats(dm(), device);
    EXPECT_EQ(f.count, 1u);
    EXPECT_EQ(f.subtype, V_MEDIA_SUBTYPE_MJPG);
    EXPECT_EQ(f.width, 160);
    EXPECT_EQ(f.height, 96);
    std::vector<Picture> pictures;
    std::vector<std::string> ctx;
    for (int i = 0; i < 30; ++i) {
        ReadPicture p = readFrame(dm(), device, log.context());
        ASSERT_EQ(p.result, 0) << lastError();
        ASSERT_TRUE(p.image);
        pictures.push_back(p.pixels);
        ctx.push_back(p.ctx);
    }
    // In stream order. A host that falls five pictures behind loses the
    // oldest ones (the queue keeps the newest), so on a busy machine the
    // first picture read may be a later frame than the first.
    const std::vector<size_t> order = matchInOrder(pictures, reference);
    ASSERT_EQ(order.size(), pictures.size());
    EXPECT_LT(order.back(), static_cast<size_t>(kFrames - 1)) << "the reference ran out";
    // Only frame 0 carries CTX text.
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(ctx[i], order[i] == 0 ? "camera=right\nframe=0\n" : "")
            << "picture " << i << " (frame " << order[i] << ")";
    }
    EXPECT_EQ(dm().StopCapturing(device, log.context()), 0);
    EXPECT_EQ(log.calls.load(), 2);
    EXPECT_EQ(formats(dm(), device).count, 0u);
}

TEST_F(CamsimCapture, RequestTheCameraLogged) {
    struct Case {
        const char* channel;
        const char* useMxPeg;
        const char* requestLine;
        const char* stream;
        const char* camera;
    };
    const Case cases[] = {
        {nullptr, nullptr,
         "GET /control/faststream.jpg?stream=MxPEG&camera=right&fps=20&error=current HTTP/1.0",
         "MxPEG", "right"},
        {nullptr, "false",
         "GET /control/faststream.jpg?stream=full&camera=right&fps=20&error=current HTTP/1.0",
         "full", "right"},
        {"gate 2&3", nullptr,
         "GET /control/faststream.jpg?stream=MxPEG&camera=gate%202%263&fps=20&error=current "
         "HTTP/1.0",
         "MxPEG", "gate 2&3"},
    };
    for (const Case& c : cases) {
        camsim::ServerConfig config;
        config.scene = smallScene();
        config.fault = camsim::Fault::Finite;
        config.faultFrames = 3;
        camsim::Server camera(config);
        VDeviceHandle device = connectCamera(dm(), camera.port(), c.channel, c.useMxPeg);
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0)
            << lastError();
        ASSERT_TRUE(camera.waitForRequests(1, 5s));
        const camsim::RequestRecord r = camera.requests()[0];
        EXPECT_EQ(r.requestLine, c.requestLine);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.stream, c.stream);
        EXPECT_EQ(r.camera, c.camera);
        EXPECT_EQ(r.fps, 20);
        EXPECT_EQ(r.error, "current");
        EXPECT_EQ(dm().StopCapturing(device, log.context()), 0);
    }
}

TEST_F(CamsimCapture, SixteenCamerasOfOneServerThenUnplug) {
    constexpr int kCameras = 16;
    camsim::ServerConfig config;
    config.scene = smallScene();
    config.scene.width = 64;
    config.scene.height = 48;
    config.fps = 25; // 300 frames last 12 s: ample for the reads under sanitizers
    std::vector<VDeviceHandle> devices;
    std::vector<std::unique_ptr<CallbackLog>> logs;
    std::vector<std::vector<Picture>> references;
    // All expected pictures first: a camera streams from its connect on,
    // and its frames must not outrun the reference while others are made.
    // The server comes after them: under a sanitizer on a busy machine they
    // can take longer than its own 60 s lifetime.
    for (int i = 0; i < kCameras; ++i) {
        references.push_back(referencePictures(config.scene, "cam" + std::to_string(i),
                                               camsim::StreamKind::MxPEG, 300));
    }
    camsim::Server server(config);
    for (int i = 0; i < kCameras; ++i) {
        const std::string name = "cam" + std::to_string(i);
        devices.push_back(connectCamera(dm(), server.port(), name.c_str()));
        logs.push_back(std::make_unique<CallbackLog>());
        ASSERT_EQ(dm().StartCapturing(devices[i], CallbackLog::callback, logs[i]->context()), 0)
            << name << ": " << lastError();
    }
    std::vector<std::vector<Picture>> pictures(kCameras);
    std::vector<std::thread> readers;
    for (int i = 0; i < kCameras; ++i) {
        readers.emplace_back([&, i] {
            for (int k = 0; k < 8; ++k) {
                ReadPicture p = readFrame(dm(), devices[i], logs[i]->context());
                if (p.result != 0 || !p.image) {
                    break;
                }
                pictures[i].push_back(std::move(p.pixels));
            }
        });
    }
    for (std::thread& t : readers) {
        t.join();
    }
    for (int i = 0; i < kCameras; ++i) {
        ASSERT_EQ(pictures[i].size(), 8u) << "camera " << i;
        EXPECT_EQ(matchInOrder(pictures[i], references[i]).size(), 8u) << "camera " << i;
    }
    // Unplug while all sixteen run: every capture is stopped and told.
    ASSERT_EQ(host.unplug(), 0) << lastError();
    for (int i = 0; i < kCameras; ++i) {
        EXPECT_EQ(logs[i]->calls.load(), 2) << "camera " << i;
    }
}

TEST_F(CamsimCapture, Faults) {
    struct Case {
        const char* name;
        camsim::Fault fault;
        int frames;
        VResult start;     // StartCapturing's result
        int startCalls;    // callbacks after the start
        VResult endResult; // the read that ends the capture
    };
    const Case cases[] = {
        {"refuse", camsim::Fault::Refuse, 0, V_E_NETWORK, 0, 0},
        {"close on accept", camsim::Fault::CloseOnAccept, 0, 0, 1, 0},
        {"reset while pictures are queued", camsim::Fault::Reset, 6, 0, 1, V_E_NETWORK},
        {"garbage after frames", camsim::Fault::Garbage, 4, 0, 1, 0},
        {"finite", camsim::Fault::Finite, 5, 0, 1, 0},
        {"mid frame", camsim::Fault::CloseMidFrame, 5, 0, 1, 0},
    };
    for (const Case& c : cases) {
        camsim::ServerConfig config;
        config.scene = smallScene();
        config.fault = c.fault;
        config.faultFrames = c.frames;
        // As fast as possible, except for the reset: paced, it comes while
        // the capture runs.
        config.fps = c.fault == camsim::Fault::Reset ? 25 : 0;
        camsim::Server camera(config);
        CallbackLog runLog;
        VDeviceHandle device = connectCamera(dm(), camera.port());
        EXPECT_EQ(dm().StartCapturing(device, CallbackLog::callback, runLog.context()), c.start)
            << c.name << ": " << lastError();
        EXPECT_EQ(runLog.calls.load(), c.startCalls) << c.name;
        if (c.start < 0) {
            EXPECT_EQ(formats(dm(), device).count, 0u) << c.name;
            continue;
        }
        // The camera's end is on its way before the reading starts (the
        // result is the same either way: the pictures still queued come
        // first, then a thread's error, which wins over the plain end).
        ASSERT_TRUE(eventually([&] { return camera.framesSent() >= c.frames; }, 20000ms)) << c.name;
        VResult end = 0;
        for (int i = 0; i < 100; ++i) {
            ReadPicture p = readFrame(dm(), device, runLog.context());
            if (p.result < 0 || !p.image) {
                end = p.result;
                break;
            }
        }
        EXPECT_EQ(end, c.endResult) << c.name << ": " << lastError();
        EXPECT_EQ(runLog.calls.load(), 2) << c.name;
        VBool capturing = 1;
        EXPECT_EQ(dm().IsCapturing(device, &capturing, runLog.context()), 0);
        EXPECT_EQ(capturing, 0) << c.name;
    }
}
