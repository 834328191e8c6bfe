// Small records passed between the pipeline components. None owns memory:
// the byte pointers point into the parser's stream buffer and are valid only
// while the receiving call runs.
//
// Access style: every field is private (m_field) and read through a const
// accessor function of the field's name (width(), scanData(), ...). Fields
// without a clamping setter have a plain setter named set + Field.
#pragma once

#include <cstdint>
#include <string>

#include "mxm/mxmObject.h"

// One MxPEG frame as the parser located it in the stream, before decoding.
class mxmUndecodedMxPEGFrameDescriptor : public mxmObject {
public:
    // Colour component record; ranges are enforced by the setters.
    struct Component {
        std::int32_t horizontalSampling = 0; // 0 to 16
        std::int32_t verticalSampling = 0;   // 0 to 16
        std::int32_t quantizationTable = 0;  // 0 to 3
        std::int32_t dcHuffmanTable = 0;     // 0 to 3
        std::int32_t acHuffmanTable = 0;     // 0 to 3
    };

    static constexpr int kMaxComponents = 3;
    static constexpr int kTileSize = 16; // pixels per tile side
    // samplingMode values.
    static constexpr std::uint32_t kSamplingY22U11V11 = 0; // Y 2x2, U and V 1x1
    static constexpr std::uint32_t kSamplingY21U11V11 = 1; // any other sampling

    // 640 x 480 (40 x 30 tiles), no scan, no bitmask, no MXF values, no
    // components, sampling mode 0.
    mxmUndecodedMxPEGFrameDescriptor();
    ~mxmUndecodedMxPEGFrameDescriptor() override;
    mxmUndecodedMxPEGFrameDescriptor(const mxmUndecodedMxPEGFrameDescriptor&) = default;
    mxmUndecodedMxPEGFrameDescriptor& operator=(const mxmUndecodedMxPEGFrameDescriptor&) = default;

    // A width below 1 becomes 640, a height below 1 becomes 480 (each on its
    // own); the tile counts are the sizes divided by 16, rounded up.
    void setResolution(int width, int height);
    // Clamps count to 0..3 and resets the horizontal sampling and the three
    // table ids of components 0..count-1 to 0 (vertical sampling stays).
    void setComponentCount(int count);
    // For 0 <= index < componentCount(): stores the values clamped to 0..16,
    // 0..16 and 0..3 and, when level-20 messages are wanted, reports them.
    // Another index stores nothing and reports "component id out of range!".
    void setComponent(int index, int horizontalSampling, int verticalSampling,
                      int quantizationTable);
    // The same for the two Huffman table ids (each clamped to 0..3).
    void setComponentHuffmanTables(int index, int dcTable, int acTable);
    void setMxfStamp(std::uint64_t value);  // also sets mxfStampValid
    void setMxfNumber(std::uint32_t value); // also sets mxfNumberValid
    void setSamplingMode(std::uint32_t mode) { m_samplingMode = mode; }

    // Frame location, set by the parser when the scan ends.
    void setScanData(const std::uint8_t* data) { m_scanData = data; }
    void setScanLength(std::uint32_t length) { m_scanLength = length; }
    void setFrameData(const std::uint8_t* data) { m_frameData = data; }
    void setFrameLength(std::uint32_t length) { m_frameLength = length; }
    // The bitmask of the frame's "MXM" comment, or null for none, and how
    // many bitmask bytes that comment really carried.
    void setTileBitmask(const std::uint8_t* bitmask) { m_tileBitmask = bitmask; }
    void setTileBitmaskLength(std::uint32_t length) { m_tileBitmaskLength = length; }

    // The CTX text of the frame's own "#:M1IMG" comment (one line per "CTX="
    // line, each ended by "\n"); empty when the frame has none. A copy, so
    // that it can travel with the frame after the stream bytes are gone.
    void setCtxText(const std::string& text) { m_ctxText = text; }

    // Resets scan, frame, bitmask (pointer and length), MXF fields and the
    // CTX text to null, 0, false or empty; geometry, components and sampling
    // mode stay. Called after each frame has been handed on.
    void clearFrameData();

    std::int32_t width() const { return m_width; }
    std::int32_t height() const { return m_height; }
    std::int32_t tilesX() const { return m_tilesX; }
    std::int32_t tilesY() const { return m_tilesY; }
    const std::uint8_t* scanData() const { return m_scanData; }
    std::uint32_t scanLength() const { return m_scanLength; }
    // One bit per 16 x 16 tile, row-major, most significant bit of each byte
    // first; a set bit means the scan carries data for that tile. Only
    // tileBitmaskLength() bytes may be read.
    const std::uint8_t* tileBitmask() const { return m_tileBitmask; }
    std::uint32_t tileBitmaskLength() const { return m_tileBitmaskLength; }
    // Bytes a bitmask needs to cover every tile: ceil(tilesX * tilesY / 8).
    // A decoder refuses a frame whose tileBitmaskLength() is smaller.
    std::uint32_t requiredTileBitmaskLength() const;
    const std::uint8_t* frameData() const { return m_frameData; }
    std::uint32_t frameLength() const { return m_frameLength; }
    std::uint64_t mxfStamp() const { return m_mxfStamp; }
    bool mxfStampValid() const { return m_mxfStampValid; }
    std::uint32_t mxfNumber() const { return m_mxfNumber; }
    bool mxfNumberValid() const { return m_mxfNumberValid; }
    const std::string& ctxText() const { return m_ctxText; }
    std::int32_t componentCount() const { return m_componentCount; }
    // The record of component index (0..2); an all-zero record for any
    // other index.
    const Component& component(int index) const;
    std::uint32_t samplingMode() const { return m_samplingMode; }

private:
    std::int32_t m_width;
    std::int32_t m_height;
    std::int32_t m_tilesX;
    std::int32_t m_tilesY;
    const std::uint8_t* m_scanData; // not owned
    std::uint32_t m_scanLength;
    const std::uint8_t* m_tileBitmask; // not owned, may be null
    std::uint32_t m_tileBitmaskLength; // bytes readable at m_tileBitmask
    const std::uint8_t* m_frameData;   // not owned
    std::uint32_t m_frameLength;
    std::uint64_t m_mxfStamp;
    bool m_mxfStampValid;
    std::uint32_t m_mxfNumber;
    bool m_mxfNumberValid;
    std::string m_ctxText;
    std::int32_t m_componentCount; // 0 to 3
    Component m_components[kMaxComponents];
    std::uint32_t m_samplingMode;
};

// Goes with each decoded frame to the tile receivers.
class mxmFrameInfo : public mxmObject {
public:
    static constexpr std::uint32_t kMarker = 666;

    // numberLimit 0 becomes 1; number is lowered to numberLimit when larger.
    // Size 640 x 480.
    mxmFrameInfo(std::uint64_t stamp, std::uint64_t number, std::uint64_t numberLimit);
    ~mxmFrameInfo() override;
    mxmFrameInfo(const mxmFrameInfo&) = default;
    mxmFrameInfo& operator=(const mxmFrameInfo&) = default;

    // Stores both when both are at least 1, else 640 x 480.
    void setSize(int width, int height);
    // The CTX text of the frame (see mxmUndecodedMxPEGFrameDescriptor).
    void setCtxText(const std::string& text) { m_ctxText = text; }

    std::uint64_t stamp() const { return m_stamp; }
    std::uint64_t number() const { return m_number; }
    std::uint64_t numberLimit() const { return m_numberLimit; }
    std::uint32_t marker() const { return m_marker; }
    std::uint32_t width() const { return m_width; }
    std::uint32_t height() const { return m_height; }
    const std::string& ctxText() const { return m_ctxText; }

private:
    std::uint64_t m_stamp;
    std::uint64_t m_number;      // <= m_numberLimit
    std::uint64_t m_numberLimit; // >= 1
    std::uint32_t m_marker;
    std::uint32_t m_width;
    std::uint32_t m_height;
    std::string m_ctxText;
};

// One audio block found in the stream.
class mxmAudioBlockInfo : public mxmObject {
public:
    static constexpr std::uint32_t kMarker = 666;

    mxmAudioBlockInfo(std::uint64_t stamp, std::uint64_t number, std::uint32_t size);
    ~mxmAudioBlockInfo() override;
    mxmAudioBlockInfo(const mxmAudioBlockInfo&) = default;
    mxmAudioBlockInfo& operator=(const mxmAudioBlockInfo&) = default;

    std::uint64_t stamp() const { return m_stamp; }
    std::uint64_t number() const { return m_number; }
    // Size of the audio data in bytes: what receivers copy.
    std::uint32_t size() const { return m_size; }
    std::uint32_t marker() const { return m_marker; }

private:
    std::uint64_t m_stamp;
    std::uint64_t m_number;
    std::uint32_t m_size;
    std::uint32_t m_marker;
};

// Names one Huffman table: class (0 DC, 1 AC, as in ITU-T T.81) and
// destination id.
class mxmHuffmanTableId : public mxmObject {
public:
    // Clamps tableClass to 0..1 and tableId to 0..3 (negative values become
    // 0).
    mxmHuffmanTableId(int tableClass, int tableId);
    ~mxmHuffmanTableId() override;
    mxmHuffmanTableId(const mxmHuffmanTableId&) = default;
    mxmHuffmanTableId& operator=(const mxmHuffmanTableId&) = default;

    std::uint32_t tableClass() const { return m_tableClass; }
    std::uint32_t tableId() const { return m_tableId; }

private:
    std::uint32_t m_tableClass; // 0 or 1
    std::uint32_t m_tableId;    // 0 to 3
};
