// Brings multi-byte values read from stream data into host byte order.
#pragma once

#include <cstdint>

#include "mxm/mxmObject.h"

class mxmLocalEndian : public mxmObject {
public:
    mxmLocalEndian();
    ~mxmLocalEndian() override;
    // Owns a scratch buffer: not copyable.
    mxmLocalEndian(const mxmLocalEndian&) = delete;
    mxmLocalEndian& operator=(const mxmLocalEndian&) = delete;

    // In place: with swapBytes() 1 the count bytes are reversed, with 0 they
    // stay as they are. A count below 1 or a null pointer changes nothing.
    void convert(std::uint8_t* bytes, int count);

    // 0 = leave bytes as they are (the default: stream values are
    // little-endian, like the host), 1 = reverse them.
    std::uint32_t swapBytes() const { return m_swapBytes; }
    // Any non-zero mode is stored as 1.
    void setSwapBytes(std::uint32_t mode) { m_swapBytes = mode != 0 ? 1u : 0u; }

private:
    std::uint32_t m_swapBytes;
    std::uint8_t* m_scratch;  // owned, null until the first swapping convert
    std::uint32_t m_capacity; // bytes allocated at m_scratch
};
