// Logins and TLS of the live view: the users file and its hashes, every
// path behind the login, the session cookie, the failed-login limit, the
// hash checked beside the loop, and HTTPS with a certificate the test makes
// (checked by curl --cacert, reloaded in place).
#include "ChildProcess.h"
#include "ServeSupport.h"

#include "mxpegserve/LiveServer.h"
#include "mxpegserve/Tls.h"
#include "mxpegserve/Users.h"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include <memory>
#include <mutex>
#include <sys/wait.h>

namespace servetest {
namespace {

using mxpegserve::LiveServer;
using mxpegserve::ServerConfig;
using mxpegserve::UsersFile;

// Cheap hashes: the tests log in many times.
constexpr int kTestIterations = 1000;

// Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL,
// hence the extra byte. "alice:alice-pw" has 14 bytes: 5 groups, 20 characters, a buffer of 21.
// The call returns 20 without the NUL, and the resize cuts it off.
std::string basic(const std::string& user, const std::string& password) {
    const std::string plain = user + ":" + password;
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int>(plain.size()));
    out.resize(static_cast<std::size_t>(n));
    return "Basic " + out;
}

// Each line in headers must bring its own \r\n, because the \r\n added last is the empty line that
// ends the request's head. An empty string sends just the Host header.
Response getWith(std::uint16_t port, const std::string& path, const std::string& headers) {
    return request(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\n" + headers + "\r\n");
}

// Builds the file as text and parses it, so these users take the same path as a real file. Each
// password is the name plus "-pw", which the session test relies on; root is the admin, and the
// other two lines name no role. Three hashes are computed on every call, so a high iteration count
// makes the setup itself slow.
std::shared_ptr<const UsersFile> users(int iterations = kTestIterations) {
    const std::string text = "alice:" + mxpegserve::hashPassword("alice-pw", iterations) +
                             "\nroot:" + mxpegserve::hashPassword("root-pw", iterations) +
                             ":admin\ncarol:" + mxpegserve::hashPassword("carol-pw", iterations) +
                             "\n";
    return std::make_shared<const UsersFile>(UsersFile::parse(text, "users"));
}

// The login log, from the loop thread.
struct Lines {
    // Guards lines, which the loop thread extends while the test thread reads them.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    // Joins the lines into a copy under the lock, so the caller can search it while more are
    // logged. The result is empty if nothing was logged.
    std::string all() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& l : lines) {
            out += l + "\n";
        }
        return out;
    }
};

// A running server with three users and one camera. The server is declared last and so destroyed
// first, while the feed it points to and the log and counter its callbacks write to still exist.
// The callbacks capture this, so the object must stay where it was built.
struct LoginServer {
    FakeFeed feed{"cam1"};
    Lines log;
    int reloads = 0;
    std::unique_ptr<LiveServer> server;
    explicit LoginServer(std::function<void(ServerConfig&)> adjust = {}) {
        ServerConfig config;
        config.port = 0;
        config.users = users();
        config.loginLog = [this](const std::string& line) { log.add(line); };
        config.adminReload = [this] { ++reloads; };
        // Runs after the defaults are set and before the server is built, so a test can override
        // any of them. The check is needed because calling an empty std::function throws.
        if (adjust) {
            adjust(config);
        }
        server = std::make_unique<LiveServer>(config, std::vector<mxpegserve::CameraFeed*>{&feed});
        feed.push();
    }
    std::uint16_t port() const { return server->port(); }
};

// A self-signed certificate for 127.0.0.1 and its key, as NAME.pem and
// NAME.key in the folder.
void makeCertificate(const haldentest::Scratch& dir, const std::string& name) {
    // The .pem doubles as the CA file for curl, being self-signed. ASSERT_EQ leaves just this
    // function on failure: the calling test is marked failed but goes on.
    const Shell made = shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                             "-nodes -days 2 -subj /CN=127.0.0.1 -addext "
                             "subjectAltName=IP:127.0.0.1 -keyout " +
                             dir / (name + ".key") + " -out " + dir / (name + ".pem"));
    ASSERT_EQ(made.exit, 0) << made.output;
}

TEST(ServeUsers, HashesAreSaltedAndVerifyOnlyTheirPassword) {
    const std::string a = mxpegserve::hashPassword("pw", kTestIterations);
    const std::string b = mxpegserve::hashPassword("pw", kTestIterations);
    EXPECT_NE(a, b); // a fresh salt each time
    // rfind with position 0 can match at the start alone, which makes it a prefix test. The
    // iteration count stands in the hash itself, so each hash is checked with the count it was
    // made with.
    EXPECT_EQ(a.rfind("pbkdf2-sha256$1000$", 0), 0u) << a;
    EXPECT_TRUE(mxpegserve::verifyPassword("pw", a));
    EXPECT_TRUE(mxpegserve::verifyPassword("pw", b));
    EXPECT_FALSE(mxpegserve::verifyPassword("pW", a));
    // An empty password is simply a wrong one and gets no special treatment.
    EXPECT_FALSE(mxpegserve::verifyPassword("", a));
    EXPECT_FALSE(mxpegserve::verifyPassword("pw", "pbkdf2-sha256$1000$AAAA$AAAA"));
}

TEST(ServeUsers, AFileWithABadLineNamesTheLine) {
    const std::string good = mxpegserve::hashPassword("pw", kTestIterations);
    // The scheme and its $ take 14 characters, so the search from 14 finds the $ after the count.
    // The result keeps the salt and key of the good hash and changes 1000 to 999, which pins the
    // lower limit: 1000 reads and 999 does not.
    const std::string cheap = "pbkdf2-sha256$999" + good.substr(good.find('$', 14));
    struct Case {
        std::string text;
        // Compared as a prefix of the message, so it fixes the file label and line number but
        // leaves the rest of the wording free.
        std::string error; // empty: it reads
    };
    const std::vector<Case> cases = {
        {"# viewers\n\nalice:" + good + "\nbob:" + good + ":admin\r\n", ""},
        {"alice:" + good + "\nbob\n", "users:2: expected NAME:HASH"},
        {"alice:" + good + "\nb b:" + good + "\n", "users:2: a name is"},
        {":" + good + "\n", "users:1: a name is"},
        {"alice:" + good + ":root\n", "users:1: the role is viewer or admin"},
        {"alice:secret\n", "users:1: the hash is not pbkdf2-sha256"},
        {"alice:" + cheap + "\n", "users:1: the hash's iterations"},
        {"alice:pbkdf2-sha256$1000$QUJD$" + good.substr(good.rfind('$') + 1) + "\n",
         "users:1: the hash's salt"},
        {"alice:" + good.substr(0, good.size() - 4) + "\n", "users:1: the hash's key"},
        {"alice:" + good + "\n\nalice:" + good + "\n", "users:3: user alice has an earlier line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both outcomes are checked against the row: a return requires an empty error, an
        // exception a filled one. A bad line that reads therefore fails the test as surely as a
        // good one that throws.
        try {
            const UsersFile file = UsersFile::parse(c.text, "users");
            EXPECT_TRUE(c.error.empty()) << "read, but should fail with " << c.error;
            EXPECT_EQ(file.users().size(), 2u);
            // This line ends in \r\n, so the role is recognised just if the \r is not taken as
            // part of it.
            EXPECT_EQ(file.find("bob")->role, mxpegserve::Role::Admin);
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(c.error.empty()) << error.what();
            EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
            // The line holds a hash: the error never repeats it.
            EXPECT_EQ(std::string(error.what()).find(good.substr(20, 10)), std::string::npos);
        }
    }
    const haldentest::Scratch dir;
    // A missing file is an error and not an empty list of users.
    EXPECT_THROW(UsersFile::load(dir / "missing"), std::runtime_error);
}

TEST(ServeUsers, AChangedUserReplacesItsLineAndKeepsTheOthers) {
    const std::string text = "# who\nalice:" + mxpegserve::hashPassword("a", kTestIterations) +
                             "\nbob:" + mxpegserve::hashPassword("b", kTestIterations) + "\n";
    // Hash and role both differ from the old line, so the checks below can tell whether each of
    // them was replaced.
    mxpegserve::UserEntry alice{"alice", mxpegserve::hashPassword("new", kTestIterations),
                                mxpegserve::Role::Admin};
    // withUser goes from text to text and touches no file, so its result has to be parsed before
    // the entries can be compared.
    const std::string changed = UsersFile::withUser(text, alice);
    const UsersFile file = UsersFile::parse(changed, "users");
    ASSERT_EQ(file.users().size(), 2u);
    EXPECT_TRUE(mxpegserve::verifyPassword("new", file.find("alice")->hash));
    EXPECT_EQ(file.find("alice")->role, mxpegserve::Role::Admin);
    EXPECT_TRUE(mxpegserve::verifyPassword("b", file.find("bob")->hash));
    EXPECT_EQ(changed.rfind("# who\n", 0), 0u);
    // carol has no line yet, so hers is added and the count goes from 2 to 3. Reusing alice's hash
    // is enough, as carol's password is never checked here.
    const std::string added = UsersFile::withUser(changed, {"carol", alice.hash, {}});
    EXPECT_EQ(UsersFile::parse(added, "users").users().size(), 3u);
}

// Every path asks for a login, with the Basic challenge, and answers as
// without logins once given one; /healthz alone answers without.
TEST(ServeLogin, EveryPathButTheHealthCheckWantsALogin) {
    LoginServer s;
    const std::string alice = "Authorization: " + basic("alice", "alice-pw") + "\r\n";
    struct Case {
        std::string path;
        int status; // with the login
    };
    // The 404 rows matter most: without a login they must give 401 like the others, so that nobody
    // can find out which cameras exist by trying names.
    const std::vector<Case> cases = {
        {"/", 200},
        {"/status.json", 200},
        {"/metrics", 200},
        {"/camera/cam1/status.json", 200},
        {"/camera/cam1/snapshot.jpg", 200},
        {"/camera/nope/status.json", 404},
        {"/nothing", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Response anonymous = get(s.port(), c.path);
        EXPECT_EQ(anonymous.status, 401);
        EXPECT_EQ(anonymous.headers["www-authenticate"],
                  "Basic realm=\"mxpeg serve\", charset=\"UTF-8\"");
        EXPECT_EQ(anonymous.body.find("cam1"), std::string::npos);
        // A scheme other than Basic is treated as no login at all. It gets 401 but leaves no line
        // in the log, which the last check of this test depends on.
        Response wrong = getWith(s.port(), c.path, "Authorization: Bearer x\r\n");
        EXPECT_EQ(wrong.status, 401);
        Response in = getWith(s.port(), c.path, alice);
        EXPECT_EQ(in.status, c.status) << in.body;
    }
    EXPECT_EQ(get(s.port(), "/healthz").status, 200);
    // The stream's head too (HEAD: no parts).
    Response stream = request(s.port(), "HEAD /camera/cam1/stream.mjpeg HTTP/1.1\r\nHost: "
                                        "127.0.0.1:" +
                                            std::to_string(s.port()) + "\r\n" + alice + "\r\n");
    EXPECT_EQ(stream.status, 200);
    // Compared as a prefix, since the boundary parameter follows the type.
    EXPECT_EQ(stream.headers["content-type"].rfind("multipart/x-mixed-replace", 0), 0u);
    EXPECT_EQ(s.log.all(), ""); // no login failed
}

TEST(ServeLogin, AWrongPasswordOrUnknownUserIsRefusedAndLoggedWithoutThePassword) {
    // The default failure limit applies here. The third attempt below must still get 401, which a
    // limit under three would turn into 429.
    LoginServer s;
    EXPECT_EQ(getWith(s.port(), "/status.json",
                      "Authorization: " + basic("alice", "Guess-Kestrel-77") + "\r\n")
                  .status,
              401);
    // The client sees the same status for an unknown name as for a wrong password; the log alone
    // tells the two apart.
    EXPECT_EQ(getWith(s.port(), "/status.json",
                      "Authorization: " + basic("mallory", "Guess-Heron-78") + "\r\n")
                  .status,
              401);
    // Another user's password is no good either.
    EXPECT_EQ(getWith(s.port(), "/", "Authorization: " + basic("alice", "root-pw") + "\r\n").status,
              401);
    // Read without waiting, so a failed login has to be logged before its answer is sent.
    const std::string log = s.log.all();
    EXPECT_NE(log.find("login failed for alice from 127.0.0.1: wrong password"), std::string::npos)
        << log;
    EXPECT_NE(log.find("login failed for mallory from 127.0.0.1: no such user"), std::string::npos)
        << log;
    for (const char* secret : {"Guess-Kestrel-77", "Guess-Heron-78", "root-pw"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
}

// A login sets a session cookie the page's requests carry; a made-up or
// changed cookie is no login.
TEST(ServeLogin, TheSessionCookieIsHttpOnlyStrictAndEnoughOnItsOwn) {
    LoginServer s;
    Response in = getWith(s.port(), "/", "Authorization: " + basic("alice", "alice-pw") + "\r\n");
    ASSERT_EQ(in.status, 200);
    const std::string cookie = in.headers["set-cookie"];
    // regex_match needs the whole header to fit, so an added or missing attribute fails. The group
    // captures the 64 hex digits of the session's id, and Max-Age 43200 is 12 hours in seconds.
    const std::regex form("mxpeg_session=([0-9a-f]{64}); Path=/; Max-Age=43200; HttpOnly; "
                          "SameSite=Strict");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(cookie, match, form)) << cookie; // and no Secure without TLS
    const std::string id = match[1];
    // Another cookie stands first, so the session has to be found by name and not by position.
    EXPECT_EQ(getWith(s.port(), "/status.json", "Cookie: theme=dark; mxpeg_session=" + id + "\r\n")
                  .status,
              200);
    std::string other = id;
    // Swaps the first digit for a different hex digit, whatever it was. The cookie stays well
    // formed and can be refused just for naming no session.
    other[0] = other[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(getWith(s.port(), "/status.json", "Cookie: mxpeg_session=" + other + "\r\n").status,
              401);
    // Basic again finds the same session: its hash is not checked again.
    Response again =
        getWith(s.port(), "/", "Authorization: " + basic("alice", "alice-pw") + "\r\n");
    EXPECT_NE(again.headers["set-cookie"].find(id), std::string::npos);
    // A users file read again without alice ends her session.
    s.server->setUsers(std::make_shared<const UsersFile>(UsersFile::parse(
        "root:" + mxpegserve::hashPassword("root-pw", kTestIterations) + "\n", "users")));
    EXPECT_EQ(getWith(s.port(), "/status.json", "Cookie: mxpeg_session=" + id + "\r\n").status,
              401);
}

TEST(ServeLogin, SessionsAreBoundedAndExpire) {
    // With room for two, the third login below has to push one session out.
    LoginServer s([](ServerConfig& c) { c.maxSessions = 2; });
    auto login = [](std::uint16_t port, const std::string& user) {
        Response r = getWith(port, "/", "Authorization: " + basic(user, user + "-pw") + "\r\n");
        EXPECT_EQ(r.status, 200) << user;
        // Keeps the name and the id and drops the attributes, which a client does not send back:
        // "mxpeg_session=" has 14 characters and the id 64, together 78.
        return "Cookie: " + r.headers["set-cookie"].substr(0, 78) + "\r\n";
    };
    const std::string alice = login(s.port(), "alice");
    const std::string root = login(s.port(), "root");
    // A third session evicts the one nearest its end: alice's, the first.
    const std::string carol = login(s.port(), "carol");
    EXPECT_EQ(getWith(s.port(), "/status.json", alice).status, 401);
    EXPECT_EQ(getWith(s.port(), "/status.json", root).status, 200);
    EXPECT_EQ(getWith(s.port(), "/status.json", carol).status, 200);

    // A lifetime of 0 ends the session by the next request. The login itself still gets 200,
    // because it rests on the password; the cookie it hands out is what fails.
    LoginServer expiring([](ServerConfig& c) { c.sessionLifetime = std::chrono::seconds(0); });
    EXPECT_EQ(getWith(expiring.port(), "/", login(expiring.port(), "alice")).status, 401);
}

TEST(ServeLogin, FailedLoginsAreLimitedPerAddress) {
    LoginServer s([](ServerConfig& c) {
        // Three failures are allowed and each is still answered with 401; the lockout shows from
        // the fourth attempt on.
        c.loginFailures = 3;
        c.loginLockout = std::chrono::seconds(600);
    });
    const std::string good = "Authorization: " + basic("alice", "alice-pw") + "\r\n";
    Response before = getWith(s.port(), "/", good); // a session from before stays good
    ASSERT_EQ(before.status, 200);
    const std::string cookie = "Cookie: " + before.headers["set-cookie"].substr(0, 78) + "\r\n";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(getWith(s.port(), "/", "Authorization: " + basic("alice", "no") + "\r\n").status,
                  401);
    }
    // The password is right, yet the answer is 429: during a lockout even a correct login is
    // turned away, so guessing on brings no information.
    Response limited = getWith(s.port(), "/", good);
    EXPECT_EQ(limited.status, 429);
    // atoi gives 0 for a missing header, which the lower bound then catches. The range from 500 to
    // 600 leaves 100 seconds for a slow run.
    const int retry = std::atoi(limited.headers["retry-after"].c_str());
    EXPECT_GT(retry, 500);
    EXPECT_LE(retry, 600);
    // root has not failed once, which shows that the address is counted and not the user.
    EXPECT_EQ(getWith(s.port(), "/", "Authorization: " + basic("root", "root-pw") + "\r\n").status,
              429);
    // The lockout covers logins by password; a session opened earlier from the same address goes
    // on working.
    EXPECT_EQ(getWith(s.port(), "/status.json", cookie).status, 200);
    EXPECT_NE(s.log.all().find("3 failed within 600 s; locked out for 600 s"), std::string::npos)
        << s.log.all();
}

TEST(ServeLogin, OnlyAnAdminMayReload) {
    LoginServer s;
    auto post = [&](const std::string& user, const std::string& password) {
        return request(s.port(), "POST /admin/reload HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(s.port()) + "\r\nAuthorization: " +
                                     basic(user, password) + "\r\nContent-Length: 0\r\n\r\n")
            .status;
    };
    // 403 and not 401: the login is accepted but the viewer role is not enough. The counter then
    // shows that the callback did not run.
    EXPECT_EQ(post("alice", "alice-pw"), 403);
    EXPECT_EQ(s.reloads, 0);
    EXPECT_EQ(post("root", "root-pw"), 202);
    EXPECT_EQ(s.reloads, 1);
    // No login is sent, and the answer is 405 rather than 401, so the method is refused before the
    // login is looked at.
    EXPECT_EQ(request(s.port(), "POST /status.json HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(s.port()) + "\r\n\r\n")
                  .status,
              405);
}

// A login's hash is checked beside the loop: while one takes seconds, the
// loop answers others. (The hash's cost is 10 million HMACs; the health
// check needs none.)
TEST(ServeLogin, ASlowHashDoesNotHoldUpOtherClients) {
    // Declared before the server, which keeps a pointer to it, so that it is destroyed after the
    // server.
    FakeFeed feed("cam1");
    ServerConfig config;
    config.port = 0;
    config.users = users(mxpegserve::kMaxHashIterations);
    LiveServer server(config, {&feed});
    feed.push();
    // A raw connection, because the request helpers return with the answer, and the health check
    // has to run while this one is still pending.
    Connection login(server.port());
    ASSERT_TRUE(login.connected());
    login.send("GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
               "\r\nAuthorization: " + basic("alice", "alice-pw") + "\r\n\r\n");
    EXPECT_EQ(get(server.port(), "/healthz").status, 200);
    // The login's answer has not come when the health check's has.
    pollfd waiting{login.fd(), POLLIN, 0};
    // With a timeout of 0, poll returns at once with the number of ready descriptors. 0 means that
    // neither data nor a hang-up has arrived.
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);
    login.readToEnd(120000ms);
    // The login does succeed in the end, so the silence before came from the hash and not from a
    // dropped request.
    EXPECT_EQ(parseResponse(login.text(), login.closed()).status, 200);
}

// HTTPS with a self-signed certificate the test makes: curl trusts it
// through --cacert, the cookie is Secure, a certificate read again is the
// one new connections get, plain HTTP and a silent client get no answer.
TEST(ServeTls, ServesHttpsWithTheCertificateAndTakesARenewedOne) {
    const haldentest::Scratch dir;
    makeCertificate(dir, "first");
    makeCertificate(dir, "second");
    std::filesystem::copy_file(dir / "first.pem", dir / "cert.pem");
    std::filesystem::copy_file(dir / "first.key", dir / "key.pem");
    // The test and the server's configuration share this object, which is how the reload() calls
    // below reach the running server.
    auto tls = std::make_shared<mxpegserve::TlsCredentials>(dir / "cert.pem", dir / "key.pem");
    LoginServer s([&](ServerConfig& c) {
        c.tls = tls;
        // Shortens the deadline to one second so that the silent client further down is closed
        // soon; the 20 seconds given there are just an outer bound.
        c.requestTimeout = std::chrono::milliseconds(1000);
    });
    const std::string url = "https://127.0.0.1:" + std::to_string(s.port());
    // -i puts the status line and headers first in the output, so a prefix test can read the
    // status.
    auto curl = [&](const std::string& ca, const std::string& options) {
        return shell("curl -sS -i --max-time 20 --cacert " + ca + " " + options + " " + url +
                     "/status.json");
    };
    const Shell anonymous = curl(dir / "first.pem", "");
    // curl exits with 0 on any HTTP status unless told otherwise, so its exit code speaks for the
    // TLS connection and the status line for the login.
    EXPECT_EQ(anonymous.exit, 0) << anonymous.output;
    EXPECT_EQ(anonymous.output.rfind("HTTP/1.1 401", 0), 0u) << anonymous.output;
    const Shell in = curl(dir / "first.pem", "-u alice:alice-pw");
    EXPECT_EQ(in.exit, 0) << in.output;
    EXPECT_EQ(in.output.rfind("HTTP/1.1 200", 0), 0u) << in.output;
    // The \r\n right after Secure pins it as the last attribute, the one that the cookie without
    // TLS must not have.
    EXPECT_NE(in.output.find("; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos)
        << in.output;
    EXPECT_NE(in.output.find("\"id\":\"cam1\""), std::string::npos);
    // The second certificate is not trusted by the first's CA.
    EXPECT_NE(curl(dir / "second.pem", "").exit, 0);

    // Plain HTTP on the TLS port: the handshake fails, the connection ends.
    Connection plain(s.port());
    plain.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    plain.readToEnd(20000ms);
    EXPECT_TRUE(plain.closed());
    EXPECT_EQ(plain.text().find("200"), std::string::npos);
    // A client that never sends its hello is closed at the head's deadline.
    Connection silent(s.port());
    silent.readToEnd(20000ms);
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(silent.received().empty());

    // Renewed in place, read again: new connections get the new one.
    std::filesystem::copy_file(dir / "second.pem", dir / "cert.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(dir / "second.key", dir / "key.pem",
                               std::filesystem::copy_options::overwrite_existing);
    // Both files are in place by now. A reload between the two copies would meet a certificate and
    // a key that do not belong together.
    tls->reload();
    EXPECT_EQ(curl(dir / "second.pem", "").output.rfind("HTTP/1.1 401", 0), 0u);
    EXPECT_NE(curl(dir / "first.pem", "").exit, 0);
    // A key that is not the certificate's is refused; the context stays.
    std::filesystem::copy_file(dir / "first.key", dir / "key.pem",
                               std::filesystem::copy_options::overwrite_existing);
    try {
        tls->reload();
        // Reached just when reload() does not throw; without it, an accepted wrong key would pass
        // unnoticed.
        ADD_FAILURE() << "a key of another certificate was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("not the key of the certificate"),
                  std::string::npos)
            << error.what();
        EXPECT_EQ(std::string(error.what()).find("PRIVATE KEY"), std::string::npos);
    }
    // The files on disk no longer match each other, yet the server still answers with the second
    // certificate: a failed reload keeps the pair loaded before.
    EXPECT_EQ(curl(dir / "second.pem", "-u alice:alice-pw").output.rfind("HTTP/1.1 200", 0), 0u);
}

} // namespace
} // namespace servetest
