// Test streams, their expected pictures and the capture-side helpers of the
// capture tests.
#pragma once

#include "FakeCamera.h"
#include "ModuleHost.h"
#include "support/Eventually.h"

#include <mxpeg/MemoryWriter.h>
#include <mxpeg/MxPEGParser.h>
#include <mxpeg/MxPEGRawFrameDumper.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>
#include <mxpeg/StreamMemory.h>
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace halden_test {

using Picture = std::vector<std::uint8_t>; // rows of R, G, B bytes

// A stream made by the writer from a moving scene, with the pictures the
// module is expected to deliver for it.
struct TestStream {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> head;
    std::vector<std::vector<std::uint8_t>> frames;
    // reference[i]: the picture of frames[i], decoded offline by the same
    // pipeline components the module wires.
    std::vector<Picture> reference;
    // scene[i]: what the writer was given for frames[i].
    std::vector<Picture> scene;
};

// Decodes a whole stream offline: stream source -> parser -> scan decoder ->
// raw frame dumper -> memory writer, as a capture wires them.
inline std::vector<Picture> decodeOffline(const std::vector<std::uint8_t>& bytes) {
    auto* source = new mx::StreamMemory();
    auto* writer = new mx::MemoryWriter();
    auto* dumper = new mx::MxPEGRawFrameDumper();
    auto* decoder = new mx::MxPEGScanDecoderSoftwareOnly();
    dumper->setSegmentedStreamReceiver(writer);
    decoder->setTileReceiver(dumper);
    mx::MxPEGParser parser;
    parser.setStreamSource(source);
    parser.setFrameReceiver(decoder);
    dumper->setYuvOutput(false);
    source->setQueueMode(true);
    source->setNonBlockingTake(true, 1);
    writer->setQueueMode(true);
    writer->setNonBlockingTake(true, 1);
    source->appendMemoryChunk(bytes.data(), bytes.size());
    source->appendMemoryChunk(nullptr, 0);
    std::vector<Picture> pictures;
    for (int idle = 0; idle < 4;) {
        // Small steps: a step that completes more frames than the writer keeps
        // would lose pictures.
        const int n = parser.processStream(256);
        idle = n == 0 ? idle + 1 : 0;
        unsigned char* data = nullptr;
        std::uint64_t size = 0;
        std::uint32_t w = 0, h = 0, stride = 0;
        while (!writer->fetchSegment(data, size, w, h, stride)) {
            pictures.emplace_back(data, data + size);
            delete[] data;
        }
    }
    return pictures;
}

struct StreamOptions {
    int width = 160;
    int height = 96;
    int frames = 30;
    std::uint64_t seed = 1;
    bool partial = true;
    std::vector<std::string> firstFrameCtx; // "CTX=" lines of frame 0
};

inline StreamOptions streamOptions(int width, int height, int frames, std::uint64_t seed,
                                   bool partial = true) {
    StreamOptions o;
    o.width = width;
    o.height = height;
    o.frames = frames;
    o.seed = seed;
    o.partial = partial;
    return o;
}

inline TestStream makeStream(const StreamOptions& options) {
    TestStream s;
    s.width = options.width;
    s.height = options.height;
    mxpegwriter::WriterConfig config;
    config.width = options.width;
    config.height = options.height;
    config.partial = options.partial;
    mxpegwriter::StreamWriter writer(config);
    mxpegwriter::SceneGenerator scene(options.width, options.height, options.seed);
    s.head = writer.httpHead();
    std::vector<std::uint8_t> all = s.head;
    for (int i = 0; i < options.frames; ++i) {
        mxpegwriter::FrameExtras extras;
        if (i == 0) {
            extras.ctxLines = options.firstFrameCtx;
        }
        const mxpegwriter::RgbImage picture = scene.frame(i);
        s.scene.push_back(picture.pixels);
        s.frames.push_back(writer.encodeFrame(picture, extras));
        all.insert(all.end(), s.frames.back().begin(), s.frames.back().end());
    }
    // The last frame once more: a picture is complete when the next frame
    // starts, and a repeated frame repaints the same tiles.
    all.insert(all.end(), s.frames.back().begin(), s.frames.back().end());
    s.reference = decodeOffline(all);
    return s;
}

inline double psnr(const Picture& a, const Picture& b) {
    if (a.size() != b.size() || a.empty()) {
        return 0;
    }
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// Checks that every picture equals one of the reference pictures and that
// they come in stream order (drops allowed; the repeated last frame may
// come any number of times). Returns the reference indices.
inline std::vector<size_t> matchInOrder(const std::vector<Picture>& pictures,
                                        const std::vector<Picture>& reference) {
    std::vector<size_t> indices;
    size_t from = 0;
    for (size_t k = 0; k < pictures.size(); ++k) {
        size_t j = from;
        while (j < reference.size() && reference[j] != pictures[k]) {
            ++j;
        }
        if (j == reference.size()) {
            ADD_FAILURE() << "picture " << k << " is no reference picture at or after " << from;
            return indices;
        }
        indices.push_back(j);
        from = j + 1 < reference.size() ? j + 1 : j;
    }
    return indices;
}

// Records the capture callback's calls.
struct CallbackLog {
    std::atomic<int> calls{0};
    std::atomic<VDeviceHandle> device{nullptr};
    // A noisy host leaves an unrelated last error behind in a callback
    // that succeeds.
    bool noisy = false;
    static VResult callback(VDeviceHandle hDevice, VDeviceContext context) {
        auto* log = static_cast<CallbackLog*>(context);
        log->calls.fetch_add(1);
        log->device.store(hDevice);
        if (log->noisy) {
            VErrorSetLastMPNA(V_E_NOT_FOUND, "callback noise", nullptr, 0, 0, 0);
        }
        return 0;
    }
    VDeviceContext context() { return this; }
};

// A test with the plug-in loaded and plugged through the host layer, and a
// log of its capture callback.
class PluggedModuleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.start()); }
    const VDeviceManagerInterface& dm() const { return host.table(); }
    ModuleHost host;
    CallbackLog log;
};

// One picture as the host reads it.
struct ReadPicture {
    VResult result = 0;
    bool image = false;
    int width = 0;
    int height = 0;
    int64_t stride = 0;
    uint32_t pixelFormat = 0;
    Picture pixels;
    std::string ctx;
    bool hasCtx = false;
    // The picture's counters as text ("" when missing).
    std::string sequence;
    std::string dropped;
};

inline ReadPicture readFrame(const VDeviceManagerInterface& dm, VDeviceHandle device,
                             VDeviceContext context) {
    ReadPicture p;
    VHandle image = nullptr;
    p.result = dm.ReadFrame(device, &image, context);
    if (image == nullptr) {
        return p;
    }
    p.image = true;
    VImageGetWidth(image, &p.width);
    VImageGetHeight(image, &p.height);
    VImageGetStride(image, &p.stride);
    VImageGetPixelFormat(image, &p.pixelFormat);
    const void* pixels = nullptr;
    size_t size = 0;
    VImageGetData(image, &pixels, &size);
    p.pixels.assign(static_cast<const std::uint8_t*>(pixels),
                    static_cast<const std::uint8_t*>(pixels) + size);
    VHandle info = nullptr;
    VHandle properties = nullptr;
    VHandle value = nullptr;
    VImageGetInfo(image, &info);
    VExpandableObjectGetProperties(info, &properties);
    VPropertyBagGetW(properties, L"Halden.CTX", &value);
    if (value != nullptr) {
        p.hasCtx = true;
        VHandle s = nullptr;
        VValueToString(value, 0, 0, &s);
        p.ctx = text(s);
        VObjectUnref(s);
    }
    VObjectUnref(value);
    const auto counter = [&](const wchar_t* name) {
        std::string result;
        VHandle counterValue = nullptr;
        VPropertyBagGetW(properties, name, &counterValue);
        if (counterValue != nullptr) {
            VHandle s = nullptr;
            VValueToString(counterValue, 0, 0, &s);
            result = text(s);
            VObjectUnref(s);
        }
        VObjectUnref(counterValue);
        return result;
    };
    p.sequence = counter(L"Halden.Sequence");
    p.dropped = counter(L"Halden.PicturesDropped");
    VObjectUnref(properties);
    VObjectUnref(info);
    VObjectUnref(image);
    return p;
}

struct FormatSeen {
    uint32_t count = 0;
    uint32_t subtype = 0;
    int32_t width = 0;
    int32_t height = 0;
};
inline FormatSeen formats(const VDeviceManagerInterface& dm, VDeviceHandle device) {
    FormatSeen f;
    VHandle* array = nullptr;
    EXPECT_EQ(dm.GetFormats(device, &array, &f.count), 0) << lastError();
    if (f.count > 0) {
        VMediaFormatGetMediaSubtype(array[0], &f.subtype);
        VVideoFormatGetWidth(array[0], &f.width);
        VVideoFormatGetHeight(array[0], &f.height);
    }
    VObjectUnrefArray(array, f.count);
    return f;
}

// Connects a device for the camera on 127.0.0.1 at `port`; extra parameters
// as text.
inline VDeviceHandle connectCamera(const VDeviceManagerInterface& dm, int port,
                                   const char* channel = nullptr, const char* useMxPeg = nullptr) {
    const std::string portText = std::to_string(port);
    Bag bag{{L"Ip", "127.0.0.1"}, {L"Port", portText.c_str()}};
    if (channel != nullptr) {
        VHandle v = nullptr;
        VValueCreateFromStringA(channel, 0, &v);
        VPropertyBagAddW(bag.get(), L"Channel", v);
        VObjectUnref(v);
    }
    if (useMxPeg != nullptr) {
        VHandle v = nullptr;
        VValueCreateFromStringA(useMxPeg, 0, &v);
        VPropertyBagAddW(bag.get(), L"UseMxPEG", v);
        VObjectUnref(v);
    }
    VDeviceHandle device = nullptr;
    EXPECT_EQ(dm.Connect(bag.get(), &device, nullptr), 0) << lastError();
    return device;
}

// Shortens every socket timeout the module sets for the life of the guard.
class SocketTimeoutCap {
public:
    explicit SocketTimeoutCap(uint32_t ms) : m_previous(VSocketGetTimeoutCap()) {
        VSocketSetTimeoutCap(ms);
    }
    ~SocketTimeoutCap() { VSocketSetTimeoutCap(m_previous); }
    SocketTimeoutCap(const SocketTimeoutCap&) = delete;
    SocketTimeoutCap& operator=(const SocketTimeoutCap&) = delete;

private:
    uint32_t m_previous;
};

using haldentest::eventually;

} // namespace halden_test
