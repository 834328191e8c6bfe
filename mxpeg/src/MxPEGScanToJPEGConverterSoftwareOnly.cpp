#include <mxpeg/MxPEGScanToJPEGConverterSoftwareOnly.h>

#include <algorithm>
#include <cstring>

#include "ComponentCapabilities.h"

namespace mx {

namespace {

const char* const kName = "MxPEGScanToJPEGConverterSoftwareOnly";

mxm::smart<mxmStringList> capabilities() {
    return detail::capabilityList({kName, "IComponent", "IMxPEGScanToJPEGConverter",
                                   "IUndecodedMxPEGFrameReceiver", "ISendsSegmentedStream",
                                   "IErrorState"});
}

// Coefficients per tile: Y0, Y1, Y2, Y3, Cb, Cr.
constexpr std::size_t kTileCoefficients = 6 * 64;
constexpr int kCbBlock = 4;
constexpr int kCrBlock = 5;

// Room kept free in the output area before each tile is coded: six blocks
// at their worst (kJPEGMaxBlockBytes each) and the final flush.
constexpr std::size_t kTileSlack = 6 * kJPEGMaxBlockBytes + kJPEGMaxFlushBytes;

// Every stored DC value stays within +-1023, the range of 8-bit baseline
// JPEG (8 x 128 = 1024 before quantization), so that neighbouring blocks
// never differ by more than kJPEGMaxDCDifference. Only a faulty scan (or the
// 16-bit wrap of its prediction) or requantizing extreme chroma gets beyond.
inline std::int16_t clampDC(int value) {
    return static_cast<std::int16_t>(std::clamp(value, -1023, 1023));
}

const std::uint8_t kSOI[2] = {0xFF, 0xD8};
const std::uint8_t kEOI[2] = {0xFF, 0xD9};

const std::uint8_t kAPP0[18] = {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
                                0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
// Height and width (bytes 5-8) and the Cr component's table (byte 18) are
// filled in per frame.
const std::uint8_t kSOF0[19] = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x00, 0x00, 0x00, 0x03,
                                0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
const std::uint8_t kSOS[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                               0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
constexpr int kAPP0Offset = 0;
constexpr int kSOF0Offset = 18;
constexpr int kSOSOffset = 37;

} // namespace

// --- Invoker and capabilities ------------------------------------------------

mxm::smart<mxmStringList> MxPEGScanToJPEGConverterSoftwareOnly::Invoker::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList>
MxPEGScanToJPEGConverterSoftwareOnly::Invoker::getCapabilityValues(const mxmString& key) {
    return detail::capabilityValues(key, kName);
}

IComponent* MxPEGScanToJPEGConverterSoftwareOnly::Invoker::newComponentInstance() {
    return new MxPEGScanToJPEGConverterSoftwareOnly();
}

mxm::smart<mxmStringList> MxPEGScanToJPEGConverterSoftwareOnly::enumerateCapabilities() {
    return capabilities();
}

mxm::smart<mxmStringList>
MxPEGScanToJPEGConverterSoftwareOnly::getCapabilityValues(const mxmString& key) {
    return detail::capabilityValues(key, kName);
}

// --- Life cycle ----------------------------------------------------------------

MxPEGScanToJPEGConverterSoftwareOnly::MxPEGScanToJPEGConverterSoftwareOnly()
    : m_luminanceCodes(makeAnnexKLuminanceCodes()),
      m_chrominanceCodes(makeAnnexKChrominanceCodes()),
      m_output(new std::uint8_t[kInitialOutputBytes]), m_outputCapacity(kInitialOutputBytes) {
    std::memcpy(m_headers + kAPP0Offset, kAPP0, sizeof kAPP0);
    std::memcpy(m_headers + kSOF0Offset, kSOF0, sizeof kSOF0);
    std::memcpy(m_headers + kSOSOffset, kSOS, sizeof kSOS);
}

MxPEGScanToJPEGConverterSoftwareOnly::~MxPEGScanToJPEGConverterSoftwareOnly() {
    delete m_receiver;
}

void MxPEGScanToJPEGConverterSoftwareOnly::setSegmentedStreamReceiver(
    ISegmentedStreamReceiver* receiver) {
    if (receiver == m_receiver) {
        return;
    }
    delete m_receiver;
    m_receiver = receiver;
}

void MxPEGScanToJPEGConverterSoftwareOnly::setQuantizationTable(int tableId,
                                                                const unsigned char* entries) {
    MxPEGScanDecoderSoftwareOnlyCore::setQuantizationTable(tableId, entries);
}

void MxPEGScanToJPEGConverterSoftwareOnly::setHuffmanTable(const mxmHuffmanTableId& tableId,
                                                           const unsigned char* table) {
    MxPEGScanDecoderSoftwareOnlyCore::setHuffmanTable(tableId, table);
    const auto slot = static_cast<std::size_t>(tableId.tableClass() * 4 + tableId.tableId());
    m_annexKSlot[slot] = 0;
    if (table == nullptr || slot >= kHuffmanSlots) {
        return;
    }
    std::size_t length = 16;
    for (int i = 0; i < 16; ++i) {
        length += table[i];
    }
    const std::uint8_t* annexK[4] = {kAnnexKLuminanceDC, kAnnexKChrominanceDC, kAnnexKLuminanceAC,
                                     kAnnexKChrominanceAC};
    const std::size_t annexKLength[4] = {28, 28, 178, 178};
    for (std::uint8_t k = 0; k < 4; ++k) {
        if (length == annexKLength[k] && std::memcmp(table, annexK[k], length) == 0) {
            m_annexKSlot[slot] = static_cast<std::uint8_t>(k + 1);
        }
    }
}

bool MxPEGScanToJPEGConverterSoftwareOnly::errorState() {
    return m_error;
}

void MxPEGScanToJPEGConverterSoftwareOnly::setErrorState() {
    m_error = true;
    if (m_receiver != nullptr) {
        m_receiver->setErrorState();
    }
}

void MxPEGScanToJPEGConverterSoftwareOnly::processAudioBlock(const mxmAudioBlockInfo&,
                                                             const unsigned char*) {}

// --- Frames --------------------------------------------------------------------

void MxPEGScanToJPEGConverterSoftwareOnly::processFrame(
    const mxmUndecodedMxPEGFrameDescriptor& frame) {
    m_reusedScan = false;
    if (m_receiver == nullptr || !prepareFrame(frame)) {
        setErrorState();
        return;
    }
    const int tilesX = frame.tilesX();
    const int tilesY = frame.tilesY();
    if (tilesX < 1 || tilesY < 1 || std::int64_t{tilesX} * tilesY > kMaxTiles) {
        mxmStatusMessage("frame too large for the converter");
        setErrorState();
        return;
    }
    if (tilesX != m_tilesX || tilesY != m_tilesY) {
        resizeCoefficientBuffer(tilesX, tilesY);
    }
    if (frame.scanData() == nullptr || frame.scanLength() == 0) {
        setErrorState();
        return;
    }
    if (!convertScan(frame)) {
        setErrorState();
        return;
    }
    m_reusedScan = m_reuse && scanIsReusable(frame) && copyScanAsEntropyData(frame);
    if (m_reusedScan) {
        // No bit stream was built for this image.
        m_previousPlainValid = false;
        m_keptTiles = 0;
    } else {
        encodeEntropyData();
    }
    sendImage(frame);
}

void MxPEGScanToJPEGConverterSoftwareOnly::resizeCoefficientBuffer(int tilesX, int tilesY) {
    const auto tiles = static_cast<std::size_t>(tilesX) * static_cast<std::size_t>(tilesY);
    m_coefficients.reset();
    m_upperChroma.reset();
    // Value-initialised: all coefficients 0, a mid-grey picture until frames
    // code the tiles.
    m_coefficients.reset(new std::int16_t[tiles * kTileCoefficients]());
    m_upperChroma.reset(new std::int16_t[static_cast<std::size_t>(tilesX) * 128]());
    m_tilesX = tilesX;
    m_tilesY = tilesY;
    m_tileChanged.assign(tiles, 1);
    m_tileBitOffsets[0].assign(tiles + 1, 0);
    m_tileBitOffsets[1].assign(tiles + 1, 0);
    m_previousPlainValid = false;
    m_outputBound = std::max(kInitialOutputBytes, tiles * kOutputBytesPerTile);
    // Both bit streams exist from here on, so that frames allocate nothing
    // until an image outgrows them.
    for (int index = 0; index < 2; ++index) {
        if (m_plainCapacity[index] < kInitialOutputBytes) {
            growPlain(index, 0);
        }
    }
    mxmStatusMessage("reallocated coeff buffer");
}

namespace {

void reportBlockFailure(MxPEGBlockStatus status) {
    switch (status) {
    case MxPEGBlockStatus::NoDcSymbol:
        mxmStatusMessage("huffman_leaf_node DC == 0");
        break;
    case MxPEGBlockStatus::NoAcSymbol:
        mxmStatusMessage("huffman_leaf_node AC == 0");
        break;
    case MxPEGBlockStatus::ValueUnreadable:
        mxmStatusMessage("return val consumeAdditionalBits() == 0");
        break;
    case MxPEGBlockStatus::TooManyAcCoefficients:
        mxmStatusMessage("too many AC coeffs!");
        break;
    default:
        break;
    }
}

} // namespace

bool MxPEGScanToJPEGConverterSoftwareOnly::convertScan(
    const mxmUndecodedMxPEGFrameDescriptor& frame) {
    startScan(frame.scanData(), frame.scanLength());
    m_clampedDC = false;
    if (frame.samplingMode() == mxmUndecodedMxPEGFrameDescriptor::kSamplingY21U11V11) {
        if (frame.tileBitmask() != nullptr) {
            mxmStatusMessage("bitmask can not be used in Y21U11V11 sampling mode!");
            return false;
        }
        return convertHalfHeightScan(frame);
    }
    if (frame.tileBitmask() != nullptr &&
        frame.tileBitmaskLength() < frame.requiredTileBitmaskLength()) {
        mxmStatusMessage("bitmask shorter than the tile grid");
        return false;
    }
    return convertFullScan(frame);
}

bool MxPEGScanToJPEGConverterSoftwareOnly::convertFullScan(
    const mxmUndecodedMxPEGFrameDescriptor& frame) {
    const std::uint8_t* bitmask = frame.tileBitmask();
    unsigned bit = 0x80;
    const std::size_t tiles =
        static_cast<std::size_t>(m_tilesX) * static_cast<std::size_t>(m_tilesY);
    for (std::size_t t = 0; t < tiles; ++t) {
        if (bitmask != nullptr) {
            const bool coded = (*bitmask & bit) != 0;
            bit >>= 1;
            if (bit == 0) {
                bit = 0x80;
                ++bitmask;
            }
            if (!coded) {
                continue;
            }
        }
        std::int16_t* tile = m_coefficients.get() + t * kTileCoefficients;
        m_tileChanged[t] = 1;
        for (int i = 0; i < 6; ++i) {
            std::int16_t* block = tile + 64 * i;
            const MxPEGBlockStatus status = decodeBlock(i, block);
            // Clamped also when the block failed: its DC may already be
            // stored, and the tile stays in the buffer.
            const std::int16_t dc = clampDC(block[0]);
            m_clampedDC |= dc != block[0];
            block[0] = dc;
            if (status != MxPEGBlockStatus::Ok) {
                reportBlockFailure(status);
                return false;
            }
        }
    }
    return true;
}

// Half-height MCUs (16 x 8, Y0 Y1 Cb Cr): two MCU rows make one tile row.
// An even MCU row fills luma Y0, Y1 of its tiles and leaves its chroma as
// samples in m_upperChroma; the odd row below fills Y2, Y3 and merges both
// chroma halves into the tile's Cb and Cr. The walk covers ceil(height / 8)
// MCU rows, which is what the scan holds: when that count is odd, the last
// tile row's lower half lies wholly below the picture, and its chroma comes
// from the upper MCU alone.
bool MxPEGScanToJPEGConverterSoftwareOnly::convertHalfHeightScan(
    const mxmUndecodedMxPEGFrameDescriptor& frame) {
    const int mcuRows = std::min((frame.height() + 7) / 8, 2 * m_tilesY);
    // Every tile is rewritten (or, on failure, may have been).
    std::fill(m_tileChanged.begin(), m_tileChanged.end(), std::uint8_t{1});
    const std::uint16_t* cbTable = blockQuantizationTable(2);
    const std::uint16_t* crTable = blockQuantizationTable(3);
    std::int16_t* lowerCb = blockBuffer(0);
    std::int16_t* lowerCr = blockBuffer(1);
    for (int row = 0; row < mcuRows; ++row) {
        const bool upper = row % 2 == 0;
        for (int column = 0; column < m_tilesX; ++column) {
            std::int16_t* tile = m_coefficients.get() + (static_cast<std::size_t>(row / 2) *
                                                             static_cast<std::size_t>(m_tilesX) +
                                                         static_cast<std::size_t>(column)) *
                                                            kTileCoefficients;
            std::int16_t* upperCb = m_upperChroma.get() + 128 * column;
            std::int16_t* upperCr = upperCb + 64;
            std::int16_t* destinations[4] = {tile + (upper ? 0 : 128), tile + (upper ? 64 : 192),
                                             upper ? upperCb : lowerCb, upper ? upperCr : lowerCr};
            for (int i = 0; i < 4; ++i) {
                const MxPEGBlockStatus status = decodeBlock(i, destinations[i]);
                if (i < 2) {
                    // Luma goes straight into the buffer: clamped also when
                    // the block failed.
                    destinations[i][0] = clampDC(destinations[i][0]);
                }
                if (status != MxPEGBlockStatus::Ok) {
                    reportBlockFailure(status);
                    return false;
                }
            }
            dequantize(destinations[2], cbTable);
            inverseDct(destinations[2]);
            dequantize(destinations[3], crTable);
            inverseDct(destinations[3]);
            if (!upper) {
                resampleChroma(tile + 64 * kCbBlock, upperCb, lowerCb, cbTable);
                resampleChroma(tile + 64 * kCrBlock, upperCr, lowerCr, crTable);
            }
        }
    }
    if (mcuRows % 2 != 0) {
        std::int16_t* lastTileRow = m_coefficients.get() + static_cast<std::size_t>(mcuRows / 2) *
                                                               static_cast<std::size_t>(m_tilesX) *
                                                               kTileCoefficients;
        for (int column = 0; column < m_tilesX; ++column) {
            std::int16_t* tile = lastTileRow + static_cast<std::size_t>(column) * kTileCoefficients;
            std::int16_t* upperCb = m_upperChroma.get() + 128 * column;
            resampleChroma(tile + 64 * kCbBlock, upperCb, nullptr, cbTable);
            resampleChroma(tile + 64 * kCrBlock, upperCb + 64, nullptr, crTable);
        }
    }
    return true;
}

// Merges the chroma samples of two vertically adjacent 8x8 chroma blocks
// (each covering 16 x 8 pixels) into one block covering 16 x 16: rows 0-3 of
// the result average row pairs of `upper`, rows 4-7 those of `lower`. A null
// `lower` (below the picture) repeats the last row taken from `upper`, so
// that the block does not end in a step. The result is transformed and
// quantized with `quantization` into `slot`.
void MxPEGScanToJPEGConverterSoftwareOnly::resampleChroma(std::int16_t* slot,
                                                          const std::int16_t* upper,
                                                          const std::int16_t* lower,
                                                          const std::uint16_t* quantization) {
    alignas(32) std::int16_t samples[64];
    for (int y = 0; y < 8; ++y) {
        const std::int16_t* source = y < 4 ? upper : lower;
        const int pair = y % 4;
        for (int x = 0; x < 8; ++x) {
            int value = 0;
            if (source != nullptr) {
                // Each row halved before the sum, in 16-bit arithmetic: the
                // converter's defined average (it can be one below the
                // rounded mean, never out of the sample range).
                const auto a = static_cast<std::int16_t>(source[16 * pair + x] >> 1);
                const auto b = static_cast<std::int16_t>(source[16 * pair + 8 + x] >> 1);
                value = static_cast<std::int16_t>(a + b);
            } else {
                value = samples[8 * 3 + x];
            }
            samples[8 * y + x] = static_cast<std::int16_t>(value);
        }
    }
    forwardDct(samples);
    for (int j = 0; j < 64; ++j) {
        // A zero entry (not allowed by JPEG) counts as 1, as it is written
        // to the image's table. The division truncates toward zero.
        const int q = std::max<int>(quantization[j], 1);
        slot[j] = static_cast<std::int16_t>(samples[j] / q);
    }
    slot[0] = clampDC(slot[0]);
}

// --- Reusing the scan ----------------------------------------------------------

// A frame that codes every tile in sampling mode Y22U11V11 with the Annex K
// tables has already the entropy-coded data the image needs: the same
// blocks in the same order with the same tables and DC prediction. Decoding
// it (to keep the coefficient buffer) is still needed; coding it again is
// not. Only when a DC value had to be clamped do the two differ.
bool MxPEGScanToJPEGConverterSoftwareOnly::scanIsReusable(
    const mxmUndecodedMxPEGFrameDescriptor& frame) const {
    if (frame.samplingMode() == mxmUndecodedMxPEGFrameDescriptor::kSamplingY21U11V11 ||
        frame.tileBitmask() != nullptr || m_clampedDC) {
        return false;
    }
    for (int component = 0; component < 3; ++component) {
        const auto& c = frame.component(component);
        const std::uint8_t dc = component == 0 ? 1 : 2; // K.3 or K.4
        const std::uint8_t ac = component == 0 ? 3 : 4; // K.5 or K.6
        if (m_annexKSlot[c.dcHuffmanTable] != dc || m_annexKSlot[4 + c.acHuffmanTable] != ac) {
            return false;
        }
    }
    return true;
}

// Copies the scan up to the last bit its blocks used, with the stuffed zero
// bytes, and pads the last byte with 1 bits: what encoding the blocks again
// would write (for a scan coded the usual way; any other coding of the same
// symbols decodes to the same coefficients). Trailing bytes of the scan are
// dropped.
bool MxPEGScanToJPEGConverterSoftwareOnly::copyScanAsEntropyData(
    const mxmUndecodedMxPEGFrameDescriptor& frame) {
    const std::uint64_t bits = scanBitsConsumed();
    const std::uint64_t dataBytes = bits / 8;
    const auto rest = static_cast<unsigned>(bits % 8);
    const std::uint8_t* scan = frame.scanData();
    const std::size_t length = frame.scanLength();
    // At most the scan and one stuffed byte; beyond the bound the encoder
    // path reports the overflow.
    if (length + 2 > m_outputBound) {
        return false;
    }
    // Terminates: growOutput doubles up to bound + slack, which holds it.
    while (length + 2 > m_outputCapacity) {
        growOutput(0);
    }
    // Find where the data byte number dataBytes starts: every data byte is
    // one scan byte, except 0xFF, which has its stuffed 0x00 behind it (the
    // bit reader has checked that for every byte it handed bits out of).
    std::size_t position = 0;
    std::uint64_t data = 0;
    while (data < dataBytes) {
        const std::size_t window =
            static_cast<std::size_t>(std::min<std::uint64_t>(dataBytes - data, length - position));
        const void* ff = std::memchr(scan + position, 0xFF, window);
        if (ff == nullptr) {
            position += window;
            data += window;
            break;
        }
        const auto run =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - (scan + position)) + 1;
        position += run + 1; // the 0xFF and its stuffed zero
        data += run;
    }
    if (data != dataBytes || position > length || (rest != 0 && position >= length)) {
        return false;
    }
    std::memcpy(m_output.get(), scan, position);
    m_outputUsed = position;
    if (rest != 0) {
        const auto last = static_cast<std::uint8_t>(scan[position] | ((1u << (8 - rest)) - 1));
        m_output[m_outputUsed++] = last;
        if (last == 0xFF) {
            m_output[m_outputUsed++] = 0x00;
        }
    }
    return true;
}

// --- Writing the image ---------------------------------------------------------

void MxPEGScanToJPEGConverterSoftwareOnly::growOutput(std::size_t used) {
    if (used > m_outputBound) {
        mxmTerminalFailure("Huffman buffer overflow!", this);
    }
    // Used stays within the bound, so bound + slack always leaves room for
    // one more tile.
    std::size_t capacity = std::max(m_outputCapacity * 2, used + kTileSlack);
    capacity = std::min(capacity, m_outputBound + kTileSlack);
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
    std::memcpy(grown.get(), m_output.get(), used);
    m_output = std::move(grown);
    m_outputCapacity = capacity;
}

void MxPEGScanToJPEGConverterSoftwareOnly::growPlain(int index, std::size_t used) {
    if (used > m_outputBound) {
        mxmTerminalFailure("Huffman buffer overflow!", this);
    }
    std::size_t capacity = std::max(m_plainCapacity[index] * 2, used + kTileSlack);
    capacity = std::max(capacity, kInitialOutputBytes);
    capacity = std::min(capacity, m_outputBound + kTileSlack);
    // Zeroed: appending bit ranges reads a few bytes past a stream's end.
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]());
    if (used > 0) {
        std::memcpy(grown.get(), m_plain[index].get(), used);
    }
    m_plain[index] = std::move(grown);
    m_plainCapacity[index] = capacity;
}

void MxPEGScanToJPEGConverterSoftwareOnly::encodeEntropyData() {
    const int current = 1 - m_previousPlain;
    const bool keepTiles = m_reuse && m_previousPlainValid;
    const std::uint8_t* previous = m_plain[m_previousPlain].get();
    const std::uint64_t* previousOffsets = m_tileBitOffsets[m_previousPlain].data();
    std::uint64_t* offsets = m_tileBitOffsets[current].data();
    JPEGBitWriter writer;
    writer.position = m_plain[current].get();
    std::int16_t predictors[3] = {0, 0, 0};
    const std::size_t tiles =
        static_cast<std::size_t>(m_tilesX) * static_cast<std::size_t>(m_tilesY);
    const std::int16_t* tile = m_coefficients.get();
    std::size_t kept = 0;
    for (std::size_t t = 0; t < tiles; ++t, tile += kTileCoefficients) {
        const auto used = static_cast<std::size_t>(writer.position - m_plain[current].get());
        if (m_plainCapacity[current] - used < kTileSlack) {
            growPlain(current, used);
            writer.position = m_plain[current].get() + used;
        }
        offsets[t] = jpegBitPosition(writer, m_plain[current].get());
        if (keepTiles && m_tileChanged[t] == 0 && (t == 0 || m_tileChanged[t - 1] == 0)) {
            // A tile's bits are at most 6 x kJPEGMaxBlockBytes / 2 bytes,
            // within the slack.
            appendJPEGBits(writer, previous, previousOffsets[t],
                           previousOffsets[t + 1] - previousOffsets[t]);
            predictors[0] = tile[64 * 3];
            predictors[1] = tile[64 * kCbBlock];
            predictors[2] = tile[64 * kCrBlock];
            ++kept;
            continue;
        }
        bool inRange = true;
        for (int i = 0; i < 4; ++i) {
            inRange &=
                encodeJPEGBlockUnstuffed(writer, tile + 64 * i, predictors[0], m_luminanceCodes);
        }
        inRange &= encodeJPEGBlockUnstuffed(writer, tile + 64 * kCbBlock, predictors[1],
                                            m_chrominanceCodes);
        inRange &= encodeJPEGBlockUnstuffed(writer, tile + 64 * kCrBlock, predictors[2],
                                            m_chrominanceCodes);
        if (!inRange) {
            mxmTerminalFailure("out of range", this);
        }
    }
    offsets[tiles] = jpegBitPosition(writer, m_plain[current].get());
    flushJPEGBitsUnstuffed(writer);
    const auto plainUsed = static_cast<std::size_t>(writer.position - m_plain[current].get());

    // Stuffing at most doubles the bytes; the image may not pass the bound.
    const std::size_t room = std::min(2 * plainUsed, m_outputBound);
    if (m_outputCapacity < room) {
        m_output.reset(new std::uint8_t[room]);
        m_outputCapacity = room;
    }
    const std::size_t stuffed =
        stuffJPEGBytes(m_plain[current].get(), plainUsed, m_output.get(), room);
    if (stuffed == kJPEGStuffingOverflow) {
        mxmTerminalFailure("Huffman buffer overflow!");
    }
    m_outputUsed = stuffed;
    m_previousPlain = current;
    m_previousPlainValid = true;
    m_keptTiles = kept;
    std::fill(m_tileChanged.begin(), m_tileChanged.end(), std::uint8_t{0});
}

void MxPEGScanToJPEGConverterSoftwareOnly::sendImage(
    const mxmUndecodedMxPEGFrameDescriptor& frame) {
    ISegmentedStreamReceiver& out = *m_receiver;
    // The frame's CTX text goes with its image, as with a decoded picture.
    out.setSegmentText(frame.ctxText());
    const std::uint16_t* tables[3] = {blockQuantizationTable(0),
                                      blockQuantizationTable(blocksPerMcu() == 6 ? 4 : 2),
                                      blockQuantizationTable(blocksPerMcu() == 6 ? 5 : 3)};
    // The Cr component gets a table of its own only when its values differ
    // from Cb's; otherwise the image refers both to table 1.
    const bool crTableOfItsOwn = std::memcmp(tables[1], tables[2], 64 * sizeof(std::uint16_t)) != 0;

    out.receiveBytes(kSOI, 2);
    out.receiveBytes(m_headers + kAPP0Offset, 18);
    std::uint8_t dqt[69] = {0xFF, 0xDB, 0x00, 0x43};
    for (int q = 0; q < (crTableOfItsOwn ? 3 : 2); ++q) {
        dqt[4] = static_cast<std::uint8_t>(q);
        for (int k = 0; k < 64; ++k) {
            // JPEG allows no zero entry; a zero (which the converter treats
            // as 1 when it requantizes) is written as 1.
            const unsigned value = tables[q][kJPEGZigZagToNatural[k]] & 0xFFu;
            dqt[5 + k] = static_cast<std::uint8_t>(value == 0 ? 1 : value);
        }
        out.receiveBytes(dqt, 69);
    }
    std::uint8_t* sof = m_headers + kSOF0Offset;
    sof[5] = static_cast<std::uint8_t>(frame.height() >> 8);
    sof[6] = static_cast<std::uint8_t>(frame.height());
    sof[7] = static_cast<std::uint8_t>(frame.width() >> 8);
    sof[8] = static_cast<std::uint8_t>(frame.width());
    sof[18] = crTableOfItsOwn ? 0x02 : 0x01;
    out.receiveBytes(sof, 19);

    const struct {
        std::uint8_t classAndNumber;
        const std::uint8_t* table;
        int length;
    } dhts[4] = {{0x00, kAnnexKLuminanceDC, 28},
                 {0x10, kAnnexKLuminanceAC, 178},
                 {0x01, kAnnexKChrominanceDC, 28},
                 {0x11, kAnnexKChrominanceAC, 178}};
    for (const auto& dht : dhts) {
        const int segmentLength = dht.length + 3;
        const std::uint8_t header[5] = {0xFF, 0xC4, static_cast<std::uint8_t>(segmentLength >> 8),
                                        static_cast<std::uint8_t>(segmentLength),
                                        dht.classAndNumber};
        out.receiveBytes(header, 5);
        std::memcpy(m_dhtScratch, dht.table, static_cast<std::size_t>(dht.length));
        out.receiveBytes(m_dhtScratch, dht.length);
    }
    out.receiveBytes(m_headers + kSOSOffset, 14);
    out.receiveBytes(m_output.get(), static_cast<int>(m_outputUsed));
    out.receiveBytes(kEOI, 2);
    out.segmentComplete(0, 0, 0);
}

} // namespace mx
