#include <mxpeg/MxPEGCoefficientStore.h>
#include <mxpeg/MxPEGHuffmanTable.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace mx {

namespace {

constexpr std::uint8_t kUncovered = 1;
constexpr std::uint8_t kRequantized = 2;

// Room kept free before each MCU is coded: six blocks at their worst and the
// final flush.
constexpr std::size_t kMcuSlack = 6 * kJPEGMaxBlockBytes + kJPEGMaxFlushBytes;

const std::uint8_t kJfif[18] = {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
                                0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

void put16(std::vector<std::uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// v * from / to rounded to the nearest integer, halves away from zero; a
// zero quantizer of the new table counts as 1, as the JPEG written with it
// says.
std::int16_t requantized(int value, unsigned from, unsigned to) {
    const int numerator = value * static_cast<int>(from);
    const int divisor = static_cast<int>(std::max(to, 1u));
    const int magnitude = (std::abs(numerator) + divisor / 2) / divisor;
    return static_cast<std::int16_t>(
        std::clamp(numerator < 0 ? -magnitude : magnitude, -32767, 32767));
}

} // namespace

MxPEGCoefficientStore::MxPEGCoefficientStore() = default;
MxPEGCoefficientStore::~MxPEGCoefficientStore() = default;

void MxPEGCoefficientStore::setQuantizationTable(int tableId, const std::uint8_t* zigzagEntries) {
    const std::uint16_t* current =
        quantizationTable(std::clamp(tableId, 0, kQuantizationSlots - 1));
    bool same = (current == nullptr) == (zigzagEntries == nullptr);
    for (std::size_t k = 0; same && zigzagEntries != nullptr && k < 64; ++k) {
        same = current[kMxPEGZigZag[k]] == zigzagEntries[k];
    }
    if (!same) {
        // The kept frame was quantized with the table being replaced.
        readUnread();
    }
    MxPEGScanDecoderSoftwareOnlyCore::setQuantizationTable(tableId, zigzagEntries);
}

void MxPEGCoefficientStore::setHuffmanTable(const mxmHuffmanTableId& id,
                                            const std::uint8_t* table) {
    const auto slot =
        std::min<std::uint32_t>(id.tableClass(), 1) * 4 + std::min<std::uint32_t>(id.tableId(), 3);
    std::size_t length = 16;
    for (int i = 0; table != nullptr && i < 16; ++i) {
        length += table[i];
    }
    // Cameras repeat their tables with every frame: only different bytes
    // (or a slot whose table did not build) make the kept frame be read
    // with the table it was coded with.
    const bool same = table == nullptr ? huffmanTable(static_cast<int>(slot)) == nullptr
                                       : huffmanTable(static_cast<int>(slot)) != nullptr &&
                                             m_huffmanLength[slot] == length &&
                                             std::memcmp(m_huffmanBytes[slot], table, length) == 0;
    if (!same) {
        readUnread();
    }
    MxPEGScanDecoderSoftwareOnlyCore::setHuffmanTable(id, table);
    m_huffmanLength[slot] = 0;
    if (table == nullptr) {
        return;
    }
    // A baseline table has at most 162 symbols; a longer one is not kept
    // for writing, which then takes the Annex K tables.
    if (length <= sizeof m_huffmanBytes[slot]) {
        std::memcpy(m_huffmanBytes[slot], table, length);
        m_huffmanLength[slot] = length;
    }
}

void MxPEGCoefficientStore::resetGrid(const Grid& grid) {
    // A kept frame of the old grid would be read into a store emptied now.
    m_unread = false;
    m_grid = grid;
    m_coefficients.reset();
    m_state.clear();
    m_uncovered = 0;
    if (grid.tilesX == 0) {
        return;
    }
    // Value-initialised: every coefficient 0 until a frame codes the block.
    m_coefficients.reset(
        new std::int16_t[mcus() * static_cast<std::size_t>(grid.blocksPerMcu) * 64]());
    // The rows below what a scan holds (Y21U11V11 of a height 8 times an
    // odd number) are never coded and count as covered.
    m_state.assign(mcus(), 0);
    std::fill(m_state.begin(), m_state.begin() + static_cast<std::ptrdiff_t>(codedMcus()),
              kUncovered);
    m_uncovered = codedMcus();
}

void MxPEGCoefficientStore::uncover() {
    std::fill(m_state.begin(), m_state.begin() + static_cast<std::ptrdiff_t>(codedMcus()),
              kUncovered);
    m_uncovered = codedMcus();
}

void MxPEGCoefficientStore::requantize(const std::uint16_t* const tables[3]) {
    bool differs[3] = {};
    for (int c = 0; c < 3; ++c) {
        differs[c] = std::memcmp(m_tables[c], tables[c], sizeof m_tables[c]) != 0;
    }
    if (!differs[0] && !differs[1] && !differs[2]) {
        return;
    }
    const int blocks = m_grid.blocksPerMcu;
    for (std::size_t m = 0; m < mcus(); ++m) {
        std::int16_t* values = mcu(m);
        for (int position = 0; position < blocks; ++position) {
            const int c = componentOf(position, blocks);
            if (!differs[c]) {
                continue;
            }
            std::int16_t* block = values + 64 * position;
            for (int j = 0; j < 64; ++j) {
                if (block[j] != 0) {
                    block[j] = requantized(block[j], m_tables[c][j], tables[c][j]);
                }
            }
        }
        if (m_state[m] == 0) {
            m_state[m] = kRequantized;
        }
    }
}

bool MxPEGCoefficientStore::store(const mxmUndecodedMxPEGFrameDescriptor& frame) {
    const std::uint8_t* bitmask = frame.tileBitmask();
    if (bitmask != nullptr) {
        // A partial frame codes over the picture the kept full frame left.
        readUnread();
    }
    const bool halfHeight =
        frame.samplingMode() == mxmUndecodedMxPEGFrameDescriptor::kSamplingY21U11V11;
    Grid grid;
    grid.width = frame.width();
    grid.height = frame.height();
    grid.tilesX = frame.tilesX();
    grid.tilesY = frame.tilesY();
    grid.mode = halfHeight ? mxmUndecodedMxPEGFrameDescriptor::kSamplingY21U11V11 : 0;
    if (grid.tilesX < 1 || grid.tilesY < 1 || std::int64_t{grid.tilesX} * grid.tilesY > kMaxTiles) {
        resetGrid(Grid{});
        return false;
    }
    grid.blocksPerMcu = halfHeight ? 4 : 6;
    grid.mcuRows = halfHeight ? 2 * grid.tilesY : grid.tilesY;
    grid.mcuRowsCoded = halfHeight ? std::min((grid.height + 7) / 8, grid.mcuRows) : grid.mcuRows;
    if (grid.width != m_grid.width || grid.height != m_grid.height ||
        grid.tilesX != m_grid.tilesX || grid.tilesY != m_grid.tilesY || grid.mode != m_grid.mode) {
        resetGrid(grid);
    }
    // Refusals that leave every tile as it was, as the decoder leaves them.
    if (!prepareFrame(frame) || frame.scanData() == nullptr || frame.scanLength() == 0 ||
        (halfHeight && bitmask != nullptr)) {
        return false;
    }
    if (bitmask != nullptr && frame.tileBitmaskLength() < frame.requiredTileBitmaskLength()) {
        return false;
    }
    for (int c = 0; c < 3; ++c) {
        const auto& component = frame.component(c);
        m_components.quantizationTable[c] = std::clamp(component.quantizationTable, 0, 3);
        m_components.dcTable[c] = std::clamp(component.dcHuffmanTable, 0, 3);
        m_components.acTable[c] = std::clamp(component.acHuffmanTable, 0, 3);
    }
    m_components.horizontal = 2;
    m_components.vertical = halfHeight ? 1 : 2;
    const int blocks = grid.blocksPerMcu;
    const std::uint16_t* tables[3] = {blockQuantizationTable(0), blockQuantizationTable(blocks - 2),
                                      blockQuantizationTable(blocks - 1)};
    if (m_haveTables) {
        requantize(tables);
    }
    for (int c = 0; c < 3; ++c) {
        std::memcpy(m_tables[c], tables[c], sizeof m_tables[c]);
    }
    m_haveTables = true;

    if (bitmask == nullptr && frame.scanLength() <= kMaxUnreadScan) {
        // Kept unread, replacing a full frame kept before (this one codes
        // every block anew). Until it is read every block it codes counts
        // as uncovered, which it is again should its scan be damaged.
        m_unreadScan.assign(frame.scanData(), frame.scanData() + frame.scanLength());
        m_unreadFrame = frame;
        m_unreadFrame.clearFrameData();
        m_unreadFrame.setScanData(m_unreadScan.data());
        m_unreadFrame.setScanLength(frame.scanLength());
        uncover();
        m_unread = true;
        return true;
    }
    return decodeScan(frame);
}

void MxPEGCoefficientStore::readUnread() {
    if (!m_unread) {
        return;
    }
    m_unread = false;
    // Under the tables it came with: a different one reads it before it
    // takes the slot.
    if (prepareFrame(m_unreadFrame)) {
        decodeScan(m_unreadFrame);
    }
}

// The scan of a frame that prepareFrame accepted, into the MCUs it codes.
bool MxPEGCoefficientStore::decodeScan(const mxmUndecodedMxPEGFrameDescriptor& frame) {
    ++m_framesDecoded;
    const std::uint8_t* bitmask = frame.tileBitmask();
    const int blocks = m_grid.blocksPerMcu;
    startScan(frame.scanData(), frame.scanLength());
    unsigned bit = 0x80;
    const std::size_t count = codedMcus();
    for (std::size_t m = 0; m < count; ++m) {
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
        std::int16_t* values = mcu(m);
        for (int position = 0; position < blocks; ++position) {
            if (decodeBlock(position, values + 64 * position) != MxPEGBlockStatus::Ok) {
                // The decoder keeps the tiles before the failure, but this
                // MCU is neither the old one nor the new: nothing stored
                // counts until frames have coded every block again.
                uncover();
                return false;
            }
        }
        if (m_state[m] == kUncovered) {
            --m_uncovered;
        }
        m_state[m] = 0;
    }
    return true;
}

bool MxPEGCoefficientStore::complete() {
    readUnread();
    return m_grid.tilesX > 0 && m_uncovered == 0;
}

std::size_t MxPEGCoefficientStore::requantizedTiles() const {
    std::size_t tiles = 0;
    if (m_grid.mode == 0) {
        for (const std::uint8_t state : m_state) {
            tiles += state == kRequantized ? 1 : 0;
        }
        return tiles;
    }
    const auto columns = static_cast<std::size_t>(m_grid.tilesX);
    for (std::size_t row = 0; row < static_cast<std::size_t>(m_grid.tilesY); ++row) {
        for (std::size_t column = 0; column < columns; ++column) {
            const std::size_t upper = 2 * row * columns + column;
            tiles +=
                m_state[upper] == kRequantized || m_state[upper + columns] == kRequantized ? 1 : 0;
        }
    }
    return tiles;
}

// Whether `codes` (one set per component) has a code for every symbol the
// scan of the stored blocks needs, and every value lies within what
// baseline JPEG codes; the walk is the encoder's (encodeJPEGBlock).
bool MxPEGCoefficientStore::codesCover(const JPEGCodeTable* codes) const {
    std::int16_t predictors[3] = {};
    const int blocks = m_grid.blocksPerMcu;
    for (std::size_t m = 0; m < codedMcus(); ++m) {
        const std::int16_t* values = mcu(m);
        for (int position = 0; position < blocks; ++position) {
            const int c = componentOf(position, blocks);
            const std::uint32_t* entries = codes[c].entries;
            const std::int16_t* block = values + 64 * position;
            const auto diff = static_cast<std::int16_t>(block[0] - predictors[c]);
            predictors[c] = block[0];
            if (diff < -kJPEGMaxDCDifference || diff > kJPEGMaxDCDifference ||
                entries[std::bit_width(static_cast<unsigned>(std::abs(diff))) + 1] == 0) {
                return false;
            }
            int run = 0;
            int last = 0;
            for (int k = 1; k < 64; ++k) {
                const int value = block[kJPEGZigZagToNatural[k]];
                if (value == 0) {
                    ++run;
                    continue;
                }
                if (value < -kJPEGMaxACMagnitude || value > kJPEGMaxACMagnitude) {
                    return false;
                }
                for (; run > 15; run -= 16) {
                    if (entries[15] == 0) {
                        return false;
                    }
                }
                const auto size = std::bit_width(static_cast<unsigned>(std::abs(value)));
                if (entries[16 * size + static_cast<unsigned>(run)] == 0) {
                    return false;
                }
                run = 0;
                last = k;
            }
            if (last != 63 && entries[0] == 0) {
                return false;
            }
        }
    }
    return true;
}

void MxPEGCoefficientStore::encodeScan(std::vector<std::uint8_t>& out,
                                       const JPEGCodeTable* codes) const {
    std::size_t used = out.size();
    out.resize(used + std::max<std::size_t>(kMcuSlack, codedMcus() * 64));
    JPEGBitWriter writer;
    writer.position = out.data() + used;
    std::int16_t predictors[3] = {};
    const int blocks = m_grid.blocksPerMcu;
    for (std::size_t m = 0; m < codedMcus(); ++m) {
        used = static_cast<std::size_t>(writer.position - out.data());
        if (out.size() - used < kMcuSlack) {
            out.resize(std::max(2 * out.size(), used + kMcuSlack));
            writer.position = out.data() + used;
        }
        const std::int16_t* values = mcu(m);
        for (int position = 0; position < blocks; ++position) {
            const int c = componentOf(position, blocks);
            // In range: codesCover has checked every difference.
            encodeJPEGBlock(writer, values + 64 * position, predictors[c], codes[c]);
        }
    }
    flushJPEGBits(writer);
    out.resize(static_cast<std::size_t>(writer.position - out.data()));
}

bool MxPEGCoefficientStore::write(std::vector<std::uint8_t>& out, bool jpeg,
                                  Written* written) const {
    if (m_unread || m_grid.tilesX == 0 || m_uncovered != 0) {
        return false;
    }
    // The stream's Huffman tables, one code set per component, where they
    // cover the scan; else the Annex K tables (luma, chroma).
    JPEGCodeTable codes[3];
    int dcSlot[3] = {};
    int acSlot[3] = {};
    bool stream = true;
    for (int c = 0; c < 3 && stream; ++c) {
        dcSlot[c] = m_components.dcTable[c];
        acSlot[c] = 4 + m_components.acTable[c];
        stream = m_huffmanLength[dcSlot[c]] > 0 && m_huffmanLength[acSlot[c]] > 0 &&
                 addJPEGCodes(codes[c], m_huffmanBytes[dcSlot[c]], true) &&
                 addJPEGCodes(codes[c], m_huffmanBytes[acSlot[c]], false);
    }
    stream = stream && codesCover(codes);
    if (!stream) {
        codes[0] = makeAnnexKLuminanceCodes();
        codes[1] = codes[2] = makeAnnexKChrominanceCodes();
        if (!codesCover(codes)) {
            return false;
        }
        for (int c = 0; c < 3; ++c) {
            dcSlot[c] = c == 0 ? 0 : 1;
            acSlot[c] = 4 + dcSlot[c];
        }
    }

    out.insert(out.end(), {0xFF, 0xD8});
    if (jpeg) {
        out.insert(out.end(), kJfif, kJfif + sizeof kJfif);
    }
    // DQT: each table id the components use once, in zig-zag order.
    {
        std::vector<std::uint8_t> payload;
        bool done[4] = {};
        for (int c = 0; c < 3; ++c) {
            const int id = m_components.quantizationTable[c];
            if (done[id]) {
                continue;
            }
            done[id] = true;
            payload.push_back(static_cast<std::uint8_t>(id));
            for (int k = 0; k < 64; ++k) {
                const unsigned value = m_tables[c][kJPEGZigZagToNatural[k]] & 0xFFu;
                payload.push_back(static_cast<std::uint8_t>(jpeg && value == 0 ? 1 : value));
            }
        }
        out.insert(out.end(), {0xFF, 0xDB});
        put16(out, payload.size() + 2);
        out.insert(out.end(), payload.begin(), payload.end());
    }
    // DHT: each slot the scan uses once.
    {
        std::vector<std::uint8_t> payload;
        bool done[kHuffmanSlots] = {};
        const std::uint8_t* annexK[kHuffmanSlots] = {
            kAnnexKLuminanceDC, kAnnexKChrominanceDC, nullptr, nullptr,
            kAnnexKLuminanceAC, kAnnexKChrominanceAC};
        for (int c = 0; c < 3; ++c) {
            for (const int slot : {dcSlot[c], acSlot[c]}) {
                if (done[slot]) {
                    continue;
                }
                done[slot] = true;
                const std::uint8_t* table = stream ? m_huffmanBytes[slot] : annexK[slot];
                std::size_t length = 16;
                for (int i = 0; i < 16; ++i) {
                    length += table[i];
                }
                payload.push_back(static_cast<std::uint8_t>((slot / 4) << 4 | (slot % 4)));
                payload.insert(payload.end(), table, table + length);
            }
        }
        out.insert(out.end(), {0xFF, 0xC4});
        put16(out, payload.size() + 2);
        out.insert(out.end(), payload.begin(), payload.end());
    }
    out.insert(out.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08});
    put16(out, static_cast<std::size_t>(m_grid.height));
    put16(out, static_cast<std::size_t>(m_grid.width));
    out.push_back(3);
    for (int c = 0; c < 3; ++c) {
        out.push_back(static_cast<std::uint8_t>(c + 1));
        out.push_back(
            c == 0 ? static_cast<std::uint8_t>(m_components.horizontal << 4 | m_components.vertical)
                   : std::uint8_t{0x11});
        out.push_back(static_cast<std::uint8_t>(m_components.quantizationTable[c]));
    }
    out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03});
    for (int c = 0; c < 3; ++c) {
        out.push_back(static_cast<std::uint8_t>(c + 1));
        out.push_back(static_cast<std::uint8_t>(dcSlot[c] << 4 | (acSlot[c] - 4)));
    }
    out.insert(out.end(), {0x00, 0x3F, 0x00});
    encodeScan(out, codes);
    out.insert(out.end(), {0xFF, 0xD9});
    if (written != nullptr) {
        written->streamHuffmanTables = stream;
        written->requantizedTiles = requantizedTiles();
    }
    return true;
}

bool MxPEGCoefficientStore::writeFullFrame(std::vector<std::uint8_t>& out, Written* written) {
    readUnread();
    return write(out, false, written);
}

bool MxPEGCoefficientStore::writeJpeg(std::vector<std::uint8_t>& out, Written* written) {
    readUnread();
    return write(out, true, written);
}

} // namespace mx
