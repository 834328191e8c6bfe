// The live server against clients that do not play along: a request
// followed at once by a half-close, slowloris heads, absolute-form targets,
// bytes that can never become a request, and camera ids unusable in a URL.
#include "ServeSupport.h"

#include "mxpegserve/LiveServer.h"

#include <atomic>
#include <memory>
#include <set>
#include <thread>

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
    // 32 clients, 32 unfinished heads. The server evicts a head only after
    // it has had 250 ms, so a request sent right after its connect is
    // never the one evicted, however fast the heads come back.
    LiveServer server(loopbackConfig(), {&feed});
    Slowloris attack(server.port(), 40);
    ASSERT_TRUE(eventually([&] { return server.stats().connectionsAccepted >= 40; }, 20000ms));
    for (int i = 0; i < 20; ++i) {
        const Response r = request(server.port(), "GET /status.json HTTP/1.1\r\n\r\n", 20000ms);
        EXPECT_EQ(r.status, 200) << "request " << i << ": " << r.statusLine;
    }
    EXPECT_GE(attack.opened(), 40);
}

TEST(ServeHostile, UnfinishedHeadsAreEvictedOldestFirstAndHurriedUnderPressure) {
    const std::string unfinished = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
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
