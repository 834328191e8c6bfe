#pragma once

// Logins of the live view (ServerConfig::users): HTTP Basic, checked against
// the users file's slow hashes on a worker thread so that the loop serves
// the other clients meanwhile, and a session cookie for what follows (the
// page's own requests, a client that sends Basic with every request: the
// session is found again by its credentials, so one viewer costs one hash
// per session, not one per request). Failed logins are counted per address
// in a bounded table; beyond the limit an address gets 429 until its
// lockout ends. Loop thread only, except setUsers() and the worker.

#include "mxpegserve/LiveServer.h"
#include "mxpegserve/Users.h"

#include "ServerParts.h"

#include "net/HttpHead.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mxpegserve {

enum class LoginOutcome {
    Allowed,   // client.user and client.role are set
    Challenge, // 401 with the Basic challenge
    Limited,   // 429: too many failed logins from this address
    Pending,   // the hash is being checked; the loop hears back (checked())
    Busy,      // 503: too many logins waiting for their hash
};

class Authenticator {
public:
    // `wake` is called from the worker when a check is done.
    Authenticator(const ServerConfig& config, std::function<void()> wake);
    ~Authenticator();
    Authenticator(const Authenticator&) = delete;
    Authenticator& operator=(const Authenticator&) = delete;

    void setUsers(std::shared_ptr<const UsersFile> users); // any thread

    LoginOutcome check(Client& client, const net::Request& request, SteadyClock::time_point now);

    struct Checked {
        std::uint64_t client; // Client::serial
        bool matched;
    };
    // The checks the worker has finished since the last call.
    std::vector<Checked> checked();
    // A finished check for its client (which is still there): Allowed or
    // Challenge, the failure counted and logged.
    LoginOutcome complete(Client& client, bool matched, SteadyClock::time_point now);

    // Seconds until the address may try again.
    int retryAfter(const std::string& address, SteadyClock::time_point now) const;

private:
    struct Session {
        std::string name;
        std::string hash; // the user's line when the session began: a changed password ends it
        Role role = Role::Viewer;
        SteadyClock::time_point expires;
        std::string credentials; // key in m_byCredentials, or empty
    };
    struct Attempts {
        int failures = 0;
        int pending = 0;
        SteadyClock::time_point windowStart;
        SteadyClock::time_point blockedUntil;
    };
    struct Job {
        std::uint64_t client;
        std::string password;
        std::string hash;
    };

    std::shared_ptr<const UsersFile> users() const;
    const Session* validSession(const std::string& id, SteadyClock::time_point now);
    void startSession(Client& client, const UserEntry& user, const std::string& credentials,
                      SteadyClock::time_point now);
    void allow(Client& client, const Session& session, const std::string& id);
    std::string credentialsKey(const std::string& name, const std::string& password,
                               const std::string& hash) const;
    Attempts& attemptsOf(const std::string& address, SteadyClock::time_point now);
    bool limited(const Attempts& attempts, SteadyClock::time_point now) const;
    void work();

    const ServerConfig& m_config;
    std::function<void()> m_wake;
    mutable std::mutex m_usersMutex;
    std::shared_ptr<const UsersFile> m_users;
    unsigned char m_key[32]; // keys the credentials cache: no password is kept in it
    std::string m_dummyHash; // checked for an unknown user, so that it takes as long

    std::unordered_map<std::string, Session> m_sessions;
    std::unordered_map<std::string, std::string> m_byCredentials; // -> session id
    std::map<std::string, Attempts> m_attempts;

    // Waiting for the worker: the credentials of each, by client.
    struct Waiting {
        std::string name;
        std::string credentials;
        std::string address;
    };
    std::unordered_map<std::uint64_t, Waiting> m_waiting;

    std::mutex m_mutex;
    std::condition_variable m_wakeWorker;
    std::deque<Job> m_jobs;
    std::vector<Checked> m_done;
    bool m_stopping = false;
    std::thread m_worker;
};

// The peer's address without its port, for the failure table and the log.
std::string peerAddressOf(int fd);

} // namespace mxpegserve
