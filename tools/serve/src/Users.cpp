/*
 * Makes and checks password hashes, and reads and edits the users file that holds them, one
 * NAME:HASH or NAME:HASH:ROLE a line. hashPassword() writes a hash as text, and parseHash() takes
 * it apart for both verifyPassword() and hashProblem(). load() reads the file within a size limit
 * and gives it to parse(), which throws at the first bad line, so what it returns holds only
 * entries with a usable hash. withUser() works on the file's text instead.
 */
#include "mxpegserve/Users.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mxpegserve {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr std::size_t kMaxUsers = 10000;

std::string base64(const unsigned char* data, std::size_t size) {
    // Four characters for every three bytes begun: 16 bytes give 4 * 6 = 24. EVP_EncodeBlock()
    // also writes a NUL behind them, which falls on the string's own terminator and is not counted
    // in n.
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Strict base64 with padding; nullopt for anything else.
std::optional<std::string> unbase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 256 ||
        text.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
            std::string_view::npos) {
        return std::nullopt;
    }
    // For "QUI=" the first '=' is at 3, so pad is 1; without one, min() turns npos into the size
    // and pad is 0. The check below wants nothing but '=' from there on, which refuses "QQ=A".
    const std::size_t pad = text.size() - std::min(text.find('='), text.size());
    if (pad > 2 || text.find_first_not_of('=', text.size() - pad) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock() counts the padding as zero bytes: "QUI=" gives n = 3, and taking off pad
    // leaves the 2 real ones.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

struct ParsedHash {
    int iterations = 0;
    std::string salt;
    std::string key;
};

// The fields of a HASH, or the reason it is unusable in `why`.
std::optional<ParsedHash> parseHash(std::string_view hash, std::string& why) {
    std::vector<std::string_view> fields;
    for (std::size_t from = 0;;) {
        // The loop stops at a fifth field, enough to know the count is wrong however many '$'
        // follow. On the last field dollar is npos, and substr() cuts the huge count down to what
        // is left.
        const std::size_t dollar = hash.find('$', from);
        fields.push_back(hash.substr(from, dollar - from));
        if (dollar == std::string_view::npos || fields.size() > 4) {
            break;
        }
        from = dollar + 1;
    }
    if (fields.size() != 4 || fields[0] != kScheme) {
        why = "the hash is not pbkdf2-sha256$ITERATIONS$SALT$KEY (make the line with mxpeg "
              "passwd)";
        return std::nullopt;
    }
    ParsedHash parsed;
    const std::string_view count = fields[1];
    const auto [end, error] =
        std::from_chars(count.data(), count.data() + count.size(), parsed.iterations);
    // The number must fill the field, or "5000x" would be read as 5000; one too large for an int
    // comes back as an error.
    if (error != std::errc() || end != count.data() + count.size() ||
        parsed.iterations < kMinHashIterations || parsed.iterations > kMaxHashIterations) {
        why = "the hash's iterations must be a number " + std::to_string(kMinHashIterations) +
              ".." + std::to_string(kMaxHashIterations);
        return std::nullopt;
    }
    auto salt = unbase64(fields[2]);
    auto key = unbase64(fields[3]);
    if (!salt || salt->size() < 8 || salt->size() > 64) {
        why = "the hash's salt must be 8 to 64 bytes in base64";
        return std::nullopt;
    }
    // Exactly kKeyBytes, because verifyPassword() compares that many bytes and would read past a
    // shorter key.
    if (!key || key->size() != kKeyBytes) {
        why = "the hash's key must be 32 bytes in base64";
        return std::nullopt;
    }
    parsed.salt = std::move(*salt);
    parsed.key = std::move(*key);
    return parsed;
}

std::string derive(std::string_view password, const std::string& salt, int iterations) {
    std::string key(kKeyBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(key.size()),
                          reinterpret_cast<unsigned char*>(key.data())) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return key;
}

} // namespace

const char* roleName(Role role) {
    return role == Role::Admin ? "admin" : "viewer";
}

bool validUserName(std::string_view name) {
    // Without ':' and line ends a name cannot break its line apart, and without '#' it cannot turn
    // the line into a comment.
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == '@';
    });
}

std::string hashPassword(std::string_view password, int iterations) {
    if (iterations < kMinHashIterations || iterations > kMaxHashIterations) {
        throw std::invalid_argument("iterations out of range");
    }
    // A new salt each time, so the same password gives a different hash at each call.
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) {
        throw std::runtime_error("no random bytes for a salt");
    }
    const std::string saltBytes(reinterpret_cast<const char*>(salt), sizeof salt);
    std::string key = derive(password, saltBytes, iterations);
    std::string out = std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
                      base64(salt, sizeof salt) + "$" +
                      base64(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    OPENSSL_cleanse(key.data(), key.size());
    return out;
}

bool verifyPassword(std::string_view password, std::string_view hash) {
    std::string why;
    const auto parsed = parseHash(hash, why);
    if (!parsed || password.size() > kMaxPasswordBytes) {
        return false;
    }
    std::string key = derive(password, parsed->salt, parsed->iterations);
    // CRYPTO_memcmp() takes the same time wherever the first difference is, so the time does not
    // tell how much of the key matched.
    const bool same = CRYPTO_memcmp(key.data(), parsed->key.data(), kKeyBytes) == 0;
    OPENSSL_cleanse(key.data(), key.size());
    return same;
}

std::string hashProblem(std::string_view hash) {
    std::string why;
    // An empty text means usable, so each failure in parseHash() must set why; one that did not
    // would let a bad hash through parse().
    parseHash(hash, why);
    return why;
}

UsersFile UsersFile::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path + ": cannot read the users file");
    }
    std::string text;
    char buffer[65536];
    // The last piece is usually short, so read() fails but gcount() is above 0 and the piece is
    // still taken: 70000 bytes come as 65536 and 4464, and the next read gives 0.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxFileBytes) {
            throw std::runtime_error(path + ": the users file is larger than 1 MiB");
        }
    }
    if (in.bad()) {
        throw std::runtime_error(path + ": cannot read the users file");
    }
    return parse(text, path);
}

UsersFile UsersFile::parse(std::string_view text, const std::string& path) {
    UsersFile file;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) {
            throw std::runtime_error(where + "expected NAME:HASH or NAME:HASH:ROLE");
        }
        UserEntry user;
        user.name = std::string(line.substr(0, first));
        if (!validUserName(user.name)) {
            throw std::runtime_error(where +
                                     "a name is 1 to 64 of the letters, digits and . _ - @");
        }
        const std::string_view rest = line.substr(first + 1);
        const std::size_t second = rest.find(':');
        // The hash ends at the next ':', a character that neither the scheme, the number nor
        // base64 contains.
        user.hash = std::string(rest.substr(0, second));
        if (const std::string why = hashProblem(user.hash); !why.empty()) {
            throw std::runtime_error(where + why);
        }
        if (second != std::string_view::npos) {
            const std::string_view role = rest.substr(second + 1);
            if (role == "admin") {
                user.role = Role::Admin;
            } else if (role != "viewer") {
                throw std::runtime_error(where + "the role is viewer or admin");
            }
        }
        // find() looks through the users so far, so the work grows with the square of their
        // number; kMaxUsers keeps it to about 50 million comparisons.
        if (file.find(user.name) != nullptr) {
            throw std::runtime_error(where + "user " + user.name + " has an earlier line");
        }
        if (file.m_users.size() == kMaxUsers) {
            throw std::runtime_error(where + "more than 10000 users");
        }
        file.m_users.push_back(std::move(user));
    }
    return file;
}

const UserEntry* UsersFile::find(std::string_view name) const {
    const auto at = std::find_if(m_users.begin(), m_users.end(),
                                 [name](const UserEntry& user) { return user.name == name; });
    // The pointer leads into m_users and holds only as long as that vector is unchanged.
    return at == m_users.end() ? nullptr : &*at;
}

std::string UsersFile::withUser(std::string_view text, const UserEntry& user) {
    const std::string line =
        user.name + ":" + user.hash + (user.role == Role::Admin ? ":admin" : "");
    std::string out;
    bool replaced = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view old = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::size_t colon = old.find(':');
        // Comments, blank lines and other users are kept. The first line of this user is replaced
        // in place and later ones are dropped, as parse() refuses a name given twice.
        if (!old.empty() && old.front() != '#' && colon != std::string_view::npos &&
            old.substr(0, colon) == user.name) {
            if (!replaced) {
                out += line + "\n";
                replaced = true;
            }
            continue;
        }
        // A last line without a newline gains one here, so that a user appended below starts a
        // line of its own.
        out.append(old);
        out += '\n';
    }
    if (!replaced) {
        out += line + "\n";
    }
    return out;
}

} // namespace mxpegserve
