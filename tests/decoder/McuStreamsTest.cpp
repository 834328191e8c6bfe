// The MCU decoder against the plain reference on the stream writer's frames:
// every MCU of every frame, 4:2:0 (partial frames too) and 4:2:2, odd sizes,
// qualities from 1 to 100, intact and cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mxpeg/IUndecodedMxPEGFrameReceiver.h"
#include "mxpeg/MxPEGHuffmanTable.h"
#include "mxpeg/MxPEGParserCore.h"
#include "mxpeg/MxPEGReferenceScanReader.h"
#include "mxpeg/MxPEGScanDecoderSoftwareOnlyCore.h"
#include "mxpegwriter/SceneGenerator.h"
#include "mxpegwriter/StreamWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// scan is the frame's own copy of the bytes, so it can be read after the parser has moved on; the
// descriptor serves for the layout and the table ids.
struct Frame {
    mxmUndecodedMxPEGFrameDescriptor descriptor;
    Bytes scan;
    int mcus = 0;
};

// Hands the tables to the core and to the reference trees, keeps the frames.
class Capture : public mxmObject, public virtual mx::IUndecodedMxPEGFrameReceiver {
public:
    // Keeps a reference, so the core has to outlive the capture.
    explicit Capture(mx::MxPEGScanDecoderSoftwareOnlyCore& core) : m_core(core) {}
    void setQuantizationTable(int id, const unsigned char* entries) override {
        m_core.setQuantizationTable(id, entries);
    }
    void setHuffmanTable(const mxmHuffmanTableId& id, const unsigned char* table) override {
        m_core.setHuffmanTable(id, table);
        // Slots are class * 4 + id, AC table 1 being 5. The limits keep the index within the eight
        // trees, and compareFrame picks its trees by the same rule.
        trees[std::min<std::uint32_t>(id.tableClass(), 1) * 4 +
              std::min<std::uint32_t>(id.tableId(), 3)]
            .build(table);
    }
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
        auto kept = std::make_unique<Frame>();
        kept->descriptor = frame;
        kept->scan.assign(frame.scanData(), frame.scanData() + frame.scanLength());
        frames.push_back(std::move(kept));
    }
    void processAudioBlock(const mxmAudioBlockInfo&, const unsigned char*) override {}
    bool errorState() override { return false; }
    void setErrorState() override {}

    mx::MxPEGHuffmanTree trees[8];
    std::vector<std::unique_ptr<Frame>> frames;

private:
    mx::MxPEGScanDecoderSoftwareOnlyCore& m_core;
};

struct Case {
    std::string name;
    int width, height, quality;
    mxpegwriter::SamplingMode mode;
    bool partial;
};

// gtest needs names that are unique and made of letters, digits and underscores.
std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

class McuStreams : public testing::TestWithParam<Case> {};

// Decodes `mcus` MCUs of the frame with both decoders; the scan is cut to
// `length` bytes. Returns the number of MCUs that decoded.
int compareFrame(mx::MxPEGScanDecoderSoftwareOnlyCore& core, const Capture& capture,
                 const Frame& frame, std::uint32_t length, int mcus) {
    // EXPECT and ADD_FAILURE are used in this function because ASSERT needs one that returns void.
    // A disagreement gives -1; a failure both agree on gives the index of its MCU, which is the
    // number decoded before it.
    EXPECT_TRUE(core.prepareFrame(frame.descriptor));
    const int blocks = core.blocksPerMcu();
    // An exact copy, so that AddressSanitizer sees a read past the cut.
    std::unique_ptr<std::uint8_t[]> scan(new std::uint8_t[std::max<std::uint32_t>(length, 1)]);
    // length must not exceed frame.scan.size(), as nothing here checks it.
    std::copy(frame.scan.begin(), frame.scan.begin() + length, scan.get());
    core.startScan(scan.get(), length);
    mx::MxPEGReferenceScanReader reference;
    reference.start(scan.get(), length);
    std::int16_t predictors[3] = {};
    for (int m = 0; m < mcus; ++m) {
        // fast starts uninitialised: in a decoded MCU the core itself has to write each of the 64
        // * blocks values compared below.
        alignas(32) std::int16_t fast[6 * 64];
        std::int16_t slow[6 * 64] = {};
        const mx::MxPEGBlockStatus fastStatus = core.decodeMcuDequantized(blocks, fast);
        mx::MxPEGBlockStatus slowStatus = mx::MxPEGBlockStatus::Ok;
        for (int b = 0; b < blocks && slowStatus == mx::MxPEGBlockStatus::Ok; ++b) {
            // With 6 blocks, 0 to 3 are luma, 4 is component 1 and 5 is component 2; with 4
            // blocks, 0 and 1 are luma and the last two follow in the same way.
            const int component = b < blocks - 2 ? 0 : b - (blocks - 2) + 1;
            const auto& c = frame.descriptor.component(component);
            slowStatus = reference.decodeBlock(capture.trees[c.dcHuffmanTable],
                                               capture.trees[4 + c.acHuffmanTable],
                                               predictors[component], slow + 64 * b);
            // The core's own factors for this block, indexed by natural position like the
            // coefficients, so no zigzag search is needed. The products are cut to 16 bits, as the
            // core's results are 16 bits wide.
            const std::uint16_t* q = core.blockQuantizationTable(b);
            for (int i = 0; i < 64; ++i)
                slow[64 * b + i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(
                    static_cast<std::uint32_t>(slow[64 * b + i]) * q[i]));
        }
        EXPECT_EQ(static_cast<int>(fastStatus), static_cast<int>(slowStatus)) << "MCU " << m;
        if (fastStatus != slowStatus)
            return -1;
        if (fastStatus != mx::MxPEGBlockStatus::Ok) {
            EXPECT_EQ(static_cast<int>(core.scanFailure()), static_cast<int>(reference.failure()))
                << "MCU " << m;
            return m;
        }
        for (int i = 0; i < 64 * blocks; ++i)
            if (fast[i] != slow[i]) {
                ADD_FAILURE() << "MCU " << m << " block " << i / 64 << " position " << i % 64
                              << ": " << fast[i] << " against " << slow[i];
                return -1;
            }
        // Checked after each MCU, so that a reader at the wrong bit is caught where it slips and
        // not through odd values later.
        if (core.scanBitsConsumed() != reference.bitsConsumed()) {
            ADD_FAILURE() << "MCU " << m << ": bits used differ";
            return -1;
        }
    }
    return mcus;
}

TEST_P(McuStreams, EveryMcuAsTheReferenceDecodesIt) {
    const Case& c = GetParam();
    mxpegwriter::WriterConfig config;
    config.width = c.width;
    config.height = c.height;
    config.quality = c.quality;
    config.mode = c.mode;
    config.partial = c.partial;
    mxpegwriter::StreamWriter writer(config);
    mxpegwriter::SceneGenerator scene(c.width, c.height, 11);
    mx::MxPEGScanDecoderSoftwareOnlyCore core;
    // The capture fills the core and the trees while the stream is parsed. The frames are decoded
    // after that, so both decoders work with the tables received last.
    Capture capture(core);
    mx::MxPEGParserCore parser;
    parser.setReceiver(&capture);
    const int frames = 3;
    std::vector<int> coded;
    for (int i = 0; i < frames; ++i) {
        const Bytes bytes = writer.encodeFrame(scene.frame(i));
        // Taken frame by frame, since the writer reports the tiles of its last frame.
        coded.push_back(static_cast<int>(writer.lastCodedTiles().size()));
        parser.feed(bytes.data(), static_cast<int>(bytes.size()));
    }
    parser.finishStream();
    ASSERT_EQ(capture.frames.size(), static_cast<std::size_t>(frames));
    // A coded tile spans two MCU rows in Y21U11V11, whose MCUs are 8 lines high, and one in the
    // other mode.
    const int mcuRows = c.mode == mxpegwriter::SamplingMode::Y21U11V11 ? 2 : 1;
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        const Frame& frame = *capture.frames[static_cast<std::size_t>(i)];
        // This count suits partial frames, whose scan holds the coded tiles alone. For a full
        // 203x117 picture in Y21U11V11 it gives 13 * 8 * 2 = 208, while the picture has 13 * 15 =
        // 195 MCUs, hence the separate formula.
        const int mcus = coded[static_cast<std::size_t>(i)] * mcuRows;
        // Y21U11V11 codes every MCU of the picture (odd heights: the last
        // tile row has one MCU row).
        const int all = c.mode == mxpegwriter::SamplingMode::Y21U11V11
                            ? ((c.width + 15) / 16) * ((c.height + 7) / 8)
                            : mcus;
        const auto length = static_cast<std::uint32_t>(frame.scan.size());
        EXPECT_EQ(compareFrame(core, capture, frame, length, all), all);
        // Cut inside the scan: the MCUs before the cut decode, the one it
        // falls in fails as the reference fails.
        for (const std::uint32_t cut : {length / 3, length / 2 + 1, length - 3}) {
            // A scan of 900 bytes is cut to 300, 451 and 897. Where the scan ends with the two
            // bytes of the end-of-image marker, length - 3 removes these and one byte more, so
            // even the last cut reaches the coded data. The scan needs at least three bytes, or
            // the unsigned subtraction would wrap.
            SCOPED_TRACE(testing::Message() << "cut at " << cut);
            const int decoded = compareFrame(core, capture, frame, cut, all);
            // -1 would mean that the decoders disagreed; reaching all would mean that a cut scan
            // passed as a whole one.
            EXPECT_GE(decoded, 0);
            EXPECT_LT(decoded, all);
        }
    }
}

// 333x201 and 203x117 end in the middle of an MCU in both directions. 1280x960 has the most MCUs,
// 80 * 60 = 4800 per full frame. A Y21U11V11 case must not be partial, because its expected MCU
// count is computed from the picture size and not from the coded tiles.
INSTANTIATE_TEST_SUITE_P(
    Writer, McuStreams,
    testing::Values(
        Case{"q80_420_1280x960", 1280, 960, 80, mxpegwriter::SamplingMode::Y22U11V11, false},
        Case{"q95_420_partial_odd", 333, 201, 95, mxpegwriter::SamplingMode::Y22U11V11, true},
        Case{"q100_420", 160, 128, 100, mxpegwriter::SamplingMode::Y22U11V11, false},
        Case{"q1_420", 176, 144, 1, mxpegwriter::SamplingMode::Y22U11V11, false},
        Case{"q50_422_odd", 203, 117, 50, mxpegwriter::SamplingMode::Y21U11V11, false},
        Case{"q90_422", 320, 240, 90, mxpegwriter::SamplingMode::Y21U11V11, false},
        Case{"q20_420_partial", 640, 480, 20, mxpegwriter::SamplingMode::Y22U11V11, true}),
    caseName);

} // namespace
