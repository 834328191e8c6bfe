/*
 * Checks UTF-8 and writes text as quoted JSON strings. The sequence decoder is the base of both:
 * the validator steps through the text with it, and the writer copies the sequences it accepts and
 * escapes the bytes it rejects. The string written is therefore valid UTF-8 whatever bytes come
 * in.
 */
#include "net/Json.h"

namespace net {

// Looks at the first sequence only and returns its length in bytes, or 0 for empty, malformed or
// cut-off input. For E2 82 AC the lead gives length 3, 82 lies in 80..BF and so does AC, so the
// result is 3; E2 82 alone gives 0.
std::size_t utf8SequenceLength(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // The range of the second byte excludes overlong forms, surrogates
    // (ED A0..BF) and code points above U+10FFFF (F4 90..).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is tested first, so that byte(1) is not read past the end of a cut-off sequence.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escapeByte = [&](unsigned char u) {
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 0x0F];
    };
    out += '"';
    while (!text.empty()) {
        const char c = text.front();
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            const std::size_t length = utf8SequenceLength(text);
            if (length == 0) {
                escapeByte(u);
                text.remove_prefix(1);
            } else {
                out.append(text.substr(0, length));
                text.remove_prefix(length);
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20 || u == 0x7F) {
                escapeByte(u);
            } else {
                out += c;
            }
        }
        text.remove_prefix(1);
    }
    out += '"';
}

std::string jsonString(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; escapes can make the string grow beyond it.
    out.reserve(text.size() + 2);
    appendJsonString(out, text);
    return out;
}

} // namespace net
