#pragma once

#include <cstdint>
#include <memory>

#include <mx/IComponent.h>
#include <mx/IComponentInvoker.h>
#include <mxpeg/BufferedMxPEGDecoderBackEnd.h>
#include <mxpeg/IMxPEGRawFrameDumper.h>

namespace mx {

// The tile receiver at the end of the decoding chain: it assembles every
// frame in the frame buffer of its base class and, at the end of each frame,
// writes the whole current picture to its segmented stream receiver as one
// segment, either as `height` rows of 3 * `width` bytes (R, G, B, top row
// first, no padding) or as YV12 planes (Y, then Cr, then Cb, each row by row,
// top row first). Every segment ends with segmentComplete(width, height,
// 3 * width).
class MxPEGRawFrameDumper : public virtual BufferedMxPEGDecoderBackEnd,
                            public virtual IComponent,
                            public virtual IMxPEGRawFrameDumper {
public:
    class Invoker : public mxmObject, public virtual IComponentInvoker {
    public:
        Invoker();
        ~Invoker() override;
        mxm::smart<mxmStringList> enumerateCapabilities() override;
        mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;
        // A new MxPEGRawFrameDumper; the caller owns it.
        IComponent* newComponentInstance() override;
    };

    MxPEGRawFrameDumper();
    // Destroys the segmented stream receiver, frees the YUV buffer, then the
    // base class frees the frame buffer.
    ~MxPEGRawFrameDumper() override;

    // IComponent
    mxm::smart<mxmStringList> enumerateCapabilities() override;
    mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;

    // IMxPEGTileReceiver (beginFrame and provideTileBuffer are the base's)
    // The base class's reallocation, then the YUV buffer is renewed: even
    // sizes get one, odd sizes none and the error state.
    void resolutionChanged(int width, int height) override;
    // Unless manual dumping is on, dumpFrame; then counts the frame (wrapping
    // to 0 past the largest int).
    void endFrame() override;
    void tileDone() override;
    int framesCompleted() override;
    // Always null: the dumper wants no audio.
    unsigned char* provideAudioBuffer(const mxmAudioBlockInfo& info,
                                      const unsigned char* data) override;
    void audioBlockDone() override;

    // IErrorState: the flag is sticky; setErrorState also passes it on to the
    // segmented stream receiver, if one is set. Dumping goes on regardless.
    bool errorState() override;
    void setErrorState() override;

    // ISendsSegmentedStream: destroys a previously set receiver and owns the
    // new one (may be null).
    void setSegmentedStreamReceiver(ISegmentedStreamReceiver* receiver) override;

    // IMxPEGRawFrameDumper
    // Without receiver, without frame buffer, or in YUV mode without YUV
    // buffer: error state and no segment.
    void dumpFrame() override;
    void setManualDumping(bool on) override;
    void setYuvOutput(bool on) override;

private:
    void dumpRgb();
    void dumpYuv();

    std::unique_ptr<ISegmentedStreamReceiver> m_receiver; // owned, may be null
    bool m_yuvOutput;
    // Owned; width * height * 3 / 2 bytes for the current even resolution,
    // null otherwise. Allocated only at a change of resolution.
    LargeBuffer::Ptr m_yuvBuffer;
    bool m_manualDumping;
    std::int32_t m_framesCompleted;
    bool m_error;
};

} // namespace mx
