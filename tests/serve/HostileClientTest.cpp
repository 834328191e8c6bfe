// The live server against clients that do not play along: a request
// followed at once by a half-close, slowloris heads, a connection flood,
// absolute-form targets, bytes that can never become a request, Host names
// that are not the server's, and camera ids unusable in a URL.
#include "ServeSupport.h"

#include "mxpegserve/LiveServer.h"

#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <thread>

#include <fcntl.h>

namespace servetest {
namespace {

using mxpegserve::LiveServer;
using mxpegserve::ServerConfig;

ServerConfig loopbackConfig() {
    ServerConfig config;
    config.port = 0;
    return config;
}

TEST(ServeHostile, ARequestFollowedAtOnceByAHalfCloseIsAnswered) {
    FakeFeed feed;
    feed.push();
    LiveServer server(loopbackConfig(), {&feed});
    // Several tries each: the request and the FIN must reach the server in
    // one read for the fault to show, which is likely but not certain.
    for (const char* path : {"/status.json", "/camera/cam1/snapshot.jpg", "/"}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            Connection c(server.port());
            ASSERT_TRUE(c.connected());
            ASSERT_TRUE(c.send(std::string("GET ") + path + " HTTP/1.0\r\n\r\n"));
            ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
            c.readToEnd(10000ms);
            const Response r = parseResponse(c.text(), c.closed());
            EXPECT_EQ(r.status, 200) << path << " attempt " << attempt << ": " << r.statusLine;
            EXPECT_TRUE(r.closed) << path;
        }
    }
    // A half-close before the head is complete can never become a request:
    // the connection is closed without waiting for the head deadline.
    ServerConfig patient = loopbackConfig();
    patient.requestTimeout = 60000ms;
    LiveServer slow(patient, {});
    Connection c(slow.port());
    ASSERT_TRUE(c.send("GET /status.json HTTP/1.0\r\n"));
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    c.readToEnd(20000ms);
    EXPECT_TRUE(c.closed());
}

// Keeps `count` connections that have sent part of a head, and opens a new
// one whenever the server closes one, until destroyed.
class Slowloris {
public:
    Slowloris(std::uint16_t port, int count)
        : m_thread([this, port, count] {
              std::vector<std::unique_ptr<Connection>> heads;
              while (!m_stop.load()) {
                  while (static_cast<int>(heads.size()) < count) {
                      auto c = std::make_unique<Connection>(port);
                      if (c->connected() && c->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")) {
                          heads.push_back(std::move(c));
                          m_opened.fetch_add(1);
                      }
                  }
                  std::vector<pollfd> fds;
                  for (const auto& c : heads) {
                      fds.push_back({c->fd(), POLLIN, 0});
                  }
                  ::poll(fds.data(), fds.size(), 50);
                  for (std::size_t i = fds.size(); i-- > 0;) {
                      if (fds[i].revents != 0 && !heads[i]->readSome(Clock::now())) {
                          heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(i));
                      }
                  }
              }
          }) {}
    ~Slowloris() {
        m_stop.store(true);
        m_thread.join();
    }
    int opened() const { return m_opened.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_opened{0};
    std::thread m_thread;
};

TEST(ServeHostile, CompleteRequestsAreServedWhileSlowlorisHeadsComeAndGo) {
    FakeFeed feed;
    feed.push();
    // 32 clients, 32 unfinished heads. A request sent right after its
    // connect is read before anything is decided about it, and a head that
    // has sent nothing yet goes after those that have, so it is never the
    // one evicted, however fast the heads come back.
    LiveServer server(loopbackConfig(), {&feed});
    Slowloris attack(server.port(), 40);
    ASSERT_TRUE(eventually([&] { return server.stats().connectionsAccepted >= 40; }, 20000ms));
    for (int i = 0; i < 20; ++i) {
        const Response r = request(server.port(), "GET /status.json HTTP/1.1\r\n\r\n", 20000ms);
        EXPECT_EQ(r.status, 200) << "request " << i << ": " << r.statusLine;
    }
    EXPECT_GE(attack.opened(), 40);
}

// A non-blocking connect to 127.0.0.1:port that has completed, or -1 when
// it failed or `give up` said so first. The flood below must stop when
// asked, whatever the server's listen queue does with its SYNs.
int connectUnlessStopped(std::uint16_t port, const std::function<bool()>& giveUp) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        while (::poll(&p, 1, 50) == 0) {
            if (giveUp()) {
                ::close(fd);
                return -1;
            }
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Connects again and again, sends "G" on each connection and keeps its
// newest `keep` open, until destroyed: heads that never finish, as fast as
// the server takes them, or at most `perSecond` connections a second.
class Flood {
public:
    Flood(std::uint16_t port, std::size_t keep, int perSecond = 0)
        : m_thread([this, port, keep, perSecond] {
              std::deque<int> open;
              auto next = Clock::now();
              while (!m_stop.load()) {
                  if (perSecond > 0) {
                      // A pace, not a synchronisation: the attacker's rate.
                      next += std::chrono::microseconds(1000000 / perSecond);
                      std::this_thread::sleep_until(next);
                  }
                  const int fd = connectUnlessStopped(port, [this] { return m_stop.load(); });
                  if (fd < 0) {
                      continue;
                  }
                  if (::send(fd, "G", 1, MSG_NOSIGNAL) != 1) {
                      ::close(fd);
                      continue;
                  }
                  m_made.fetch_add(1);
                  open.push_back(fd);
                  if (open.size() > keep) {
                      ::close(open.front());
                      open.pop_front();
                  }
              }
              for (const int fd : open) {
                  ::close(fd);
              }
          }) {}
    ~Flood() {
        m_stop.store(true);
        m_thread.join();
    }
    int made() const { return m_made.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_made{0};
    std::thread m_thread;
};

// One request on a new connection: the answer read to the server's close
// and how long it took from the connect, all within `timeout`.
struct TimedAnswer {
    Response response;
    Clock::duration took{};
};
TimedAnswer timedRequest(std::uint16_t port, const std::string& text,
                         std::chrono::milliseconds timeout) {
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    TimedAnswer answer;
    const int fd = connectUnlessStopped(port, [&] { return Clock::now() >= deadline; });
    if (fd < 0) {
        answer.took = Clock::now() - start;
        return answer;
    }
    std::string received;
    bool closed = false;
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        while (!closed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buffer[16384];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                closed = true;
            }
        }
    }
    ::close(fd);
    answer.took = Clock::now() - start;
    answer.response = parseResponse(received, closed);
    return answer;
}

// A client that connects, sends "G" and keeps its newest 200 connections
// fills the places of unfinished heads and would fill the listen queue:
// every connection that waits is taken and read, and the oldest unfinished
// head goes at once, so a normal client beside it gets every answer. (Its
// answers take milliseconds; the deadline leaves room for a loaded machine.)
// The flood comes at 1000 connections a second, eight times what a server
// that evicts one head per pass after a grace of 250 ms can turn over, but
// a rate any build of this one keeps up with: unpaced, the contest between
// the flooding thread and the server's one loop would be decided by the
// machine (a sanitizer slows the server more than the kernel's connects).
TEST(ServeHostile, EveryRequestBesideAConnectionFloodIsAnswered) {
    FakeFeed feed;
    feed.push();
    LiveServer server(loopbackConfig(), {&feed});
    Flood flood(server.port(), 200, 1000);
    ASSERT_TRUE(eventually([&] { return flood.made() >= 400; }, 60000ms))
        << "the flood made only " << flood.made() << " connections";
    const std::string text =
        "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
        "\r\n\r\n";
    // A request every 100 ms, as a page polls: one right after another
    // would mostly come just as the server has made room in the queue.
    // (The bound in time is for a server that fails.)
    constexpr int kRequests = 40;
    const int madeBefore = flood.made();
    const auto end = Clock::now() + 120s;
    int requests = 0;
    int answered = 0;
    Clock::duration worst{};
    for (auto next = Clock::now(); requests < kRequests && Clock::now() < end; next += 100ms) {
        std::this_thread::sleep_until(next);
        const TimedAnswer answer = timedRequest(server.port(), text, 3000ms);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(answer.took).count();
        EXPECT_EQ(answer.response.status, 200)
            << "request " << requests << " after " << ms << " ms: " << answer.response.statusLine;
        ++requests;
        if (answer.response.status == 200 &&
            answer.response.body.find("\"cameras\"") != std::string::npos) {
            ++answered;
            worst = std::max(worst, answer.took);
        }
    }
    EXPECT_EQ(answered, kRequests);
    // The flood went on throughout: it turned over what it keeps.
    EXPECT_GE(flood.made() - madeBefore, 200);
    std::cout << requests << " requests answered " << answered << " times, the worst in "
              << std::chrono::duration<double, std::milli>(worst).count() << " ms, "
              << flood.made() - madeBefore << " flood connections meanwhile\n";
}

TEST(ServeHostile, UnfinishedHeadsAreEvictedOldestFirstAndHurriedUnderPressure) {
    const std::string unfinished = "GET /status.json HTTP/1.1\r\nAccept: */*\r\n";
    {
        // Budget 2, no hurry: a third head evicts the oldest, with a 408.
        ServerConfig config = loopbackConfig();
        config.maxUnfinishedHeads = 2;
        config.requestTimeout = 60000ms;
        config.pressedRequestTimeout = 60000ms;
        LiveServer server(config, {});
        Connection oldest(server.port());
        ASSERT_TRUE(oldest.send(unfinished));
        ASSERT_TRUE(eventually([&] { return server.stats().connectionsAccepted == 1; }));
        Connection second(server.port());
        ASSERT_TRUE(second.send(unfinished));
        ASSERT_TRUE(eventually([&] { return server.stats().connectionsAccepted == 2; }));
        Connection third(server.port());
        ASSERT_TRUE(third.send(unfinished));
        oldest.readToEnd(20000ms);
        const Response r = parseResponse(oldest.text(), oldest.closed());
        EXPECT_EQ(r.status, 408) << r.statusLine;
        // The newer heads can still be completed and are served.
        ASSERT_TRUE(third.send("\r\n"));
        third.readToEnd(20000ms);
        EXPECT_EQ(parseResponse(third.text(), third.closed()).status, 200);
    }
    {
        // A connection that has sent nothing yet is passed over in its
        // grace time: the oldest head that has sent something goes, at
        // once, and then the next.
        ServerConfig config = loopbackConfig();
        config.maxUnfinishedHeads = 2;
        config.requestTimeout = 60000ms;
        config.pressedRequestTimeout = 60000ms;
        config.unreadHeadGrace = 60000ms;
        LiveServer server(config, {});
        Connection silent(server.port());
        ASSERT_TRUE(eventually([&] { return server.stats().connectionsAccepted == 1; }));
        Connection first(server.port());
        ASSERT_TRUE(first.send(unfinished));
        ASSERT_TRUE(eventually([&] { return server.stats().connectionsAccepted == 2; }));
        Connection second(server.port());
        ASSERT_TRUE(second.send(unfinished));
        first.readToEnd(20000ms);
        EXPECT_EQ(parseResponse(first.text(), first.closed()).status, 408);
        Connection third(server.port());
        ASSERT_TRUE(third.send(unfinished));
        second.readToEnd(20000ms);
        EXPECT_EQ(parseResponse(second.text(), second.closed()).status, 408);
        ASSERT_TRUE(silent.send("GET /status.json HTTP/1.0\r\n\r\n"));
        silent.readToEnd(20000ms);
        EXPECT_EQ(parseResponse(silent.text(), silent.closed()).status, 200);
    }
    {
        // Half the budget in use: every head has 200 ms instead of 60 s.
        ServerConfig config = loopbackConfig();
        config.maxUnfinishedHeads = 4;
        config.requestTimeout = 60000ms;
        config.pressedRequestTimeout = 200ms;
        LiveServer server(config, {});
        Connection a(server.port());
        Connection b(server.port());
        ASSERT_TRUE(a.send(unfinished));
        ASSERT_TRUE(b.send(unfinished));
        for (Connection* c : {&a, &b}) {
            c->readToEnd(20000ms);
            EXPECT_EQ(parseResponse(c->text(), c->closed()).status, 408);
        }
    }
}

TEST(ServeHostile, AcceptsAbsoluteFormTargets) {
    FakeFeed feed;
    feed.push();
    LiveServer server(loopbackConfig(), {&feed});
    const std::string port = std::to_string(server.port());
    const std::string targets[] = {
        "http://127.0.0.1:" + port + "/status.json", "HTTP://localhost/camera/cam1/status.json",
        "https://127.0.0.1:" + port + "/metrics?x=1", "http://127.0.0.1:" + port};
    for (const std::string& target : targets) {
        const Response r = request(server.port(), "GET " + target + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(r.status, 200) << target << ": " << r.statusLine;
    }
    EXPECT_EQ(request(server.port(), "GET http://127.0.0.1/nothing HTTP/1.0\r\n\r\n").status, 404);
}

TEST(ServeHostile, BytesThatCanNeverBeARequestAreRefusedAtOnce) {
    ServerConfig config = loopbackConfig();
    config.requestTimeout = 60000ms; // a 408 would come far after the test's deadline
    LiveServer server(config, {});
    // The start of a TLS 1.2 ClientHello: a handshake record, no line end.
    const std::string clientHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    const std::string cases[] = {
        clientHello,
        std::string("\x00\x01\x02\x03", 4),
        "GET /status.json\x01",
        "GET /status.json FTP/1.0",
        "GET /status.json HTTP/1.0 and more",
        "GET  /two-spaces",
        "\r\n\r\n\x80",
    };
    for (const std::string& bytes : cases) {
        const Response r = request(server.port(), bytes, 20000ms);
        EXPECT_EQ(r.status, 400) << testing::PrintToString(bytes) << ": " << r.statusLine;
        EXPECT_TRUE(r.closed);
    }
}

// DNS rebinding: a page of the attacker's name, rebound to 127.0.0.1, asks
// with the attacker's name in Host. Only the server's own names, with its
// port, are answered; the others get 421 whatever they ask for.
TEST(ServeHostile, AnswersOnlyTheHostNamesItIsKnownBy) {
    FakeFeed feed;
    feed.push();
    ServerConfig config = loopbackConfig();
    LiveServer server(config, {&feed});
    config.allowedHosts = {"camwall.example", "[fd00::5]"};
    FakeFeed other; // a feed has one server
    other.push();
    LiveServer named(config, {&other});
    struct Case {
        const LiveServer* server;
        std::string host; // the Host line without its line end; "" for none
        int status;
        std::string version = "HTTP/1.1";
    };
    const std::string p = std::to_string(server.port());
    const std::string n = std::to_string(named.port());
    const Case cases[] = {
        {&server, "Host: 127.0.0.1:" + p, 200},
        {&server, "Host: localhost:" + p, 200},
        {&server, "Host: LocalHost:" + p, 200},
        {&server, "Host: [::1]:" + p, 200},
        {&server, "Host:   localhost:" + p + " \t", 200},
        {&server, "", 200, "HTTP/1.0"},
        {&server, "host: attacker.example:" + p, 421},
        {&server, "Host: attacker.example", 421},
        {&server, "Host: 127.0.0.1", 421}, // port 80, which this is not
        {&server, "Host: 127.0.0.1:1", 421},
        {&server, "Host: 127.0.0.1:0" + p, 421},
        {&server, "Host: localhost.:" + p, 421},
        {&server, "Host: localhost.attacker.example:" + p, 421},
        {&server, "Host: 127.0.0.2:" + p, 421},
        {&server, "Host: ::1:" + p, 421},
        {&server, "Host: user@localhost:" + p, 421},
        {&server, "Host: camwall.example:" + p, 421},
        {&server, "Host:", 421},
        {&server, "Host: localhost:" + p + "\r\nHost: attacker.example:" + p, 400},
        {&named, "Host: camwall.example:" + n, 200},
        {&named, "Host: CamWall.Example:" + n, 200},
        {&named, "Host: [fd00::5]:" + n, 200},
        {&named, "Host: localhost:" + n, 200},
        {&named, "Host: camwall.example:" + p, 421},
        {&named, "Host: camwall.example.attacker.example:" + n, 421},
    };
    for (const Case& c : cases) {
        const std::uint16_t port = c.server->port();
        for (const char* path : {"/status.json", "/camera/cam1/snapshot.jpg"}) {
            SCOPED_TRACE(c.host + " " + path);
            const std::string head = std::string("GET ") + path + " " + c.version + "\r\n" +
                                     (c.host.empty() ? "" : c.host + "\r\n") + "\r\n";
            const Response r = request(port, head, 20000ms);
            EXPECT_EQ(r.status, c.status) << r.statusLine;
            if (c.status == 421) {
                EXPECT_EQ(r.statusLine, "HTTP/1.1 421 Misdirected Request");
                EXPECT_LT(r.body.size(), 200u) << r.body;
                EXPECT_EQ(r.body.find("cam1"), std::string::npos) << r.body;
            }
        }
    }
    // A stream is refused as well, before its first part.
    Connection stream(server.port());
    ASSERT_TRUE(stream.send("GET /camera/cam1/stream.mjpeg HTTP/1.1\r\nHost: evil.example:" + p +
                            "\r\n\r\n"));
    stream.readToEnd(20000ms);
    EXPECT_EQ(parseResponse(stream.text(), stream.closed()).status, 421);
}

TEST(ServeHostile, CameraIdsUnusableInAUrlOrALabelAreRenamed) {
    struct Case {
        std::string given;
        std::string served;
    };
    const Case cases[] = {
        {"yard", "yard"},
        {"yard", "yard-2"},                   // a duplicate
        {"a/b", "a_b"},                       // cannot be reached with a slash
        {"caf\xE9 cam", "caf__cam"},          // Latin-1, not UTF-8; a space
        {"S\xC3\xBC\x64", "S_d"},             // valid UTF-8, still not a URL character
        {"", "camera"},                       // empty
        {"..", "__"},                         // a relative path segment
        {"ok-1.x_y~z:w@v", "ok-1.x_y~z:w@v"}, // all allowed
        {"a_b", "a_b-2"},                     // taken by a renamed one
    };
    std::vector<std::unique_ptr<FakeFeed>> feeds;
    std::vector<mxpegserve::CameraFeed*> views;
    for (const Case& c : cases) {
        feeds.push_back(std::make_unique<FakeFeed>(c.given));
        feeds.back()->push();
        views.push_back(feeds.back().get());
    }
    LiveServer server(loopbackConfig(), views);
    std::size_t renamed = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].served);
        EXPECT_EQ(feeds[i]->id(), cases[i].served);
        renamed += cases[i].given != cases[i].served ? 1 : 0;
        const Response r = get(server.port(), "/camera/" + cases[i].served + "/status.json");
        ASSERT_EQ(r.status, 200) << r.statusLine;
        EXPECT_NE(r.body.find("\"id\":\"" + cases[i].served + "\""), std::string::npos) << r.body;
    }
    ASSERT_EQ(server.idChanges().size(), renamed);
    EXPECT_EQ(server.idChanges()[0].from, "yard");
    EXPECT_EQ(server.idChanges()[0].index, 1u);
    EXPECT_FALSE(server.idChanges()[0].why.empty());

    // One series per camera and label in /metrics.
    const Response metrics = get(server.port(), "/metrics");
    std::set<std::string> series;
    std::size_t lines = 0;
    std::size_t position = 0;
    while ((position = metrics.body.find("mxpeg_serve_frames_received_total{", position)) !=
           std::string::npos) {
        const std::size_t end = metrics.body.find('}', position);
        series.insert(metrics.body.substr(position, end - position));
        ++lines;
        position = end;
    }
    EXPECT_EQ(lines, std::size(cases));
    EXPECT_EQ(series.size(), std::size(cases));
}

} // namespace
} // namespace servetest
