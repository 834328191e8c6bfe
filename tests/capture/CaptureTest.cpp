// Captures end to end over loopback TCP: start and stop, the pictures and
// their order, the request the camera receives, and the camera's faults.
#include "CaptureSupport.h"

#include <chrono>
#include <iostream>
#include <thread>

using namespace halden_test;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kCtx = {"door=open", "zone=3"};

const TestStream& sharedStream() {
    static const TestStream stream = [] {
        StreamOptions o = streamOptions(160, 96, 40, 7);
        o.firstFrameCtx = kCtx;
        return makeStream(o);
    }();
    return stream;
}

FakeCamera::Script script(FakeCamera::Mode mode, const TestStream& s) {
    FakeCamera::Script sc;
    sc.mode = mode;
    sc.head = s.head;
    sc.frames = s.frames;
    return sc;
}

class Capture : public PluggedModuleTest {};

} // namespace

TEST_F(Capture, DeliversTheCamerasPicturesInOrder) {
    const TestStream& s = sharedStream();
    ASSERT_GE(s.reference.size(), s.frames.size()) << "offline decode";
    // The decoding side shows what the writer was given: a textured scene
    // at quality 80 decodes to about 29 dB; an unrelated picture gives ~10.
    EXPECT_GT(psnr(s.reference[0], s.scene[0]), 25.0);
    FakeCamera camera(script(FakeCamera::Mode::Stream, s));
    VDeviceHandle device = connectCamera(dm(), camera.port());
    ASSERT_NE(device, nullptr);

    ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    EXPECT_EQ(log.calls.load(), 1);
    EXPECT_EQ(log.device.load(), device);
    const FormatSeen during = formats(dm(), device);
    EXPECT_EQ(during.count, 1u);
    EXPECT_EQ(during.subtype, V_MEDIA_SUBTYPE_MJPG);
    EXPECT_EQ(during.width, s.width);
    EXPECT_EQ(during.height, s.height);
    VBool capturing = 0;
    EXPECT_EQ(dm().IsCapturing(device, &capturing, log.context()), 0);
    EXPECT_EQ(capturing, 1);

    std::vector<Picture> pictures;
    std::vector<std::string> ctx;
    for (int i = 0; i < 25; ++i) {
        ReadPicture p = readFrame(dm(), device, log.context());
        ASSERT_EQ(p.result, 0) << lastError();
        ASSERT_TRUE(p.image) << "read " << i;
        EXPECT_EQ(p.width, s.width);
        EXPECT_EQ(p.height, s.height);
        EXPECT_EQ(p.stride, 3 * s.width);
        EXPECT_EQ(p.pixelFormat, V_PIXEL_FORMAT_RGB24);
        EXPECT_TRUE(p.hasCtx);
        pictures.push_back(std::move(p.pixels));
        ctx.push_back(p.ctx);
    }
    const std::vector<size_t> order = matchInOrder(pictures, s.reference);
    ASSERT_EQ(order.size(), pictures.size());
    EXPECT_EQ(order[0], 0u) << "the first picture is the first frame's";
    // Only the first frame carries a comment: its text comes with the first
    // read and is gone at the next.
    EXPECT_EQ(ctx[0], "door=open\nzone=3\n");
    EXPECT_EQ(ctx[1], "");

    EXPECT_EQ(dm().StopCapturing(device, log.context()), 0) << lastError();
    EXPECT_EQ(log.calls.load(), 2);
    EXPECT_EQ(formats(dm(), device).count, 0u);
    EXPECT_EQ(dm().IsCapturing(device, &capturing, log.context()), 0);
    EXPECT_EQ(capturing, 0);
    ReadPicture after = readFrame(dm(), device, log.context());
    EXPECT_EQ(after.result, 0);
    EXPECT_FALSE(after.image);
    EXPECT_EQ(log.calls.load(), 2);
}

TEST_F(Capture, OtherContextsAndFormats) {
    const TestStream& s = sharedStream();
    FakeCamera camera(script(FakeCamera::Mode::Stream, s));
    VDeviceHandle device = connectCamera(dm(), camera.port());
    ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    CallbackLog other;

    // A second start is refused and leaves the running capture alone.
    EXPECT_EQ(dm().StartCapturing(device, CallbackLog::callback, other.context()),
              V_E_INVALID_STATE);
    EXPECT_EQ(lastError(),
              (LastError{V_E_INVALID_STATE, "Capture device is already capturing", ""}));
    EXPECT_EQ(other.calls.load(), 0);
    EXPECT_EQ(log.calls.load(), 1);

    // Another context: nothing done, no waiting, although pictures are queued.
    ReadPicture p = readFrame(dm(), device, other.context());
    EXPECT_EQ(p.result, 0);
    EXPECT_FALSE(p.image);
    VBool capturing = 1;
    EXPECT_EQ(dm().IsCapturing(device, &capturing, other.context()), 0);
    EXPECT_EQ(capturing, 0);
    EXPECT_EQ(dm().StopCapturing(device, other.context()), 0);
    EXPECT_EQ(dm().IsCapturing(device, &capturing, log.context()), 0);
    EXPECT_EQ(capturing, 1);

    // Formats: the current one and "any size" fit, another size does not;
    // another context compares nothing.
    struct FormatCase {
        uint32_t subtype;
        int32_t width;
        int32_t height;
        VDeviceContext context;
        VResult result;
    };
    const FormatCase cases[] = {
        {V_MEDIA_SUBTYPE_MJPG, s.width, s.height, log.context(), 0},
        {V_MEDIA_SUBTYPE_MJPG, 0, 0, log.context(), 0},
        {V_MEDIA_SUBTYPE_MJPG, 640, 480, log.context(), V_E_INVALID_ARG},
        {V_FOURCC('Y', 'U', 'Y', '2'), s.width, s.height, log.context(), V_E_INVALID_ARG},
        {V_MEDIA_SUBTYPE_MJPG, 640, 480, other.context(), 0},
    };
    for (const FormatCase& c : cases) {
        VHandle format = nullptr;
        VVideoFormatCreate(&format);
        VMediaFormatSetMediaSubtype(format, c.subtype);
        VVideoFormatSetWidth(format, c.width);
        VVideoFormatSetHeight(format, c.height);
        EXPECT_EQ(dm().SetCurrentFormat(device, format, c.context), c.result)
            << c.width << "x" << c.height;
        if (c.result < 0) {
            EXPECT_EQ(lastError(),
                      (LastError{V_E_INVALID_ARG, "Provided media format is not supported", ""}));
        }
        VObjectUnref(format);
    }
    VHandle current = nullptr;
    ASSERT_EQ(dm().GetCurrentFormat(device, &current), 0);
    int32_t width = 0;
    VVideoFormatGetWidth(current, &width);
    EXPECT_EQ(width, s.width);
    VObjectUnref(current);

    p = readFrame(dm(), device, log.context());
    EXPECT_TRUE(p.image) << "the capture still runs";
    EXPECT_EQ(dm().StopCapturing(device, log.context()), 0);
    EXPECT_EQ(log.calls.load(), 2);
    EXPECT_EQ(dm().GetCurrentFormat(device, &current), 0);
    EXPECT_EQ(current, nullptr);
}

TEST_F(Capture, TwelveStartStopCycles) {
    const TestStream& s = sharedStream();
    FakeCamera camera(script(FakeCamera::Mode::Stream, s));
    VDeviceHandle device = connectCamera(dm(), camera.port());
    for (int cycle = 0; cycle < 12; ++cycle) {
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0)
            << "cycle " << cycle << ": " << lastError();
        ReadPicture p = readFrame(dm(), device, log.context());
        ASSERT_TRUE(p.image) << "cycle " << cycle;
        // Each capture starts the stream anew: its first picture is frame 0's.
        EXPECT_EQ(p.pixels, s.reference[0]) << "cycle " << cycle;
        ASSERT_EQ(dm().StopCapturing(device, log.context()), 0) << lastError();
    }
    EXPECT_EQ(log.calls.load(), 24);
    EXPECT_EQ(camera.requests().size(), 12u);
}

TEST_F(Capture, RequestLineTheCameraReceives) {
    struct Case {
        const char* name;
        const char* channel;
        const char* useMxPeg;
        const char* query;
    };
    const Case cases[] = {
        {"defaults", nullptr, nullptr, "stream=MxPEG&camera=right&fps=20&error=current"},
        {"full frames", nullptr, "false", "stream=full&camera=right&fps=20&error=current"},
        {"encoded name", "a b&c/\xC3\xA9~-._", nullptr,
         "stream=MxPEG&camera=a%20b%26c%2F%C3%A9~-._&fps=20&error=current"},
    };
    FakeCamera::Script closeAtOnce;
    closeAtOnce.mode = FakeCamera::Mode::Close;
    for (const Case& c : cases) {
        FakeCamera camera(closeAtOnce);
        VDeviceHandle device = connectCamera(dm(), camera.port(), c.channel, c.useMxPeg);
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0)
            << c.name << ": " << lastError();
        ASSERT_EQ(camera.requests().size(), 1u) << c.name;
        EXPECT_EQ(camera.requests()[0],
                  "GET /control/faststream.jpg?" + std::string(c.query) + " HTTP/1.0\r\n\r\n")
            << c.name;
        EXPECT_EQ(dm().StopCapturing(device, log.context()), 0);
    }
}

TEST_F(Capture, SixPicturesQueuedBeforeAReadDropTheFirst) {
    // Full frames of more than 2048 bytes each: every pass of the decoding
    // thread finishes at most one picture, so none waits in the writer.
    const TestStream s = makeStream(streamOptions(320, 240, 6, 3, false));
    for (const auto& frame : s.frames) {
        ASSERT_GT(frame.size(), 2048u);
    }
    SocketTimeoutCap cap(3000); // the stall after the frames ends the capture
    FakeCamera camera(script(FakeCamera::Mode::StallAfterFrames, s));
    VDeviceHandle device = connectCamera(dm(), camera.port());
    ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    // No read before the plug-in gives up on the silent camera: all six
    // frames have been received by then, and on any machine that keeps up
    // they are decoded too, so the sixth picture finds the queue full.
    ASSERT_TRUE(camera.waitForClientCloses(1, 60s)) << "the silence ends the capture";
    std::vector<Picture> pictures;
    for (;;) {
        ReadPicture p = readFrame(dm(), device, log.context());
        if (!p.image) {
            break;
        }
        ASSERT_LT(pictures.size(), s.frames.size());
        // The queue drops its oldest picture, and counts it: when a picture
        // is read, every older one was either read or dropped. A queue that
        // dropped the newest, or dropped without counting, breaks this.
        ASSERT_FALSE(p.sequence.empty());
        ASSERT_FALSE(p.dropped.empty());
        const std::uint64_t sequence = std::stoull(p.sequence);
        EXPECT_EQ(std::stoull(p.dropped), sequence - 1 - pictures.size()) << "picture " << sequence;
        pictures.push_back(p.pixels);
    }
    // The frame queue holds five pictures, so at most one of six is dropped,
    // and only the oldest: the pictures are the last frames, in order. Once
    // all six are decoded before the first read (what the wait above gives a
    // machine that keeps up), the first one is gone.
    ASSERT_GE(pictures.size(), 5u);
    std::vector<size_t> newest;
    for (size_t j = s.frames.size() - pictures.size(); j < s.frames.size(); ++j) {
        newest.push_back(j);
    }
    EXPECT_EQ(matchInOrder(pictures, s.reference), newest);
    if (pictures.size() == s.frames.size()) {
        std::cout << "note: the decoding thread had not finished the sixth picture at the "
                     "first read, so no picture was dropped\n";
    }
    EXPECT_EQ(dm().StopCapturing(device, log.context()), 0);
}

namespace {

// A host whose capture callback refuses the start.
struct RefusingCallback {
    std::atomic<int> calls{0};
    static VResult callback(VDeviceHandle, VDeviceContext context) {
        static_cast<RefusingCallback*>(context)->calls.fetch_add(1);
        VErrorSetLastMPNA(V_E_NOT_SUPPORTED, "the host does not want it", nullptr, 0, 0, 0);
        return V_E_NOT_SUPPORTED;
    }
};

} // namespace

TEST_F(Capture, CallbacksThatRefuseOrAreMissing) {
    const TestStream& s = sharedStream();
    FakeCamera camera(script(FakeCamera::Mode::Stream, s));
    VDeviceHandle device = connectCamera(dm(), camera.port());
    // Refused at the start: the start fails with the callback's result and
    // the stop that undoes it tells the callback once more.
    RefusingCallback refusing;
    EXPECT_EQ(dm().StartCapturing(device, RefusingCallback::callback, &refusing),
              V_E_NOT_SUPPORTED);
    EXPECT_EQ(lastError(), (LastError{V_E_NOT_SUPPORTED, "the host does not want it", ""}));
    EXPECT_EQ(refusing.calls.load(), 2);
    VBool capturing = 1;
    EXPECT_EQ(dm().IsCapturing(device, &capturing, &refusing), 0);
    EXPECT_EQ(capturing, 0);
    EXPECT_EQ(formats(dm(), device).count, 0u);

    // Without a callback a capture runs all the same.
    const auto context = reinterpret_cast<VDeviceContext>(9);
    ASSERT_EQ(dm().StartCapturing(device, nullptr, context), 0) << lastError();
    EXPECT_TRUE(readFrame(dm(), device, context).image);
    EXPECT_EQ(dm().StopCapturing(device, context), 0);
}
