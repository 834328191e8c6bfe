/*
 * Reverses a byte block in place by way of a scratch buffer that grows on demand and is reused by
 * later calls.
 */
#include "mxm/mxmLocalEndian.h"

#include <cstring>

mxmLocalEndian::mxmLocalEndian() : m_swapBytes(0), m_scratch(nullptr), m_capacity(0) {}

mxmLocalEndian::~mxmLocalEndian() {
    delete[] m_scratch;
}

void mxmLocalEndian::convert(std::uint8_t* bytes, int count) {
    if (m_swapBytes != 1 || bytes == nullptr || count < 1) {
        return;
    }
    const auto needed = static_cast<std::uint32_t>(count);
    if (m_capacity < needed) {
        delete[] m_scratch;
        // Cleared before the allocation, so that a throwing new leaves no stale pointer for the
        // destructor.
        m_scratch = nullptr;
        m_capacity = 0;
        m_scratch = new std::uint8_t[needed];
        m_capacity = needed;
    }
    std::memcpy(m_scratch, bytes, needed);
    for (std::uint32_t i = 0; i < needed; ++i) {
        bytes[i] = m_scratch[needed - 1 - i];
    }
}
