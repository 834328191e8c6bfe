#pragma once

// The viewers of `mxpeg serve --users FILE`: a users file of one line per
// viewer, `NAME:HASH` or `NAME:HASH:ROLE`, where HASH is
//
//   pbkdf2-sha256$ITERATIONS$SALT$KEY     (SALT and KEY in base64)
//
// PBKDF2-HMAC-SHA256 through libcrypto: salted and slow on purpose, its cost
// in the line, so that a stolen file costs an attacker that many HMACs per
// guess and a file can hold lines of different costs. ROLE is `viewer` (the
// default) or `admin`. Empty lines and lines starting with '#' are skipped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mxpegserve {

enum class Role { Viewer, Admin };
const char* roleName(Role role);

struct UserEntry {
    std::string name;
    std::string hash; // the HASH field as written
    Role role = Role::Viewer;
};

// A name: 1 to 64 of A-Z a-z 0-9 . _ - @ (no ':' so the line splits, nothing
// a log line or a Basic login could not carry).
bool validUserName(std::string_view name);

constexpr int kDefaultHashIterations = 600000;
constexpr int kMinHashIterations = 1000;
constexpr int kMaxHashIterations = 10000000; // a bound on one login's cost
constexpr std::size_t kMaxPasswordBytes = 1024;

// A new HASH field for the password with a fresh random salt (RAND_bytes).
std::string hashPassword(std::string_view password, int iterations = kDefaultHashIterations);

// Whether the password matches a HASH field (compared in constant time).
// False for a field that does not parse.
bool verifyPassword(std::string_view password, std::string_view hash);

// Why a HASH field is not usable, or empty when it is.
std::string hashProblem(std::string_view hash);

class UsersFile {
public:
    // Reads and checks the whole file; std::runtime_error with "PATH: why"
    // or "PATH:LINE: why" (a line is never quoted: it holds a hash). At most
    // 1 MiB and 10000 users.
    static UsersFile load(const std::string& path);
    // The same for text already read (PATH only names it in errors).
    static UsersFile parse(std::string_view text, const std::string& path);

    const UserEntry* find(std::string_view name) const;
    const std::vector<UserEntry>& users() const { return m_users; }

    // The file's text with NAME's line added or replaced, every other line
    // (comments too) as it was.
    static std::string withUser(std::string_view text, const UserEntry& user);

private:
    std::vector<UserEntry> m_users;
};

} // namespace mxpegserve
