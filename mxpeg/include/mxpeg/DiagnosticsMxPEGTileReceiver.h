#pragma once

#include <cstdint>

#include <mx/IComponent.h>
#include <mx/IComponentInvoker.h>
#include <mxm/mxmMediaDescriptors.h>
#include <mxm/mxmObject.h>
#include <mxpeg/IMxPEGTileReceiver.h>

namespace mx {

// A tile receiver that keeps no picture: it counts frames, tiles and audio
// blocks, remembers the last frame's information and its error state, and
// reports a status message for each event. It serves to check a decoder and
// a stream without a picture consumer.
class DiagnosticsMxPEGTileReceiver : public mxmObject,
                                     public virtual IComponent,
                                     public virtual IMxPEGTileReceiver {
public:
    class Invoker : public mxmObject, public virtual IComponentInvoker {
    public:
        Invoker();
        ~Invoker() override;
        mxm::smart<mxmStringList> enumerateCapabilities() override;
        mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;
        // A new DiagnosticsMxPEGTileReceiver; the caller owns it.
        IComponent* newComponentInstance() override;
    };

    DiagnosticsMxPEGTileReceiver();
    // Reports how many frames and audio blocks it has received.
    ~DiagnosticsMxPEGTileReceiver() override;
    DiagnosticsMxPEGTileReceiver(const DiagnosticsMxPEGTileReceiver&) = delete;
    DiagnosticsMxPEGTileReceiver& operator=(const DiagnosticsMxPEGTileReceiver&) = delete;

    mxm::smart<mxmStringList> enumerateCapabilities() override;
    mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;

    void beginFrame(const mxmFrameInfo& info) override;
    void resolutionChanged(int width, int height) override;
    // Counts the frame (wrapping to 0 past the largest int) and resets the
    // tile count.
    void endFrame() override;
    // Every tile goes to the same 768-byte scratch area, row step 0.
    void provideTileBuffer(int column, int row, unsigned char*& pixels, int& rowStep) override;
    void tileDone() override;
    int framesCompleted() override;
    // Counts the block and declines it (null).
    unsigned char* provideAudioBuffer(const mxmAudioBlockInfo& info,
                                      const unsigned char* data) override;
    void audioBlockDone() override;
    bool errorState() override;
    // Sticky: the flag is never cleared.
    void setErrorState() override;

    // Observable state beyond the tile contract.
    int tilesInFrame() const { return m_tiles; }
    int audioBlocks() const { return m_audioBlocks; }
    const mxmFrameInfo& frameInfo() const { return m_frameInfo; }
    const unsigned char* tileScratch() const { return m_tileScratch; }

private:
    std::int32_t m_frames; // completed frames
    std::int32_t m_tiles;  // tiles of the current frame
    std::int32_t m_audioBlocks;
    bool m_error;
    unsigned char m_tileScratch[kMxPEGTileBytes];
    mxmFrameInfo m_frameInfo;
};

} // namespace mx
