// A capture in steady state allocates no picture buffer: the memory writer
// fills buffers that come back from the frame queue and from the host's
// images, and the image adopts the picture instead of copying it. Shown with
// a counting global operator new (which the plug-in's allocations reach as
// well), which is why this is an executable of its own.
#include "CaptureSupport.h"

#include <cstring>

#include "support/CountingAllocator.h"

using namespace halden_test;

namespace {

TEST(CaptureAllocation, SteadyStatePicturesAllocateNoPictureBuffer) {
    // The most picture buffers a capture can have in flight: the frame
    // queue's five, the one the writer fills, the one that enters the full
    // queue before its oldest picture goes back, the one the host holds, and
    // the decoder's picture of the previous frame. A host that falls behind
    // may make the capture reach that bound, and each buffer it adds then is
    // one allocation; beyond it buffers only come back and are filled again.
    constexpr long kPictureBuffersInFlight = 5 + 1 + 1 + 1 + 1;
    // Far more pictures than that, so that one allocation per picture shows.
    constexpr int kWidth = 640, kHeight = 480, kFrames = 30, kReads = 8 * kPictureBuffersInFlight;
    const TestStream s = makeStream(streamOptions(kWidth, kHeight, kFrames, 11));
    ModuleHost host;
    ASSERT_TRUE(host.start());
    const VDeviceManagerInterface& dm = host.table();
    FakeCamera::Script script;
    script.mode = FakeCamera::Mode::Stream;
    script.head = s.head;
    script.frames = s.frames;
    FakeCamera camera(script);
    VDeviceHandle device = connectCamera(dm, camera.port());
    ASSERT_NE(device, nullptr);
    CallbackLog log;

    // Network reads and stream chunks are far below a picture; a picture is
    // 921600 bytes. Counted over the whole capture, on both threads.
    haldentest::g_largeAllocationBytes.store(3 * kWidth * kHeight / 2);
    const long before = haldentest::largeAllocationCount();
    ASSERT_EQ(dm.StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    const std::size_t pictureBytes = 3 * kWidth * kHeight;
    int wrong = 0;
    for (int i = 0; i < kReads; ++i) {
        VHandle image = nullptr;
        ASSERT_EQ(dm.ReadFrame(device, &image, log.context()), 0) << lastError();
        ASSERT_NE(image, nullptr) << "read " << i;
        const void* pixels = nullptr;
        size_t size = 0;
        VImageGetData(image, &pixels, &size);
        if (size != pictureBytes || pixels == nullptr)
            ++wrong;
        VObjectUnref(image); // the buffer goes back to the writer
    }
    const long large = haldentest::largeAllocationCount() - before;
    haldentest::g_largeAllocationBytes.store(haldentest::kLargeAllocation);
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(large, kPictureBuffersInFlight)
        << "picture-sized allocations for " << kReads << " pictures";
    EXPECT_EQ(dm.StopCapturing(device, log.context()), 0) << lastError();
}

} // namespace
