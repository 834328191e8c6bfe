/*
 * Writes bytes as lowercase hex, high nibble first, so 0x0a 0xf3 gives "0af3"; null bytes or a
 * zero count give an empty, not null, string.
 */
#include "mxm/mxmHexString.h"

#include <string>

void mxmHexString(mxmString& out, const std::uint8_t* bytes, unsigned int count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (bytes == nullptr) {
        count = 0;
    }
    std::string text;
    text.reserve(2 * static_cast<std::size_t>(count));
    for (unsigned int i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    out = text.c_str();
}
