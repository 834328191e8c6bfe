#include "mxpeg/MxPEGScanDecoderSoftwareOnlyCore.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mxm/mxmStatusMessage.h"

namespace mx {

namespace {

// Eight 16-byte stores, written out: GCC turns a loop of them (or a memset of
// 128 bytes) into "rep stos", whose start-up costs as much as decoding a few
// coefficients, and it did so with every block.
inline void clearBlock(std::int16_t* block) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    auto* b = reinterpret_cast<__m128i*>(block);
    _mm_storeu_si128(b + 0, zero);
    _mm_storeu_si128(b + 1, zero);
    _mm_storeu_si128(b + 2, zero);
    _mm_storeu_si128(b + 3, zero);
    _mm_storeu_si128(b + 4, zero);
    _mm_storeu_si128(b + 5, zero);
    _mm_storeu_si128(b + 6, zero);
    _mm_storeu_si128(b + 7, zero);
#else
    std::memset(block, 0, 64 * sizeof(std::int16_t));
#endif
}

} // namespace

MxPEGScanDecoderSoftwareOnlyCore::MxPEGScanDecoderSoftwareOnlyCore() {
    mxmStatusMessage("using software-only MxPEG decoding");
}

MxPEGScanDecoderSoftwareOnlyCore::~MxPEGScanDecoderSoftwareOnlyCore() = default;

void MxPEGScanDecoderSoftwareOnlyCore::setQuantizationTable(int tableId,
                                                            const std::uint8_t* zigzagEntries) {
    m_blocksPerMcu = 0;
    auto& slot = m_quantizationTables[std::clamp(tableId, 0, kQuantizationSlots - 1)];
    if (!zigzagEntries) {
        slot.reset();
        return;
    }
    if (!slot)
        slot = std::make_unique<std::array<std::uint16_t, 64>>();
    for (std::size_t k = 0; k < 64; ++k)
        (*slot)[static_cast<std::size_t>(kMxPEGZigZag[k])] = zigzagEntries[k];
}

void MxPEGScanDecoderSoftwareOnlyCore::setHuffmanTable(const mxmHuffmanTableId& id,
                                                       const std::uint8_t* table) {
    m_blocksPerMcu = 0;
    const auto slotIndex =
        std::min<std::uint32_t>(id.tableClass(), 1) * 4 + std::min<std::uint32_t>(id.tableId(), 3);
    auto& slot = m_huffmanTables[slotIndex];
    if (!table) {
        slot.reset();
        return;
    }
    // Cameras repeat their tables with every frame: the same bytes again
    // leave the built table as it is.
    const std::size_t length = mxpegHuffmanTableLength(table);
    auto& kept = m_huffmanBytes[slotIndex];
    if (slot && length <= kept.bytes.size() && kept.length == length &&
        std::memcmp(kept.bytes.data(), table, length) == 0)
        return;
    // The slot's table is rebuilt in place, so that streams that change
    // their tables cost no allocation per frame.
    kept.length = 0;
    if (!slot)
        slot = std::make_unique<MxPEGHuffmanTable>();
    if (!slot->build(table)) {
        slot.reset();
        return;
    }
    if (length <= kept.bytes.size()) {
        std::memcpy(kept.bytes.data(), table, length);
        kept.length = length;
    }
}

bool MxPEGScanDecoderSoftwareOnlyCore::prepareFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) {
    m_blocksPerMcu = 0;
    if (frame.componentCount() != 3)
        return false;
    // Only the sampling mode decides the MCU layout, not the components'
    // sampling factors: the luma blocks first, then Cb, then Cr.
    const int blocks =
        frame.samplingMode() == mxmUndecodedMxPEGFrameDescriptor::kSamplingY21U11V11 ? 4 : 6;
    const int lumaBlocks = blocks - 2;
    for (int position = 0; position < blocks; ++position) {
        const int componentIndex = position < lumaBlocks ? 0 : position - lumaBlocks + 1;
        const auto& component = frame.component(componentIndex);
        const MxPEGHuffmanTable* dc =
            m_huffmanTables[std::clamp(component.dcHuffmanTable, 0, 3)].get();
        const MxPEGHuffmanTable* ac =
            m_huffmanTables[4 + std::clamp(component.acHuffmanTable, 0, 3)].get();
        const auto& quantization =
            m_quantizationTables[std::clamp(component.quantizationTable, 0, 3)];
        if (!dc || !ac || !quantization)
            return false;
        m_plan[position] = {dc, ac, quantization->data(), &m_predictors[componentIndex]};
        *m_plan[position].predictor = 0;
    }
    m_blocksPerMcu = blocks;
    return true;
}

const std::uint16_t* MxPEGScanDecoderSoftwareOnlyCore::blockQuantizationTable(int position) const {
    if (position < 0 || position >= m_blocksPerMcu)
        return nullptr;
    return m_plan[position].quantization;
}

void MxPEGScanDecoderSoftwareOnlyCore::startScan(const std::uint8_t* data, std::uint32_t length) {
    m_reader.start(data, length);
}

bool MxPEGScanDecoderSoftwareOnlyCore::consumeAdditionalBits(int size) {
    if (size < 1 || size > 15) {
        // Not a size a 4-bit symbol field can name beyond 15; 0 has no bits.
        return true;
    }
    std::int32_t v = 0;
    if (!m_reader.receive(size, v))
        return true;
    m_value = v;
    return false;
}

// Inlined into decodeBlocksInto, whose local reader would otherwise be
// passed by address and kept in memory.
template <bool Dequantize>
[[gnu::always_inline]] inline MxPEGBlockStatus
MxPEGScanDecoderSoftwareOnlyCore::decodeBlockWith(MxPEGScanBitReader& reader, const PlanEntry& plan,
                                                  std::int16_t* coefficients) {
    clearBlock(coefficients);
    const std::uint16_t* quantization = plan.quantization;
    // Dequantising while storing gives what dequantize() gives on the whole
    // block: the zeros stay zero, and the 16-bit truncation of v, then of
    // v * q, equals that of v * q.
    auto store = [&](int natural, std::int32_t v) {
        if constexpr (Dequantize)
            coefficients[natural] = static_cast<std::int16_t>(
                static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) * quantization[natural]));
        else
            coefficients[natural] = static_cast<std::int16_t>(v);
    };

    // Short code and small value together: one lookup, which reads the same
    // bits as the symbol-then-value path and cannot fail for want of bits,
    // as they are all buffered. For a DC table the entry's value is the
    // difference (0 for a size of 0); its run and end-of-block bits do not
    // apply, as the upper four bits of a DC symbol are ignored.
    reader.prefetch();
    std::int32_t difference = 0;
    const std::uint64_t dcFast = plan.dc->lookupCoefficients(reader.peekLookahead());
    const auto dcFastLength = static_cast<unsigned>((dcFast >> 16) & 0xFF);
    if (dcFast != 0 && dcFastLength <= reader.buffered()) [[likely]] {
        reader.skip(dcFastLength);
        difference = static_cast<std::int16_t>(dcFast >> 32);
    } else {
        const int dcSymbol = reader.decodeSymbol(*plan.dc);
        if (dcSymbol < 0)
            return MxPEGBlockStatus::NoDcSymbol;
        const int dcSize = dcSymbol & 0x0F;
        if (dcSize != 0 && !reader.receive(dcSize, difference))
            return MxPEGBlockStatus::ValueUnreadable;
    }
    const auto dc = static_cast<std::int16_t>(difference + *plan.predictor);
    *plan.predictor = dc;
    store(0, dc);

    // k is the next zig-zag position; a block whose position 63 is coded
    // ends without an end-of-block symbol.
    const MxPEGHuffmanTable& ac = *plan.ac;
    for (int k = 1; k < 64;) {
        reader.prefetch();
        const std::uint64_t fast = ac.lookupCoefficients(reader.peekLookahead());
        const auto fastLength = static_cast<unsigned>(fast & 0xFF);
        if (fast != 0 && fastLength <= reader.buffered()) [[likely]] {
            // An end of block carries a run of 63, which passes the last
            // position from any k: one test serves both.
            k += static_cast<int>(fast >> 8) & MxPEGHuffmanTable::kRunMask;
            if (k >= 63) [[unlikely]] {
                // Only the first code is taken: after position 63 or an end
                // of block the next code belongs to the next block.
                reader.skip(static_cast<unsigned>(fast >> 16) & 0xFF);
                if (k > 63) {
                    if (fast & MxPEGHuffmanTable::kEndOfBlockFirst)
                        break;
                    return MxPEGBlockStatus::TooManyAcCoefficients;
                }
                store(kMxPEGZigZag[63], static_cast<std::int16_t>(fast >> 32));
                break;
            }
            reader.skip(fastLength);
            store(kMxPEGZigZag[static_cast<std::size_t>(k)], static_cast<std::int16_t>(fast >> 32));
            ++k;
            // The second coefficient, without a branch on whether there is
            // one: without, its run and value are 0 and k stays, so the 0
            // goes to a position not yet written (k <= 63 here).
            k += static_cast<int>(fast >> 24) & MxPEGHuffmanTable::kRunMask;
            if (k > 63) [[unlikely]] {
                if (fast & MxPEGHuffmanTable::kEndOfBlockSecond)
                    break;
                return MxPEGBlockStatus::TooManyAcCoefficients;
            }
            store(kMxPEGZigZag[static_cast<std::size_t>(k)], static_cast<std::int16_t>(fast >> 48));
            k += static_cast<int>((fast >> 31) & 1);
            continue;
        }
        const int symbol = reader.decodeSymbol(ac);
        if (symbol < 0)
            return MxPEGBlockStatus::NoAcSymbol;
        if (symbol == 0)
            break; // end of block: the rest stays 0
        const int size = symbol & 0x0F;
        std::int32_t v = 0;
        if (size != 0 && !reader.receive(size, v))
            return MxPEGBlockStatus::ValueUnreadable;
        // run zeros, then the value (itself 0 for a zero size, so 0xF0 writes
        // 16 zeros); the run must not pass position 63.
        k += symbol >> 4;
        if (k > 63)
            return MxPEGBlockStatus::TooManyAcCoefficients;
        store(kMxPEGZigZag[static_cast<std::size_t>(k)], v);
        ++k;
    }
    return MxPEGBlockStatus::Ok;
}

template <bool Dequantize>
MxPEGBlockStatus MxPEGScanDecoderSoftwareOnlyCore::decodeBlocksInto(int position, int count,
                                                                    std::int16_t* coefficients) {
    if (position < 0 || count < 0 || position > m_blocksPerMcu - count)
        return MxPEGBlockStatus::NoBlockPlan;
    // The reader is a local for the blocks' duration, so that its bits and
    // count live in registers instead of being stored and loaded again for
    // every coefficient; it goes back to the member on every way out.
    MxPEGScanBitReader reader = m_reader;
    MxPEGBlockStatus status = MxPEGBlockStatus::Ok;
    for (int b = 0; b < count && status == MxPEGBlockStatus::Ok; ++b)
        status = decodeBlockWith<Dequantize>(reader, m_plan[position + b], coefficients + 64 * b);
    m_reader = reader;
    return status;
}

MxPEGBlockStatus MxPEGScanDecoderSoftwareOnlyCore::decodeBlock(int position,
                                                               std::int16_t* coefficients) {
    return decodeBlocksInto<false>(position, 1, coefficients);
}

MxPEGBlockStatus MxPEGScanDecoderSoftwareOnlyCore::decodeBlockSamples(int position,
                                                                      std::int16_t* block) {
    const MxPEGBlockStatus status = decodeBlocksInto<true>(position, 1, block);
    if (status == MxPEGBlockStatus::Ok)
        inverseDctSamples(block);
    return status;
}

MxPEGBlockStatus MxPEGScanDecoderSoftwareOnlyCore::decodeBlockDequantized(int position,
                                                                          std::int16_t* block) {
    return decodeBlocksInto<true>(position, 1, block);
}

MxPEGBlockStatus MxPEGScanDecoderSoftwareOnlyCore::decodeMcuDequantized(int count,
                                                                        std::int16_t* blocks) {
    return decodeBlocksInto<true>(0, count, blocks);
}

const MxPEGHuffmanTable* MxPEGScanDecoderSoftwareOnlyCore::huffmanTable(int slot) const {
    if (slot < 0 || slot >= kHuffmanSlots)
        return nullptr;
    return m_huffmanTables[slot].get();
}

const std::uint16_t* MxPEGScanDecoderSoftwareOnlyCore::quantizationTable(int tableId) const {
    if (tableId < 0 || tableId >= kQuantizationSlots || !m_quantizationTables[tableId])
        return nullptr;
    return m_quantizationTables[tableId]->data();
}

} // namespace mx
