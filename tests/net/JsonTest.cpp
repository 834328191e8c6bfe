// JSON string literals are valid UTF-8 and valid JSON whatever the bytes.

#include "net/Json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NetJson, ValidUtf8PassesAndEveryOtherByteIsEscapedAsLatin1) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ASCII", "yard 1", "\"yard 1\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"short escapes", "\n\r\t", "\"\\n\\r\\t\""},
        {"other controls and DEL", std::string("\x00\x01\x1f\x7f", 4),
         "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"two, three and four byte forms", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        {"Latin-1 byte alone", "caf\xE9", "\"caf\\u00e9\""},
        {"stray continuation", "\x80x", "\"\\u0080x\""},
        {"truncated at the end", "a\xE2\x82", "\"a\\u00e2\\u0082\""},
        {"truncated before ASCII", "\xE2\x82z", "\"\\u00e2\\u0082z\""},
        {"overlong slash", "\xC0\xAF", "\"\\u00c0\\u00af\""},
        {"overlong three-byte", "\xE0\x80\xAF", "\"\\u00e0\\u0080\\u00af\""},
        {"surrogate", "\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
        {"F5 and FF leads", "\xF5\xFF", "\"\\u00f5\\u00ff\""},
        {"valid after invalid", "\xFF\xC3\xA9", "\"\\u00ff\xC3\xA9\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = net::jsonString(c.in);
        EXPECT_EQ(out, c.out);
        // Checked on the actual output and not on the table, so a wrong entry in the expected
        // column cannot hide invalid UTF-8.
        EXPECT_TRUE(net::isValidUtf8(out));
    }
}

TEST(NetJson, EveryByteValueGivesValidUtf8WithoutRawControls) {
    // All 256 single bytes and all 65536 byte pairs: the literal is valid
    // UTF-8 and holds no raw control character.
    for (int a = 0; a < 256; ++a) {
        // The value -1 means that there is no second byte, so this one loop covers the single byte
        // as well as its 256 pairs.
        for (int b = -1; b < 256; ++b) {
            std::string in(1, static_cast<char>(a));
            if (b >= 0) {
                in += static_cast<char>(b);
            }
            const std::string out = net::jsonString(in);
            // ASSERT ends the test at the first failure, which keeps a general fault from printing
            // thousands of reports.
            ASSERT_TRUE(net::isValidUtf8(out)) << a << " " << b;
            for (const char c : out) {
                // Where char is signed, bytes from 0x80 up are negative and would fail the
                // comparison without the cast.
                ASSERT_GE(static_cast<unsigned char>(c), 0x20U) << a << " " << b;
            }
        }
    }
}

} // namespace
