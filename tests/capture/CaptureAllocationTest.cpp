// A capture in steady state makes no picture buffer: the memory writer
// fills buffers that come back from the frame queue and from the host's
// images, and the image adopts the picture instead of copying it; and a
// capture has no more buffers than its queue, the picture being written and
// the host's images, whatever the host does. The buffers are counted as
// each image reports them ("Halden.PictureBuffers": buffers that exist,
// "Halden.PictureBuffersMade": made since the device's first capture); a
// counting global operator new (which the plug-in's allocations reach as
// well, hence an executable of its own) shows that no picture goes through
// the C heap at all.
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

// A counter an image carries, as a number; -1 when it has none.
long counterOf(VHandle image, const wchar_t* name) {
    VHandle info = nullptr;
    VHandle properties = nullptr;
    VHandle value = nullptr;
    VHandle text = nullptr;
    long result = -1;
    if (VImageGetInfo(image, &info) >= 0 &&
        VExpandableObjectGetProperties(info, &properties) >= 0 &&
        VPropertyBagGetW(properties, name, &value) >= 0 && value != nullptr &&
        VValueToString(value, 0, 0, &text) >= 0) {
        const std::string digits = halden_test::text(text);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
            result = std::stol(digits);
    }
    VObjectUnref(text);
    VObjectUnref(value);
    VObjectUnref(properties);
    VObjectUnref(info);
    return result;
}

long buffersOf(VHandle image) {
    return counterOf(image, L"Halden.PictureBuffers");
}

long buffersMadeOf(VHandle image) {
    return counterOf(image, L"Halden.PictureBuffersMade");
}

TEST_F(CaptureAllocation, SteadyStatePicturesAllocateNoPictureBuffer) {
    // The most picture buffers a capture can have in flight: the frame
    // queue's five, the one the writer fills, the one that enters the full
    // queue before its oldest picture goes back, the one the host holds, and
    // the decoder's picture of the previous frame. A host that falls behind
    // may make the capture reach that bound, and each buffer it adds then is
    // one made; beyond it buffers only come back and are filled again.
    constexpr long kPictureBuffersInFlight = 5 + 1 + 1 + 1 + 1;
    // Far more pictures than that, so that one buffer made per picture shows.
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
    long made = -1;
    for (int i = 0; i < kReads; ++i) {
        VHandle image = nullptr;
        ASSERT_EQ(dm.ReadFrame(device, &image, log.context()), 0) << lastError();
        ASSERT_NE(image, nullptr) << "read " << i;
        const void* pixels = nullptr;
        size_t size = 0;
        VImageGetData(image, &pixels, &size);
        if (size != pictureBytes || pixels == nullptr)
            ++wrong;
        made = buffersMadeOf(image);
        VObjectUnref(image); // the buffer goes back to the writer
    }
    const long large = haldentest::largeAllocationCount() - before;
    haldentest::g_largeAllocationBytes.store(haldentest::kLargeAllocation);
    EXPECT_EQ(wrong, 0);
    // The device's first capture: every buffer it made is this one's.
    EXPECT_GE(made, 1);
    EXPECT_LE(made, kPictureBuffersInFlight)
        << "picture buffers made for " << kReads << " pictures";
    EXPECT_EQ(large, 0) << "picture-sized blocks of the C heap";
    EXPECT_EQ(dm.StopCapturing(device, log.context()), 0) << lastError();
}

// A camera that reconnects all the time (a start after each end of its
// stream) must not leave memory behind with each capture: each capture runs
// on new threads, and buffers that such a thread made on the C heap would
// stay in that thread's arena after the capture. The device's buffers are
// its pool's own mappings, so whatever the captures make, the buffers that
// exist never add up: a connection brings kFrames pictures and the host
// releases each before the next capture starts, so no more than kFrames
// ever exist, however the threads interleave (a buffer is made only when no
// spare is left, that is while all that exist are in use).
TEST_F(CaptureAllocation, ReconnectsLeaveNoPictureBuffersBehind) {
    constexpr int kWidth = 640, kHeight = 480, kFrames = 3, kCaptures = 12;
    const TestStream s = makeStream(streamOptions(kWidth, kHeight, kFrames, 12));
    const VDeviceManagerInterface& dm = this->dm();
    VDeviceHandle device = connectTo(FakeCamera::Mode::FiniteThenClose, s);
    ASSERT_NE(device, nullptr);

    haldentest::g_largeAllocationBytes.store(3 * kWidth * kHeight / 2);
    const long before = haldentest::largeAllocationCount();
    long most = 0;
    long made = 0;
    for (int c = 0; c < kCaptures; ++c) {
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
            most = std::max(most, buffersOf(image));
            made = buffersMadeOf(image);
            VObjectUnref(image); // the buffer goes back to the device
        }
        // The stream has ended (or ends now); the capture is stopped either way.
        dm.StopCapturing(device, log.context());
    }
    const long large = haldentest::largeAllocationCount() - before;
    haldentest::g_largeAllocationBytes.store(haldentest::kLargeAllocation);
    EXPECT_GE(made, 1);
    EXPECT_GE(most, 1);
    EXPECT_LE(most, kFrames) << "picture buffers that existed at once; " << made << " made in all";
    EXPECT_EQ(large, 0) << "picture-sized blocks of the C heap";
}

// A capture keeps no more picture buffers than its frame queue's five, the
// one being written and the host's images, whatever the host does: here it
// holds many images, reads none while the camera sends on, gives them back
// out of order and then reads one at a time. Buffers beyond the bound that
// come back are freed, not kept as spares. Each image says how many buffers
// exist as it is handed out, itself and the others the host holds among
// them.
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

    ASSERT_EQ(dm.StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    std::vector<VHandle> held;
    std::mt19937 random(13);
    for (int i = 0; i < kHeld; ++i) {
        VHandle image = nullptr;
        ASSERT_EQ(dm.ReadFrame(device, &image, log.context()), 0) << lastError();
        ASSERT_NE(image, nullptr) << "read " << i;
        held.push_back(image);
        EXPECT_LE(buffersOf(image), kQueue + kWritten + static_cast<long>(held.size()))
            << "read " << i;
    }
    // Nothing read while the rest of the stream arrives: the camera has
    // sent it all, and closes, whatever the decoder has made of it yet.
    ASSERT_TRUE(m_camera->waitForFramesSent(kFrames, std::chrono::seconds(60)));
    std::shuffle(held.begin(), held.end(), random);
    for (VHandle image : held)
        VObjectUnref(image);
    held.clear();
    // Then one image at a time, each given back after the next is read: the
    // eight held before are no longer the capture's.
    VHandle previous = nullptr;
    int pictures = kHeld;
    int tooMany = 0;
    for (;;) {
        VHandle image = nullptr;
        ASSERT_EQ(dm.ReadFrame(device, &image, log.context()), 0) << lastError();
        if (image != nullptr) {
            const long buffers = buffersOf(image);
            EXPECT_GE(buffers, 1);
            if (buffers > kQueue + kWritten + (previous != nullptr ? 2 : 1)) {
                ADD_FAILURE() << "picture " << pictures << ": " << buffers << " buffers";
                ++tooMany;
            }
        }
        VObjectUnref(previous);
        previous = image;
        if (image == nullptr)
            break; // the end of the stream, which stopped the capture
        ++pictures;
    }
    EXPECT_GE(pictures, kHeld + static_cast<int>(kQueue)) << "the queue's five and the held ones";
    EXPECT_EQ(tooMany, 0);
}

} // namespace
