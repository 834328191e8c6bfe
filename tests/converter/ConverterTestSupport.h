// Fixtures of the converter tests: a receiver that records every call, a
// libjpeg-turbo decoder that counts warnings and reads coefficients or raw
// YCbCr samples, and a way to make frames of chosen coefficients.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <mxm/mxm.h>
#include <mxpeg/IMxPEGTileReceiver.h>
#include <mxpeg/JPEGBlockEncoder.h>
#include <mxpeg/MxPEGParserCore.h>
#include <mxpeg/MxPEGScanToJPEGConverterSoftwareOnly.h>
#include <mxpeg/StreamInterfaces.h>

#include "support/JpegOracle.h"

namespace convertertest {

// The scan decoder's tiles assembled into a picture of whole tiles.
class PictureReceiver : public mxmObject, public virtual mx::IMxPEGTileReceiver {
public:
    void beginFrame(const mxmFrameInfo&) override {}
    void resolutionChanged(int w, int h) override {
        width = w;
        height = h;
        stride = ((w + 15) / 16) * 48;
        pixels.assign(
            static_cast<std::size_t>(stride) * static_cast<std::size_t>((h + 15) / 16) * 16, 0);
    }
    void endFrame() override { ++frames; }
    void provideTileBuffer(int column, int row, unsigned char*& tile, int& rowStep) override {
        tile = pixels.data() + static_cast<std::size_t>(row) * 16 * stride +
               static_cast<std::size_t>(column) * 48;
        rowStep = (stride - 48) / 4;
    }
    void tileDone() override {}
    int framesCompleted() override { return frames; }
    unsigned char* provideAudioBuffer(const mxmAudioBlockInfo&, const unsigned char*) override {
        return nullptr;
    }
    void audioBlockDone() override {}
    bool errorState() override { return error; }
    void setErrorState() override { error = true; }

    int width = 0, height = 0, stride = 0, frames = 0;
    bool error = false;
    std::vector<std::uint8_t> pixels;
};

using Bytes = std::vector<std::uint8_t>;
using Block = std::vector<std::int16_t>; // 64 values, natural order

// Records each receiveBytes call as one item, grouped into segments.
class RecordingReceiver : public mxmObject, public virtual mx::ISegmentedStreamReceiver {
public:
    struct Segment {
        std::vector<Bytes> items;
        int a = 0, b = 0, c = 0;
        Bytes joined() const {
            Bytes all;
            for (const Bytes& item : items) {
                all.insert(all.end(), item.begin(), item.end());
            }
            return all;
        }
    };

    explicit RecordingReceiver(int* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~RecordingReceiver() override {
        if (m_destroyed != nullptr) {
            ++*m_destroyed;
        }
    }
    void receiveBytes(const unsigned char* data, int count) override {
        pending.emplace_back(data, data + count);
    }
    void segmentComplete(int a, int b, int c) override {
        segments.push_back({std::move(pending), a, b, c});
        pending.clear();
    }
    void shutDown() override {}
    bool errorState() override { return error; }
    void setErrorState() override { error = true; }

    std::vector<Segment> segments;
    std::vector<Bytes> pending; // items of a segment not (yet) completed
    bool error = false;

private:
    int* m_destroyed;
};

// A converter with a recording receiver; the converter owns the receiver.
struct Converter {
    std::unique_ptr<mx::MxPEGScanToJPEGConverterSoftwareOnly> converter{
        new mx::MxPEGScanToJPEGConverterSoftwareOnly()};
    RecordingReceiver* receiver = nullptr;

    Converter() {
        receiver = new RecordingReceiver();
        converter->setSegmentedStreamReceiver(receiver);
    }
    // Parses a whole stream into the converter, last frame included.
    void feed(const Bytes& stream) {
        mx::MxPEGParserCore parser;
        parser.setReceiver(converter.get());
        parser.feed(stream.data(), static_cast<int>(stream.size()));
        parser.finishStream();
    }
    std::vector<Bytes> images() const {
        std::vector<Bytes> out;
        for (const auto& s : receiver->segments) {
            out.push_back(s.joined());
        }
        return out;
    }
};

// What libjpeg-turbo makes of a JPEG file.
struct Decoded {
    bool ok = false;
    std::string error;
    std::vector<std::string> warnings;
    int width = 0, height = 0;
    int h[3] = {}, v[3] = {};
    int quantNumber[3] = {};
    std::vector<std::uint16_t> quant[3]; // natural order
    // Coefficients: per component, blocksWide x blocksHigh blocks (the
    // MCU-padded area), each 64 values in natural order.
    int blocksWide[3] = {}, blocksHigh[3] = {};
    std::vector<std::int16_t> coefficients[3];
    // Samples, with box upsampling: width x height x (Y, Cb, Cr).
    std::vector<std::uint8_t> ycc;

    const std::int16_t* block(int component, int bx, int by) const {
        return coefficients[component].data() +
               (static_cast<std::size_t>(by) * blocksWide[component] + bx) * 64;
    }
};

// Reads the coefficients (jpeg_read_coefficients) and, when asked, the
// samples as raw YCbCr with the integer IDCT and box upsampling; the
// warnings of both readings are kept.
inline Decoded decodeJpeg(const Bytes& jpeg, bool samples = true) {
    Decoded result;
    const haldentest::JpegCoefficients read = haldentest::readCoefficients(jpeg);
    result.warnings = read.warningTexts;
    result.width = read.width;
    result.height = read.height;
    if (!read.ok) {
        result.error = read.error;
        return result;
    }
    for (std::size_t c = 0; c < read.planes.size() && c < 3; ++c) {
        const haldentest::CoefficientPlane& plane = read.planes[c];
        result.h[c] = plane.hSampling;
        result.v[c] = plane.vSampling;
        result.quantNumber[c] = plane.quantTable;
        result.quant[c].assign(plane.quant.begin(), plane.quant.end());
        result.blocksWide[c] = plane.blocksWide;
        result.blocksHigh[c] = plane.blocksHigh;
        result.coefficients[c].clear();
        for (const auto& block : plane.blocks) {
            result.coefficients[c].insert(result.coefficients[c].end(), block.begin(), block.end());
        }
    }
    if (samples) {
        haldentest::DecodedJpeg decoded =
            haldentest::decodeJpeg(jpeg, haldentest::JpegOutput::YCbCr);
        result.warnings.insert(result.warnings.end(), decoded.warningTexts.begin(),
                               decoded.warningTexts.end());
        if (!decoded.ok) {
            result.error = decoded.error;
            return result;
        }
        result.ycc = std::move(decoded.pixels);
    }
    result.ok = true;
    return result;
}

// --- Frames of chosen coefficients -------------------------------------------

inline Block zeroBlock() {
    return Block(64, 0);
}

// The scan of MCUs given block by block in scan order (blocksPerMcu per
// MCU: luma first, then Cb, then Cr), coded with the Annex K tables, ended
// by the end-of-image marker that a parsed scan carries.
// `bits`, when given, receives the number of data bits before the padding.
inline Bytes scanOf(const std::vector<Block>& blocks, int blocksPerMcu,
                    std::uint64_t* bits = nullptr) {
    const mx::JPEGCodeTable luma = mx::makeAnnexKLuminanceCodes();
    const mx::JPEGCodeTable chroma = mx::makeAnnexKChrominanceCodes();
    Bytes out(blocks.size() * mx::kJPEGMaxBlockBytes + 16);
    mx::JPEGBitWriter writer;
    writer.position = out.data();
    std::int16_t predictors[3] = {};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const int position = static_cast<int>(i % static_cast<std::size_t>(blocksPerMcu));
        const int lumaBlocks = blocksPerMcu - 2;
        const int component = position < lumaBlocks ? 0 : position - lumaBlocks + 1;
        mx::encodeJPEGBlock(writer, blocks[i].data(), predictors[component],
                            component == 0 ? luma : chroma);
    }
    if (bits != nullptr) {
        std::uint64_t dataBytes = 0;
        for (const std::uint8_t* p = out.data(); p < writer.position; ++p) {
            dataBytes += 1;
            p += *p == 0xFF ? 1 : 0; // its stuffed zero
        }
        *bits = 8 * dataBytes + writer.pendingBits;
    }
    mx::flushJPEGBits(writer);
    out.resize(static_cast<std::size_t>(writer.position - out.data()));
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

// Hands the Annex K Huffman tables and quantization tables 0..2 (natural
// order values, written in zig-zag order as a DQT would carry them).
inline void sendTables(mx::MxPEGScanToJPEGConverterSoftwareOnly& converter,
                       const std::vector<std::vector<std::uint8_t>>& quantNatural) {
    converter.setHuffmanTable(mxmHuffmanTableId(0, 0), mx::kAnnexKLuminanceDC);
    converter.setHuffmanTable(mxmHuffmanTableId(1, 0), mx::kAnnexKLuminanceAC);
    converter.setHuffmanTable(mxmHuffmanTableId(0, 1), mx::kAnnexKChrominanceDC);
    converter.setHuffmanTable(mxmHuffmanTableId(1, 1), mx::kAnnexKChrominanceAC);
    for (std::size_t q = 0; q < quantNatural.size(); ++q) {
        std::uint8_t zigZag[64];
        for (int k = 0; k < 64; ++k) {
            zigZag[k] = quantNatural[q][mx::kJPEGZigZagToNatural[k]];
        }
        converter.setQuantizationTable(static_cast<int>(q), zigZag);
    }
}

// A frame descriptor as the parser would fill it: three components with
// quantization tables 0, 1 and crTable, Huffman tables 0 (luma) and 1
// (chroma), mode 0 (2x2) or 1 (2x1).
inline mxmUndecodedMxPEGFrameDescriptor frameOf(int width, int height, std::uint32_t mode,
                                                const Bytes& scan, int crTable = 1,
                                                const Bytes* bitmask = nullptr) {
    mxmUndecodedMxPEGFrameDescriptor frame;
    frame.setResolution(width, height);
    frame.setComponentCount(3);
    frame.setComponent(0, 2, mode == 0 ? 2 : 1, 0);
    frame.setComponent(1, 1, 1, 1);
    frame.setComponent(2, 1, 1, crTable);
    frame.setComponentHuffmanTables(0, 0, 0);
    frame.setComponentHuffmanTables(1, 1, 1);
    frame.setComponentHuffmanTables(2, 1, 1);
    frame.setSamplingMode(mode);
    frame.setScanData(scan.data());
    frame.setScanLength(static_cast<std::uint32_t>(scan.size()));
    if (bitmask != nullptr) {
        frame.setTileBitmask(bitmask->data());
        frame.setTileBitmaskLength(static_cast<std::uint32_t>(bitmask->size()));
    }
    return frame;
}

inline std::vector<std::uint8_t> flatTable(std::uint8_t value) {
    return std::vector<std::uint8_t>(64, value);
}

} // namespace convertertest
