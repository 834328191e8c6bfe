// A capture in steady state allocates no picture buffer: the memory writer
// fills buffers that come back from the frame queue and from the host's
// images, and the image adopts the picture instead of copying it; and a
// device keeps those buffers from one capture to the next. Shown with a
// counting global operator new (which the plug-in's allocations reach as
// well), which is why this is an executable of its own.
#include "CaptureSupport.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/CountingAllocator.h"

using namespace halden_test;

namespace {

// The plugged module with one device on a fake camera that plays a stream.
class CaptureAllocation : public PluggedModuleTest {
protected:
    VDeviceHandle connectTo(FakeCamera::Mode mode, const TestStream& s) {
        FakeCamera::Script script;
        script.mode = mode;
        script.head = s.head;
        script.frames = s.frames;
        m_camera = std::make_unique<FakeCamera>(script);
        return connectCamera(dm(), m_camera->port());
    }

    std::unique_ptr<FakeCamera> m_camera;
};

TEST_F(CaptureAllocation, SteadyStatePicturesAllocateNoPictureBuffer) {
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
    const VDeviceManagerInterface& dm = this->dm();
    VDeviceHandle device = connectTo(FakeCamera::Mode::Stream, s);
    ASSERT_NE(device, nullptr);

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

// A camera that reconnects all the time (a start after each end of its
// stream) must not get a new set of picture buffers per capture: each set
// would be allocated on the capture's new decoding thread, and the memory of
// the sets before stays with the C library's arenas of threads that have
// ended, so a long run's memory steps up with every arena such a thread
// lands in. The device's buffers come back when the host releases the
// pictures; the captures after the first fill them again.
TEST_F(CaptureAllocation, ReconnectsFillThePictureBuffersOfTheCapturesBefore) {
    // A connection brings kFrames pictures, so no capture ever has more than
    // kFrames picture buffers in flight, and the host releases each before
    // the next capture starts. A device that keeps what comes back therefore
    // makes at most kFrames buffers over all its captures, however the
    // threads interleave (one capture may need more at once than the one
    // before it did), each in at most two allocations (a new writer grows
    // its first picture once on the way). A set per capture would be at
    // least kCaptures allocations.
    constexpr int kWidth = 640, kHeight = 480, kFrames = 3, kCaptures = 12;
    static_assert(kCaptures > 2 * kFrames);
    const TestStream s = makeStream(streamOptions(kWidth, kHeight, kFrames, 12));
    const VDeviceManagerInterface& dm = this->dm();
    VDeviceHandle device = connectTo(FakeCamera::Mode::FiniteThenClose, s);
    ASSERT_NE(device, nullptr);

    haldentest::g_largeAllocationBytes.store(3 * kWidth * kHeight / 2);
    std::vector<long> large; // picture-sized allocations of each capture
    for (int c = 0; c < kCaptures; ++c) {
        const long before = haldentest::largeAllocationCount();
        ASSERT_EQ(dm.StartCapturing(device, CallbackLog::callback, log.context()), 0)
            << "capture " << c << ": " << lastError();
        for (int i = 0; i < kFrames; ++i) {
            VHandle image = nullptr;
            ASSERT_EQ(dm.ReadFrame(device, &image, log.context()), 0)
                << "capture " << c << ", picture " << i << ": " << lastError();
            ASSERT_NE(image, nullptr) << "capture " << c << ", picture " << i;
            const void* pixels = nullptr;
            size_t size = 0;
            VImageGetData(image, &pixels, &size);
            EXPECT_EQ(size, std::size_t{3} * kWidth * kHeight);
            VObjectUnref(image); // the buffer goes back to the device
        }
        // The stream has ended (or ends now); the capture is stopped either way.
        dm.StopCapturing(device, log.context());
        large.push_back(haldentest::largeAllocationCount() - before);
    }
    haldentest::g_largeAllocationBytes.store(haldentest::kLargeAllocation);
    // The first capture makes its buffers (at least the first picture's).
    EXPECT_GE(large[0], 1);
    std::string perCapture;
    long total = 0;
    for (const long n : large) {
        perCapture += " " + std::to_string(n);
        total += n;
    }
    EXPECT_LE(total, 2 * kFrames) << "picture-sized allocations per capture:" << perCapture;
}

// A capture keeps no more picture buffers than its frame queue's five, the
// one being written and the host's images, whatever the host does: here it
// holds many images, reads none while the camera sends on, gives them back
// out of order and then reads one at a time. Buffers beyond the bound that
// come back are freed, not kept; counted as blocks that exist (made and not
// yet freed), so the count does not depend on when the threads run.
TEST_F(CaptureAllocation, PictureBuffersStayWithinTheQueueTheWriterAndTheHostsImages) {
    constexpr long kQueue = 5;   // the frame queue's places
    constexpr long kWritten = 1; // the picture being written
    constexpr int kHeld = 8;     // images the host holds at first
    // Full frames, each far above the 2048 stream bytes one decoding step
    // takes, so that a step completes at most one picture.
    constexpr int kWidth = 320, kHeight = 240, kFrames = 40;
    const TestStream s = makeStream(streamOptions(kWidth, kHeight, kFrames, 13, false));
    for (const auto& frame : s.frames)
        ASSERT_GT(frame.size(), 2048u);
    const VDeviceManagerInterface& dm = this->dm();
    VDeviceHandle device = connectTo(FakeCamera::Mode::FiniteThenClose, s);
    ASSERT_NE(device, nullptr);

    haldentest::g_largeAllocationBytes.store(3 * kWidth * kHeight / 2);
    const long before = haldentest::liveLargeAllocations();
    haldentest::resetLargePeak();
    ASSERT_EQ(dm.StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    std::vector<VHandle> held;
    std::mt19937 random(13);
    for (int i = 0; i < kHeld; ++i) {
        VHandle image = nullptr;
        ASSERT_EQ(dm.ReadFrame(device, &image, log.context()), 0) << lastError();
        ASSERT_NE(image, nullptr) << "read " << i;
        held.push_back(image);
    }
    // Nothing read while the rest of the stream arrives: the camera has
    // sent it all, and closes, whatever the decoder has made of it yet.
    ASSERT_TRUE(m_camera->waitForFramesSent(kFrames, std::chrono::seconds(60)));
    std::shuffle(held.begin(), held.end(), random);
    for (VHandle image : held)
        VObjectUnref(image);
    held.clear();
    // Then one image at a time, each given back after the next is read.
    VHandle previous = nullptr;
    int pictures = kHeld;
    for (;;) {
        VHandle image = nullptr;
        ASSERT_EQ(dm.ReadFrame(device, &image, log.context()), 0) << lastError();
        VObjectUnref(previous);
        previous = image;
        if (image == nullptr)
            break; // the end of the stream, which stopped the capture
        ++pictures;
    }
    const long peak = haldentest::peakLiveLargeAllocations() - before;
    const long after = haldentest::liveLargeAllocations() - before;
    haldentest::g_largeAllocationBytes.store(haldentest::kLargeAllocation);
    EXPECT_GE(pictures, kHeld + static_cast<int>(kQueue)) << "the queue's five and the held ones";
    // At most the queue's, the written one and the eight held at first.
    EXPECT_LE(peak, kQueue + kWritten + kHeld);
    // At the end the host holds none: what is left are spares for the next
    // capture, no more than the queue and the writer need.
    EXPECT_LE(after, kQueue + kWritten);
}

} // namespace
