// What a capture does when the camera refuses, closes, stalls or sends
// something that is no stream.
#include "CaptureSupport.h"

#include <chrono>
#include <thread>

using namespace halden_test;
using namespace std::chrono_literals;

namespace {

const TestStream& stream() {
    static const TestStream s = makeStream(streamOptions(96, 64, 12, 11));
    return s;
}

FakeCamera::Script script(FakeCamera::Mode mode) {
    FakeCamera::Script sc;
    sc.mode = mode;
    sc.head = stream().head;
    sc.frames = stream().frames;
    sc.interval = 5ms;
    return sc;
}

class CaptureFault : public PluggedModuleTest {
protected:
    // Reads until the capture ends; returns the pictures. The end is a read
    // that gives no image.
    std::vector<Picture> readToEnd(VDeviceHandle device) {
        std::vector<Picture> pictures;
        for (int i = 0; i < 1000; ++i) {
            ReadPicture p = readFrame(dm(), device, log.context());
            EXPECT_EQ(p.result, 0) << lastError();
            if (!p.image) {
                return pictures;
            }
            pictures.push_back(p.pixels);
        }
        ADD_FAILURE() << "the capture did not end";
        return pictures;
    }
};

} // namespace

TEST_F(CaptureFault, RefusedConnection) {
    VDeviceHandle device = connectCamera(dm(), FakeCamera::closedPort());
    const VResult r = dm().StartCapturing(device, CallbackLog::callback, log.context());
    EXPECT_EQ(r, V_E_NETWORK);
    EXPECT_EQ(lastError().code, V_E_NETWORK);
    EXPECT_NE(lastError().message.find("refused"), std::string::npos) << lastError();
    EXPECT_EQ(VErrorGetLastFlags(), V_ERROR_FLAG_FOREIGN_THREAD);
    EXPECT_EQ(log.calls.load(), 0);
    EXPECT_EQ(formats(dm(), device).count, 0u);
    VBool capturing = 1;
    EXPECT_EQ(dm().IsCapturing(device, &capturing, log.context()), 0);
    EXPECT_EQ(capturing, 0);
}

TEST_F(CaptureFault, CameraClosesAtOnce) {
    FakeCamera::Script sc;
    sc.mode = FakeCamera::Mode::Close;
    FakeCamera camera(sc);
    VDeviceHandle device = connectCamera(dm(), camera.port());
    ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    EXPECT_EQ(log.calls.load(), 1);
    // The end marker is the first item: a format without a size.
    const FormatSeen f = formats(dm(), device);
    EXPECT_EQ(f.count, 1u);
    EXPECT_EQ(f.width, 0);
    EXPECT_EQ(f.height, 0);
    EXPECT_TRUE(readToEnd(device).empty());
    EXPECT_EQ(log.calls.load(), 2);
    // Later reads return at once; the capture has ended.
    for (int i = 0; i < 3; ++i) {
        ReadPicture p = readFrame(dm(), device, log.context());
        EXPECT_EQ(p.result, 0);
        EXPECT_FALSE(p.image);
    }
    EXPECT_EQ(log.calls.load(), 2);
    EXPECT_EQ(formats(dm(), device).count, 0u);
}

TEST_F(CaptureFault, StreamEndsOrBreaksOff) {
    // The camera ends the stream: what arrives is in order and intact, and
    // the capture ends with the callback.
    for (FakeCamera::Mode mode :
         {FakeCamera::Mode::FiniteThenClose, FakeCamera::Mode::CloseMidFrame}) {
        CallbackLog runLog;
        FakeCamera camera(script(mode));
        VDeviceHandle device = connectCamera(dm(), camera.port());
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, runLog.context()), 0)
            << lastError();
        std::vector<Picture> pictures;
        for (int i = 0; i < 1000; ++i) {
            ReadPicture p = readFrame(dm(), device, runLog.context());
            ASSERT_EQ(p.result, 0) << lastError();
            if (!p.image) {
                break;
            }
            pictures.push_back(p.pixels);
        }
        EXPECT_EQ(matchInOrder(pictures, stream().reference).size(), pictures.size());
        EXPECT_EQ(runLog.calls.load(), 2);
    }
}

TEST_F(CaptureFault, GarbageGivesNoPictureAndEnds) {
    FakeCamera camera(script(FakeCamera::Mode::Garbage));
    VDeviceHandle device = connectCamera(dm(), camera.port());
    ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    EXPECT_TRUE(readToEnd(device).empty());
    EXPECT_EQ(log.calls.load(), 2);
}

TEST_F(CaptureFault, StalledCameraBeforeTheFirstPicture) {
    SocketTimeoutCap cap(200);
    FakeCamera::Script sc;
    sc.mode = FakeCamera::Mode::StallAfterFrames; // no head, no frames: silence
    FakeCamera camera(sc);
    VDeviceHandle device = connectCamera(dm(), camera.port());
    EXPECT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), V_E_TIMEOUT);
    EXPECT_EQ(lastError().code, V_E_TIMEOUT);
    EXPECT_EQ(log.calls.load(), 0);
}

TEST_F(CaptureFault, NetworkErrorWhilePicturesAreQueued) {
    SocketTimeoutCap cap(200);
    FakeCamera camera(script(FakeCamera::Mode::StallAfterFrames));
    VDeviceHandle device = connectCamera(dm(), camera.port());
    ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    // The frames arrive, then the camera falls silent and the receive gives
    // up after 200 ms. The pictures decoded by then are still delivered, in
    // order, and the network thread's error comes behind them.
    ASSERT_TRUE(camera.waitForClientCloses(1, 20000ms));
    log.noisy = true;
    std::vector<Picture> pictures;
    ReadPicture p;
    for (int i = 0; i < 1000; ++i) {
        p = readFrame(dm(), device, log.context());
        if (p.result < 0 || !p.image) {
            break;
        }
        pictures.push_back(p.pixels);
    }
    EXPECT_EQ(p.result, V_E_TIMEOUT);
    EXPECT_FALSE(p.image);
    // The host did not read while the twelve frames came: the queue keeps the
    // newest it holds, and every one it drops is counted.
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(matchInOrder(pictures, stream().reference).size(), pictures.size());
    // The network thread's own error, kept over the callback that the stop
    // runs, and marked as coming from another thread.
    EXPECT_EQ(lastError().code, V_E_TIMEOUT);
    EXPECT_NE(lastError().message.find("timed out"), std::string::npos) << lastError();
    EXPECT_EQ(VErrorGetLastFlags(), V_ERROR_FLAG_FOREIGN_THREAD);
    EXPECT_EQ(log.calls.load(), 2);
    VBool capturing = 1;
    EXPECT_EQ(dm().IsCapturing(device, &capturing, log.context()), 0);
    EXPECT_EQ(capturing, 0);
    p = readFrame(dm(), device, log.context());
    EXPECT_EQ(p.result, 0);
    EXPECT_FALSE(p.image);
}

TEST_F(CaptureFault, ResetAfterWholeFramesDeliversThemFirst) {
    // A reset right behind the last frame loses none of the frames that
    // arrived, whether the host reads while it comes or only afterwards.
    struct Case {
        size_t frames;
        bool readAfterReset;
    };
    const Case cases[] = {{1, false}, {1, true}, {5, false}, {5, true}};
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.frames) + " frames, read " +
                                 (c.readAfterReset ? "after" : "before") + " the reset";
        FakeCamera::Script sc = script(FakeCamera::Mode::ResetAfterFrames);
        sc.frames.resize(c.frames);
        FakeCamera camera(sc);
        CallbackLog runLog;
        VDeviceHandle device = connectCamera(dm(), camera.port());
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, runLog.context()), 0)
            << name << ": " << lastError();
        if (c.readAfterReset) {
            ASSERT_TRUE(camera.waitForResets(1, 20000ms)) << name;
        }
        std::vector<Picture> pictures;
        ReadPicture p;
        for (int i = 0; i < 100; ++i) {
            p = readFrame(dm(), device, runLog.context());
            if (p.result < 0 || !p.image) {
                break;
            }
            pictures.push_back(p.pixels);
        }
        ASSERT_EQ(pictures.size(), c.frames) << name;
        EXPECT_EQ(matchInOrder(pictures, stream().reference).size(), c.frames) << name;
        EXPECT_EQ(p.result, V_E_NETWORK) << name << ": " << lastError();
        EXPECT_EQ(lastError().code, V_E_NETWORK) << name;
        EXPECT_NE(lastError().message.find("reset"), std::string::npos)
            << name << ": " << lastError();
        EXPECT_EQ(runLog.calls.load(), 2) << name;
        p = readFrame(dm(), device, runLog.context());
        EXPECT_EQ(p.result, 0) << name;
        EXPECT_FALSE(p.image) << name;
    }
}

TEST_F(CaptureFault, StopWhileTheCameraStalls) {
    SocketTimeoutCap cap(300);
    FakeCamera camera(script(FakeCamera::Mode::StallAfterFrames));
    VDeviceHandle device = connectCamera(dm(), camera.port());
    ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    ReadPicture p = readFrame(dm(), device, log.context());
    EXPECT_TRUE(p.image);
    // The stop wakes the receive in progress and succeeds.
    EXPECT_EQ(dm().StopCapturing(device, log.context()), 0) << lastError();
    EXPECT_EQ(log.calls.load(), 2);
}

TEST_F(CaptureFault, DisconnectStopsTheCapture) {
    FakeCamera camera(script(FakeCamera::Mode::Stream));
    VDeviceHandle device = connectCamera(dm(), camera.port());
    ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    ASSERT_EQ(dm().Disconnect(device, nullptr), 0) << lastError();
    EXPECT_EQ(log.calls.load(), 2);
}
