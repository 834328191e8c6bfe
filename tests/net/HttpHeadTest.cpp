// Where a request head ends, and percent-decoding. The full parser is
// exercised through the live server in tests/serve.

#include "net/HttpHead.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(NetHttpHead, FindsTheFirstEmptyLine) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::size_t> head;
        std::size_t total;
    };
    const Case cases[] = {
        {"CRLF", "GET / HTTP/1.0\r\nHost: a\r\n\r\nextra", 23, 27},
        {"LF", "GET / HTTP/1.0\nHost: a\n\nextra", 22, 24},
        {"mixed", "GET / HTTP/1.0\r\n\nx", 14, 17},
        {"LF CR LF", "GET / HTTP/1.0\n\r\n", 14, 17},
        {"not yet", "GET / HTTP/1.0\r\nHost: a\r\n", std::nullopt, 0},
        {"a CR alone is no line end", "GET / HTTP/1.0\r\r\r\r", std::nullopt, 0},
        {"empty", "", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto end = net::findHeadEnd(c.bytes);
        ASSERT_EQ(end.has_value(), c.head.has_value());
        if (end) {
            EXPECT_EQ(end->headSize, *c.head);
            EXPECT_EQ(end->totalSize, c.total);
        }
    }
    EXPECT_EQ(net::firstLine("GET / HTTP/1.0\r\nHost: a"), "GET / HTTP/1.0");
    EXPECT_EQ(net::firstLine("no line end"), "no line end");
}

TEST(NetHttpHead, PercentDecoding) {
    EXPECT_EQ(net::percentDecode("a%20b%2Bc+%c3%A9"), "a b+c+\xC3\xA9");
    EXPECT_EQ(net::percentDecode("%2F%00"), std::string("/\0", 2));
    EXPECT_EQ(net::percentDecode("%2F", net::PercentMode::PathSegment), std::nullopt);
    EXPECT_EQ(net::percentDecode("%00", net::PercentMode::PathSegment), std::nullopt);
    for (const char* broken : {"%", "%2", "a%zz", "%g0"}) {
        EXPECT_EQ(net::percentDecode(broken), std::nullopt) << broken;
    }
}

} // namespace
