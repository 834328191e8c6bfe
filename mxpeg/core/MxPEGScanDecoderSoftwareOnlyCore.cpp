#include "mxpeg/MxPEGScanDecoderSoftwareOnlyCore.h"

#include <algorithm>
#include <array>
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
    slot->buildSteps(id.tableClass() == 0);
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
        std::copy(quantization->begin(), quantization->end(), m_stepQuantization[position]);
        m_stepQuantization[position][0] = 1;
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

// The natural position of each zig-zag position a step may store at: past
// position 63 only the zeros of an end of block (after a value at 63 nothing
// is stored), which go to position 63, still zero then.
constexpr std::array<std::uint8_t, 80> kStepNatural = [] {
    std::array<std::uint8_t, 80> natural{};
    for (std::size_t k = 0; k < natural.size(); ++k)
        natural[k] = static_cast<std::uint8_t>(kMxPEGZigZag[std::min<std::size_t>(k, 63)]);
    return natural;
}();

// Decodes blocks 0..count-1 of the plan from reader; false, with the
// predictors untouched, when anything is not as the steps expect (the caller
// then decodes the MCU again the careful way). Only position 0 and the tables
// change from block to block, so the end of a block is a few conditional
// moves instead of a branch that mispredicts once per block.
[[gnu::always_inline]] inline bool
MxPEGScanDecoderSoftwareOnlyCore::decodeMcuSteps(MxPEGScanBitReader& reader, int count,
                                                 std::int16_t* blocks) {
    using Table = MxPEGHuffmanTable;
    struct Block {
        const Table* dc;
        const Table* ac;
        const std::uint16_t* quantization;
        std::int16_t* coefficients;
    };
    // Two more: the tables read ahead past the last block must be valid.
    Block plan[kMaxBlocksPerMcu + 2];
    for (int b = 0; b < count; ++b) {
        plan[b] = {m_plan[b].dc, m_plan[b].ac, m_stepQuantization[b], blocks + 64 * b};
        clearBlock(blocks + 64 * b);
    }
    plan[count] = plan[count + 1] = plan[count - 1];
    const Block* block = plan;
    const Block* const end = plan + count;
    const Table* table = plan[0].dc;
    auto store = [&](unsigned position, std::int32_t v) {
        const unsigned natural = kStepNatural[position];
        block->coefficients[natural] = static_cast<std::int16_t>(static_cast<std::uint16_t>(
            static_cast<std::uint32_t>(v) * block->quantization[natural]));
    };

    unsigned k = 0; // next zig-zag position of the block; 0: its DC difference
    reader.prefetch();
    unsigned lookahead = reader.peekLookahead();
    for (;;) {
        std::uint64_t step = table->steps()[lookahead];
        unsigned length = static_cast<unsigned>(step) & Table::kStepLengthMask;
        if (length - 1 >= reader.buffered()) [[unlikely]] {
            // A code longer than the lookahead, an invalid one, or the end of
            // the bits: one code read the slow way, as a single step.
            const MxPEGScanBitReader::Symbol symbol =
                MxPEGScanBitReader::decodedQuietly(reader, *table);
            if (symbol.symbol < 0)
                return false;
            reader = symbol.reader;
            const bool dc = k == 0;
            const auto run = static_cast<std::uint64_t>(dc ? 0 : symbol.symbol >> 4);
            const bool endOfBlock = !dc && symbol.symbol == 0;
            step = (run << Table::kStepRunShift) | (std::uint64_t{1} << Table::kStepDistanceShift) |
                   ((run + 1) << Table::kStepAdvanceShift) |
                   (std::uint64_t{endOfBlock ? 1u : 0u} << Table::kStepEndsBlockShift) |
                   (static_cast<std::uint64_t>(static_cast<std::uint16_t>(symbol.value)) << 32);
            length = 0; // read already
        }
        const unsigned first = k + (static_cast<unsigned>(step >> Table::kStepRunShift) & 0x0F);
        const unsigned next = k + (static_cast<unsigned>(step >> Table::kStepAdvanceShift) & 0x3F);
        unsigned ends = static_cast<unsigned>(step >> Table::kStepEndsBlockShift) & 1;
        auto firstValue = static_cast<std::int32_t>(static_cast<std::int16_t>(step >> 32));
        if (step & Table::kStepComputed) [[unlikely]] {
            const unsigned codeLength =
                static_cast<unsigned>(step >> Table::kStepFirstLengthShift) & 0x1F;
            const unsigned size = static_cast<unsigned>(step >> Table::kStepSizeShift) & 0x0F;
            const auto raw =
                static_cast<std::int32_t>((reader.window() << codeLength) >> (64 - size));
            firstValue =
                raw < (std::int32_t{1} << (size - 1)) ? raw + 1 - (std::int32_t{1} << size) : raw;
        }
        const auto secondValue = static_cast<std::int32_t>(static_cast<std::int16_t>(step >> 48));
        const unsigned second =
            first + (static_cast<unsigned>(step >> Table::kStepDistanceShift) & 0x1F);
        if (next - ends >= 64) [[unlikely]] {
            // A value at position 63, which ends the block without an end of
            // block (what follows in the step is the next block's), or a run
            // past it.
            if (first > 63)
                return false;
            if (first == 63) {
                reader.skip((step & Table::kStepComputed)
                                ? length
                                : static_cast<unsigned>(step >> Table::kStepFirstLengthShift) &
                                      0x1F);
                store(63, firstValue);
            } else {
                if (second > 63)
                    return false;
                reader.skip(length);
                store(first, firstValue);
                store(second, secondValue);
            }
            ends = 1;
        } else {
            reader.skip(length);
            store(first, firstValue);
            store(second, secondValue);
        }
        // Masks instead of conditions, which the compiler would turn into
        // the branch this loop exists to avoid.
        // The tables after this step come from the block known since the
        // step before: the step's end decides between them without a load on
        // the way to the next lookup.
        const auto ac = reinterpret_cast<std::uintptr_t>(block->ac);
        const auto nextDc = reinterpret_cast<std::uintptr_t>(block[1].dc);
        const auto endsMask = std::uintptr_t{0} - ends;
        k = next & ~static_cast<unsigned>(endsMask);
        table = reinterpret_cast<const Table*>(ac ^ ((ac ^ nextDc) & endsMask));
        block += ends;
        if (block == end)
            break;
        // A refill adds bits after the buffered ones: with a whole lookahead
        // still buffered, the next lookup need not wait for it.
        lookahead = reader.peekLookahead();
        reader.refillWord(lookahead);
    }
    // The DC differences get their predictors and factors.
    for (int b = 0; b < count; ++b) {
        std::int16_t* dc = blocks + 64 * b;
        const auto value = static_cast<std::int16_t>(*dc + *m_plan[b].predictor);
        *m_plan[b].predictor = value;
        *dc = static_cast<std::int16_t>(static_cast<std::uint16_t>(
            static_cast<std::uint32_t>(value) * m_plan[b].quantization[0]));
    }
    return true;
}

MxPEGBlockStatus MxPEGScanDecoderSoftwareOnlyCore::decodeMcuDequantized(int count,
                                                                        std::int16_t* blocks) {
    if (count < 1 || count > m_blocksPerMcu)
        return decodeBlocksInto<true>(0, count, blocks);
    MxPEGScanBitReader reader = m_reader;
    if (!decodeMcuSteps(reader, count, blocks))
        return decodeBlocksInto<true>(0, count, blocks);
    m_reader = reader;
    return MxPEGBlockStatus::Ok;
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
