// Converting frames of an unchanged tile grid allocates nothing: the
// coefficient buffer and the output area are made when the grid changes (or
// the output grows), not per frame. Counted with a replaced global operator
// new, so this test has an executable of its own.

#include <gtest/gtest.h>

#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include "ConverterTestSupport.h"
#include "support/CountingAllocator.h"

using haldentest::g_allocations;

namespace convertertest {
namespace {

// Counts bytes without keeping them.
class CountingReceiver : public mxmObject, public virtual mx::ISegmentedStreamReceiver {
public:
    // Storing the bytes would allocate through the counted operator new and spoil the measurement.
    void receiveBytes(const unsigned char*, int count) override { bytes += count; }
    void segmentComplete(int, int, int) override { ++segments; }
    void shutDown() override {}
    bool errorState() override { return false; }
    void setErrorState() override {}
    long bytes = 0;
    int segments = 0;
};

// Parsed frames with their own copies of scan and bitmask.
struct Frames : public mxmObject, public virtual mx::IUndecodedMxPEGFrameReceiver {
    void setQuantizationTable(int id, const unsigned char* entries) override {
        // The mask keeps the index within the four slots.
        quant[id & 3].assign(entries, entries + 64);
    }
    void setHuffmanTable(const mxmHuffmanTableId& id, const unsigned char* table) override {
        // A table is 16 counts, one per code length, followed by as many symbols as the counts add
        // up to: 12 symbols make 28 bytes.
        std::size_t n = 16;
        for (int i = 0; i < 16; ++i) {
            n += table[i];
        }
        // Class and id share one index, four slots per class: class 1, id 0 lands in slot 4. The
        // test reverses this with slot / 4 and slot % 4.
        huffman[id.tableClass() * 4 + id.tableId()].assign(table, table + n);
    }
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
        descriptors.push_back(frame);
        scans.emplace_back(frame.scanData(), frame.scanData() + frame.scanLength());
        // Added even when the frame has no bitmask, so that one index fits descriptors, scans and
        // bitmasks alike.
        bitmasks.emplace_back();
        if (frame.tileBitmask() != nullptr) {
            bitmasks.back().assign(frame.tileBitmask(),
                                   frame.tileBitmask() + frame.tileBitmaskLength());
        }
    }
    void processAudioBlock(const mxmAudioBlockInfo&, const unsigned char*) override {}
    bool errorState() override { return false; }
    void setErrorState() override {}

    Bytes quant[4];
    Bytes huffman[8];
    std::vector<mxmUndecodedMxPEGFrameDescriptor> descriptors;
    std::vector<Bytes> scans, bitmasks;
};

TEST(ConverterAllocation, FramesOfTheSameGridAllocateNothing) {
    for (const auto mode :
         {mxpegwriter::SamplingMode::Y22U11V11, mxpegwriter::SamplingMode::Y21U11V11}) {
        mxpegwriter::WriterConfig config;
        config.width = 320;
        config.height = 240;
        config.mode = mode;
        mxpegwriter::StreamWriter writer(config);
        mxpegwriter::SceneGenerator scene(320, 240, 4);
        Frames frames;
        {
            // Stream and parser live only in this block; what the conversions need later must
            // already be copied into frames.
            Bytes stream;
            for (int i = 0; i < 6; ++i) {
                const Bytes f = writer.encodeFrame(scene.frame(i));
                stream.insert(stream.end(), f.begin(), f.end());
            }
            mx::MxPEGParserCore parser;
            parser.setReceiver(&frames);
            parser.feed(stream.data(), static_cast<int>(stream.size()));
            // The parser hands on the last frame only at the end of input; without this call the
            // sixth would be missing.
            parser.finishStream();
        }
        ASSERT_EQ(frames.descriptors.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) {
            // The copied descriptors still carry the pointers they were parsed with, so they are
            // redirected to the kept copies before use.
            frames.descriptors[i].setScanData(frames.scans[i].data());
            frames.descriptors[i].setTileBitmask(
                frames.bitmasks[i].empty() ? nullptr : frames.bitmasks[i].data());
        }
        mx::MxPEGScanToJPEGConverterSoftwareOnly converter;
        // The converter takes ownership and destroys the receiver, so it is not deleted here and
        // may be read only while the converter lives.
        auto* receiver = new CountingReceiver();
        converter.setSegmentedStreamReceiver(receiver);
        for (int q = 0; q < 4; ++q) {
            // An empty slot means the stream never sent that table.
            if (!frames.quant[q].empty()) {
                converter.setQuantizationTable(q, frames.quant[q].data());
            }
        }
        for (int slot = 0; slot < 8; ++slot) {
            if (!frames.huffman[slot].empty()) {
                converter.setHuffmanTable(mxmHuffmanTableId(slot / 4, slot % 4),
                                          frames.huffman[slot].data());
            }
        }
        converter.processFrame(frames.descriptors[0]); // sizes the buffers
        // Taken after the first frame, whose allocations are allowed. From here to the final load,
        // any other allocating code would be counted too.
        const long before = g_allocations.load();
        // With an uncounted operator new the difference below would be 0 as well, and the test
        // would pass without proving anything.
        ASSERT_GT(before, 0) << "the counting operator new is not in use";
        for (std::size_t i = 1; i < 6; ++i) {
            converter.processFrame(frames.descriptors[i]);
        }
        EXPECT_EQ(g_allocations.load() - before, 0);
        // A dropped frame might also allocate nothing, so all six, the first one included, must
        // have produced an image.
        EXPECT_EQ(receiver->segments, 6);
        EXPECT_FALSE(converter.errorState());
    }
}

} // namespace
} // namespace convertertest
