// What a host gets from the simulated camera through the plug-in: every frame
// of a stream that ends, tiny frames not lost while the host keeps up, losses
// of a slow host only in the frame queue and counted, every picture with the
// CTX text of its own frame and its number, and a quiet camera's picture
// readable at once.
#include "CaptureSupport.h"
#include "FakeCamera.h"

#include <mxpeg/MxPEGParserCore.h>

#include <camsim/Content.h>
#include <camsim/Server.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace halden_test;
using namespace std::chrono_literals;

namespace {

// Room of the plug-in's frame queue.
constexpr std::size_t kFrameQueueCapacity = 5;

// One picture as the host reads it, with the counters it carries.
struct Delivered {
    Picture pixels;
    std::string ctx;
    std::uint64_t bytesReceived = 0;
    std::uint64_t dropped = 0;
    std::uint64_t sequence = 0;
};

std::string stringProperty(VHandle properties, const wchar_t* name) {
    VHandle value = nullptr;
    VPropertyBagGetW(properties, name, &value);
    std::string result = "(none)";
    if (value != nullptr) {
        VHandle s = nullptr;
        VValueToString(value, 0, 0, &s);
        result = text(s);
        VObjectUnref(s);
    }
    VObjectUnref(value);
    return result;
}

std::uint64_t counterProperty(VHandle properties, const wchar_t* name) {
    const std::string value = stringProperty(properties, name);
    EXPECT_FALSE(value.empty());
    EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << value;
    return value.empty() || value.find_first_not_of("0123456789") != std::string::npos
               ? 0
               : std::stoull(value);
}

// Reads one picture; false at the end of the stream (or on an error, which
// fails the test).
bool readDelivered(const VDeviceManagerInterface& dm, VDeviceHandle device, VDeviceContext context,
                   Delivered& out) {
    VHandle image = nullptr;
    EXPECT_EQ(dm.ReadFrame(device, &image, context), 0) << lastError();
    if (image == nullptr) {
        return false;
    }
    const void* pixels = nullptr;
    size_t size = 0;
    VImageGetData(image, &pixels, &size);
    out.pixels.assign(static_cast<const std::uint8_t*>(pixels),
                      static_cast<const std::uint8_t*>(pixels) + size);
    VHandle info = nullptr;
    VHandle properties = nullptr;
    VImageGetInfo(image, &info);
    VExpandableObjectGetProperties(info, &properties);
    out.ctx = stringProperty(properties, L"Halden.CTX");
    out.bytesReceived = counterProperty(properties, L"Halden.BytesReceived");
    out.dropped = counterProperty(properties, L"Halden.PicturesDropped");
    out.sequence = counterProperty(properties, L"Halden.Sequence");
    VObjectUnref(properties);
    VObjectUnref(info);
    VObjectUnref(image);
    return true;
}

// The CTX text of frame `index` (0-based) as the plug-in attaches it.
std::string ctxOfFrame(int index) {
    std::string text;
    for (const std::string& line : camsim::ctxLines("right", index)) {
        text += line + "\n";
    }
    return text;
}

// The pictures of the first `frames` frames, decoded offline.
std::vector<Picture> referencePictures(const camsim::SceneConfig& scene, int frames) {
    camsim::SceneStream stream(scene, "right", camsim::StreamKind::MxPEG);
    std::vector<std::uint8_t> all = stream.httpHead();
    for (int i = 0; i < frames; ++i) {
        const std::vector<std::uint8_t> frame = stream.nextFrame();
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return decodeOffline(all);
}

camsim::SceneConfig scene(int width, int height, int objects) {
    camsim::SceneConfig s;
    s.width = width;
    s.height = height;
    s.objects = objects;
    s.ctxInterval = 1; // every frame carries its own number
    return s;
}

class Delivery : public PluggedModuleTest {};

} // namespace

// A camera that sends N frames and closes, at a pace the host keeps up with
// on an idle machine: N pictures, each the picture of its own frame, with its
// own CTX text and number. A busy machine can hold the host back long enough
// for the queue to drop some; then the pictures and the drop count still add
// up to N and each missing number is counted, so nothing is lost elsewhere.
TEST_F(Delivery, FiniteStreamsGiveEveryFrame) {
    struct Case {
        const char* name;
        camsim::SceneConfig scene;
        int fps;
        int frames;
    };
    const std::vector<Case> cases = {
        {"640x480 moving scene", scene(640, 480, 3), 25, 10},
        {"three frames", scene(320, 240, 3), 25, 3},
        // Tiny frames of a still scene: a partial frame is a few hundred
        // bytes, so one processStream call completes several.
        {"160x96 still scene", scene(160, 96, 0), 25, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camsim::ServerConfig config;
        config.scene = c.scene;
        config.fps = c.fps;
        config.fault = camsim::Fault::Finite;
        config.faultFrames = c.frames;
        camsim::Server camera(config);
        const std::vector<Picture> reference = referencePictures(c.scene, c.frames);
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(c.frames));

        VDeviceHandle device = connectCamera(dm(), camera.port());
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0)
            << lastError();
        std::vector<Delivered> pictures;
        for (Delivered d; readDelivered(dm(), device, log.context(), d);) {
            pictures.push_back(d);
        }
        EXPECT_EQ(camera.framesSent(), c.frames);
        ASSERT_FALSE(pictures.empty());
        EXPECT_EQ(pictures.size() + pictures.back().dropped, static_cast<std::size_t>(c.frames));
        EXPECT_EQ(pictures.back().sequence, static_cast<std::uint64_t>(c.frames));
        std::uint64_t bytes = 0;
        std::uint64_t previous = 0;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i + 1));
            const std::uint64_t sequence = pictures[i].sequence;
            ASSERT_GT(sequence, previous);
            ASSERT_LE(sequence, reference.size());
            previous = sequence;
            EXPECT_TRUE(pictures[i].pixels == reference[sequence - 1]);
            EXPECT_EQ(pictures[i].ctx, ctxOfFrame(static_cast<int>(sequence) - 1));
            EXPECT_EQ(pictures[i].dropped, sequence - i - 1);
            EXPECT_GE(pictures[i].bytesReceived, bytes);
            bytes = pictures[i].bytesReceived;
        }
        EXPECT_GT(bytes, 0u);
    }
}

// A host that reads only after the camera has sent everything: the frame
// queue drops the oldest pictures, and only it. The pictures read and the
// drop count add up to the frames sent, the numbers show which are missing,
// each picture is still its own frame's picture with its text, and the end
// of the stream pushes none of the last five out of the full queue.
TEST_F(Delivery, ASlowHostLosesOnlyThroughTheQueueAndIsTold) {
    constexpr int kFrames = 40;
    struct Case {
        const char* name;
        camsim::SceneConfig scene;
    };
    const Case cases[] = {
        {"160x96 moving scene", scene(160, 96, 3)},
        {"160x96 still scene: frames of a few hundred bytes", scene(160, 96, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camsim::ServerConfig config;
        config.scene = c.scene;
        config.fps = 0; // as fast as the plug-in reads
        config.fault = camsim::Fault::Finite;
        config.faultFrames = kFrames;
        camsim::Server camera(config);
        const std::vector<Picture> reference = referencePictures(c.scene, kFrames);
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(kFrames));
        VDeviceHandle device = connectCamera(dm(), camera.port());
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0)
            << lastError();
        ASSERT_TRUE(eventually([&] { return camera.framesSent() == kFrames; }, 20000ms))
            << camera.framesSent();
        std::vector<Delivered> pictures;
        for (Delivered d; readDelivered(dm(), device, log.context(), d);) {
            pictures.push_back(d);
        }
        ASSERT_FALSE(pictures.empty());
        EXPECT_EQ(pictures.size() + pictures.back().dropped, static_cast<std::size_t>(kFrames));
        EXPECT_EQ(pictures.back().sequence, static_cast<std::uint64_t>(kFrames))
            << "the newest picture is never the one dropped";
        // Whenever the host starts, a later picture can push out only
        // pictures older than the last five: those five all arrive, and
        // then the end.
        ASSERT_GE(pictures.size(), kFrameQueueCapacity);
        for (std::size_t i = 0; i < kFrameQueueCapacity; ++i) {
            EXPECT_EQ(pictures[pictures.size() - kFrameQueueCapacity + i].sequence,
                      static_cast<std::uint64_t>(kFrames) - kFrameQueueCapacity + 1 + i);
        }
        std::uint64_t previous = 0;
        for (const Delivered& p : pictures) {
            ASSERT_GT(p.sequence, previous);
            ASSERT_LE(p.sequence, reference.size());
            previous = p.sequence;
            EXPECT_TRUE(p.pixels == reference[p.sequence - 1]) << "picture " << p.sequence;
            EXPECT_EQ(p.ctx, ctxOfFrame(static_cast<int>(p.sequence) - 1));
            // Missing numbers so far are what the count says.
            EXPECT_EQ(p.dropped, p.sequence - static_cast<std::uint64_t>(&p - pictures.data()) - 1);
        }
    }
}

namespace {

// Keeps every segment it is given, as the picture of one frame.
class PictureRecorder : public mxmObject, public virtual mx::ISegmentedStreamReceiver {
public:
    explicit PictureRecorder(std::vector<Picture>& pictures) : m_pictures(pictures) {}
    void receiveBytes(const unsigned char* data, int count) override {
        m_current.insert(m_current.end(), data, data + count);
    }
    void segmentComplete(int, int, int) override { m_pictures.push_back(std::move(m_current)); }
    void shutDown() override {}
    bool errorState() override { return false; }
    void setErrorState() override {}

private:
    std::vector<Picture>& m_pictures;
    Picture m_current;
};

} // namespace

// Frames of one or two tiles without tables (some 60 bytes): one decoding
// step of 2048 stream bytes completes far more pictures than the queue
// holds, and the host reads only after the camera has sent them all. The
// pictures the writer does not keep count as the queue's drops: pictures
// and drops add up to the frames, the numbers show which are missing, and
// each picture is its own frame's picture, although the buffers it is
// written into held pictures of other frames.
TEST_F(Delivery, StepsOfManyTinyFramesLoseOnlyWhatTheQueueWouldAndSaySo) {
    constexpr int kWidth = 64, kHeight = 32, kFrames = 200;
    mxpegwriter::WriterConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.partial = true;
    config.tablesInEveryFrame = false;
    config.jfifHeader = false;
    mxpegwriter::StreamWriter writer(config);
    mxpegwriter::SceneGenerator scene(kWidth, kHeight, 21);
    std::vector<std::uint8_t> all;
    std::size_t largest = 0;
    for (int i = 0; i < kFrames; ++i) {
        mxpegwriter::FrameExtras extras;
        if (i > 0) {
            extras.tiles = std::vector<int>{i % 8, (i * 3) % 8};
        }
        const std::vector<std::uint8_t> frame = writer.encodeFrame(scene.frame(i), extras);
        if (i > 0) {
            largest = std::max(largest, frame.size());
        }
        all.insert(all.end(), frame.begin(), frame.end());
    }
    EXPECT_LT(largest, 2048u / (kFrameQueueCapacity + 1));
    // The whole stream in one send, so that the plug-in receives it in a few
    // large pieces rather than frame by frame.
    FakeCamera::Script script;
    script.mode = FakeCamera::Mode::FiniteThenClose;
    script.head = writer.httpHead();
    script.frames = {all};
    std::vector<Picture> reference;
    {
        mx::MxPEGParserCore parser;
        mx::MxPEGScanDecoderSoftwareOnly decoder;
        auto* dumper = new mx::MxPEGRawFrameDumper();
        dumper->setSegmentedStreamReceiver(new PictureRecorder(reference));
        decoder.setTileReceiver(dumper);
        parser.setReceiver(&decoder);
        parser.feed(all.data(), static_cast<int>(all.size()));
        parser.finishStream();
    }
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(kFrames));

    FakeCamera camera(script);
    VDeviceHandle device = connectCamera(dm(), camera.port());
    ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    ASSERT_TRUE(camera.waitForFramesSent(1, 20000ms));
    std::vector<Delivered> pictures;
    for (Delivered d; readDelivered(dm(), device, log.context(), d);) {
        pictures.push_back(d);
    }
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures.size() + pictures.back().dropped, static_cast<std::size_t>(kFrames));
    EXPECT_EQ(pictures.back().sequence, static_cast<std::uint64_t>(kFrames));
    std::uint64_t previous = 0;
    for (const Delivered& p : pictures) {
        ASSERT_GT(p.sequence, previous);
        ASSERT_LE(p.sequence, reference.size());
        previous = p.sequence;
        EXPECT_TRUE(p.pixels == reference[p.sequence - 1]) << "picture " << p.sequence;
        EXPECT_EQ(p.dropped, p.sequence - static_cast<std::uint64_t>(&p - pictures.data()) - 1);
    }
}

// A quiet camera (1 frame per second) that falls silent after three frames:
// each picture can be read as soon as its frame has been sent, long before
// the next one, and the third although no frame follows it.
TEST_F(Delivery, AQuietCamerasPictureIsReadableAtOnce) {
    constexpr int kFrames = 3;
    SocketTimeoutCap cap(3000); // the silence after the frames ends the capture
    camsim::ServerConfig config;
    config.scene = scene(160, 96, 0);
    config.fps = 1;
    config.fault = camsim::Fault::StallAfterHead;
    config.faultFrames = kFrames;
    camsim::Server camera(config);
    VDeviceHandle device = connectCamera(dm(), camera.port());
    ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0) << lastError();
    // A read without a place for the image is refused and takes nothing.
    EXPECT_EQ(dm().ReadFrame(device, nullptr, log.context()), V_E_NULL_POINTER);
    for (int k = 1; k <= kFrames; ++k) {
        SCOPED_TRACE("picture " + std::to_string(k));
        Delivered d;
        ASSERT_TRUE(readDelivered(dm(), device, log.context(), d));
        // The next frame leaves a second after this one (and after the
        // third none does): the picture did not wait for it.
        EXPECT_LE(camera.framesSent(), k);
        EXPECT_EQ(d.sequence, static_cast<std::uint64_t>(k));
        EXPECT_EQ(d.ctx, ctxOfFrame(k - 1));
    }
    EXPECT_EQ(dm().StopCapturing(device, log.context()), 0);
}

// Frames above the parser's first 4 MiB reach the host: a 4096 x 4096
// picture at quality 95 is about 6 MB. Beyond the largest buffer (64 MiB
// without a complete frame) the capture ends with an error that says so,
// instead of going silent.
TEST_F(Delivery, LargeFramesArriveAndTooLargeOnesAreReported) {
    mxpegwriter::WriterConfig writer;
    writer.width = 4096;
    writer.height = 4096;
    writer.quality = 95;
    mxpegwriter::StreamWriter encoder(writer);
    mxpegwriter::SceneGenerator generator(4096, 4096, 5);
    FakeCamera::Script script;
    script.mode = FakeCamera::Mode::FiniteThenClose;
    script.head = encoder.httpHead();
    std::vector<std::uint8_t> all = script.head;
    for (int i = 0; i < 2; ++i) {
        script.frames.push_back(encoder.encodeFrame(generator.frame(i), {}));
        all.insert(all.end(), script.frames.back().begin(), script.frames.back().end());
    }
    ASSERT_GT(script.frames[0].size(), 4u * 1024 * 1024);
    const std::vector<Picture> reference = decodeOffline(all);
    ASSERT_EQ(reference.size(), 2u);
    {
        FakeCamera camera(script);
        VDeviceHandle device = connectCamera(dm(), camera.port());
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0)
            << lastError();
        std::vector<Delivered> pictures;
        for (Delivered d; readDelivered(dm(), device, log.context(), d);) {
            pictures.push_back(d);
        }
        ASSERT_EQ(pictures.size(), 2u);
        EXPECT_TRUE(pictures[0].pixels == reference[0]);
        EXPECT_TRUE(pictures[1].pixels == reference[1]);
    }

    // A frame that never ends: its start-of-image marker, then 65 MiB
    // without a marker.
    FakeCamera::Script endless;
    endless.mode = FakeCamera::Mode::FiniteThenClose;
    endless.head = script.head;
    std::vector<std::uint8_t> bytes(65u << 20, 0x11);
    bytes[0] = 0xFF;
    bytes[1] = 0xD8;
    endless.frames.push_back(std::move(bytes));
    FakeCamera camera(endless);
    VDeviceHandle device = connectCamera(dm(), camera.port());
    EXPECT_LT(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0);
    EXPECT_NE(lastError().message.find("64 MiB"), std::string::npos) << lastError();
}

// A scan the decoder cannot decode: the frame's segments as they are, its
// scan cut to four bytes.
std::vector<std::uint8_t> withUndecodableScan(const std::vector<std::uint8_t>& frame) {
    size_t sos = 0;
    while (sos + 3 < frame.size() && !(frame[sos] == 0xFF && frame[sos + 1] == 0xDA)) {
        ++sos;
    }
    EXPECT_LT(sos + 3, frame.size()) << "the frame has a start-of-scan marker";
    const size_t scan = std::min(frame.size(), sos + 2 + ((frame[sos + 2] << 8) | frame[sos + 3]));
    std::vector<std::uint8_t> out(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(scan));
    out.insert(out.end(), {0xFE, 0xFE, 0xFE, 0xFE, 0xFF, 0xD9});
    return out;
}

// A frame that cannot be shown in the middle of a live stream costs that
// frame only: the pictures after it come, and the loss is counted, whether
// the parser drops the frame (another maker's APP1 segment after its
// start-of-image marker) or the decoder refuses it (a scan that does not
// decode). A host that reads slowly may also lose pictures to the frame
// queue, counted in the same counter, so the test checks which frame is
// missing and that every frame sent is either a picture or a drop.
TEST_F(Delivery, AFrameThatCannotBeShownCostsOneFrameOfALiveStream) {
    const TestStream s = makeStream(streamOptions(160, 96, 6, 9, false));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> (*damage)(const std::vector<std::uint8_t>&);
    };
    const Case cases[] = {
        {"unknown marker",
         [](const std::vector<std::uint8_t>& frame) {
             const std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0x00, 0x06, 'E', 'x', 'i', 'f'};
             std::vector<std::uint8_t> out = frame;
             out.insert(out.begin() + 2, app1.begin(), app1.end());
             return out;
         }},
        {"scan the decoder refuses", withUndecodableScan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCamera::Script script;
        script.mode = FakeCamera::Mode::FiniteThenClose;
        script.head = s.head;
        script.frames = s.frames;
        script.frames[2] = c.damage(s.frames[2]);
        FakeCamera camera(script);
        VDeviceHandle device = connectCamera(dm(), camera.port());
        ASSERT_EQ(dm().StartCapturing(device, CallbackLog::callback, log.context()), 0)
            << lastError();
        std::vector<Delivered> pictures;
        for (Delivered d; readDelivered(dm(), device, log.context(), d);) {
            pictures.push_back(d);
        }
        ASSERT_FALSE(pictures.empty());
        std::vector<Picture> got;
        for (const Delivered& d : pictures) {
            got.push_back(d.pixels);
        }
        // Full frames: each picture is its own frame's, whatever came before.
        const std::vector<size_t> frames = matchInOrder(got, s.reference);
        ASSERT_EQ(frames.size(), pictures.size());
        // The queue drops the oldest picture, so the newest frame always comes.
        EXPECT_EQ(frames.back(), 5u);
        EXPECT_EQ(pictures.back().sequence, 5u) << "numbers count decoded pictures";
        EXPECT_EQ(pictures.size() + pictures.back().dropped, s.frames.size())
            << "every frame sent is a picture or a counted drop";
        std::uint64_t droppedBefore = 0;
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_NE(frames[k], 2u) << "the damaged frame";
            // The damaged frame is not decoded, so it takes no number; the
            // frames before and after it keep theirs.
            EXPECT_EQ(pictures[k].sequence, frames[k] < 2 ? frames[k] + 1 : frames[k]) << k;
            // At least the frames before this one that did not come are counted.
            EXPECT_GE(pictures[k].dropped, frames[k] - k) << k;
            EXPECT_GE(pictures[k].dropped, droppedBefore) << k;
            droppedBefore = pictures[k].dropped;
        }
        EXPECT_EQ(dm().Disconnect(device, nullptr), 0) << lastError();
    }
}
