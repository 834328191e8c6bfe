#include "mxpeg/MxPEGScanBitReader.h"

#include "mxm/mxmStatusMessage.h"

namespace mx {

MxPEGScanBitReader MxPEGScanBitReader::refilledCarefully(MxPEGScanBitReader reader) {
    reader.refillCarefully();
    return reader;
}

MxPEGScanBitReader::SlowSymbol MxPEGScanBitReader::decodedSlowly(MxPEGScanBitReader reader,
                                                                 const MxPEGHuffmanTable& table) {
    const int symbol = reader.decodeSlowInPlace(table);
    return {reader, symbol};
}

MxPEGScanBitReader MxPEGScanBitReader::failed(MxPEGScanBitReader reader, MxPEGScanFailure failure) {
    reader.failInPlace(failure);
    return reader;
}

MxPEGScanBitReader::Symbol MxPEGScanBitReader::decodedQuietly(MxPEGScanBitReader reader,
                                                              const MxPEGHuffmanTable& table) {
    Symbol result{reader, 0, -1};
    int symbol = -1;
    std::int32_t value = 0;
    if (reader.decodeQuietlyInPlace(table, symbol, value))
        result = {reader, value, symbol};
    return result;
}

bool MxPEGScanBitReader::decodeQuietlyInPlace(const MxPEGHuffmanTable& table, int& symbol,
                                              std::int32_t& value) {
    if (m_count < 32)
        refillCarefully();
    const MxPEGHuffmanMatch match = table.walk(peek(16));
    if (match.invalid || static_cast<unsigned>(match.depth) > m_count)
        return false;
    consume(static_cast<unsigned>(match.depth));
    // The low four bits are the value's size in both classes (0 for an end
    // of block and for a run of zeros).
    const auto size = static_cast<unsigned>(match.symbol & 0x0F);
    value = 0;
    if (size != 0) {
        if (m_count < size)
            refillCarefully();
        if (m_count < size)
            return false;
        const auto raw = static_cast<std::int32_t>(peek(size));
        consume(size);
        value = raw < (std::int32_t{1} << (size - 1)) ? raw + 1 - (std::int32_t{1} << size) : raw;
    }
    symbol = match.symbol;
    return true;
}

void MxPEGScanBitReader::refillCarefully() {
    // Wherever it stops, the next 0xFF byte is found again once it has been
    // passed (or the bytes are used up).
    struct FastEndUpdate {
        MxPEGScanBitReader& reader;
        ~FastEndUpdate() {
            if (reader.m_next > reader.m_fastEnd || reader.m_remaining == 0)
                reader.m_fastEnd = nextMarkerByte(reader.m_next, reader.m_remaining);
        }
    } update{*this};
    if (m_end != MxPEGScanFailure::None)
        return;
    // Careful path, one byte at a time, for 0xFF bytes and the last bytes of
    // the scan. A byte is read only while m_remaining says it is there.
    while (m_count <= 56) {
        if (m_remaining == 0) {
            m_end = MxPEGScanFailure::EndOfScan;
            return;
        }
        const std::uint8_t byte = m_next[0];
        if (byte != 0xFF) {
            m_bits |= static_cast<std::uint64_t>(byte) << (56 - m_count);
            m_count += 8;
            m_loaded += 8;
            ++m_next;
            --m_remaining;
            continue;
        }
        if (m_remaining < 2 || m_next[1] != 0x00) {
            // The first seven bits of this 0xFF are still readable; reading
            // its last bit is where the stuffed byte is found missing or the
            // marker is seen.
            m_bits |= std::uint64_t{0xFE} << (56 - m_count);
            m_count += 7;
            m_loaded += 7;
            m_end = m_remaining < 2 ? MxPEGScanFailure::MissingStuffedByte
                                    : MxPEGScanFailure::MarkerInScan;
            m_remaining = 0;
            return;
        }
        m_bits |= std::uint64_t{0xFF} << (56 - m_count);
        m_count += 8;
        m_loaded += 8;
        m_next += 2;
        m_remaining -= 2;
    }
}

int MxPEGScanBitReader::decodeSlowInPlace(const MxPEGHuffmanTable& table) {
    // A free branch entered at depth d is recognised when one more bit has
    // been read, so up to 17 bits are looked at.
    if (m_count < 17)
        refill();
    const MxPEGHuffmanMatch match = table.walk(peek(16));
    const auto needed = static_cast<unsigned>(match.invalid ? match.depth + 1 : match.depth);
    if (needed > m_count) {
        failInPlace(m_end);
        return -1;
    }
    if (match.invalid) {
        failInPlace(MxPEGScanFailure::InvalidCodeword);
        return -1;
    }
    consume(static_cast<unsigned>(match.depth));
    return match.symbol;
}

void MxPEGScanBitReader::failInPlace(MxPEGScanFailure failure) {
    if (failure == MxPEGScanFailure::None)
        failure = MxPEGScanFailure::EndOfScan;
    if (m_failure == MxPEGScanFailure::None) {
        m_failure = failure;
        switch (failure) {
        case MxPEGScanFailure::MissingStuffedByte:
            mxmStatusMessage("not more scan bytes!");
            break;
        case MxPEGScanFailure::MarkerInScan:
            mxmStatusMessage("unexpected marker encountered!");
            break;
        case MxPEGScanFailure::InvalidCodeword:
            mxmStatusMessage(" !!! invalid codeword !!!");
            break;
        default:
            break;
        }
    }
    // Empty the reader so that every later read fails without a new message.
    m_bits = 0;
    m_count = 0;
    m_remaining = 0;
    m_fastEnd = m_next;
    m_end = m_failure;
}

} // namespace mx
