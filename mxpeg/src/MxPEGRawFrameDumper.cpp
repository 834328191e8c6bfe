/*
 * Turns decoded MxPEG tiles into a stream of raw pictures, one segment per frame. The inherited
 * back end supplies the frame buffer, and at the end of a frame its contents go to the segment
 * receiver as packed RGB rows or as one planar YUV block. A receiver must be set and a resolution
 * accepted before the first dump, otherwise the dump only raises the error state. That state is
 * sticky: no method here clears it.
 */
#include <mxpeg/MxPEGRawFrameDumper.h>

#include <climits>
#include <cstring>

#include <mxm/mxmStatusMessage.h>

#include "ComponentCapabilities.h"

namespace mx {

namespace {

constexpr const char* kName = "MxPEGRawFrameDumper";

// Shared by the invoker and the instances, so both report the same list.
mxm::smart<mxmStringList> capabilities() {
    return detail::capabilityList({kName, "IComponent", "IMxPEGRawFrameDumper",
                                   "IMxPEGTileReceiver", "ISendsSegmentedStream", "IErrorState"});
}

// With byte inputs the weights in dumpYuv already keep results within 0 to 255; the clamp guards
// the narrowing cast if they are changed.
inline unsigned char saturate(int v) {
    return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

} // namespace

MxPEGRawFrameDumper::Invoker::Invoker() = default;
MxPEGRawFrameDumper::Invoker::~Invoker() = default;

mxm::smart<mxmStringList> MxPEGRawFrameDumper::Invoker::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList> MxPEGRawFrameDumper::Invoker::getCapabilityValues(const mxmString& key) {
    return detail::capabilityValues(key, kName);
}

IComponent* MxPEGRawFrameDumper::Invoker::newComponentInstance() {
    return new MxPEGRawFrameDumper();
}

MxPEGRawFrameDumper::MxPEGRawFrameDumper()
    : m_yuvOutput(false), m_manualDumping(false), m_framesCompleted(0), m_error(false) {}

MxPEGRawFrameDumper::~MxPEGRawFrameDumper() {
    m_receiver.reset();
    m_yuvBuffer.reset();
}

mxm::smart<mxmStringList> MxPEGRawFrameDumper::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList> MxPEGRawFrameDumper::getCapabilityValues(const mxmString& key) {
    return detail::capabilityValues(key, kName);
}

// The base class runs first because frameBuffer() tells whether it took the new size. The old YUV
// buffer is dropped before that test, so no buffer of a stale size survives a refused resolution.
void MxPEGRawFrameDumper::resolutionChanged(int width, int height) {
    BufferedMxPEGDecoderBackEnd::resolutionChanged(width, height);
    m_yuvBuffer.reset();
    if (frameBuffer() == nullptr)
        return;
    // The base class accepted the size, so width * height * 3 / 2 stays below
    // 8192 * 8192 * 3 / 2 < 2^27.
    if (width % 2 == 0 && height % 2 == 0) {
        // Allocated even while RGB output is selected, so setYuvOutput can be switched between
        // frames. For 640 x 480 this is 153600 chroma bytes plus 307200 luma bytes, 460800 in
        // total.
        m_yuvBuffer = LargeBuffer::allocate(
            static_cast<std::size_t>((2 * width * height) / 4 + width * height), true);
        mxmStatusMessage(mxmString("resized YUV buffer to ") + mxmString(width) + mxmString("x") +
                         mxmString(height));
    } else {
        // Chroma is stored per 2 x 2 block, so both dimensions must be even. RGB dumps still work
        // at such a size, but the error state is raised in either mode.
        mxmStatusMessage(mxmString("cannot allocate YUV buffer for odd image dimensions!!!"));
        setErrorState();
    }
}

void MxPEGRawFrameDumper::endFrame() {
    if (!m_manualDumping)
        dumpFrame();
    // Counts ended frames whether or not they were dumped successfully, and wraps to 0 because
    // incrementing INT_MAX would be signed overflow.
    m_framesCompleted = m_framesCompleted == INT_MAX ? 0 : m_framesCompleted + 1;
}

void MxPEGRawFrameDumper::tileDone() {}

int MxPEGRawFrameDumper::framesCompleted() {
    return m_framesCompleted;
}

// Audio is declined: on null, the scan decoder's processAudioBlock returns without copying or
// calling audioBlockDone.
unsigned char* MxPEGRawFrameDumper::provideAudioBuffer(const mxmAudioBlockInfo&,
                                                       const unsigned char*) {
    return nullptr;
}

void MxPEGRawFrameDumper::audioBlockDone() {}

bool MxPEGRawFrameDumper::errorState() {
    return m_error;
}

void MxPEGRawFrameDumper::setErrorState() {
    m_error = true;
    if (m_receiver)
        m_receiver->setErrorState();
}

// Null is accepted here, but the next dumpFrame then fails.
void MxPEGRawFrameDumper::setSegmentedStreamReceiver(ISegmentedStreamReceiver* receiver) {
    m_receiver.reset(receiver);
}

void MxPEGRawFrameDumper::setManualDumping(bool on) {
    m_manualDumping = on;
}

void MxPEGRawFrameDumper::setYuvOutput(bool on) {
    m_yuvOutput = on;
}

// Called by endFrame, or by the client when manual dumping is on; it sends whatever the frame
// buffer holds at that moment.
void MxPEGRawFrameDumper::dumpFrame() {
    if (!m_receiver || frameBuffer() == nullptr || (m_yuvOutput && !m_yuvBuffer)) {
        setErrorState();
        return;
    }
    // The text goes first: a receiver keeps it with the segment it closes.
    m_receiver->setSegmentText(frameInfo().ctxText());
    if (m_yuvOutput)
        dumpYuv();
    else
        dumpRgb();
    m_receiver->segmentComplete(width(), height(), 3 * width());
}

void MxPEGRawFrameDumper::dumpRgb() {
    // Each picture row goes out straight from the frame buffer.
    const int rowBytes = 3 * width();
    for (int y = 0; y < height(); ++y)
        m_receiver->receiveBytes(pictureRow(y), rowBytes);
}

void MxPEGRawFrameDumper::dumpYuv() {
    // JFIF (BT.601 full-range) RGB to YCbCr, factors scaled by 1024 and
    // rounded: Y 306 + 601 + 117 = 1024; Cb and Cr 512 against 339 + 173 and
    // 429 + 83. Results are truncated, not rounded. Each chroma byte is the
    // sum of the quarters (each rounded down) of its 2 x 2 block: at most
    // 4 * 63 = 252, so the sums never overflow a byte.
    const int w = width();
    const int h = height();
    const std::size_t lumaBytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::size_t chromaBytes = lumaBytes / 4;
    unsigned char* yPlane = m_yuvBuffer.get();
    unsigned char* crPlane = yPlane + lumaBytes;
    unsigned char* cbPlane = crPlane + chromaBytes;
    // The chroma planes are built by adding to them, so sums left from the previous frame must be
    // cleared; luma is simply overwritten.
    std::memset(crPlane, 0, 2 * chromaBytes);
    const int chromaWidth = w / 2;
    for (int y = 0; y < h; ++y) {
        const unsigned char* rgb = pictureRow(y);
        unsigned char* yRow = yPlane + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        const std::size_t chromaRow =
            static_cast<std::size_t>(y / 2) * static_cast<std::size_t>(chromaWidth);
        for (int x = 0; x < w; ++x) {
            const int r = rgb[3 * x];
            const int g = rgb[3 * x + 1];
            const int b = rgb[3 * x + 2];
            const unsigned char luma = saturate((306 * r + 601 * g + 117 * b) >> 10);
            // The shift rounds negative values down: pure red (255, 0, 0) gives -44115 >> 10 =
            // -44, so Cb is 84, with luma 76 and Cr 255.
            const unsigned char cb = saturate(((512 * b - 339 * g - 173 * r) >> 10) + 128);
            const unsigned char cr = saturate(((512 * r - 429 * g - 83 * b) >> 10) + 128);
            yRow[x] = luma;
            // Two neighbouring columns and two neighbouring rows share one index: at width 4,
            // pixel (3, 2) maps to 1 * 2 + 1 = 3.
            const std::size_t c = chromaRow + static_cast<std::size_t>(x / 2);
            crPlane[c] = static_cast<unsigned char>(crPlane[c] + (cr >> 2));
            cbPlane[c] = static_cast<unsigned char>(cbPlane[c] + (cb >> 2));
        }
    }
    // All three planes leave in one call, in the order Y, Cr, Cb.
    m_receiver->receiveBytes(yPlane, static_cast<int>(lumaBytes + 2 * chromaBytes));
}

} // namespace mx
