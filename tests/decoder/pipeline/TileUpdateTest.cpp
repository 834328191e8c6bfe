// The memory writer told which tiles change (TileChangeTracker) brings a
// picture buffer that comes back up to date with those tiles only. Every
// picture it hands out must still be the whole current picture: here each
// one is compared with what a plain dump (a full copy per frame) gives for
// the same frame, while the consumer holds pictures for different times and
// gives them back out of order, so that buffers come back holding pictures
// of many ages; held pictures must not change until they are given back.
#include <mxpeg/MemoryWriter.h>
#include <mxpeg/MxPEGParserCore.h>
#include <mxpeg/MxPEGRawFrameDumper.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>

#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PipelineTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Hands every table and frame to two decoders, the frame through `damage`
// first (which may cut its scan, so that the decoder fails part way).
class FanOut : public mxmObject, public virtual mx::IUndecodedMxPEGFrameReceiver {
public:
    FanOut(mx::MxPEGScanDecoderSoftwareOnly& a, mx::MxPEGScanDecoderSoftwareOnly& b)
        : m_a(a), m_b(b) {}
    void setQuantizationTable(int id, const unsigned char* entries) override {
        m_a.setQuantizationTable(id, entries);
        m_b.setQuantizationTable(id, entries);
    }
    void setHuffmanTable(const mxmHuffmanTableId& id, const unsigned char* table) override {
        m_a.setHuffmanTable(id, table);
        m_b.setHuffmanTable(id, table);
    }
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
        mxmUndecodedMxPEGFrameDescriptor copy(frame);
        if (cutScan)
            copy.setScanLength(copy.scanLength() / 2);
        m_a.processFrame(copy);
        m_b.processFrame(copy);
    }
    void processAudioBlock(const mxmAudioBlockInfo&, const unsigned char*) override {}
    bool errorState() override { return false; }
    void setErrorState() override {}
    bool cutScan = false;

private:
    mx::MxPEGScanDecoderSoftwareOnly& m_a;
    mx::MxPEGScanDecoderSoftwareOnly& m_b;
};

// One step of the stream: a frame of one of the two writers (sizes), coding
// the tiles given (none: the writer's own choice, the first frame full).
struct Step {
    int size = 0; // 0 or 1: which picture size
    bool full = false;
    bool cutScan = false;
};

struct HeldPicture {
    unsigned char* data = nullptr;
    std::uint64_t size = 0;
    Bytes copy;           // its bytes when it was fetched
    int releaseAfter = 0; // steps
    int picture = 0;      // its number, for the messages
};

TEST(TileUpdates, EveryPictureEqualsAFullCopyWhateverTheBuffersHeld) {
    // Two sizes, one not a whole number of tiles wide or high, so that the
    // tiles of the right and bottom edges are cut.
    const int widths[2] = {320, 200};
    const int heights[2] = {240, 136};
    std::vector<std::unique_ptr<mxpegwriter::StreamWriter>> writers;
    std::vector<std::unique_ptr<mxpegwriter::SceneGenerator>> scenes;
    for (int s = 0; s < 2; ++s) {
        mxpegwriter::WriterConfig config;
        config.width = widths[s];
        config.height = heights[s];
        config.partial = true;
        writers.push_back(std::make_unique<mxpegwriter::StreamWriter>(config));
        scenes.push_back(std::make_unique<mxpegwriter::SceneGenerator>(widths[s], heights[s], 7));
    }

    // 150 frames of the first size, with a full frame and a damaged one in
    // between, then a size change and back.
    std::vector<Step> steps;
    for (int i = 0; i < 150; ++i)
        steps.push_back(Step{0, i == 60, i == 90});
    for (int i = 0; i < 40; ++i)
        steps.push_back(Step{1, false, i == 20});
    for (int i = 0; i < 60; ++i)
        steps.push_back(Step{0, false, false});

    // The plain chain: the reference, a whole dump per frame.
    mx::MxPEGScanDecoderSoftwareOnly plainDecoder;
    auto* plainDumper = new mx::MxPEGRawFrameDumper();
    auto* reference = new pipeline_test::RecordingSegmentReceiver();
    plainDumper->setSegmentedStreamReceiver(reference);
    plainDecoder.setTileReceiver(plainDumper);
    // The tiled chain, as a capture builds it.
    mx::MxPEGScanDecoderSoftwareOnly tiledDecoder;
    auto* tiledDumper = new mx::MxPEGRawFrameDumper();
    auto* writer = new mx::MemoryWriter();
    writer->setQueueMode(true);
    writer->setNonBlockingTake(true, 1);
    writer->setKeptSegments(0);
    // Room for every buffer the consumer below holds at once, as a device's
    // pool has.
    writer->useSegmentPool(std::make_shared<mx::SegmentPool>(mx::SegmentPool::kMaxSpares));
    tiledDumper->setSegmentedStreamReceiver(writer);
    tiledDecoder.setTileReceiver(new mx::TileChangeTracker(tiledDumper, writer));

    FanOut fanOut(plainDecoder, tiledDecoder);
    mx::MxPEGParserCore parser;
    parser.setReceiver(&fanOut);

    std::mt19937 random(2027);
    std::vector<HeldPicture> held;
    int pictures = 0;
    int wrong = 0;
    int changedWhileHeld = 0;
    std::uint64_t pictureBytes = 0;
    auto release = [&](HeldPicture& h) {
        if (h.copy.size() != h.size || std::memcmp(h.copy.data(), h.data, h.size) != 0) {
            ADD_FAILURE() << "picture " << h.picture << " changed while it was held";
            ++changedWhileHeld;
        }
        writer->recycleSegment(h.data, h.size);
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        mxpegwriter::FrameExtras extras;
        extras.forceFull = step.full;
        const int s = step.size;
        if (!step.full && writers[s]->framesWritten() > 0) {
            // A random 2 to 10 % of the tiles.
            const int tiles = writers[s]->tilesX() * writers[s]->tilesY();
            std::vector<int> coded;
            const int share = 2 + static_cast<int>(random() % 9);
            for (int t = 0; t < tiles; ++t)
                if (static_cast<int>(random() % 100) < share)
                    coded.push_back(t);
            extras.tiles = coded;
        }
        const Bytes frame = writers[s]->encodeFrame(scenes[s]->frame(static_cast<int>(i)), extras);
        fanOut.cutScan = step.cutScan;
        const std::size_t before = reference->segments.size();
        parser.feed(frame.data(), static_cast<int>(frame.size()));
        ASSERT_EQ(reference->segments.size(), before + (step.cutScan ? 0 : 1)) << "frame " << i;

        // Each picture of the tiled chain against the plain dump.
        mx::IMemoryWriter::Segment segment;
        int fetched = 0;
        while (!writer->fetchSegment(segment)) {
            ++fetched;
            ++pictures;
            const auto& expected = reference->segments.back();
            const bool same = segment.size == expected.bytes.size() &&
                              static_cast<int>(segment.width) == expected.width &&
                              static_cast<int>(segment.height) == expected.height &&
                              std::memcmp(segment.data, expected.bytes.data(), segment.size) == 0;
            if (!same) {
                ++wrong;
                ADD_FAILURE() << "frame " << i << ": the picture differs from the full copy";
            }
            pictureBytes += segment.size;
            // Held for 0 to 9 steps; some for long, so that buffers come
            // back holding pictures many frames old.
            const int hold = random() % 4 == 0 ? 6 + static_cast<int>(random() % 4)
                                               : static_cast<int>(random() % 3);
            held.push_back(HeldPicture{segment.data, segment.size,
                                       Bytes(segment.data, segment.data + segment.size), hold,
                                       pictures});
        }
        EXPECT_EQ(fetched, step.cutScan ? 0 : 1) << "frame " << i;
        // Given back in a random order among those due.
        std::shuffle(held.begin(), held.end(), random);
        for (auto it = held.begin(); it != held.end();) {
            if (it->releaseAfter-- <= 0) {
                release(*it);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (HeldPicture& h : held)
        release(h);

    const int damaged = 2;
    EXPECT_EQ(pictures, static_cast<int>(steps.size()) - damaged);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(changedWhileHeld, 0);
    // Not a whole copy per picture: partial frames copied only some rows.
    EXPECT_LT(writer->tileBytesCopied(), pictureBytes / 2);
    EXPECT_GT(writer->wholePictures(), 0u);
}

} // namespace
