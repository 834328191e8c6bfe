// Where a request head ends, and percent-decoding. The full parser is
// exercised through the live server in tests/serve.

#include "net/HttpHead.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// findHeadEnd reports two sizes: headSize stops before the line end of the last header line,
// totalSize runs through the empty line. In the CRLF row the request line takes 14 bytes, its line
// end 2 and "Host: a" 7, so the head is 23 bytes; the four bytes of CR LF CR LF make it 27, and
// "extra" is not counted.
TEST(NetHttpHead, FindsTheFirstEmptyLine) {
    struct Case {
        const char* name;
        std::string bytes;
        // Without a value the row expects no end to be found, and total is not looked at.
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
        // This must be an ASSERT: past it, a found end implies that c.head holds a value, so
        // dereferencing it below is defined.
        ASSERT_EQ(end.has_value(), c.head.has_value());
        if (end) {
            EXPECT_EQ(end->headSize, *c.head);
            EXPECT_EQ(end->totalSize, c.total);
        }
    }
    EXPECT_EQ(net::firstLine("GET / HTTP/1.0\r\nHost: a"), "GET / HTTP/1.0");
    EXPECT_EQ(net::firstLine("no line end"), "no line end");
}

// Malformed is expected as soon as the bytes cannot begin a request, even before any line end:
// "GET 1" is refused at once, while "GE" stays Incomplete because "GET" may still follow.
TEST(NetHttpHead, ParsesOriginAndAbsoluteFormsAndRefusesWhatCanNeverBeARequest) {
    using net::HeadStatus;
    struct Case {
        const char* name;
        std::string bytes;
        HeadStatus status;
        // Expected segments, percent-decoded and without the query; compared for Complete rows
        // only.
        std::vector<std::string> path;
    };
    // Rows containing a NUL pass their length explicitly. Built from the bare literal, "G\0" would
    // shrink to "G", which is an unfinished method and not a malformed one.
    const Case cases[] = {
        {"origin form",
         "GET /camera/a%20b/status.json?x=1 HTTP/1.1\r\n\r\n",
         HeadStatus::Complete,
         {"camera", "a b", "status.json"}},
        {"absolute form",
         "GET http://127.0.0.1:8090/status.json HTTP/1.0\r\n\r\n",
         HeadStatus::Complete,
         {"status.json"}},
        {"absolute form, upper-case https",
         "GET HTTPS://h/a/b?q HTTP/1.1\n\n",
         HeadStatus::Complete,
         {"a", "b"}},
        {"absolute form without a path",
         "GET http://h:1?q HTTP/1.1\r\n\r\n",
         HeadStatus::Complete,
         {}},
        {"absolute form without a host",
         "GET http:///x HTTP/1.1\r\n\r\n",
         HeadStatus::Malformed,
         {}},
        {"other scheme", "GET ftp://h/x HTTP/1.1\r\n\r\n", HeadStatus::Malformed, {}},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", HeadStatus::Malformed, {}},
        {"unfinished but viable", "GET /status.json HTTP/1.", HeadStatus::Incomplete, {}},
        {"unfinished method", "GE", HeadStatus::Incomplete, {}},
        {"unfinished absolute target", "GET http://h", HeadStatus::Incomplete, {}},
        {"line end split", "GET / HTTP/1.1\r", HeadStatus::Incomplete, {}},
        {"headers unfinished", "GET / HTTP/1.1\r\nHost: a", HeadStatus::Incomplete, {}},
        {"TLS ClientHello", std::string("\x16\x03\x01\x02\x00\x01", 6), HeadStatus::Malformed, {}},
        {"NUL", std::string("G\0", 2), HeadStatus::Malformed, {}},
        {"control byte in the target", "GET /a\x01", HeadStatus::Malformed, {}},
        {"target starting with a digit", "GET 1", HeadStatus::Malformed, {}},
        {"double space", "GET  /", HeadStatus::Malformed, {}},
        {"wrong protocol", "GET / FTP", HeadStatus::Malformed, {}},
        {"HTTP/2", "GET / HTTP/2", HeadStatus::Malformed, {}},
        {"version too long", "GET / HTTP/1.11", HeadStatus::Malformed, {}},
        {"byte above ASCII after empty lines", "\r\n\r\n\x80", HeadStatus::Malformed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new request for each row, so that a path left by an earlier row cannot satisfy the
        // comparison.
        net::Request request;
        EXPECT_EQ(net::parseRequestHead(c.bytes, 2048, 8192, request), c.status);
        if (c.status == HeadStatus::Complete) {
            EXPECT_EQ(request.path, c.path);
        }
    }
}

// The Host header as the servers check it: its value without the
// whitespace around it, whatever the name's case; none without one; two
// are no request.
TEST(NetHttpHead, TakesTheOneHostHeader) {
    struct Case {
        std::string bytes;
        net::HeadStatus status;
        // An empty string means the header is there with an empty value; no value means there is
        // no Host header.
        std::optional<std::string> host;
    };
    using net::HeadStatus;
    // The name has to match whole, so X-Host and Hosts do not count. A second Host is refused even
    // when it repeats the same value, and so is a space before the colon.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n\r\n", HeadStatus::Complete, "127.0.0.1:8090"},
        {"GET / HTTP/1.1\r\nhOST:\t [::1]:80 \t\r\n\r\n", HeadStatus::Complete, "[::1]:80"},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", HeadStatus::Complete, ""},
        {"GET / HTTP/1.0\r\nAccept: */*\r\n\r\n", HeadStatus::Complete, std::nullopt},
        {"GET / HTTP/1.1\r\nX-Host: a\r\nHosts: b\r\n\r\n", HeadStatus::Complete, std::nullopt},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", HeadStatus::Malformed, std::nullopt},
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", HeadStatus::Malformed, std::nullopt},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", HeadStatus::Malformed, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        net::Request request;
        // Filled in beforehand so that the rows expecting no host pass only if the parser clears
        // the old value.
        request.host = "left from before";
        EXPECT_EQ(net::parseRequestHead(c.bytes, 2048, 8192, request), c.status);
        if (c.status == HeadStatus::Complete) {
            EXPECT_EQ(request.host, c.host);
        }
    }
}

TEST(NetHttpHead, ARequestLineAtItsBoundIsNotRefusedWhileItsLineEndArrives) {
    // 15 bytes, the bound: the CR alone must not make it too long.
    net::Request request;
    EXPECT_EQ(net::parseRequestHead("GET /a HTTP/1.0\r", 15, 8192, request),
              net::HeadStatus::Incomplete);
    // The bound covers the request line without its line end: this head is 19 bytes long, but its
    // line is exactly 15.
    EXPECT_EQ(net::parseRequestHead("GET /a HTTP/1.0\r\n\r\n", 15, 8192, request),
              net::HeadStatus::Complete);
    // One byte over the bound is refused without waiting for a line end, since more input cannot
    // shorten the line.
    EXPECT_EQ(net::parseRequestHead("GET /ab HTTP/1.0", 15, 8192, request),
              net::HeadStatus::LineTooLong);
}

TEST(NetHttpHead, PercentDecoding) {
    // A plus sign stays a plus sign and does not become a space; hex digits may be lower case.
    EXPECT_EQ(net::percentDecode("a%20b%2Bc+%c3%A9"), "a b+c+\xC3\xA9");
    EXPECT_EQ(net::percentDecode("%2F%00"), std::string("/\0", 2));
    // A decoded slash inside one segment would look like a separator, so this mode refuses what
    // the default mode decodes above.
    EXPECT_EQ(net::percentDecode("%2F", net::PercentMode::PathSegment), std::nullopt);
    EXPECT_EQ(net::percentDecode("%00", net::PercentMode::PathSegment), std::nullopt);
    // One broken escape fails the whole text: "a%zz" gives no value, not "a".
    for (const char* broken : {"%", "%2", "a%zz", "%g0"}) {
        EXPECT_EQ(net::percentDecode(broken), std::nullopt) << broken;
    }
}

} // namespace
