// Sixteen captures of sixteen cameras at once, read from sixteen host
// threads, then unplugged while they run.
#include "CaptureSupport.h"

#include <thread>

using namespace halden_test;

// Checks that sixteen captures running side by side neither mix their pictures nor miss their end.
// A fake camera is built for each scripted stream, then connected and started on one shared module
// host. One thread per camera reads six frames, and after the join the main thread matches them
// against that camera's own stream. Unplugging comes last, while the captures still run, so that
// the callback counts show each one being ended.
TEST(ManyCameras, SixteenCapturesThenUnplugWhileRunning) {
    constexpr int kCameras = 16;
    std::vector<TestStream> streams;
    std::vector<std::unique_ptr<FakeCamera>> cameras;
    for (int i = 0; i < kCameras; ++i) {
        streams.push_back(makeStream(streamOptions(64, 48, 16, 100 + static_cast<uint64_t>(i))));
        FakeCamera::Script sc;
        sc.head = streams.back().head;
        sc.frames = streams.back().frames;
        cameras.push_back(std::make_unique<FakeCamera>(sc));
    }
    ModuleHost host;
    ASSERT_TRUE(host.start());
    const VDeviceManagerInterface& dm = host.table();
    std::vector<VDeviceHandle> devices;
    std::vector<std::unique_ptr<CallbackLog>> logs;
    for (int i = 0; i < kCameras; ++i) {
        devices.push_back(connectCamera(dm, cameras[i]->port()));
        logs.push_back(std::make_unique<CallbackLog>());
        ASSERT_EQ(dm.StartCapturing(devices[i], CallbackLog::callback, logs[i]->context()), 0)
            << i << ": " << lastError();
    }
    // Sized before the threads start: each reader appends only to its own element, so no lock is
    // needed.
    std::vector<std::vector<Picture>> pictures(kCameras);
    std::vector<std::thread> readers;
    for (int i = 0; i < kCameras; ++i) {
        readers.emplace_back([&, i] {
            for (int k = 0; k < 6; ++k) {
                ReadPicture p = readFrame(dm, devices[i], logs[i]->context());
                // A failed read just ends the loop; the size check after the join reports it.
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
        ASSERT_EQ(pictures[i].size(), 6u) << "camera " << i;
        // Each device shows its own camera: its pictures are its stream's.
        EXPECT_EQ(matchInOrder(pictures[i], streams[i].reference).size(), 6u) << "camera " << i;
        // Neighbours must differ, or swapped cameras could still match; camera 15 is compared with
        // camera 0.
        EXPECT_NE(streams[i].reference[0], streams[(i + 1) % kCameras].reference[0]);
    }
    ASSERT_EQ(host.unplug(), 0) << lastError();
    for (int i = 0; i < kCameras; ++i) {
        // One call came from the start, the second from the unplug.
        EXPECT_EQ(logs[i]->calls.load(), 2) << "camera " << i;
    }
}
