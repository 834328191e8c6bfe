#include "mxpeg/MxPEGHuffmanTable.h"

namespace mx {

std::size_t mxpegHuffmanTableLength(const std::uint8_t* counts) {
    std::size_t length = 16;
    for (int l = 0; l < 16; ++l)
        length += counts[l];
    return length;
}

bool mxpegHuffmanCountsFit(const std::uint8_t* counts) {
    // Each code of length l takes 2^(16 - l) of the 2^16 units of code space.
    std::uint32_t used = 0;
    for (int l = 1; l <= 16; ++l)
        used += static_cast<std::uint32_t>(counts[l - 1]) << (16 - l);
    return used <= (1u << 16);
}

bool MxPEGHuffmanTable::build(const std::uint8_t* table) {
    *this = MxPEGHuffmanTable();
    for (int l = 1; l <= 16; ++l)
        m_maxCode[l] = -1;
    if (!mxpegHuffmanCountsFit(table))
        return false;

    const std::uint8_t* counts = table;
    const std::uint8_t* values = table + 16;
    std::uint32_t used = 0; // code space taken so far, in units of 2^-16
    std::int32_t first = 0; // canonical code of the first code of length l
    std::int32_t index = 0; // index of that code's symbol
    for (int l = 1; l <= 16; ++l) {
        const std::int32_t count = counts[l - 1];
        for (std::int32_t i = 0; i < count; ++i)
            m_symbols[index + i] = values[index + i];
        if (count > 0)
            m_maxCode[l] = first + count - 1;
        m_valueOffset[l] = index - first;
        if (l <= kLookaheadBits) {
            const int spread = kLookaheadBits - l;
            for (std::int32_t i = 0; i < count; ++i) {
                const auto entry = static_cast<std::uint16_t>((l << 8) | values[index + i]);
                const std::uint32_t begin = static_cast<std::uint32_t>(first + i) << spread;
                for (std::uint32_t e = 0; e < (1u << spread); ++e)
                    m_lookup[begin + e] = entry;
            }
        }
        used += static_cast<std::uint32_t>(count) << (16 - l);
        index += count;
        first = (first + count) << 1;
    }
    // Coefficients that fit the lookahead with their value bits, runs of
    // zeros (a size of 0, value 0) and the end of block; first one by one,
    // then paired with the coefficient whose bits follow within the
    // lookahead.
    std::int32_t single[1u << kLookaheadBits] = {};
    for (std::uint32_t bits = 0; bits < (1u << kLookaheadBits); ++bits) {
        const unsigned entry = m_lookup[bits];
        const int length = static_cast<int>(entry >> 8);
        const int symbol = static_cast<int>(entry & 0xFFu);
        const int size = symbol & 0x0F;
        if (entry == 0 || length + size > kLookaheadBits)
            continue;
        if (symbol == 0) {
            single[bits] = ((kEndOfBlock | kRunMask) << 8) | length;
            continue;
        }
        std::int32_t value = 0;
        if (size != 0) {
            const auto raw = static_cast<std::int32_t>((bits >> (kLookaheadBits - length - size)) &
                                                       ((1u << size) - 1));
            // EXTEND of T.81 F.2.2.1: a leading 0 bit marks a negative value.
            value =
                raw < (std::int32_t{1} << (size - 1)) ? raw + 1 - (std::int32_t{1} << size) : raw;
        }
        single[bits] = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << 16) |
                       ((symbol >> 4) << 8) | (length + size);
    }
    constexpr std::uint32_t kAll = (1u << kLookaheadBits) - 1;
    for (std::uint32_t bits = 0; bits < (1u << kLookaheadBits); ++bits) {
        const std::int32_t head = single[bits];
        if (head == 0) {
            m_coefficients[bits] = 0;
            continue;
        }
        const auto headLength = static_cast<std::uint32_t>(head & 0xFF);
        // Length, run and end-of-block bit, and the value.
        std::uint64_t entry =
            static_cast<std::uint64_t>(head & 0x7FFF) | (std::uint64_t{headLength} << 16) |
            (static_cast<std::uint64_t>(static_cast<std::uint16_t>(head >> 16)) << 32);
        // Nothing follows an end of block in the same block; the next code
        // is another table's.
        const std::int32_t next =
            ((head >> 8) & kEndOfBlock) != 0 ? 0 : single[(bits << headLength) & kAll];
        const auto nextLength = static_cast<std::uint32_t>(next & 0xFF);
        if (next != 0 && headLength + nextLength <= kLookaheadBits) {
            entry = (entry & ~std::uint64_t{0xFF}) | (headLength + nextLength);
            entry |= static_cast<std::uint64_t>((next >> 8) & (kRunMask | kEndOfBlock)) << 24;
            entry |= std::uint64_t{1} << 31;
            entry |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(next >> 16)) << 48;
        }
        m_coefficients[bits] = entry;
    }
    // The codes fill the code space from the left, so the l-bit prefixes that
    // lead to a code (or to an inner node on the way to longer codes) are
    // those below ceil(used / 2^(16 - l)).
    for (int l = 1; l <= 16; ++l) {
        const int shift = 16 - l;
        m_assigned[l] = (used + (1u << shift) - 1) >> shift;
    }
    return true;
}

void MxPEGHuffmanTable::buildSteps(bool dc) {
    constexpr std::uint32_t kAll = (1u << kLookaheadBits) - 1;
    struct Single {
        std::uint32_t length = 0; // code and value bits; 0: no code fits
        std::uint32_t codeLength = 0;
        std::uint32_t run = 0;
        std::uint32_t size = 0;
        bool endOfBlock = false;
        bool computed = false; // the value bits pass the lookahead
        std::int32_t value = 0;
    };
    auto single = [&](std::uint32_t bits) {
        Single one;
        const unsigned entry = m_lookup[bits];
        if (entry == 0)
            return one;
        const auto symbol = static_cast<std::uint32_t>(entry & 0xFFu);
        one.codeLength = entry >> 8;
        one.size = symbol & 0x0F;
        if (!dc) {
            one.endOfBlock = symbol == 0;
            one.run = symbol >> 4;
        }
        one.length = one.codeLength + one.size;
        if (one.length > kLookaheadBits) {
            one.computed = true;
            return one;
        }
        if (one.size != 0) {
            const auto raw = static_cast<std::int32_t>((bits >> (kLookaheadBits - one.length)) &
                                                       ((1u << one.size) - 1));
            // EXTEND of T.81 F.2.2.1: a leading 0 bit marks a negative value.
            one.value = raw < (std::int32_t{1} << (one.size - 1))
                            ? raw + 1 - (std::int32_t{1} << one.size)
                            : raw;
        }
        return one;
    };
    for (std::uint32_t bits = 0; bits <= kAll; ++bits) {
        const Single first = single(bits);
        if (first.length == 0) {
            m_steps[bits] = 0;
            continue;
        }
        std::uint64_t step = first.length;
        std::uint64_t advance = first.run + 1;
        std::uint64_t distance = 1;
        bool endsBlock = first.endOfBlock;
        if (first.computed) {
            step |= kStepComputed | (std::uint64_t{first.size} << kStepSizeShift) |
                    (std::uint64_t{first.codeLength} << kStepFirstLengthShift);
        } else {
            step |= (std::uint64_t{first.length} << kStepFirstLengthShift) |
                    (static_cast<std::uint64_t>(static_cast<std::uint16_t>(first.value)) << 32);
            // A second AC coefficient whose code and value bits follow within
            // the lookahead; nothing follows an end of block in its block.
            const Single second =
                dc || first.endOfBlock ? Single() : single((bits << first.length) & kAll);
            if (second.length != 0 && !second.computed &&
                first.length + second.length <= kLookaheadBits) {
                step += second.length;
                distance = second.run + 1;
                advance += second.run + 1;
                endsBlock = second.endOfBlock;
                step |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(second.value)) << 48;
            }
        }
        step |= (std::uint64_t{first.run} << kStepRunShift) | (distance << kStepDistanceShift) |
                (advance << kStepAdvanceShift) |
                (std::uint64_t{endsBlock ? 1u : 0u} << kStepEndsBlockShift);
        m_steps[bits] = step;
    }
}

MxPEGHuffmanMatch MxPEGHuffmanTable::walk(std::uint32_t bits16) const {
    MxPEGHuffmanMatch match;
    for (int l = 1; l <= 16; ++l) {
        const std::uint32_t prefix = (bits16 & 0xFFFFu) >> (16 - l);
        match.depth = l;
        if (prefix >= m_assigned[l]) {
            match.invalid = true;
            return match;
        }
        if (static_cast<std::int32_t>(prefix) <= m_maxCode[l]) {
            match.symbol = m_symbols[m_valueOffset[l] + static_cast<std::int32_t>(prefix)];
            return match;
        }
    }
    // Unreachable for a built table: every 16-bit prefix at or beyond
    // m_assigned[16] is invalid and every one below is a code.
    match.invalid = true;
    return match;
}

MxPEGHuffmanTree::MxPEGHuffmanTree() {
    clear();
}

void MxPEGHuffmanTree::clear() {
    m_nodes.clear();
    Node invalid;
    invalid.child[0] = invalid.child[1] = kInvalid;
    m_nodes.push_back(invalid); // kInvalid
    m_nodes.push_back(Node());  // kRoot
}

std::int32_t MxPEGHuffmanTree::newNode(bool leaf, int symbol) {
    Node node;
    node.leaf = leaf;
    node.symbol = symbol;
    m_nodes.push_back(node);
    return static_cast<std::int32_t>(m_nodes.size() - 1);
}

bool MxPEGHuffmanTree::insert(std::int32_t node, int depth, int symbol) {
    // Indices, not references: newNode may move the nodes.
    if (m_nodes[static_cast<std::size_t>(node)].leaf)
        return false;
    if (depth == 1) {
        for (int bit = 0; bit < 2; ++bit) {
            if (m_nodes[static_cast<std::size_t>(node)].child[bit] < 0) {
                const std::int32_t leaf = newNode(true, symbol);
                m_nodes[static_cast<std::size_t>(node)].child[bit] = leaf;
                return true;
            }
        }
        return false;
    }
    for (int bit = 0; bit < 2; ++bit) {
        if (m_nodes[static_cast<std::size_t>(node)].child[bit] < 0) {
            const std::int32_t inner = newNode(false, -1);
            m_nodes[static_cast<std::size_t>(node)].child[bit] = inner;
        }
        if (insert(m_nodes[static_cast<std::size_t>(node)].child[bit], depth - 1, symbol))
            return true;
    }
    return false;
}

bool MxPEGHuffmanTree::build(const std::uint8_t* table) {
    clear();
    const std::uint8_t* values = table + 16;
    int index = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < table[length - 1]; ++i) {
            if (!insert(kRoot, length, values[index++])) {
                clear();
                for (Node& n : m_nodes)
                    for (std::int32_t& c : n.child)
                        if (c < 0)
                            c = kInvalid;
                return false;
            }
        }
    }
    for (Node& n : m_nodes)
        for (std::int32_t& c : n.child)
            if (c < 0)
                c = kInvalid;
    return true;
}

} // namespace mx
