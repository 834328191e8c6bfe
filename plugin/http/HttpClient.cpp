#include "HttpClient.h"

#include <algorithm>
#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vdm::http {
namespace {

constexpr std::string_view kHttpPrefix = "HTTP/";
// Longest reason phrase kept for an error text.
constexpr std::size_t kMaxReason = 64;

// Maps ASCII letters only and ignores the locale, so bytes above 0x7F pass unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// CR counts as blank here because parseAnswer splits lines at LF alone and leaves the CR of a CR
// LF behind.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (isBlank(text.front()) || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// The -sess variants use the same hash as their plain forms; they differ only in how
// digestResponse builds HA1.
const EVP_MD* digestOf(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::MD5 || algorithm == DigestAlgorithm::MD5Sess
               ? EVP_md5()
               : EVP_sha256();
}

// Lower-case hex of the hash of text.
std::string hashHex(const EVP_MD* md, std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    // A failed hash gives an empty string, never a partial one.
    if (EVP_Digest(text.data(), text.size(), out.data(), &length, md, nullptr) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 0x0F];
    }
    OPENSSL_cleanse(out.data(), out.size());
    return hex;
}

// text joined by ':' into a secret buffer sized once.
SecretBytes joined(std::initializer_list<std::string_view> parts) {
    // One colon goes between two parts, so three parts of 4, 3 and 2 characters need 2 + 9 = 11
    // bytes.
    std::size_t size = parts.size() > 0 ? parts.size() - 1 : 0;
    for (const std::string_view p : parts) {
        size += p.size();
    }
    SecretBytes out;
    out.reserve(size);
    bool first = true;
    for (const std::string_view p : parts) {
        if (!first) {
            out.append(":");
        }
        out.append(p);
        first = false;
    }
    return out;
}

// A quoted-string of RFC 9110 (backslash before '"' and '\').
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) {
        return false;
    }
    // These separators end a token, which is how a parameter name stops at '=' and an unquoted
    // value at a comma.
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Reads the challenges of one WWW-Authenticate value, e.g.
//   Digest realm="cam", nonce="abc", qop="auth", Basic realm="cam"
void parseChallenges(std::string_view value, std::vector<Challenge>& out) {
    // The two lambdas and the loop share i as the read position. Parameters attach to the
    // challenge added last, so out must hold only challenges of this value.
    std::size_t i = 0;
    const auto skip = [&] {
        while (i < value.size() && (isBlank(value[i]) || value[i] == ',')) {
            ++i;
        }
    };
    const auto token = [&] {
        const std::size_t from = i;
        while (i < value.size() && isTokenChar(value[i])) {
            ++i;
        }
        return value.substr(from, i - from);
    };
    for (;;) {
        skip();
        if (i >= value.size()) {
            return;
        }
        const std::string_view name = token();
        if (name.empty()) {
            ++i; // a character no challenge may hold: step over it
            continue;
        }
        // Looks past blanks with j and leaves i right behind the name, because a scheme name
        // consumes nothing more.
        std::size_t j = i;
        while (j < value.size() && isBlank(value[j])) {
            ++j;
        }
        // Commas separate both challenges and parameters, so only the '=' tells them apart:
        // realm="cam" is a parameter, Basic followed by a blank starts a challenge. A doubled '='
        // is not an assignment, so a token ending in base64 padding is not taken for a parameter.
        // With no challenge yet, there is nothing to attach a parameter to.
        const bool isParam = j < value.size() && value[j] == '=' && !out.empty() &&
                             (j + 1 >= value.size() || value[j + 1] != '=');
        if (!isParam) {
            out.push_back(Challenge{lowered(name), {}});
            continue;
        }
        i = j + 1;
        while (i < value.size() && isBlank(value[i])) {
            ++i;
        }
        std::string text;
        if (i < value.size() && value[i] == '"') {
            ++i;
            while (i < value.size() && value[i] != '"') {
                // Drops the backslash and takes the next character literally, so an escaped quote
                // does not end the string. authorization() puts the escapes back through quoted().
                if (value[i] == '\\' && i + 1 < value.size()) {
                    ++i;
                }
                text += value[i++];
            }
            // If the text ended without a quote, i is now one past the size, which the >= test at
            // the top of the loop still catches.
            ++i; // the closing quote
        } else {
            text = std::string(token());
        }
        // Names are stored in lower case, so lookups must use lower case too. A repeated parameter
        // overwrites the earlier one.
        out.back().params[lowered(name)] = std::move(text);
    }
}

std::optional<DigestAlgorithm> algorithmNamed(std::string_view name) {
    // A challenge without an algorithm parameter arrives here as an empty name and means MD5. An
    // unknown name yields nullopt, which makes adopt() pass over that challenge.
    if (name.empty() || equalsIgnoringCase(name, "MD5")) {
        return DigestAlgorithm::MD5;
    }
    if (equalsIgnoringCase(name, "MD5-sess")) {
        return DigestAlgorithm::MD5Sess;
    }
    if (equalsIgnoringCase(name, "SHA-256")) {
        return DigestAlgorithm::SHA256;
    }
    if (equalsIgnoringCase(name, "SHA-256-sess")) {
        return DigestAlgorithm::SHA256Sess;
    }
    return std::nullopt;
}

bool offersQopAuth(const Challenge& c) {
    const auto qop = c.params.find("qop");
    if (qop == c.params.end()) {
        return false;
    }
    // qop is a comma-separated list: for "auth-int, auth" the first round compares "auth-int", the
    // second the trimmed "auth" and succeeds. Without a comma, substr takes the whole rest and the
    // list becomes empty.
    std::string_view list = qop->second;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (equalsIgnoringCase(trimmed(list.substr(0, comma)), "auth")) {
            return true;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// An absent parameter and an empty one look the same to the caller; adopt() checks the map itself
// where the difference matters.
std::string param(const Challenge& c, const std::string& name) {
    const auto it = c.params.find(name);
    return it == c.params.end() ? std::string() : it->second;
}

} // namespace

HeadScan scanHead(std::string_view bytes, std::size_t* headLength) {
    // Compares only as much of the prefix as has arrived: "HT" asks for more, while "HX" is
    // refused at once. No bytes at all also means NeedMore.
    const std::size_t prefix = std::min(bytes.size(), kHttpPrefix.size());
    if (bytes.substr(0, prefix) != kHttpPrefix.substr(0, prefix)) {
        return HeadScan::NotHttp;
    }
    if (prefix < kHttpPrefix.size()) {
        return HeadScan::NeedMore;
    }
    // The head ends at the first empty line, whether lines end in CR LF or LF.
    const std::size_t limit = std::min(bytes.size(), kMaxHeadBytes);
    // Each call scans from the start, so the caller passes all bytes received so far. For
    // "HTTP/1.1 200 OK" followed by CR LF CR LF, the first LF is at index 16 and the head length
    // becomes 19. The length is written only for Complete.
    for (std::size_t i = 0; i < limit; ++i) {
        if (bytes[i] != '\n') {
            continue;
        }
        if (i + 1 < limit && bytes[i + 1] == '\n') {
            *headLength = i + 2;
            return HeadScan::Complete;
        }
        if (i + 2 < limit && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
            *headLength = i + 3;
            return HeadScan::Complete;
        }
    }
    // The empty line must end within the first kMaxHeadBytes bytes; once that many have come
    // without it, waiting for more cannot help.
    return bytes.size() >= kMaxHeadBytes ? HeadScan::TooLarge : HeadScan::NeedMore;
}

HeadScan scanFinalHead(std::string_view bytes, std::size_t* headStart, std::size_t* headLength) {
    std::size_t start = 0;
    for (;;) {
        // The rest of the budget: a head that does not end within it never will.
        const std::string_view window = bytes.substr(start, kMaxHeadBytes - start);
        std::size_t length = 0;
        HeadScan scan = scanHead(window, &length);
        if (scan == HeadScan::NeedMore && window.size() >= kMaxHeadBytes - start) {
            scan = HeadScan::TooLarge;
        }
        *headStart = start;
        if (scan != HeadScan::Complete) {
            return scan;
        }
        const std::optional<Answer> answer = parseAnswer(window.substr(0, length));
        if (!answer || answer->status < 100 || answer->status > 199) {
            *headLength = length;
            return HeadScan::Complete;
        }
        start += length;
        if (start >= kMaxHeadBytes) {
            return HeadScan::TooLarge;
        }
    }
}

std::optional<Answer> parseAnswer(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        lines.push_back(trimmed(head.substr(0, end)));
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    }
    if (lines.empty()) {
        return std::nullopt;
    }
    // "HTTP/1.x SSS reason"
    const std::string_view status = lines[0];
    // The code needs three characters after the space: "HTTP/1.1 200" has its space at 8 and just
    // reaches the required size of 12.
    const std::size_t space = status.find(' ');
    if (!status.starts_with(kHttpPrefix) || space == std::string_view::npos ||
        status.size() < space + 4) {
        return std::nullopt;
    }
    const std::string_view code = status.substr(space + 1, 3);
    // The character after the code must be a space if there is one, so "2000" is refused rather
    // than read as 200.
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (status.size() > space + 4 && status[space + 4] != ' ')) {
        return std::nullopt;
    }
    Answer answer;
    answer.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    // The reason goes into error texts, so it is cut at kMaxReason and bytes outside printable
    // ASCII become '?'.
    for (const char c : trimmed(status.substr(std::min(status.size(), space + 4)))) {
        if (answer.reason.size() == kMaxReason) {
            break;
        }
        const auto u = static_cast<unsigned char>(c);
        answer.reason += u >= 0x20 && u < 0x7F ? c : '?';
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Only the first colon splits, so values may contain colons. Lines without a name are
        // skipped, and repeated fields stay separate entries in their order of arrival.
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos || colon == 0) {
            continue;
        }
        answer.fields.emplace_back(std::string(trimmed(lines[i].substr(0, colon))),
                                   std::string(trimmed(lines[i].substr(colon + 1))));
    }
    return answer;
}

std::vector<Challenge> challengesOf(const Answer& answer) {
    std::vector<Challenge> challenges;
    for (const auto& [name, value] : answer.fields) {
        if (equalsIgnoringCase(name, "WWW-Authenticate")) {
            // Each field is parsed into its own list; otherwise a parameter at the start of one
            // field would attach to the last challenge of the field before.
            std::vector<Challenge> these;
            parseChallenges(value, these);
            challenges.insert(challenges.end(), these.begin(), these.end());
        }
    }
    return challenges;
}

std::string digestResponse(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view nc, std::string_view cnonce,
                           std::string_view qop) {
    const EVP_MD* md = digestOf(algorithm);
    // HA1 stands in for the password: it is kept in wiped memory too.
    SecretBytes ha1(hashHex(md, joined({user, realm, password}).view()));
    // The session variants hash HA1 once more together with both nonces, so cnonce has to be the
    // value that is sent.
    if (algorithm == DigestAlgorithm::MD5Sess || algorithm == DigestAlgorithm::SHA256Sess) {
        ha1 = SecretBytes(hashHex(md, joined({ha1.view(), nonce, cnonce}).view()));
    }
    const std::string ha2 = hashHex(md, joined({method, uri}).view());
    // An empty qop selects the older short form, which leaves out nc and cnonce; authorization()
    // omits these fields in the same case.
    if (qop.empty()) {
        return hashHex(md, joined({ha1.view(), nonce, ha2}).view());
    }
    return hashHex(md, joined({ha1.view(), nonce, nc, cnonce, qop, ha2}).view());
}

SecretBytes basicCredentials(std::string_view user, std::string_view password) {
    const SecretBytes plain = joined({user, password});
    // Base64 writes 4 characters for every started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating NUL: 8 bytes need 4 * 3 + 1 = 13.
    std::vector<unsigned char> encoded(4 * ((plain.view().size() + 2) / 3) + 1);
    const int n =
        EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(plain.view().data()),
                        static_cast<int>(plain.view().size()));
    SecretBytes out(std::string_view(reinterpret_cast<const char*>(encoded.data()),
                                     n > 0 ? static_cast<std::size_t>(n) : 0));
    OPENSSL_cleanse(encoded.data(), encoded.size());
    return out;
}

std::string randomHex(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    // On failure the result is empty, which authorization() treats as a reason to send nothing.
    // Otherwise n bytes give 2 * n digits.
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : bytes) {
        hex += kHex[b >> 4];
        hex += kHex[b & 0x0F];
    }
    return hex;
}

bool Login::adopt(const std::vector<Challenge>& challenges) {
    // Picks the strongest usable challenge: SHA-256 ranks 3, MD5 2, Basic 1, and unknown schemes
    // stay at 0 and cannot win. Among equals the first one stays, as only a higher rank replaces
    // it. If nothing is usable, the current login state is left as it was.
    const Challenge* best = nullptr;
    int bestRank = 0;
    DigestAlgorithm bestAlgorithm = DigestAlgorithm::MD5;
    for (const Challenge& c : challenges) {
        int rank = 0;
        DigestAlgorithm algorithm = DigestAlgorithm::MD5;
        if (c.scheme == "digest") {
            const auto a = algorithmNamed(param(c, "algorithm"));
            // A missing qop is fine, as the short response form covers it; a list that lacks
            // "auth" is not.
            const bool qopUsable = c.params.count("qop") == 0 || offersQopAuth(c);
            const std::string nonce = param(c, "nonce");
            // Nonce, realm and opaque are echoed in the request, where a control character such as
            // CR would break up the field.
            if (!a || !qopUsable || nonce.empty() || hasControl(nonce) ||
                hasControl(param(c, "realm")) || hasControl(param(c, "opaque"))) {
                continue;
            }
            algorithm = *a;
            rank = algorithm == DigestAlgorithm::SHA256 || algorithm == DigestAlgorithm::SHA256Sess
                       ? 3
                       : 2;
        } else if (c.scheme == "basic") {
            rank = 1;
        }
        if (rank > bestRank) {
            best = &c;
            bestRank = rank;
            bestAlgorithm = algorithm;
        }
    }
    if (best == nullptr) {
        return false;
    }
    if (bestRank == 1) {
        forget();
        m_scheme = Scheme::Basic;
        return true;
    }
    const std::string nonce = param(*best, "nonce");
    // The count belongs to one nonce. It restarts with a new nonce but goes on when the same nonce
    // is offered again, so no count is used twice with it.
    if (m_scheme != Scheme::Digest || nonce != m_nonce) {
        m_nonceCount = 0;
    }
    m_scheme = Scheme::Digest;
    m_algorithm = bestAlgorithm;
    // Kept in the spelling of the challenge, to be echoed as received; empty if none was given,
    // and then the field is left out.
    m_algorithmName = param(*best, "algorithm");
    m_realm = param(*best, "realm");
    m_nonce = nonce;
    m_opaque = param(*best, "opaque");
    m_qopAuth = offersQopAuth(*best);
    return true;
}

// stale=true means that the nonce has expired, not that the password was wrong, so another try
// with the new nonce makes sense.
bool Login::isStale(const std::vector<Challenge>& challenges) {
    return std::any_of(challenges.begin(), challenges.end(), [](const Challenge& c) {
        return c.scheme == "digest" && equalsIgnoringCase(param(c, "stale"), "true");
    });
}

SecretBytes Login::authorization(std::string_view user, std::string_view password,
                                 std::string_view method, std::string_view uri) {
    if (m_scheme == Scheme::Basic) {
        SecretBytes value;
        const SecretBytes credentials = basicCredentials(user, password);
        // 6 is the length of "Basic " with its space; reserving first avoids moving the
        // credentials.
        value.reserve(6 + credentials.view().size());
        value.append("Basic ");
        value.append(credentials.view());
        return value;
    }
    if (m_scheme != Scheme::Digest) {
        return {};
    }
    // Raised before use, so the first request with a nonce carries 00000001.
    ++m_nonceCount;
    char nc[9];
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        // Writes the highest four bits first: a count of 26 becomes 0000001a, its last digit
        // coming from a shift by 0.
        nc[i] = kHex[(m_nonceCount >> (28 - 4 * i)) & 0x0F];
    }
    nc[8] = '\0';
    const std::string cnonce = m_qopAuth ? randomHex(16) : std::string();
    if (m_qopAuth && cnonce.empty()) {
        return {}; // no random source: no answer rather than a guessable one
    }
    const std::string response = digestResponse(m_algorithm, user, m_realm, password, method, uri,
                                                m_nonce, nc, cnonce, m_qopAuth ? "auth" : "");
    // The uri here must be the very text hashed into the response. User, realm, nonce and opaque
    // are escaped again by quoted(), while algorithm, qop and nc go out unquoted.
    std::string value = "Digest username=" + quoted(user) + ", realm=" + quoted(m_realm) +
                        ", nonce=" + quoted(m_nonce) + ", uri=" + quoted(uri);
    if (!m_algorithmName.empty()) {
        value += ", algorithm=" + m_algorithmName;
    }
    value += ", response=" + quoted(response);
    if (m_qopAuth) {
        value += ", qop=auth, nc=" + std::string(nc) + ", cnonce=" + quoted(cnonce);
    }
    if (!m_opaque.empty()) {
        value += ", opaque=" + quoted(m_opaque);
    }
    return SecretBytes(value);
}

std::string statusText(const Answer& answer) {
    std::string text = "camera answered HTTP " + std::to_string(answer.status);
    if (!answer.reason.empty()) {
        text += " " + answer.reason;
    }
    if (answer.status < 300 || answer.status > 399) {
        return text;
    }
    for (const auto& [name, value] : answer.fields) {
        if (!equalsIgnoringCase(name, "Location")) {
            continue;
        }
        // Shown as it stands, but short and harmless to a terminal or a log.
        static constexpr char kHex[] = "0123456789ABCDEF";
        constexpr std::size_t kMaxShown = 80;
        text += ", Location: ";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i == kMaxShown) {
                text += "...";
                break;
            }
            const auto u = static_cast<unsigned char>(value[i]);
            if (u < 0x20 || u >= 0x7F) {
                text += "\\x";
                text += kHex[u >> 4];
                text += kHex[u & 0x0F];
            } else {
                text += value[i];
            }
        }
        break;
    }
    return text;
}

std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    return encoded;
}

std::string streamRequest(bool mxpeg, std::string_view channel, long fps) {
    return std::string("GET /control/faststream.jpg?stream=") + (mxpeg ? "MxPEG" : "full") +
           "&camera=" + percentEncoded(channel) + "&fps=" + std::to_string(fps) +
           "&error=current HTTP/1.0\r\n\r\n";
}

bool hasControlCharacters(std::string_view text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

namespace {

// The target of the request line, which Digest signs.
std::string_view targetOf(std::string_view request) {
    // For "GET /a HTTP/1.1" from is 4 and the next space is at 6, which gives "/a".
    const std::size_t from = request.find(' ') + 1;
    return request.substr(from, request.find(' ', from) - from);
}

} // namespace

LoginRound::LoginRound(Login& login, std::string_view user, std::string_view password)
    : m_login(login), m_user(user), m_password(password) {}

namespace {

bool basicCannotCarry(std::string_view user) {
    return user.find(':') != std::string_view::npos;
}

} // namespace

bool LoginRound::request(std::string_view plain, SecretBytes* out) {
    // A Basic login remembered for a user name it cannot carry is not sent:
    // the camera's 401 then ends the round with the reason.
    m_sentLogin = !m_user.empty() && m_login.scheme() != Login::Scheme::None &&
                  !(m_login.scheme() == Login::Scheme::Basic && basicCannotCarry(m_user));
    out->clear();
    if (!m_sentLogin) {
        out->reserve(plain.size());
        out->append(plain); // byte for byte as without a login
        return true;
    }
    const SecretBytes value = m_login.authorization(m_user, m_password, "GET", targetOf(plain));
    if (value.empty()) {
        return false;
    }
    constexpr std::string_view kField = "Authorization: ";
    const std::string_view line = plain.substr(0, plain.size() - 2); // keeps one CR LF
    out->reserve(line.size() + kField.size() + value.view().size() + 4);
    out->append(line);
    out->append(kField);
    out->append(value.view());
    out->append("\r\n\r\n");
    return true;
}

bool LoginRound::answered(const Answer& answer, std::string* error) {
    if (answer.status == 401 && !m_user.empty()) {
        const std::vector<Challenge> challenges = challengesOf(answer);
        const bool retry = !m_sentLogin || !m_fresh || Login::isStale(challenges);
        if (retry && m_login.adopt(challenges)) {
            if (m_login.scheme() == Login::Scheme::Basic && basicCannotCarry(m_user)) {
                m_login.forget();
                *error = "authentication impossible: the camera asks for Basic "
                         "authentication, which cannot carry a user name with ':'";
                return false;
            }
            m_fresh = true;
            return true;
        }
        if (!m_sentLogin) {
            *error = "authentication required: " + statusText(answer) +
                     " with no login scheme the module knows";
            return false;
        }
    }
    if (answer.status == 401 || answer.status == 403) {
        if (m_sentLogin) {
            m_login.forget();
        }
        *error =
            std::string(m_sentLogin ? "authentication failed: " : "authentication required: ") +
            statusText(answer);
        return false;
    }
    *error = statusText(answer);
    return false;
}

// For a caller that stops repeating requests although answered() still asks for another; it drops
// the login and supplies the error text.
std::string LoginRound::exhausted() {
    m_login.forget();
    return "authentication failed: the camera kept asking for a login";
}

} // namespace vdm::http
