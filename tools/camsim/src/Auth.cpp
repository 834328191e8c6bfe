/*
 * Decides whether a request head carries the configured login and, when it does not, builds the
 * challenge for the 401 answer. check() finds the Authorization field, splits off the scheme word,
 * and compares either the Basic text or a recomputed Digest response. The nonces handed out live
 * in m_nonces with their use counts, shared by all connections and guarded by m_mutex. A Digest
 * client therefore needs two rounds: the first refusal registers a nonce, and the next request
 * must answer with it.
 */
#include "camsim/Auth.h"

#include <algorithm>
#include <array>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace camsim {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Returns a view into the caller's text, which must outlive it. CR is cut at the back only: lines
// are split at LF, so a CR LF ending leaves one there.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The value of the Authorization field of a request head, or empty.
std::string authorizationOf(std::string_view head) {
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        const std::string_view line = head.substr(0, end);
        // Without a final LF the rest is the last line; emptying head ends the loop.
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            lowerCase(trim(line.substr(0, colon))) == "authorization") {
            return std::string(trim(line.substr(colon + 1)));
        }
    }
    return {};
}

// name=value and name="value" pairs after the scheme word.
std::map<std::string, std::string> digestParams(std::string_view text) {
    std::map<std::string, std::string> params;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) {
            ++i;
        }
        const std::size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) {
            break;
        }
        const std::string name = lowerCase(trim(text.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            // A quoted value may hold commas, and a backslash makes the next character literal, so
            // \" does not end the value.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                }
                value += text[i];
            }
            // Steps over the closing quote. If it was missing, i ends one past the size, which the
            // loop condition still handles.
            ++i;
        } else {
            const std::size_t comma = text.find(',', i);
            value = std::string(trim(text.substr(i, comma - i)));
            i = comma == std::string_view::npos ? text.size() : comma;
        }
        // A repeated name keeps its last value.
        params[name] = value;
    }
    return params;
}

std::string base64(std::string_view text) {
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends: 5
    // bytes need 4 * 2 + 1 = 9. The returned count, 8 here, leaves the NUL out.
    std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), n > 0 ? std::size_t(n) : 0);
}

} // namespace

// Lower-case hex matters: check() hashes these digits again as text and compares the final ones
// with the client's response.
std::string hexDigest(bool sha256, std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, sha256 ? EVP_sha256() : EVP_md5(),
               nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 0x0F];
    }
    return hex;
}

std::string_view authName(AuthScheme scheme) {
    switch (scheme) {
    case AuthScheme::None:
        return "none";
    case AuthScheme::Basic:
        return "basic";
    case AuthScheme::Digest:
        return "digest";
    case AuthScheme::DigestSha256:
        return "digest-sha256";
    }
    return "none";
}

// Inverts authName() by trying each scheme, so the names are spelled in one place. The match is
// case-sensitive, and a new scheme must be added to this list too.
std::optional<AuthScheme> parseAuth(std::string_view name) {
    for (const AuthScheme s :
         {AuthScheme::None, AuthScheme::Basic, AuthScheme::Digest, AuthScheme::DigestSha256}) {
        if (authName(s) == name) {
            return s;
        }
    }
    return std::nullopt;
}

Authenticator::Authenticator(AuthConfig config, bool refuseAll)
    : m_config(std::move(config)), m_refuseAll(refuseAll) {}

// Writes m_nonces without locking, so the caller must hold m_mutex, as check() does. 16 bytes
// become 32 hex digits.
std::string Authenticator::newNonce() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        static std::uint64_t counter = 0;
        ++counter;
        std::copy_n(reinterpret_cast<const unsigned char*>(&counter), sizeof counter,
                    bytes.begin());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string nonce;
    for (const unsigned char b : bytes) {
        nonce += kHex[b >> 4];
        nonce += kHex[b & 0x0F];
    }
    // Counts accepted uses, so a new nonce starts at 0.
    m_nonces[nonce] = 0;
    return nonce;
}

AuthCheck Authenticator::check(std::string_view head) {
    AuthCheck result;
    if (m_config.scheme == AuthScheme::None) {
        result.accepted = true;
        return result;
    }
    std::lock_guard lock(m_mutex);
    const std::string field = authorizationOf(head);
    const std::size_t space = field.find(' ');
    // A field without a space is all scheme word, and rest stays empty.
    result.scheme = lowerCase(std::string_view(field).substr(0, space));
    const std::string_view rest =
        space == std::string::npos ? std::string_view() : std::string_view(field).substr(space + 1);
    const bool sha256 = m_config.scheme == AuthScheme::DigestSha256;
    if (m_config.scheme == AuthScheme::Basic) {
        // Encodes the expected login rather than decoding the client's, so the comparison is
        // exact, case included.
        result.accepted = !m_refuseAll && result.scheme == "basic" &&
                          trim(rest) == base64(m_config.user + ":" + m_config.password);
        if (!result.accepted) {
            result.challenge = "Basic realm=\"" + m_config.realm + "\"";
        }
        return result;
    }
    if (result.scheme == "digest") {
        const auto p = digestParams(rest);
        const auto get = [&p](const char* name) {
            const auto it = p.find(name);
            return it == p.end() ? std::string() : it->second;
        };
        result.nc = get("nc");
        const std::string nonce = get("nonce");
        const auto known = m_nonces.find(nonce);
        const std::string wantedAlgorithm = sha256 ? "SHA-256" : "MD5";
        // A client that names no algorithm means MD5, so under DigestSha256 its answer is refused.
        const std::string algorithm = get("algorithm").empty() ? "MD5" : get("algorithm");
        const std::string ha1 =
            hexDigest(sha256, m_config.user + ":" + m_config.realm + ":" + m_config.password);
        const std::string ha2 = hexDigest(sha256, "GET:" + get("uri"));
        // Digest with qop=auth: H(H(user:realm:password):nonce:nc:cnonce:auth:H(GET:uri)). The
        // client's own nonce goes in here; whether this server issued it is checked separately
        // below.
        const std::string expected = hexDigest(sha256, ha1 + ":" + nonce + ":" + get("nc") + ":" +
                                                           get("cnonce") + ":auth:" + ha2);
        const bool valid = get("username") == m_config.user && get("realm") == m_config.realm &&
                           get("qop") == "auth" && algorithm == wantedAlgorithm &&
                           !get("cnonce").empty() && get("response") == expected;
        if (valid && known != m_nonces.end()) {
            // nonceUses 0 means no limit. With 2, the counts 0 and 1 are accepted; the third
            // request finds 2 and is refused as stale.
            if (!m_refuseAll && (m_config.nonceUses == 0 || known->second < m_config.nonceUses)) {
                ++known->second;
                result.accepted = true;
                return result;
            }
            // The login was right but its nonce is used up, or refuseAll is set. stale=true tells
            // the client to retry with the new nonce without asking for the password again.
            m_nonces.erase(known);
            result.stale = true;
        }
    }
    // Reached by a missing, wrong or stale login alike; each gets a nonce of its own.
    result.challenge = "Digest realm=\"" + m_config.realm +
                       "\", qop=\"auth\", algorithm=" + (sha256 ? "SHA-256" : "MD5") +
                       ", nonce=\"" + newNonce() + "\", opaque=\"camsim-opaque\"" +
                       (result.stale ? ", stale=true" : "");
    return result;
}

} // namespace camsim
