/*
 * These tests fix the limits and defaults of the value types that describe frames, audio blocks
 * and Huffman tables. Their setters and constructors do not fail on odd input: they clamp it,
 * replace it by a default or ignore it. In the frame descriptor the component count comes first,
 * because it bounds the indexes that the component setters accept and resets what they stored.
 * Resolution, components and sampling mode then last from frame to frame, while clearFrameData()
 * drops the buffers, stamp and number.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "mxm/mxm.h"
#include "mxm_test_support.h"

namespace {

using Descriptor = mxmUndecodedMxPEGFrameDescriptor;

TEST(MxmFrameDescriptor, Defaults) {
    const Descriptor d;
    EXPECT_EQ(d.width(), 640);
    EXPECT_EQ(d.height(), 480);
    // Tiles are 16 pixels wide and high: 640 / 16 = 40 and 480 / 16 = 30.
    EXPECT_EQ(d.tilesX(), 40);
    EXPECT_EQ(d.tilesY(), 30);
    EXPECT_EQ(d.scanData(), nullptr);
    EXPECT_EQ(d.scanLength(), 0u);
    EXPECT_EQ(d.tileBitmask(), nullptr);
    EXPECT_EQ(d.tileBitmaskLength(), 0u);
    EXPECT_EQ(d.frameData(), nullptr);
    EXPECT_EQ(d.frameLength(), 0u);
    EXPECT_EQ(d.mxfStamp(), 0u);
    // Validity is kept apart from the value, so an unset stamp can be told from a stamp of 0.
    EXPECT_FALSE(d.mxfStampValid());
    EXPECT_EQ(d.mxfNumber(), 0u);
    EXPECT_FALSE(d.mxfNumberValid());
    EXPECT_EQ(d.componentCount(), 0);
    EXPECT_EQ(d.samplingMode(), Descriptor::kSamplingY22U11V11);
    for (int i = 0; i < 3; ++i) {
        // Reading a component is possible even while the count is 0, and gives zeros.
        EXPECT_EQ(d.component(i).horizontalSampling, 0);
        EXPECT_EQ(d.component(i).acHuffmanTable, 0);
    }
}

TEST(MxmFrameDescriptor, ResolutionAndTiles) {
    struct Case {
        int width, height;
        int expectedWidth, expectedHeight, tilesX, tilesY;
        std::uint32_t bitmaskBytes;
    };
    // Each side that is not positive gets its own default, and partial tiles count as whole ones.
    // For 100x17 that is 7 by 2 tiles, 14 bits and so 2 bytes. For -3x16 only the width is
    // replaced, giving 40 tiles and 5 bytes. In the last row the sides round up to 2^27 tiles
    // without overflowing int, and the byte count of 2^51 is capped at the largest 32-bit value.
    const std::vector<Case> cases = {
        {0, 0, 640, 480, 40, 30, 150},
        {100, 17, 100, 17, 7, 2, 2},
        {-3, 16, 640, 16, 40, 1, 5},
        {16, -1, 16, 480, 1, 30, 4},
        {1, 1, 1, 1, 1, 1, 1},
        {32, 32, 32, 32, 2, 2, 1},
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX, 134217728, 134217728, UINT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Descriptor d;
        d.setResolution(c.width, c.height);
        EXPECT_EQ(d.width(), c.expectedWidth);
        EXPECT_EQ(d.height(), c.expectedHeight);
        EXPECT_EQ(d.tilesX(), c.tilesX);
        EXPECT_EQ(d.tilesY(), c.tilesY);
        EXPECT_EQ(d.requiredTileBitmaskLength(), c.bitmaskBytes);
    }
}

TEST(MxmFrameDescriptor, ComponentCountClampsAndResets) {
    const std::vector<std::pair<int, int>> cases = {{5, 3}, {-1, 0}, {2, 2}, {3, 3}, {0, 0}};
    for (const auto& [count, stored] : cases) {
        Descriptor d;
        d.setComponentCount(count);
        EXPECT_EQ(d.componentCount(), stored) << count;
    }

    Descriptor d;
    d.setComponentCount(3);
    d.setComponent(1, 2, 2, 1);
    d.setComponentHuffmanTables(1, 1, 1);
    // Component 1 is still within the new count and is reset all the same, so components must be
    // set again after every change of the count.
    d.setComponentCount(2);
    // Everything but the vertical sampling goes back to 0.
    EXPECT_EQ(d.component(1).horizontalSampling, 0);
    EXPECT_EQ(d.component(1).verticalSampling, 2);
    EXPECT_EQ(d.component(1).quantizationTable, 0);
    EXPECT_EQ(d.component(1).dcHuffmanTable, 0);
    EXPECT_EQ(d.component(1).acHuffmanTable, 0);
}

TEST(MxmFrameDescriptor, ComponentValuesAreClamped) {
    struct Case {
        int h, v, q, dc, ac;
        int expectedH, expectedV, expectedQ, expectedDc, expectedAc;
    };
    // Sampling factors are held to 0..16 and table numbers to 0..3. In the first row 20 becomes
    // 16, -1 becomes 0, 7 and 4 become 3, and -2 becomes 0.
    const std::vector<Case> cases = {
        {20, -1, 7, 4, -2, 16, 0, 3, 3, 0},
        {2, 1, 1, 0, 1, 2, 1, 1, 0, 1},
        {16, 16, 3, 3, 3, 16, 16, 3, 3, 3},
        {-9, 17, -1, 99, 2, 0, 16, 0, 3, 2},
    };
    for (const Case& c : cases) {
        Descriptor d;
        d.setComponentCount(1);
        d.setComponent(0, c.h, c.v, c.q);
        d.setComponentHuffmanTables(0, c.dc, c.ac);
        const Descriptor::Component& stored = d.component(0);
        EXPECT_EQ(stored.horizontalSampling, c.expectedH);
        EXPECT_EQ(stored.verticalSampling, c.expectedV);
        EXPECT_EQ(stored.quantizationTable, c.expectedQ);
        EXPECT_EQ(stored.dcHuffmanTable, c.expectedDc);
        EXPECT_EQ(stored.acHuffmanTable, c.expectedAc);
    }
}

TEST(MxmFrameDescriptor, ComponentIndexOutOfRangeStoresNothing) {
    Descriptor d;
    d.setComponentCount(2);
    // Index 2 is the telling one: the descriptor has a third component, but with a count of 2 it
    // may not be written.
    for (int index : {2, 3, -1, 100}) {
        d.setComponent(index, 2, 2, 2);
        d.setComponentHuffmanTables(index, 1, 1);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d.component(i).horizontalSampling, 0) << i;
        EXPECT_EQ(d.component(i).verticalSampling, 0) << i;
        EXPECT_EQ(d.component(i).dcHuffmanTable, 0) << i;
    }
    // Reading outside the three components yields a component of zeros and does not fail.
    EXPECT_EQ(d.component(7).horizontalSampling, 0);
    EXPECT_EQ(d.component(-1).acHuffmanTable, 0);
}

TEST(MxmFrameDescriptor, ComponentMessagesWhenWanted) {
    // With a handler at level 0 the messages are composed (and still have no
    // visible effect); the stored values are the same as without.
    class LowThreshold : public mxmObject, public mxmStatusMessageHandlerInterface {
    public:
        void handleStatusMessage(const mxmString&) override {}
        void setVerbosityLevel(int) override {}
        // The smallest level in the table decides what is wanted, so 0 makes messages of level 20
        // wanted, which the assertion below confirms.
        int verbosityLevel() const override { return 0; }
    };
    mxmInstallStatusMessageHandler(new LowThreshold());
    ASSERT_TRUE(mxmStatusMessageWanted(20));
    Descriptor d;
    d.setComponentCount(1);
    testing::internal::CaptureStdout();
    d.setComponent(0, 2, 2, 1);
    d.setComponentHuffmanTables(0, 1, 1);
    // An index beyond the count, so the path that stores nothing is taken with messages wanted
    // too.
    d.setComponent(5, 1, 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(d.component(0).horizontalSampling, 2);
    EXPECT_EQ(d.component(0).acHuffmanTable, 1);
    // Left installed, the handler would keep the threshold at 0 for the tests that follow in the
    // same process.
    emptyStatusHandlerTable();
}

TEST(MxmFrameDescriptor, ClearFrameDataKeepsGeometry) {
    // Only addresses inside the buffer are compared, so its contents do not matter; the offsets
    // keep the three pointers distinct.
    const std::uint8_t buffer[64] = {};
    Descriptor d;
    d.setResolution(100, 17);
    d.setComponentCount(3);
    d.setComponent(0, 2, 2, 0);
    d.setSamplingMode(Descriptor::kSamplingY21U11V11);
    d.setScanData(buffer + 10);
    d.setScanLength(20);
    d.setFrameData(buffer);
    d.setFrameLength(30);
    d.setTileBitmask(buffer + 40);
    // Two bytes are what 100x17 needs: 7 by 2 tiles make 14 bits.
    d.setTileBitmaskLength(2);
    d.setMxfStamp(0x0123456789abcdefull);
    d.setMxfNumber(0xfffffffeu);
    EXPECT_TRUE(d.mxfStampValid());
    EXPECT_EQ(d.mxfStamp(), 0x0123456789abcdefull);
    EXPECT_TRUE(d.mxfNumberValid());
    EXPECT_EQ(d.mxfNumber(), 0xfffffffeu);
    EXPECT_EQ(d.tileBitmaskLength(), 2u);
    EXPECT_EQ(d.tileBitmask(), buffer + 40);

    // The copy points into the same buffer. The descriptor does not own the data, so the buffer
    // must outlive both.
    const Descriptor copy(d);
    EXPECT_EQ(copy.scanData(), buffer + 10);

    // Forgets the pointers without freeing anything; the buffer here is a local array.
    d.clearFrameData();
    EXPECT_EQ(d.scanData(), nullptr);
    EXPECT_EQ(d.scanLength(), 0u);
    EXPECT_EQ(d.frameData(), nullptr);
    EXPECT_EQ(d.frameLength(), 0u);
    EXPECT_EQ(d.tileBitmask(), nullptr);
    EXPECT_EQ(d.tileBitmaskLength(), 0u);
    EXPECT_EQ(d.mxfStamp(), 0u);
    EXPECT_FALSE(d.mxfStampValid());
    EXPECT_EQ(d.mxfNumber(), 0u);
    EXPECT_FALSE(d.mxfNumberValid());
    EXPECT_EQ(d.width(), 100);
    EXPECT_EQ(d.tilesY(), 2);
    EXPECT_EQ(d.componentCount(), 3);
    EXPECT_EQ(d.component(0).horizontalSampling, 2);
    EXPECT_EQ(d.samplingMode(), Descriptor::kSamplingY21U11V11);
}

TEST(MxmFrameInfo, NumberLimitAndSize) {
    struct Case {
        std::uint64_t number, limit;
        std::uint64_t expectedNumber, expectedLimit;
    };
    // A limit of 0 is raised to 1 first, and then the number is capped at the limit. So 10 with
    // limit 0 ends as 1 with limit 1, and 1001 with limit 1000 ends as 1000.
    const std::vector<Case> cases = {
        {10, 0, 1, 1},
        {10, 0xFFFFFFFFu, 10, 0xFFFFFFFFu},
        {0, 0, 0, 1},
        {1001, 1000, 1000, 1000},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
    };
    for (const Case& c : cases) {
        const mxmFrameInfo info(5, c.number, c.limit);
        EXPECT_EQ(info.stamp(), 5u);
        EXPECT_EQ(info.number(), c.expectedNumber);
        EXPECT_EQ(info.numberLimit(), c.expectedLimit);
        EXPECT_EQ(info.marker(), 666u);
        EXPECT_EQ(info.width(), 640u);
        EXPECT_EQ(info.height(), 480u);
    }

    // Unlike setResolution(), one bad side discards both: 0x300 becomes 640x480, not 640x300.
    const std::vector<std::vector<int>> sizes = {{0, 300, 640, 480},
                                                 {300, 0, 640, 480},
                                                 {-1, -1, 640, 480},
                                                 {1, 1, 1, 1},
                                                 {320, 240, 320, 240}};
    for (const auto& s : sizes) {
        mxmFrameInfo info(0, 0, 1000);
        info.setSize(s[0], s[1]);
        EXPECT_EQ(info.width(), static_cast<std::uint32_t>(s[2])) << s[0] << "x" << s[1];
        EXPECT_EQ(info.height(), static_cast<std::uint32_t>(s[3])) << s[0] << "x" << s[1];
    }
}

TEST(MxmAudioBlockInfo, KeepsItsValues) {
    // The stamp has its top bit set and the number fills 32 bits, so a signed or narrower field on
    // the way would show.
    const mxmAudioBlockInfo info(0xfedcba9876543210ull, 0xffffffffull, 1234);
    EXPECT_EQ(info.stamp(), 0xfedcba9876543210ull);
    EXPECT_EQ(info.number(), 0xffffffffull);
    EXPECT_EQ(info.size(), 1234u);
    EXPECT_EQ(info.marker(), 666u);
}

TEST(MxmHuffmanTableId, ClampsClassAndId) {
    // The class is held to 0..1 and the id to 0..3, with the clamping done on signed values.
    // Converted to unsigned first, a class of -1 would become huge and end as 1 instead of 0.
    const std::vector<std::vector<int>> cases = {
        {2, -4, 1, 0}, {0, 3, 0, 3}, {1, 4, 1, 3}, {-1, 2, 0, 2}, {INT_MAX, INT_MIN, 1, 0}};
    for (const auto& c : cases) {
        const mxmHuffmanTableId id(c[0], c[1]);
        EXPECT_EQ(id.tableClass(), static_cast<std::uint32_t>(c[2])) << c[0];
        EXPECT_EQ(id.tableId(), static_cast<std::uint32_t>(c[3])) << c[1];
    }
}

} // namespace
