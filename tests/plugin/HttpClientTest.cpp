// The module's HTTP answer reading and camera login, without a camera: the
// Digest computation against the published RFC examples, the head scanner
// on the shapes a camera may send, and the choice among challenges.
#include "HttpClient.h"

#include <gtest/gtest.h>

#include <string>

using namespace vdm::http;

// Feeds fixed strings to the vdm::http functions and compares the results, mostly with exact
// values. The tests follow the path of a camera's answer: scanHead and scanFinalHead find where a
// head ends, parseAnswer turns it into a status, a reason and fields, and challengesOf draws the
// login challenges from those. Login::adopt then picks a challenge and authorization builds the
// credentials for it, while LoginRound ties both to a request and its 401. No state passes from
// one test to another, but the Login test keeps one object throughout, so its steps depend on
// their order.
TEST(DigestResponse, PublishedExamples) {
    struct Case {
        DigestAlgorithm algorithm;
        const char* password;
        const char* realm;
        const char* nonce;
        const char* cnonce;
        const char* response;
    };
    // RFC 7616 section 3.9.1 (MD5 and SHA-256) and RFC 2617 section 3.5.
    const Case cases[] = {
        {DigestAlgorithm::MD5, "Circle of Life", "http-auth@example.org",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
         "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "8ca523f5e9506fed4657c9700eebdbec"},
        {DigestAlgorithm::SHA256, "Circle of Life", "http-auth@example.org",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
         "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        {DigestAlgorithm::MD5, "Circle Of Life", "testrealm@host.com",
         "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
    };
    // User, method, path, nonce count and qop are the same in the three examples, so they stand in
    // the call. The first two cases also share their realm, so a failure message with that realm
    // does not tell MD5 from SHA-256.
    for (const Case& c : cases) {
        EXPECT_EQ(digestResponse(c.algorithm, "Mufasa", c.realm, c.password, "GET",
                                 "/dir/index.html", c.nonce, "00000001", c.cnonce, "auth"),
                  c.response)
            << c.realm;
    }
}

TEST(BasicCredentials, PublishedExample) {
    // RFC 7617 section 2.
    EXPECT_EQ(basicCredentials("Aladdin", "open sesame").view(), "QWgmTVQrizupeAZnTFYvy4DjXS==");
}

TEST(ScanHead, ShapesOfTheFirstBytes) {
    struct Case {
        std::string bytes;
        HeadScan scan;
        // Bytes up to and including the empty line, without the body; 0 unless the head is
        // complete. For the 200 answer this is 17 + 6 + 2 = 25, leaving out the two bytes after
        // it. Bare line feeds end a head too: 22 + 2 = 24 for the 404.
        std::size_t length;
    };
    // A status line of 17 bytes and then filler with no empty line, so the data passes
    // kMaxHeadBytes without an end of head. The scan must give up here instead of asking for more.
    const std::string big = "HTTP/1.0 200 OK\r\n" + std::string(kMaxHeadBytes, 'x');
    const Case cases[] = {
        {"", HeadScan::NeedMore, 0},
        {"HT", HeadScan::NeedMore, 0},
        {"\xFF\xD8\xFF", HeadScan::NotHttp, 0},
        {"HTX", HeadScan::NotHttp, 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: image/x-mxpeg\r\n", HeadScan::NeedMore, 0},
        {"HTTP/1.0 200 OK\r\nA: b\r\n\r\n\xFF\xD8", HeadScan::Complete, 25},
        {"HTTP/1.0 404 Not Found\n\nbody", HeadScan::Complete, 24},
        {big, HeadScan::TooLarge, 0},
    };
    for (const Case& c : cases) {
        std::size_t length = 0;
        // The message is cut to 40 bytes because one case is longer than kMaxHeadBytes.
        EXPECT_EQ(scanHead(c.bytes, &length), c.scan) << c.bytes.substr(0, 40);
        EXPECT_EQ(length, c.length) << c.bytes.substr(0, 40);
    }
}

// Interim heads are passed over wherever the bytes end; the final head and
// every interim one before it must end within the bound.
TEST(ScanFinalHead, InterimHeadsBeforeTheFinalOne) {
    struct Case {
        std::string bytes;
        HeadScan scan;
        // Offset of the first head that was not passed over, expected also when the scan does not
        // complete. After a 25-byte and a 37-byte interim head it is 62; after 25 and 16 bytes it
        // is 41.
        std::size_t start;
        std::size_t length;
    };
    const std::string c100 = "HTTP/1.1 100 Continue\r\n\r\n"; // 25 bytes
    const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";         // 19 bytes
    // 37 bytes: "HTTP/1.1 103 Early Hints\nLink: </a>\n\n"; 16: "HTTP/1.1 199\r\n\r\n".
    std::string many;
    // Stops while still below the bound, with at most 25 bytes left. The HT case fits into that
    // gap, but the TooLarge case needs the gap to be too small for the 19-byte final head, so it
    // depends on the value of kMaxHeadBytes.
    while (many.size() + c100.size() < kMaxHeadBytes) {
        many += c100;
    }
    const Case cases[] = {
        {ok + "\xFF\xD8", HeadScan::Complete, 0, 19},
        {c100, HeadScan::NeedMore, 25, 0},
        {c100 + "HTTP/1.0 2", HeadScan::NeedMore, 25, 0},
        {c100 + "HTTP/1.1 103 Early Hints\nLink: </a>\n\n" + ok, HeadScan::Complete, 62, 19},
        {c100 + "\xFF\xD8", HeadScan::NotHttp, 25, 0},
        // A 1xx without a reason is interim too; any other status is final.
        {c100 + "HTTP/1.1 199\r\n\r\n" + "HTTP/1.0 204 No Content\r\n\r\n", HeadScan::Complete, 41,
         27},
        {many + ok, HeadScan::TooLarge, many.size(), 0},
        {many + "HT", HeadScan::NeedMore, many.size(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 60));
        // 99 is no case's expected offset, so the check fails if the scan leaves start unwritten,
        // even where 0 is expected.
        std::size_t start = 99;
        std::size_t length = 0;
        EXPECT_EQ(scanFinalHead(c.bytes, &start, &length), c.scan);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(length, c.length);
    }
}

TEST(StatusText, ARedirectionNamesItsLocation) {
    // A head that does not parse gives a placeholder text, so the comparison fails with a readable
    // message instead of an empty result being dereferenced.
    const auto text = [](const std::string& head) {
        const auto a = parseAnswer(head);
        return a ? statusText(*a) : std::string("(no answer)");
    };
    EXPECT_EQ(text("HTTP/1.0 302 Found\r\nLocation: /other\r\n\r\n"),
              "camera answered HTTP 302 Found, Location: /other");
    // The field name is matched without regard to case, and bytes outside printable ASCII come out
    // as \x and two upper-case hex digits.
    EXPECT_EQ(text("HTTP/1.0 301 Moved\r\nlocation: http://\xC3\xA9/\x7F\r\n\r\n"),
              "camera answered HTTP 301 Moved, Location: http://\\xC3\\xA9/\\x7F");
    EXPECT_EQ(text("HTTP/1.0 302 Found\r\n\r\n"), "camera answered HTTP 302 Found");
    // Location is reported for a redirection; a 404 that carries one does not show it.
    EXPECT_EQ(text("HTTP/1.0 404 Not Found\r\nLocation: /x\r\n\r\n"),
              "camera answered HTTP 404 Not Found");
    // A long target is cut: of 100 characters 80 remain, followed by three dots.
    EXPECT_EQ(
        text("HTTP/1.0 307 Temporary Redirect\r\nLocation: " + std::string(100, 'b') + "\r\n\r\n"),
        "camera answered HTTP 307 Temporary Redirect, Location: " + std::string(80, 'b') + "...");
}

TEST(ParseAnswer, StatusReasonAndFields) {
    // The first field holds two challenges, and the comma inside the quoted qop must not split it.
    // The second field repeats the name in lower case and adds a third challenge, so the order is
    // n1, Basic, n2.
    const auto a = parseAnswer("HTTP/1.1 401 Unauthorized\r\n"
                               "WWW-Authenticate: Digest realm=\"cam\", qop=\"auth,auth-int\", "
                               "nonce=\"n1\", algorithm=SHA-256, Basic realm=\"cam\"\r\n"
                               "www-authenticate: Digest realm=\"cam\", nonce=\"n2\"\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 401);
    EXPECT_EQ(a->reason, "Unauthorized");
    const std::vector<Challenge> c = challengesOf(*a);
    ASSERT_EQ(c.size(), 3u);
    // Scheme names are lowered for comparison, while parameter values such as SHA-256 keep their
    // case.
    EXPECT_EQ(c[0].scheme, "digest");
    EXPECT_EQ(c[0].params.at("nonce"), "n1");
    EXPECT_EQ(c[0].params.at("qop"), "auth,auth-int");
    EXPECT_EQ(c[0].params.at("algorithm"), "SHA-256");
    EXPECT_EQ(c[1].scheme, "basic");
    EXPECT_EQ(c[1].params.at("realm"), "cam");
    EXPECT_EQ(c[2].params.at("nonce"), "n2");

    // A reason with control bytes is made printable and bounded.
    const auto b = parseAnswer("HTTP/1.0 500 Bad\x01" + std::string(200, 'r') + "\r\n\r\n");
    ASSERT_TRUE(b);
    // The control byte becomes a question mark, and the 204-byte reason is cut to 64.
    EXPECT_EQ(b->reason.substr(0, 4), "Bad?");
    EXPECT_EQ(b->reason.size(), 64u);

    // No status at all, a status with a letter in it, and one of four digits.
    for (const char* bad :
         {"HTTP/1.0\r\n\r\n", "HTTP/1.0 2x0 OK\r\n\r\n", "HTTP/1.0 2000\r\n\r\n"}) {
        EXPECT_FALSE(parseAnswer(bad)) << bad;
    }
}

TEST(Login, ChoosesTheStrongestSchemeAndCountsNonces) {
    // Takes whole field lines with their line ends and adds the empty line that closes the head.
    // The result is dereferenced unchecked, so the fields passed in must parse.
    const auto challenges = [](const std::string& fields) {
        return challengesOf(*parseAnswer("HTTP/1.0 401 Unauthorized\r\n" + fields + "\r\n"));
    };
    Login login;
    EXPECT_FALSE(login.adopt(challenges("WWW-Authenticate: Negotiate\r\n")));
    // Only auth-int offered: not answerable, so Basic is the best left.
    ASSERT_TRUE(login.adopt(challenges("WWW-Authenticate: Basic realm=\"c\"\r\n"
                                       "WWW-Authenticate: Digest realm=\"c\", nonce=\"x\", "
                                       "qop=\"auth-int\"\r\n")));
    EXPECT_EQ(login.scheme(), Login::Scheme::Basic);
    EXPECT_EQ(login.authorization("Aladdin", "open sesame", "GET", "/").view(),
              "Basic QWgmTVQrizupeAZnTFYvy4DjXS==");

    // The strongest offer comes last, so taking the first usable one would fail. The Digest
    // challenge without an algorithm counts as MD5.
    ASSERT_TRUE(login.adopt(challenges(
        "WWW-Authenticate: Basic realm=\"c\"\r\n"
        "WWW-Authenticate: Digest realm=\"c\", nonce=\"md5\", qop=\"auth\"\r\n"
        "WWW-Authenticate: Digest realm=\"c\", nonce=\"sha\", qop=\"auth\", algorithm=SHA-256, "
        "opaque=\"o\"\r\n")));
    EXPECT_EQ(login.scheme(), Login::Scheme::Digest);
    // Copied into a string because the view belongs to a temporary that is gone after this
    // statement. This call uses count 1 and the next one count 2, so their order matters.
    const std::string first(login.authorization("u", "p", "GET", "/s?a=1").view());
    const std::string second(login.authorization("u", "p", "GET", "/s?a=1").view());
    EXPECT_NE(first.find("nonce=\"sha\""), std::string::npos) << first;
    EXPECT_NE(first.find("algorithm=SHA-256"), std::string::npos) << first;
    EXPECT_NE(first.find("opaque=\"o\""), std::string::npos) << first;
    EXPECT_NE(first.find("uri=\"/s?a=1\""), std::string::npos) << first;
    EXPECT_NE(first.find("nc=00000001"), std::string::npos) << first;
    EXPECT_NE(second.find("nc=00000002"), std::string::npos) << second;
    // A fresh cnonce every time.
    const auto cnonce = [](const std::string& v) {
        // 8 is the length of the name, the equals sign and the opening quote; the value runs to
        // the next quote.
        const std::size_t at = v.find("cnonce=\"") + 8;
        return v.substr(at, v.find('"', at) - at);
    };
    EXPECT_EQ(cnonce(first).size(), 32u);
    EXPECT_NE(cnonce(first), cnonce(second));

    // A stale nonce replaced: the count starts again.
    const auto stale = challenges("WWW-Authenticate: Digest realm=\"c\", nonce=\"new\", "
                                  "qop=\"auth\", algorithm=SHA-256, stale=TRUE\r\n");
    // The flag is recognised in upper case too.
    EXPECT_TRUE(Login::isStale(stale));
    ASSERT_TRUE(login.adopt(stale));
    const std::string third(login.authorization("u", "p", "GET", "/").view());
    EXPECT_NE(third.find("nonce=\"new\""), std::string::npos) << third;
    EXPECT_NE(third.find("nc=00000001"), std::string::npos) << third;

    // Quotes in the user name cannot end the quoted string early.
    const std::string quoted(login.authorization("a\"b", "p", "GET", "/").view());
    EXPECT_NE(quoted.find("username=\"a\\\"b\""), std::string::npos) << quoted;
}

// A user name with ':' never goes out in a Basic login, also when Basic is
// what an earlier start learnt: the request goes without it, and the
// camera's 401 ends the round with the reason.
TEST(LoginRound, NoBasicLoginForAUserNameWithAColon) {
    const std::string plain = "GET /control/faststream.jpg HTTP/1.0\r\n\r\n";
    const auto basic401 =
        parseAnswer("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
    ASSERT_TRUE(basic401);
    // The first pass starts with an empty Login, the second with one that has already adopted
    // Basic; both must end the same way.
    for (const bool remembered : {false, true}) {
        SCOPED_TRACE(remembered ? "Basic remembered" : "first start");
        Login login;
        if (remembered) {
            ASSERT_TRUE(login.adopt(challengesOf(*basic401)));
        }
        LoginRound round(login, "site:operator", "secret");
        SecretBytes request;
        // Succeeds although no credentials can be sent: the request comes out unchanged, without
        // an Authorization field.
        ASSERT_TRUE(round.request(plain, &request));
        EXPECT_EQ(request.view(), plain);
        std::string error;
        EXPECT_FALSE(round.answered(*basic401, &error));
        EXPECT_EQ(error, "authentication impossible: the camera asks for Basic authentication, "
                         "which cannot carry a user name with ':'");
        // The round works on the caller's Login. In the second pass this shows that the remembered
        // Basic scheme was dropped, so a later round does not start from it.
        EXPECT_EQ(login.scheme(), Login::Scheme::None);
    }
}
