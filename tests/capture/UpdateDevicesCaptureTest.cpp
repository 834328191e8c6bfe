// Captures across UpdateDevices with a rewritten camera file: a camera whose
// configuration did not change keeps its device and its running capture,
// which goes on delivering; one that changed is stopped with its device.
#include "CaptureSupport.h"

#include <camsim/Server.h>

#include <string>

using namespace halden_test;

namespace {

class UpdateDevicesCapture : public PluggedModuleTest {};

std::string cameraFile(int port, int frameRateOfB) {
    const std::string p = std::to_string(port);
    return "[Camera]\nId = a\nIp = 127.0.0.1\nPort = " + p +
           "\n[Camera]\nId = b\nIp = 127.0.0.1\n" + "Port = " + p +
           "\nFrameRate = " + std::to_string(frameRateOfB) + "\n";
}

uint64_t sequenceOf(const ReadPicture& p) {
    return p.sequence.empty() ? 0 : std::stoull(p.sequence);
}

} // namespace

TEST_F(UpdateDevicesCapture, AnUnchangedCameraKeepsCapturingAChangedOneStops) {
    camsim::ServerConfig config;
    config.scene.width = 64;
    config.scene.height = 48;
    config.fps = 100;
    camsim::Server camera(config);

    // Plugged without a file: the file written now brings both cameras.
    host.writeCameraFile(cameraFile(camera.port(), 10));
    ASSERT_EQ(dm().UpdateDevices(), 0) << lastError();
    const std::vector<VDeviceHandle> devices = host.devices();
    ASSERT_EQ(devices.size(), 2u);
    const VDeviceHandle a = devices[0];
    const VDeviceHandle b = devices[1];
    ASSERT_EQ(deviceString(dm().GetDeviceId, a), "a");

    CallbackLog logB;
    ASSERT_EQ(dm().StartCapturing(a, CallbackLog::callback, log.context()), 0) << lastError();
    ASSERT_EQ(dm().StartCapturing(b, CallbackLog::callback, logB.context()), 0) << lastError();
    ASSERT_EQ(logB.calls.load(), 1);
    uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        const ReadPicture p = readFrame(dm(), a, log.context());
        ASSERT_EQ(p.result, 0) << lastError();
        ASSERT_TRUE(p.image);
        ASSERT_GT(sequenceOf(p), last);
        last = sequenceOf(p);
    }

    host.clearNotifications();
    host.writeCameraFile(cameraFile(camera.port(), 11));
    ASSERT_EQ(dm().UpdateDevices(), 0) << lastError();
    const std::vector<Notification> seen = host.notifications();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (Notification{Notification::Removing, b, host.plugin(), nullptr}));
    EXPECT_EQ(seen[1], (Notification{Notification::Removed, b, host.plugin(), nullptr}));
    EXPECT_EQ(seen[2].kind, Notification::Added);
    EXPECT_EQ(deviceString(dm().GetDeviceId, seen[2].device), "b");
    // b's capture was stopped as its device went: its callback heard of it.
    EXPECT_EQ(logB.calls.load(), 2);

    // a's capture is the same one: still capturing, and its pictures go on
    // numbering from where they were (a new capture would start at 1).
    VBool capturing = 0;
    ASSERT_EQ(dm().IsCapturing(a, &capturing, log.context()), 0) << lastError();
    EXPECT_NE(capturing, 0);
    for (int i = 0; i < 10; ++i) {
        const ReadPicture p = readFrame(dm(), a, log.context());
        ASSERT_EQ(p.result, 0) << lastError();
        ASSERT_TRUE(p.image);
        ASSERT_GT(sequenceOf(p), last);
        last = sequenceOf(p);
    }
    EXPECT_GT(last, 10u);
    EXPECT_EQ(log.calls.load(), 1) << "a's capture never ended";
    EXPECT_EQ(dm().StopCapturing(a, log.context()), 0) << lastError();
}
