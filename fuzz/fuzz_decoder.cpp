// libFuzzer harness for the decoding chain: MxPEGParser on a StreamMemory,
// MxPEGScanDecoderSoftwareOnly, MxPEGRawFrameDumper, and a segment receiver
// that touches every byte of every dumped picture.
//
// Input: the two control bytes of FuzzPipeline.h, then the stream. Option
// bits of byte 0: bit 0 YV12 output instead of RGB rows; bit 1 manual
// dumping (the harness dumps after every processStream call, also before
// any frame buffer exists); bit 2 the tile receiver accepts audio blocks.
//
// Between the decoder and the dumper sits a tile receiver that checks the
// tile contract: call order, every tile named once per frame in raster order
// inside the announced grid, each tile's 16 rows inside the dumper's frame
// buffer (or its scratch tile), and the audio bytes copied unchanged. The
// segment receiver checks that each picture has exactly the size its
// segment announces.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <mxpeg/MxPEGRawFrameDumper.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>

#include "FuzzPipeline.h"

namespace {

using fuzzpipeline::require;
using fuzzpipeline::touch;

class PictureSink : public virtual mx::ISegmentedStreamReceiver {
public:
    explicit PictureSink(bool yuv) : m_yuv(yuv) {}

    void receiveBytes(const unsigned char* data, int count) override {
        require(count >= 0);
        touch(data, static_cast<std::size_t>(count));
        m_received += static_cast<std::size_t>(count);
    }
    void segmentComplete(int width, int height, int bytesPerRow) override {
        require(width >= 1 && width <= mx::kMxPEGMaxFrameWidth);
        require(height >= 1 && height <= mx::kMxPEGMaxFrameHeight);
        require(bytesPerRow == 3 * width);
        const std::size_t pixels =
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        require(m_received == (m_yuv ? pixels * 3 / 2 : pixels * 3));
        m_received = 0;
    }
    void shutDown() override {}
    bool errorState() override { return m_error; }
    void setErrorState() override { m_error = true; }

private:
    bool m_yuv;
    std::size_t m_received = 0;
    bool m_error = false;
};

class ContractCheck : public virtual mx::IMxPEGTileReceiver {
public:
    ContractCheck(mx::MxPEGRawFrameDumper* dumper, bool acceptAudio)
        : m_dumper(dumper), m_acceptAudio(acceptAudio) {}

    void resolutionChanged(int width, int height) override {
        require(!m_inFrame);
        require(width >= 1 && width <= mx::kMxPEGMaxFrameWidth);
        require(height >= 1 && height <= mx::kMxPEGMaxFrameHeight);
        require(width != m_width || height != m_height);
        m_width = width;
        m_height = height;
        m_tilesX = (width + 15) / 16;
        m_tilesY = (height + 15) / 16;
        m_dumper->resolutionChanged(width, height);
    }
    void beginFrame(const mxmFrameInfo& info) override {
        require(!m_inFrame && m_width > 0);
        m_inFrame = true;
        m_lastTile = -1;
        m_dumper->beginFrame(info);
    }
    void provideTileBuffer(int column, int row, unsigned char*& pixels, int& rowStep) override {
        require(m_inFrame && !m_tilePending);
        require(column >= 0 && column < m_tilesX && row >= 0 && row < m_tilesY);
        const long tile = static_cast<long>(row) * m_tilesX + column;
        require(tile > m_lastTile);
        m_lastTile = tile;
        m_tilePending = true;
        m_dumper->provideTileBuffer(column, row, pixels, rowStep);
        require(pixels != nullptr);
        const unsigned char* buffer = m_dumper->frameBuffer();
        if (buffer != nullptr && pixels >= buffer &&
            pixels < buffer + m_dumper->frameBufferSize()) {
            const std::ptrdiff_t advance = mx::kMxPEGTileRowBytes + 4 * std::ptrdiff_t{rowStep};
            for (int k = 0; k < mx::kMxPEGTileSize; ++k) {
                const unsigned char* start = pixels + k * advance;
                require(start >= buffer &&
                        start + mx::kMxPEGTileRowBytes <= buffer + m_dumper->frameBufferSize());
            }
        }
    }
    void tileDone() override {
        require(m_tilePending);
        m_tilePending = false;
        m_dumper->tileDone();
    }
    void endFrame() override {
        require(m_inFrame && !m_tilePending);
        m_inFrame = false;
        m_dumper->endFrame();
    }
    int framesCompleted() override { return m_dumper->framesCompleted(); }
    unsigned char* provideAudioBuffer(const mxmAudioBlockInfo& info,
                                      const unsigned char* data) override {
        require(!m_inFrame);
        require(data != nullptr || info.size() == 0);
        if (!m_acceptAudio) {
            return m_dumper->provideAudioBuffer(info, data);
        }
        // Exactly info.size() bytes, so that ASan sees a longer copy.
        m_audio.assign(info.size(), 0);
        m_audioSource = data;
        return m_audio.empty() ? nullptr : m_audio.data();
    }
    void audioBlockDone() override {
        require(m_audioSource != nullptr);
        require(std::memcmp(m_audio.data(), m_audioSource, m_audio.size()) == 0);
        m_audioSource = nullptr;
    }
    bool errorState() override { return m_dumper->errorState(); }
    void setErrorState() override {
        // A failing frame ends here instead of in endFrame.
        m_inFrame = false;
        m_tilePending = false;
        m_dumper->setErrorState();
    }

private:
    std::unique_ptr<mx::MxPEGRawFrameDumper> m_dumper; // owned
    bool m_acceptAudio;
    int m_width = -1;
    int m_height = -1;
    int m_tilesX = 0;
    int m_tilesY = 0;
    bool m_inFrame = false;
    bool m_tilePending = false;
    long m_lastTile = -1;
    std::vector<unsigned char> m_audio;
    const unsigned char* m_audioSource = nullptr;
};

bool decoderRefuses(int width, int height) {
    return width > mx::kMxPEGMaxFrameWidth || height > mx::kMxPEGMaxFrameHeight;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size > (1u << 20)) {
        return 0;
    }
    const std::uint8_t options = data[0];
    const bool yuv = (options & 1) != 0;
    const bool manual = (options & 2) != 0;

    auto* dumper = new mx::MxPEGRawFrameDumper();
    dumper->setYuvOutput(yuv);
    dumper->setManualDumping(manual);
    dumper->setSegmentedStreamReceiver(new PictureSink(yuv));
    auto* decoder = new mx::MxPEGScanDecoderSoftwareOnly();
    decoder->setTileReceiver(new ContractCheck(dumper, (options & 4) != 0));
    auto* gate = new fuzzpipeline::SizeGate<bool (*)(int, int)>(decoder, &decoderRefuses);

    fuzzpipeline::runStream(data, data + 2, size - 2, gate, [&] {
        if (manual) {
            dumper->dumpFrame();
        }
    });
    return 0;
}
