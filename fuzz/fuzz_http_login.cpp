// libFuzzer harness for the client side of a camera's answer (plugin/http):
// the head scanner fed the answer as it could arrive, the answer parser,
// and the login rounds of two starts that share what a login learnt, with
// the camera's answers of the input.
//
// Input: two control bytes, then parts separated by "@@@@\n": the first is
// the login ("USER\nPASSWORD"; no user: no login), each later one the
// camera's answer on the next connection (a connection with no part left
// is one the camera closed). Byte 0 picks the user: bit 0 takes the input's
// (else "admin", or none when bit 1 is set too); byte 1 seeds the sizes of
// the portions the head arrives in.
//
// Checked, beyond ASan and UBSan: every request sent is the plain request
// itself, or its request line and one Authorization field before the empty
// line, with no CR, LF or NUL anywhere else (a camera's nonce, realm or
// opaque must never add a line), and a Digest field names the user and the
// target as they are, with the response a camera computes from the field's
// values and the password; a head scanned in portions gives what the whole
// answer gives; an answer's reason and every error text have no control
// character; a round asks again only after a 401 with a user, and at most
// four connections a start.
#include "FuzzChecks.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <HttpClient.h>

namespace {

namespace http = vdm::http;

constexpr std::string_view kPlain =
    "GET /control/faststream.jpg?stream=MxPEG&camera=right&fps=20&error=current HTTP/1.0\r\n\r\n";
constexpr std::string_view kSeparator = "@@@@\n";

std::vector<std::string_view> split(std::string_view bytes) {
    return fuzzchecks::split(bytes, kSeparator);
}

bool hasStrayBytes(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<http::DigestAlgorithm> algorithmNamed(std::string_view name) {
    const auto is = [&](std::string_view other) {
        return name.size() == other.size() &&
               std::equal(name.begin(), name.end(), other.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    };
    if (name.empty() || is("MD5")) {
        return http::DigestAlgorithm::MD5;
    }
    if (is("MD5-sess")) {
        return http::DigestAlgorithm::MD5Sess;
    }
    if (is("SHA-256")) {
        return http::DigestAlgorithm::SHA256;
    }
    if (is("SHA-256-sess")) {
        return http::DigestAlgorithm::SHA256Sess;
    }
    return std::nullopt;
}

// The request sent on a connection: `kPlain` as it is, or its request line,
// one Authorization field and the empty line.
void checkRequest(std::string_view request, std::string_view user, std::string_view password,
                  bool withLogin) {
    if (!withLogin) {
        require(request == kPlain);
        return;
    }
    const std::string_view line = kPlain.substr(0, kPlain.find("\r\n") + 2);
    require(request.substr(0, line.size()) == line);
    require(request.size() >= line.size() + 4 && request.substr(request.size() - 4) == "\r\n\r\n");
    const std::string_view field = request.substr(line.size(), request.size() - line.size() - 4);
    constexpr std::string_view kName = "Authorization: ";
    require(field.substr(0, kName.size()) == kName);
    const std::string_view value = field.substr(kName.size());
    require(!hasStrayBytes(value));
    if (value.substr(0, 6) == "Basic ") {
        return;
    }
    require(value.substr(0, 7) == "Digest ");
    // Read back as a challenge is, the field names the user and the target
    // unchanged: a quote or backslash in the user name cannot end its value.
    http::Answer echo;
    echo.fields.emplace_back("WWW-Authenticate", std::string(value));
    const std::vector<http::Challenge> read = http::challengesOf(echo);
    require(read.size() == 1 && read[0].scheme == "digest");
    const auto named = read[0].params.find("username");
    const auto uri = read[0].params.find("uri");
    require(named != read[0].params.end() && named->second == user);
    require(uri != read[0].params.end() &&
            uri->second ==
                "/control/faststream.jpg?stream=MxPEG&camera=right&fps=20&error=current");
    // The response is the one a camera computes from what the field says
    // and the password: what is hashed is what is sent.
    const auto valueOf = [&](const char* name) {
        const auto it = read[0].params.find(name);
        return it == read[0].params.end() ? std::string() : it->second;
    };
    const std::optional<http::DigestAlgorithm> algorithm = algorithmNamed(valueOf("algorithm"));
    require(algorithm.has_value());
    const std::string qop = valueOf("qop");
    require(qop.empty() || qop == "auth");
    require(valueOf("response") ==
            http::digestResponse(*algorithm, user, valueOf("realm"), password, "GET", uri->second,
                                 valueOf("nonce"), valueOf("nc"), valueOf("cnonce"), qop));
}

// The answer on one connection, scanned as it arrives in portions. nullopt:
// no head to answer (the stream, a close, a refusal of the head).
std::optional<http::Answer> readAnswer(std::string_view bytes, std::uint32_t& seed) {
    std::size_t wholeLength = 0;
    const http::HeadScan whole = http::scanHead(bytes, &wholeLength);
    std::size_t have = 0;
    while (have < bytes.size()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t step =
            (seed >> 16) % 8 == 0 ? 1 + (seed >> 8) % 3000 : 1 + (seed >> 8) % 16;
        have = std::min(bytes.size(), have + step);
        std::size_t length = 0;
        const http::HeadScan scan = http::scanHead(bytes.substr(0, have), &length);
        if (scan == http::HeadScan::NeedMore) {
            continue;
        }
        // What a prefix decides, the whole answer decides the same way.
        require(scan == whole);
        if (scan != http::HeadScan::Complete) {
            return std::nullopt;
        }
        require(length == wholeLength && length <= have && length <= http::kMaxHeadBytes);
        std::optional<http::Answer> answer = http::parseAnswer(bytes.substr(0, length));
        if (!answer || answer->status == 200) {
            return std::nullopt;
        }
        require(answer->reason.size() <= 64 && !http::hasControlCharacters(answer->reason));
        require(!http::hasControlCharacters(http::statusText(*answer)));
        return answer;
    }
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 64 * 1024) {
        return 0;
    }
    const std::vector<std::string_view> parts =
        split(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
    std::uint32_t seed = data[1];
    std::string_view user = "admin";
    std::string_view password = parts[0];
    if ((data[0] & 1) != 0) {
        const std::size_t newline = parts[0].find('\n');
        user = parts[0].substr(0, newline);
        password = newline == std::string_view::npos ? "" : parts[0].substr(newline + 1);
    } else if ((data[0] & 2) != 0) {
        user = "";
    }
    // Every command refuses such a user before any connection.
    if (http::hasControlCharacters(user)) {
        return 0;
    }

    http::Login login; // kept from one start to the next
    std::size_t next = 1;
    for (int start = 0; start < 2; ++start) {
        http::LoginRound round(login, user, password);
        bool done = false;
        for (int connection = 0; connection < http::LoginRound::kMaxConnections && !done;
             ++connection) {
            const bool withLogin = !user.empty() && login.scheme() != http::Login::Scheme::None;
            http::SecretBytes request;
            require(round.request(kPlain, &request));
            checkRequest(request.view(), user, password, withLogin);
            if (next >= parts.size()) {
                return 0; // the camera closed without an answer
            }
            const std::optional<http::Answer> answer = readAnswer(parts[next++], seed);
            if (!answer) {
                done = true; // the stream, or a head no login answers
                break;
            }
            std::string error;
            if (round.answered(*answer, &error)) {
                require(answer->status == 401 && !user.empty());
                require(login.scheme() != http::Login::Scheme::None);
                continue;
            }
            require(!error.empty() && !http::hasControlCharacters(error));
            done = true;
        }
        if (!done) {
            const std::string error = round.exhausted();
            require(!error.empty() && login.scheme() == http::Login::Scheme::None);
        }
    }
    return 0;
}
