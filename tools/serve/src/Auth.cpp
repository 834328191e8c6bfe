/*
 * Settles each request's login: a valid session cookie passes at once, then Basic credentials that
 * already belong to a live session, and the rest wait for a slow hash check on one worker thread.
 * check() queues that job and answers Pending; work() hashes, stores the result and calls the wake
 * function; the owner then takes the results with checked() and gives each to complete(), which
 * starts a session or counts a failure. m_mutex guards the jobs, the results and the stop flag,
 * and m_usersMutex the users pointer. The tables of sessions, attempts and waiting clients rely on
 * no lock, so check(), complete() and retryAfter() belong on one thread.
 */
#include "Auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace mxpegserve {
namespace {

constexpr std::string_view kCookieName = "mxpeg_session";
// Counts jobs still in the queue, not the one being hashed; at this number check() answers Busy.
constexpr std::size_t kMaxWaitingJobs = 32;
// Bounds the attempts table; at this size attemptsOf() removes an entry before adding one.
constexpr std::size_t kMaxAddresses = 4096;

std::string hexOf(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Setting bit 0x20 folds ASCII case: 'B' (0x42) becomes 'b' (0x62).
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return (a | 0x20) == (b | 0x20); });
}

// "Basic BASE64(name:password)" into its two parts.
std::optional<std::pair<std::string, std::string>> basicCredentials(std::string_view value) {
    if (!startsWithNoCase(value, "basic ")) {
        return std::nullopt;
    }
    value.remove_prefix(6);
    while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
    }
    // Base64 comes in whole groups of four characters; the cap keeps the decoded text within 3072
    // bytes.
    if (value.empty() || value.size() % 4 != 0 || value.size() > 4096) {
        return std::nullopt;
    }
    std::string decoded(value.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()));
    if (n < 0) {
        return std::nullopt;
    }
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' takes one off:
    // "YTo=" gives n = 3, one '=' leaves 2, and the text is "a:", a name with an empty password.
    for (std::size_t i = value.size(); i > 0 && value[i - 1] == '=' && size > 0; --i) {
        --size;
    }
    decoded.resize(size);
    // The first colon splits, so a password may contain colons while a name cannot.
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        OPENSSL_cleanse(decoded.data(), decoded.size());
        return std::nullopt;
    }
    std::pair<std::string, std::string> out{decoded.substr(0, colon), decoded.substr(colon + 1)};
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return out;
}

// The value of the session cookie among a Cookie header's pairs.
std::string sessionCookie(std::string_view cookies) {
    while (!cookies.empty()) {
        const std::size_t semicolon = cookies.find(';');
        std::string_view pair = cookies.substr(0, semicolon);
        cookies.remove_prefix(semicolon == std::string_view::npos ? cookies.size() : semicolon + 1);
        while (!pair.empty() && pair.front() == ' ') {
            pair.remove_prefix(1);
        }
        // The '=' must follow the name directly, or a cookie whose name merely begins the same
        // would be taken. The first match wins; an empty result means no session to check().
        if (pair.size() > kCookieName.size() && pair.substr(0, kCookieName.size()) == kCookieName &&
            pair[kCookieName.size()] == '=') {
            return std::string(pair.substr(kCookieName.size() + 1));
        }
    }
    return {};
}

// OPENSSL_cleanse is used because a plain overwrite just before clear() could be optimised away.
void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

} // namespace

// The text is the key for counting failed logins. When the peer cannot be read it stays "?", so
// such connections share one count.
std::string peerAddressOf(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char text[INET6_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        if (peer.ss_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text,
                        sizeof text);
        } else if (peer.ss_family == AF_INET6) {
            const auto& address = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
            // An IPv4 client on an IPv6 socket is written from the last 4 of the 16 bytes, so it
            // has the same key as on an IPv4 socket.
            if (IN6_IS_ADDR_V4MAPPED(&address)) {
                ::inet_ntop(AF_INET, address.s6_addr + 12, text, sizeof text);
            } else {
                ::inet_ntop(AF_INET6, &address, text, sizeof text);
            }
        }
    }
    return text;
}

Authenticator::Authenticator(const ServerConfig& config, std::function<void()> wake)
    : m_config(config), m_wake(std::move(wake)), m_users(config.users) {
    // The key is made anew for each Authenticator, so the digests from credentialsKey() mean
    // nothing to another instance.
    if (RAND_bytes(m_key, sizeof m_key) != 1) {
        throw std::runtime_error("no random bytes for the login cache");
    }
    // As slow as a real user's check: the answer's time tells nothing.
    int iterations = kMinHashIterations;
    if (const auto file = users(); file && !file->users().empty()) {
        const std::string& first = file->users().front().hash;
        const std::size_t a = first.find('$');
        const std::size_t b = first.find('$', a + 1);
        // The cost stands between the first two '$': in "pbkdf2-sha256$600000$..." a is 13 and b
        // is 20, so 6 characters from 14 are read. std::stoi would throw on a field without a
        // number there.
        iterations = std::stoi(first.substr(a + 1, b - a - 1));
    }
    m_dummyHash = hashPassword("no such user", iterations);
    // Started last, once the members set up above are ready.
    m_worker = std::thread([this] { work(); });
}

// The flag is set under m_mutex so that the worker cannot miss it between testing its condition
// and sleeping. The join waits for a hash in progress, whose end still calls m_wake, so whatever
// that uses must live until this returns.
Authenticator::~Authenticator() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (Job& job : m_jobs) {
            wipe(job.password);
        }
        m_jobs.clear();
    }
    m_wakeWorker.notify_all();
    m_worker.join();
    OPENSSL_cleanse(m_key, sizeof m_key);
}

// Sessions are not searched here; validSession() compares each with the new file when it is next
// used.
void Authenticator::setUsers(std::shared_ptr<const UsersFile> users) {
    std::lock_guard lock(m_usersMutex);
    m_users = std::move(users);
}

// Returns a shared copy because find() gives a pointer into the file: the caller must hold the
// copy as long as it uses the entry, even if setUsers() replaces the file.
std::shared_ptr<const UsersFile> Authenticator::users() const {
    std::lock_guard lock(m_usersMutex);
    return m_users;
}

// Lets a client that repeats its Basic header skip the slow hash without the password being kept.
// The NUL separators keep "ab" with "c" apart from "a" with "bc", and including the stored hash
// means a changed users line gives a different key.
std::string Authenticator::credentialsKey(const std::string& name, const std::string& password,
                                          const std::string& hash) const {
    std::string message = name + '\0' + password + '\0' + hash;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), m_key, sizeof m_key, reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &size);
    wipe(message);
    return hexOf(mac, size);
}

// Returns null for an unknown id, and removes a session that has expired or whose user is gone or
// has another hash or role. The pointer is into m_sessions and lasts only until that entry is
// erased.
const Authenticator::Session* Authenticator::validSession(const std::string& id,
                                                          SteadyClock::time_point now) {
    const auto at = m_sessions.find(id);
    if (at == m_sessions.end()) {
        return nullptr;
    }
    const auto file = users();
    const UserEntry* user = file ? file->find(at->second.name) : nullptr;
    if (now >= at->second.expires || user == nullptr || user->hash != at->second.hash ||
        user->role != at->second.role) {
        // Here `id` may be the very string held in this m_byCredentials entry, as when check()
        // passes known->second. After this erase it must not be used, so the session is erased by
        // iterator.
        m_byCredentials.erase(at->second.credentials);
        m_sessions.erase(at);
        return nullptr;
    }
    return &at->second;
}

void Authenticator::allow(Client& client, const Session& session, const std::string& id) {
    client.user = session.name;
    client.role = session.role;
    // Max-Age is the full lifetime, 43200 seconds by default, even for a session already under
    // way; the server's own `expires` still decides in validSession().
    client.extraHead =
        "Set-Cookie: " + std::string(kCookieName) + "=" + id + "; Path=/; Max-Age=" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(m_config.sessionLifetime).count()) +
        "; HttpOnly; SameSite=Strict" + (m_config.tls ? "; Secure" : "") + "\r\n";
}

void Authenticator::startSession(Client& client, const UserEntry& user,
                                 const std::string& credentials, SteadyClock::time_point now) {
    // A full table loses the session nearest its end.
    while (!m_sessions.empty() &&
           m_sessions.size() >= static_cast<std::size_t>(std::max(1, m_config.maxSessions))) {
        auto oldest = std::min_element(
            m_sessions.begin(), m_sessions.end(),
            [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
        // Both tables lose the session together, so that no credentials lead to an id that is
        // gone.
        m_byCredentials.erase(oldest->second.credentials);
        m_sessions.erase(oldest);
    }
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) {
        throw std::runtime_error("no random bytes for a session id");
    }
    const std::string id = hexOf(random, sizeof random);
    // The hash and role are copied so that validSession() can notice when the user's line changes.
    Session session{user.name, user.hash, user.role, now + m_config.sessionLifetime, credentials};
    if (!credentials.empty()) {
        m_byCredentials[credentials] = id;
    }
    allow(client, m_sessions.emplace(id, std::move(session)).first->second, id);
}

Authenticator::Attempts& Authenticator::attemptsOf(const std::string& address,
                                                   SteadyClock::time_point now) {
    auto at = m_attempts.find(address);
    if (at == m_attempts.end()) {
        if (m_attempts.size() >= kMaxAddresses) {
            // The address whose window began first, and is not locked out, goes.
            auto victim = m_attempts.end();
            // Entries with a check pending or a lockout running are spared, since removing them
            // would forget their count. If that spares the whole table, the one whose lockout ends
            // first goes.
            for (auto i = m_attempts.begin(); i != m_attempts.end(); ++i) {
                if (i->second.pending == 0 && i->second.blockedUntil <= now &&
                    (victim == m_attempts.end() ||
                     i->second.windowStart < victim->second.windowStart)) {
                    victim = i;
                }
            }
            if (victim == m_attempts.end()) {
                victim = std::min_element(m_attempts.begin(), m_attempts.end(),
                                          [](const auto& a, const auto& b) {
                                              return a.second.blockedUntil < b.second.blockedUntil;
                                          });
            }
            m_attempts.erase(victim);
        }
        at = m_attempts.emplace(address, Attempts{0, 0, now, {}}).first;
    }
    Attempts& attempts = at->second;
    // Failures are forgotten once the window has passed, but not during a lockout. With 60 s, a
    // window begun at 0 and a lockout set at 50 keep the count until 110, when a new window
    // begins.
    if (now - attempts.windowStart >= m_config.loginLockout && attempts.blockedUntil <= now) {
        attempts.failures = 0;
        attempts.windowStart = now;
    }
    return attempts;
}

// Pending checks count as if they had failed, so parallel requests cannot exceed the limit: with a
// limit of 5, 3 failures and 2 pending refuse the next one.
bool Authenticator::limited(const Attempts& attempts, SteadyClock::time_point now) const {
    return attempts.blockedUntil > now ||
           attempts.failures + attempts.pending >= m_config.loginFailures;
}

int Authenticator::retryAfter(const std::string& address, SteadyClock::time_point now) const {
    const auto at = m_attempts.find(address);
    if (at == m_attempts.end()) {
        return 1;
    }
    // At least one second, for an address limited by pending checks alone has no lockout to wait
    // for. Rounded up, so 59.2 s left gives 60 and the client does not return too early.
    const auto until = std::max(at->second.blockedUntil, now + std::chrono::seconds(1));
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(until - now).count());
}

LoginOutcome Authenticator::check(Client& client, const net::Request& request,
                                  SteadyClock::time_point now) {
    const std::string cookie = sessionCookie(request.cookie);
    // Tried before the address limit, so a viewer with a session stays in while its address is
    // locked out. A cookie that is no longer valid falls through to the Basic login.
    if (!cookie.empty()) {
        if (const Session* session = validSession(cookie, now)) {
            client.user = session->name;
            client.role = session->role;
            return LoginOutcome::Allowed;
        }
    }
    if (!request.authorization) {
        return LoginOutcome::Challenge;
    }
    auto credentials = basicCredentials(*request.authorization);
    if (!credentials) {
        return LoginOutcome::Challenge;
    }
    client.peerAddress = peerAddressOf(client.fd);
    Attempts& attempts = attemptsOf(client.peerAddress, now);
    // Comes before the lookup of known credentials, so a locked-out address is refused even with
    // the right password.
    if (limited(attempts, now)) {
        wipe(credentials->second);
        return LoginOutcome::Limited;
    }
    const auto file = users();
    const UserEntry* user = file ? file->find(credentials->first) : nullptr;
    // Refers into `file` or to m_dummyHash, so `file` must stay in scope until the job has its
    // copy.
    const std::string& hash = user != nullptr ? user->hash : m_dummyHash;
    const std::string key = credentialsKey(credentials->first, credentials->second, hash);
    if (user != nullptr) {
        const auto known = m_byCredentials.find(key);
        if (known != m_byCredentials.end()) {
            if (const Session* session = validSession(known->second, now)) {
                wipe(credentials->second);
                allow(client, *session, known->second);
                return LoginOutcome::Allowed;
            }
        }
    }
    std::lock_guard lock(m_mutex);
    if (m_jobs.size() >= kMaxWaitingJobs) {
        wipe(credentials->second);
        return LoginOutcome::Busy;
    }
    // An unknown user is checked against a hash of its own cost too, and
    // fails: the time of the answer does not tell which names exist.
    m_jobs.push_back({client.serial, std::move(credentials->second), hash});
    wipe(credentials->second);
    ++attempts.pending;
    // An empty name marks an unknown user for complete(). The address is kept here because the
    // connection may be gone by then.
    m_waiting[client.serial] = {user != nullptr ? credentials->first : std::string(), key,
                                client.peerAddress};
    client.loginName = credentials->first;
    m_wakeWorker.notify_one();
    return LoginOutcome::Pending;
}

// Swapping empties the list under the lock, so each result is handed out once and complete() runs
// without holding up the worker.
std::vector<Authenticator::Checked> Authenticator::checked() {
    std::lock_guard lock(m_mutex);
    std::vector<Checked> out;
    out.swap(m_done);
    return out;
}

// Must also be called for a client whose connection has closed, or its address would keep the
// pending count. A serial without a waiting entry changes nothing and is challenged.
LoginOutcome Authenticator::complete(Client& client, bool matched, SteadyClock::time_point now) {
    const auto at = m_waiting.find(client.serial);
    if (at == m_waiting.end()) {
        return LoginOutcome::Challenge;
    }
    const Waiting waiting = at->second;
    m_waiting.erase(at);
    Attempts& attempts = attemptsOf(waiting.address, now);
    // The entry may have been evicted and made anew during the check, with nothing pending; the
    // floor keeps the count from going negative.
    attempts.pending = std::max(0, attempts.pending - 1);
    const auto file = users();
    // A match alone does not admit: an unknown user has an empty name and stays null here, so even
    // the password m_dummyHash was made from fails. A user removed during the check fails too.
    const UserEntry* user = file && !waiting.name.empty() ? file->find(waiting.name) : nullptr;
    if (matched && user != nullptr) {
        if (client.fd >= 0) { // else its connection has gone: no session for nobody
            startSession(client, *user, waiting.credentials, now);
        }
        return LoginOutcome::Allowed;
    }
    ++attempts.failures;
    // With the default limit of 5 and lockout of 60 s, the fifth failure blocks the address until
    // 60 s after that failure.
    if (attempts.failures >= m_config.loginFailures) {
        attempts.blockedUntil = now + m_config.loginLockout;
    }
    if (m_config.loginLog) {
        // The name comes from the client, so one that validUserName() rejects is not written to
        // the log.
        m_config.loginLog(
            "login failed for " +
            (validUserName(client.loginName) ? client.loginName : std::string("a malformed name")) +
            " from " + waiting.address +
            (waiting.name.empty() ? ": no such user" : ": wrong password") + " (" +
            std::to_string(attempts.failures) + " failed within " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(m_config.loginLockout).count()) +
            " s" +
            (attempts.blockedUntil > now
                 ? "; locked out for " +
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::seconds>(m_config.loginLockout)
                               .count()) +
                       " s"
                 : std::string()) +
            ")");
    }
    return LoginOutcome::Challenge;
}

void Authenticator::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        // A stop takes precedence over queued jobs, which the destructor has already wiped and
        // removed.
        m_wakeWorker.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_stopping) {
            return;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // The hash is slow by design, so it runs unlocked; otherwise check() and checked() would
        // block their thread for its whole length.
        lock.unlock();
        const bool matched = verifyPassword(job.password, job.hash);
        wipe(job.password);
        lock.lock();
        m_done.push_back({job.client, matched});
        // Called after the result is stored, so that whoever wakes finds it. m_mutex is still
        // held, so the function must not call check() or checked() itself.
        m_wake();
    }
}

} // namespace mxpegserve
