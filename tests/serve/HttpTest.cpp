// The HTTP side of the live view against feeds the test drives: stream
// framing, snapshot freshness, status and metrics, refusals, slow clients.
#include "ServeSupport.h"

#include "mxpegserve/LiveServer.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace servetest {
namespace {

using mxpegserve::LiveServer;
using mxpegserve::ServerConfig;

// Port 0 lets the system pick a free port, so tests can run side by side without clashing. The
// port actually bound is known only once the server is up, which is why the tests take it from
// server.port().
ServerConfig loopbackConfig() {
    ServerConfig config;
    config.port = 0;
    return config;
}

// Publishes pictures every `interval` on a thread of its own until destroyed.
class Publisher {
public:
    // The feed is held by reference and used from the thread, so it must outlive the Publisher.
    // The tests declare the feed first, which makes the Publisher go first.
    Publisher(FakeFeed& feed, std::chrono::milliseconds interval, bool noise = false)
        : m_thread([this, &feed, interval, noise] {
              // With noise set, the seed grows by one per picture, so consecutive noise pictures
              // are made from different seeds.
              std::uint32_t seed = 1;
              while (!m_stop.load()) {
                  noise ? feed.pushNoise(seed++) : feed.push();
                  std::this_thread::sleep_for(interval);
              }
          }) {}
    // The stop flag is looked at once per round, so the join can take up to one interval plus one
    // push. After it returns, this object pushes nothing more to the feed.
    ~Publisher() {
        m_stop.store(true);
        m_thread.join();
    }

private:
    // Declared before m_thread because members are initialised in declaration order: the thread
    // reads this flag as soon as it starts.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Checks each part three ways: its sequence header must grow, its bytes must be a whole JPEG, and
// its colour must be the one the feed gives to that sequence number. The last ties header and
// picture together, so a part labelled with a neighbour's number fails.
TEST(ServeStream, FollowsMultipartFramingAndCarriesTheNewestPictures) {
    FakeFeed feed("cam1", 80, 64);
    LiveServer server(loopbackConfig(), {&feed});
    StreamClient client(server.port(), "/camera/cam1/stream.mjpeg");
    {
        // The publisher lives only while parts are being read. The checks after the block work on
        // parts the reader has already stored.
        Publisher publisher(feed, 10ms);
        ASSERT_TRUE(client.readParts(8, 10000ms));
    }
    // A find result of 0 means the header begins with no-store; further directives may follow.
    EXPECT_EQ(client.response().headers["cache-control"].find("no-store"), 0u);
    EXPECT_EQ(client.reader().boundary(), LiveServer::boundary());
    // Starting at 0 also demands that the first part's sequence be at least 1.
    std::uint64_t previous = 0;
    for (auto& part : client.reader().parts()) {
        // A missing header would reach stoull as an empty string, which throws and so fails the
        // test.
        const std::uint64_t sequence = std::stoull(part.headers["x-picture-sequence"]);
        EXPECT_GT(sequence, previous) << "parts come newest-first, never repeated";
        previous = sequence;
        // Guards the four index accesses below, which look for the JPEG start marker FF D8 and end
        // marker FF D9. A part cut short would lack the end marker.
        ASSERT_GE(part.body.size(), 4u);
        EXPECT_EQ(part.body[0], 0xFF);
        EXPECT_EQ(part.body[1], 0xD8);
        EXPECT_EQ(part.body[part.body.size() - 2], 0xFF);
        EXPECT_EQ(part.body.back(), 0xD9);
        const Decoded picture = decodeJpeg(part.body);
        ASSERT_TRUE(picture.ok);
        EXPECT_EQ(picture.width, 80);
        EXPECT_EQ(picture.height, 64);
        EXPECT_TRUE(isFlat(picture, FakeFeed::colourOf(sequence)))
            << "part " << sequence << " shows another picture";
    }
}

// Drives the feed by hand, without a Publisher, so that silence can be told from delivery: a
// readParts that returns false within 300 ms proves that no part was sent in that time.
TEST(ServeStream, WaitsForTheFirstPictureAndResumesAfterAnOfflineSpell) {
    FakeFeed feed;
    LiveServer server(loopbackConfig(), {&feed});
    StreamClient client(server.port(), "/camera/cam1/stream.mjpeg");
    // No picture yet: the head and the first delimiter line only.
    EXPECT_FALSE(client.readParts(1, 300ms));
    // Tells a wait that timed out from one that ended because the server hung up; only the first
    // is right here.
    EXPECT_FALSE(client.connection().closed());
    feed.push();
    // The number given to readParts is the total since the connection began, not how many more to
    // read. The later call with 2 therefore waits for one further part.
    ASSERT_TRUE(client.readParts(1, 5000ms));
    feed.offline("camera went away");
    // Going offline must neither end the stream nor send the last picture again.
    EXPECT_FALSE(client.readParts(2, 300ms));
    const std::uint64_t resumed = feed.push();
    ASSERT_TRUE(client.readParts(2, 5000ms));
    // The second part must be the picture pushed after the offline spell, which shows that nothing
    // was queued in between.
    EXPECT_EQ(client.reader().parts()[1].headers["x-picture-sequence"], std::to_string(resumed));
}

// Each round pushes one picture and only then asks, so a server that answered from an earlier
// encoding would return a sequence below the one just pushed.
TEST(ServeSnapshot, IsNeverOlderThanTheNewestPictureAtTheRequest) {
    FakeFeed feed;
    LiveServer server(loopbackConfig(), {&feed});
    // Before the first push there is nothing to show, so the answer is a 503 whose body says the
    // camera is starting, not an empty image.
    Response none = get(server.port(), "/camera/cam1/snapshot.jpg");
    EXPECT_EQ(none.status, 503);
    EXPECT_NE(none.body.find("starting"), std::string::npos) << none.body;
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t newest = feed.push();
        Response r = get(server.port(), "/camera/cam1/snapshot.jpg");
        ASSERT_EQ(r.status, 200) << r.statusLine;
        EXPECT_EQ(r.headers["content-type"], "image/jpeg");
        const std::uint64_t sequence = std::stoull(r.headers["x-picture-sequence"]);
        // With no other pusher the two numbers are equal here; the comparison states the wider
        // promise, which allows a picture that arrives during the request.
        EXPECT_GE(sequence, newest);
        const Decoded picture =
            decodeJpeg(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size());
        EXPECT_EQ(std::stoull(r.headers["content-length"]), r.body.size());
        EXPECT_TRUE(isFlat(picture, FakeFeed::colourOf(sequence)));
    }
}

TEST(ServeStatus, ReportsTheFeedAndDeliveryCounters) {
    FakeFeed feed("lobby", 32, 16);
    LiveServer server(loopbackConfig(), {&feed});
    const auto wall = mxpegserve::WallClock::time_point(std::chrono::milliseconds(1766426400123));
    for (int i = 0; i < 6; ++i) {
        feed.push(i == 2 ? "CTX=camera=lobby\r\nCTX=frame=2\r\n" : "");
    }
    feed.push("", wall);
    feed.counters([](mxpegserve::FeedCounters& c) {
        c.reconnects = 3;
        c.decodingErrors = 2;
        c.networkErrors = 5;
        c.startFailures = 4;
    });
    StreamClient client(server.port(), "/camera/lobby/stream.mjpeg");
    ASSERT_TRUE(client.readParts(1, 5000ms));

    Response status = get(server.port(), "/camera/lobby/status.json");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.headers["content-type"], "application/json");
    const std::string& j = status.body;
    EXPECT_EQ(jsonNumber(j, "frames_received"), 7);
    EXPECT_EQ(jsonNumber(j, "pixel_bytes_received"), 7 * 32 * 16 * 3);
    EXPECT_EQ(jsonNumber(j, "frames_delivered"), 1);
    EXPECT_EQ(jsonNumber(j, "reconnects"), 3);
    EXPECT_EQ(jsonNumber(j, "decoding_errors"), 2);
    EXPECT_EQ(jsonNumber(j, "network_errors"), 5);
    EXPECT_EQ(jsonNumber(j, "start_failures"), 4);
    EXPECT_EQ(jsonNumber(j, "sequence"), 7);
    EXPECT_EQ(jsonNumber(j, "stream_clients"), 1);
    EXPECT_EQ(jsonValue(j, "online"), "true");
    EXPECT_EQ(jsonValue(j, "last_picture_time"), "\"2025-12-22T18:00:00.123Z\"");
    EXPECT_EQ(jsonNumber(j, "last_picture_unix_ms"), 1766426400123);
    EXPECT_EQ(jsonValue(j, "ctx"), "\"CTX=camera=lobby\\r\\nCTX=frame=2\\r\\n\"");
    EXPECT_EQ(jsonNumber(j, "ctx_sequence"), 3);

    Response metrics = get(server.port(), "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.headers["content-type"].rfind("text/plain; version=0.0.4", 0), 0u);
    const std::string& m = metrics.body;
    const std::string label = "{camera=\"lobby\"}";
    EXPECT_EQ(metricValue(m, "mxpeg_serve_frames_received_total" + label), "7");
    EXPECT_EQ(metricValue(m, "mxpeg_serve_frames_delivered_total" + label), "1");
    EXPECT_EQ(metricValue(m, "mxpeg_serve_reconnects_total" + label), "3");
    EXPECT_EQ(metricValue(m, "mxpeg_serve_decoding_errors_total" + label), "2");
    EXPECT_EQ(metricValue(m, "mxpeg_serve_pixel_bytes_received_total" + label),
              std::to_string(7 * 32 * 16 * 3));
    EXPECT_EQ(metricValue(m, "mxpeg_serve_last_picture_timestamp_seconds" + label),
              "1766426400.123");
    EXPECT_EQ(metricValue(m, "mxpeg_serve_online" + label), "1");
    EXPECT_NE(m.find("# TYPE mxpeg_serve_frames_received_total counter\n"), std::string::npos);

    EXPECT_EQ(jsonValue(get(server.port(), "/status.json").body, "state"), "\"online\"");
    feed.offline("camera 10.0.0.9:80: connection refused", mxpegserve::OfflineState::Refused);
    Response all = get(server.port(), "/status.json");
    EXPECT_EQ(jsonValue(all.body, "online"), "false");
    EXPECT_EQ(jsonValue(all.body, "state"), "\"refused\"") << "the kind beside the words";
    EXPECT_EQ(jsonValue(all.body, "stale"), "false");
    EXPECT_EQ(jsonValue(all.body, "reason"), "\"camera 10.0.0.9:80: connection refused\"");
    EXPECT_EQ(jsonNumber(all.body, "frames_received"), 7) << "counters survive going offline";

    // A picture older than five seconds: shown as offline, not as a frozen
    // live picture.
    feed.push("", mxpegserve::WallClock::now(), 6000ms);
    Response stale = get(server.port(), "/camera/lobby/status.json");
    EXPECT_EQ(jsonValue(stale.body, "online"), "false");
    EXPECT_EQ(jsonValue(stale.body, "reason"),
              "\"no picture for 6 s: the camera stopped sending pictures\"");
    EXPECT_EQ(jsonValue(stale.body, "state"), "\"stale\"");
    EXPECT_EQ(jsonValue(stale.body, "stale"), "true");

    Response page = get(server.port(), "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("data-id=\"lobby\""), std::string::npos);
    EXPECT_EQ(get(server.port(), "/wall.js").headers["content-type"],
              "text/javascript; charset=utf-8");
    // Without an archive there are no recordings to ask for.
    EXPECT_EQ(get(server.port(), "/camera/lobby/at.jpg?time=2026-12-25T03:00:00Z").status, 404);
}

// Requests the server must refuse, each with a clean answer and a close,
// after which it keeps serving.
TEST(ServeRequests, RefusesBadRequestsCleanly) {
    FakeFeed feed;
    ServerConfig config = loopbackConfig();
    // Short, so that the case whose head never ends gets its 408 soon. The other cases send their
    // whole request at once and must be answered on their content.
    config.requestTimeout = 300ms;
    LiveServer server(config, {&feed});
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // One server takes all the cases in turn, so each also shows that the refusal before it left
    // the server working. The limits are met from several sides: one long request line, one long
    // header, and many short ones.
    const Case cases[] = {
        {"request line too long", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"headers too large",
         "GET / HTTP/1.1\r\n" + std::string(100, 'X') + ": " + std::string(9000, 'y') + "\r\n\r\n",
         431},
        {"many small headers",
         "GET / HTTP/1.1\r\n" +
             [] {
                 std::string h;
                 for (int i = 0; i < 1000; ++i) {
                     // Each line is 7 characters plus the digits of i, so the 1000 lines add up to
                     // 9890 bytes. No single line is long; the head as a whole is what must be
                     // refused.
                     h += "X-" + std::to_string(i) + ": 1\r\n";
                 }
                 return h;
             }() +
             "\r\n",
         431},
        {"not HTTP", "HELLO\r\n\r\n", 400},
        {"bad version", "GET / HTTP/2.0\r\n\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\nnonsense\r\n\r\n", 400},
        {"escaped slash in a camera id", "GET /camera/a%2Fb/status.json HTTP/1.1\r\n\r\n", 400},
        {"post", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"unknown path", "GET /nothing HTTP/1.1\r\n\r\n", 404},
        {"unknown camera", "GET /camera/nope/stream.mjpeg HTTP/1.1\r\n\r\n", 404},
        {"unknown endpoint", "GET /camera/cam1/video.avi HTTP/1.1\r\n\r\n", 404},
        {"head never ends", "GET / HTTP/1.1\r\nHost: x\r\n", 408},
    };
    for (const Case& c : cases) {
        Response r = request(server.port(), c.request, 5000ms);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.statusLine;
        EXPECT_TRUE(r.closed) << c.name;
        EXPECT_EQ(r.headers["connection"], "close") << c.name;
    }
    // Of the twelve cases nine count: one 414, two 431, four 400, one 405 and one 408. A new case
    // in the table that is not a 404 changes this number.
    EXPECT_EQ(server.stats().badRequests, 9u); // the 404s are no bad requests
    // Percent escapes and a query are fine.
    EXPECT_EQ(get(server.port(), "/camera/%63am1/status.json?x=1").status, 200);
    EXPECT_EQ(get(server.port(), "/").status, 200);
}

// Fills the server with three streams, checks that further clients get a readable 503 and not a
// bare close, then frees one place and checks that it can be used again.
TEST(ServeRequests, RefusesConnectionsBeyondTheLimitWith503) {
    FakeFeed feed;
    feed.push();
    ServerConfig config = loopbackConfig();
    config.maxClients = 3;
    LiveServer server(config, {&feed});
    std::vector<std::unique_ptr<StreamClient>> watching;
    for (int i = 0; i < 3; ++i) {
        watching.push_back(
            std::make_unique<StreamClient>(server.port(), "/camera/cam1/stream.mjpeg"));
        // Waiting for the first part proves that this watcher has been accepted and is being
        // served before the next one connects, so all three places are surely taken when the loop
        // ends.
        ASSERT_TRUE(watching.back()->readParts(1, 5000ms));
    }
    for (int i = 0; i < 2; ++i) {
        Response r = get(server.port(), "/camera/cam1/snapshot.jpg");
        EXPECT_EQ(r.status, 503) << r.statusLine;
        EXPECT_NE(r.body.find("too many clients"), std::string::npos);
        EXPECT_TRUE(r.closed);
    }
    EXPECT_EQ(server.stats().connectionsRefused, 2u);
    // Destroying the client closes its socket, but the server learns of it a little later, hence
    // the polling. A request sent at once could still be refused.
    watching.pop_back();
    ASSERT_TRUE(eventually([&] { return server.stats().connectionsOpen < 3; }));
    EXPECT_EQ(get(server.port(), "/camera/cam1/snapshot.jpg").status, 200);
    // The watchers were not disturbed.
    feed.push();
    // Each watcher already has one part, so a total of 2 needs exactly the picture just pushed.
    EXPECT_TRUE(watching[0]->readParts(2, 5000ms));
}

// Puts one client that never reads beside one that does, on the same camera. The first must be
// dropped after the stall timeout, while the second keeps getting newer pictures before and after
// that.
TEST(ServeStream, AClientThatStopsReadingIsDroppedWithoutStallingTheOthers) {
    FakeFeed feed("cam1", 320, 240); // noise: about 100 kB per JPEG
    ServerConfig config = loopbackConfig();
    // This small send buffer and the 4096-byte receive buffer of the stalled client together hold
    // far less than one noise picture, so its very first part gets stuck halfway.
    config.socketSendBuffer = 16 * 1024;
    // Long enough that the reading client, whose kernel buffers take several
    // parts, is never taken for a stalled one while this thread is held up.
    config.sendStallTimeout = 3000ms;
    LiveServer server(config, {&feed});
    feed.pushNoise(1);
    // Connects with a small receive buffer and never reads.
    Connection stalled(server.port(), 4096);
    ASSERT_TRUE(stalled.send("GET /camera/cam1/stream.mjpeg HTTP/1.1\r\n\r\n"));
    StreamClient reader(server.port(), "/camera/cam1/stream.mjpeg");
    ASSERT_TRUE(reader.readParts(1, 5000ms));
    std::uint64_t last = 0;
    {
        Publisher publisher(feed, 20ms, true);
        // The reading client keeps getting new pictures while the other is
        // stuck, and after it has been dropped.
        for (int round = 0; round < 3; ++round) {
            // Taken anew each round, since readParts counts from the start of the connection: with
            // 6 parts in hand the round waits for 11.
            const std::size_t have = reader.reader().parts().size();
            ASSERT_TRUE(reader.readParts(have + 5, 10000ms)) << "round " << round;
            last = std::stoull(reader.reader().parts().back().headers["x-picture-sequence"]);
            // Waiting in the middle round guarantees that the last round runs after the drop.
            // Without it all three rounds might finish before the stall timeout.
            if (round == 1) {
                ASSERT_TRUE(
                    eventually([&] { return server.stats().clientsDropped == 1; }, 10000ms));
            }
        }
    }
    // The first part and three rounds of five give at least 16 parts. As sequences only grow, the
    // last one must be well past 10.
    EXPECT_GT(last, 10u);
    // Pictures the reader skipped (it was still taking an earlier one) are
    // counted; how many depends on the machine's speed. The stalled client
    // never finished its first part, so it skipped none.
    std::uint64_t skipped = 0;
    std::uint64_t previous = 0;
    for (auto& part : reader.reader().parts()) {
        const std::uint64_t sequence = std::stoull(part.headers["x-picture-sequence"]);
        // The first part has no predecessor: pictures from before this client connected were not
        // skipped by it.
        if (previous != 0) {
            // Counts the numbers missing between two parts: from 4 to 7 two pictures were skipped,
            // 7 - 4 - 1 = 2.
            skipped += sequence - previous - 1;
        }
        previous = sequence;
    }
    // At least, not equal: the server may have skipped more pictures after the last part that was
    // read here.
    EXPECT_GE(server.delivery("cam1").framesDropped, skipped);
    // Still 1 at the end, so the reading client was not dropped as well.
    EXPECT_EQ(server.stats().clientsDropped, 1u);
    // The stalled client finds its connection closed once it reads.
    stalled.readToEnd(5000ms);
    EXPECT_TRUE(stalled.closed());
}

// Two clients watch each camera, and the encoding counters show whether the work is shared: camera
// a gets 5 pictures and each of its clients takes all 5, so encoding per client would count 10.
TEST(ServeStream, SeveralCamerasAndClientsShareOneEncodingPerPicture) {
    FakeFeed a("a"), b("b");
    LiveServer server(loopbackConfig(), {&a, &b});
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<StreamClient>(
            server.port(), i % 2 ? "/camera/b/stream.mjpeg" : "/camera/a/stream.mjpeg"));
    }
    // All four streams must be registered before the first push, or a late client would miss
    // pictures and wait in vain for its part count.
    ASSERT_TRUE(eventually([&] {
        return server.delivery("a").streamClients == 2 && server.delivery("b").streamClients == 2;
    }));
    for (int i = 0; i < 5; ++i) {
        a.push();
        b.push();
        b.push();
        for (auto& c : clients) {
            // Camera a gets one picture per round and so must yield one part per round. Camera b
            // gets two, of which a client may skip the first, so one new part is all that can be
            // asked.
            ASSERT_TRUE(c->readParts(static_cast<std::size_t>(i + 1), 5000ms));
        }
    }
    // Every client ends at its camera's newest picture.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string newest = i % 2 ? "10" : "5";
        // Looks the last part up on each call, because the loop below adds parts.
        auto last = [&] {
            return clients[i]->reader().parts().back().headers["x-picture-sequence"];
        };
        // A client of b may still have parts on the way, so it reads on until the newest one
        // arrives. The bound of 10 ends the loop when that picture does not come, and the check
        // after it then fails.
        for (int k = 0; k < 10 && last() != newest; ++k) {
            clients[i]->readParts(clients[i]->reader().parts().size() + 1, 1000ms);
        }
        EXPECT_EQ(last(), newest) << "client " << i;
    }
    // An upper bound only: a picture replaced by a newer one before it is encoded needs no
    // encoding at all.
    EXPECT_LE(server.delivery("a").framesEncoded, 5u);
    EXPECT_LE(server.delivery("b").framesEncoded, 10u);
}

// The test's reader must be strict for the framing test to mean anything:
// it accepts a correct body and refuses the usual mistakes.
TEST(ServeStream, TheStrictReaderRefusesBrokenFraming) {
    // This is 13 bytes long: two markers of 2 bytes around 9 characters. The fixed Content-Length
    // of 13 in the bare LF case is therefore right, and the line ends alone are its fault.
    const std::string jpeg = "\xFF\xD8 picture \xFF\xD9";
    const std::string part =
        "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" +
        jpeg;
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
        bool good;
    };
    const std::string type = "multipart/x-mixed-replace;boundary=B1";
    // Each bad case departs from the correct one in one respect, so a refusal can be put down to
    // it. With a length of 5, for example, the reader finds the rest of the picture where the line
    // end and delimiter should be.
    const Case cases[] = {
        {"correct", type, "--B1\r\n" + part + "\r\n--B1\r\n" + part + "\r\n--B1--", true},
        {"no delimiter before the first part", type, part + "\r\n--B1\r\n", false},
        {"dashes in the boundary parameter", "multipart/x-mixed-replace;boundary=--B1",
         "----B1\r\n" + part + "\r\n----B1\r\n", false},
        {"bare LF line ends", type,
         "--B1\nContent-Type: image/jpeg\nContent-Length: 13\n\n" + jpeg + "\n--B1\n", false},
        {"content length too short", type,
         "--B1\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\n" + jpeg + "\r\n--B1\r\n",
         false},
        {"no content length", type,
         "--B1\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg + "\r\n--B1\r\n", false},
        {"no CRLF before the next delimiter", type,
         "--B1\r\n" + part + "--B1\r\n" + part + "\r\n--B1\r\n", false},
    };
    for (const Case& c : cases) {
        MultipartReader reader;
        const std::vector<std::uint8_t> bytes(c.body.begin(), c.body.end());
        // Body bytes are fed only if the content type was accepted, and at least one part must
        // come out: a reader that silently found nothing would otherwise count as accepting.
        const bool good =
            reader.start(c.contentType) && reader.feed(bytes) && !reader.parts().empty();
        EXPECT_EQ(good, c.good) << c.name << ": " << reader.error();
    }
}

// A camera without a picture for more than 5 s is not shown as live: its
// snapshot and stream answer 503 with Retry-After and the reason, unless
// ?stale=1 asks for the old picture, which then says its age.
TEST(ServeSnapshot, AStaleCameraAnswers503WithTheReasonUnlessStaleIsAsked) {
    FakeFeed feed;
    FakeFeed frozen("frozen");
    LiveServer server(loopbackConfig(), {&feed, &frozen});
    const std::uint64_t old = feed.push({}, mxpegserve::WallClock::now() - 12s, 12000ms);
    feed.offline("the camera refused the connection");
    for (const std::string path : {"/camera/cam1/snapshot.jpg", "/camera/cam1/stream.mjpeg"}) {
        SCOPED_TRACE(path);
        Response r = get(server.port(), path);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.headers["retry-after"], "5");
        EXPECT_NE(r.body.find("has had no picture for 12 s: the camera refused the connection"),
                  std::string::npos)
            << r.body;
    }
    Response r = get(server.port(), "/camera/cam1/snapshot.jpg?stale=1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(std::stoull(r.headers["x-picture-sequence"]), old);
    EXPECT_GE(std::stod(r.headers["x-picture-age"]), 11.9);
    EXPECT_TRUE(isFlat(decodeJpeg(std::vector<std::uint8_t>(r.body.begin(), r.body.end())),
                       FakeFeed::colourOf(old)));
    StreamClient stale(server.port(), "/camera/cam1/stream.mjpeg?stale=1");
    ASSERT_TRUE(stale.readParts(1, 5000ms));
    EXPECT_EQ(std::stoull(stale.reader().parts()[0].headers["x-picture-sequence"]), old);

    // A camera whose capture still runs but brings no picture: the answer
    // says why in words too.
    frozen.push({}, mxpegserve::WallClock::now() - 12s, 12000ms);
    for (const std::string path : {"/camera/frozen/snapshot.jpg", "/camera/frozen/stream.mjpeg"}) {
        SCOPED_TRACE(path);
        const Response answer = get(server.port(), path);
        EXPECT_EQ(answer.status, 503);
        EXPECT_NE(answer.body.find("camera frozen has had no picture for 12 s: the camera stopped "
                                   "sending pictures\n"),
                  std::string::npos)
            << answer.body;
    }

    const std::uint64_t fresh = feed.push();
    r = get(server.port(), "/camera/cam1/snapshot.jpg");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(std::stoull(r.headers["x-picture-sequence"]), fresh);
    EXPECT_LT(std::stod(r.headers["x-picture-age"]), 5.0);
}

// ?width=W scales the picture before encoding (to the smallest width of
// the server's ladder that is at least W; never above the picture's own),
// for snapshots and for every part of a stream; bad values are refused.
TEST(ServeStream, WidthScalesThePictureBeforeEncoding) {
    FakeFeed feed("cam1", 640, 480);
    LiveServer server(loopbackConfig(), {&feed});
    feed.push();
    // All results keep the 4:3 shape: 300 goes up to 320 x 240, 480 gives 480 x 360, and 4000
    // stays at 640 x 480 because a picture is not enlarged.
    struct Case {
        std::string query;
        int width, height;
    } cases[] = {{"", 640, 480},           {"?width=320", 320, 240},  {"?width=300", 320, 240},
                 {"?width=160", 160, 120}, {"?width=4000", 640, 480}, {"?x=1&width=480", 480, 360}};
    // Keeps running through all the cases, since every stream below needs three different
    // pictures. The newest sequence is thus unknown to the test, and the expected colour is taken
    // from each answer's own header.
    Publisher publisher(feed, 10ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        Response r = get(server.port(), "/camera/cam1/snapshot.jpg" + c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        const Decoded snapshot =
            decodeJpeg(std::vector<std::uint8_t>(r.body.begin(), r.body.end()));
        ASSERT_TRUE(snapshot.ok);
        EXPECT_EQ(snapshot.width, c.width);
        EXPECT_EQ(snapshot.height, c.height);
        EXPECT_TRUE(
            isFlat(snapshot, FakeFeed::colourOf(std::stoull(r.headers["x-picture-sequence"]))));
        StreamClient stream(server.port(), "/camera/cam1/stream.mjpeg" + c.query);
        // Three parts, so that the scaling is seen to last beyond the first picture.
        ASSERT_TRUE(stream.readParts(3, 10000ms));
        for (auto& part : stream.reader().parts()) {
            const Decoded picture = decodeJpeg(part.body);
            ASSERT_TRUE(picture.ok);
            EXPECT_EQ(picture.width, c.width);
            EXPECT_EQ(picture.height, c.height);
            EXPECT_TRUE(isFlat(
                picture, FakeFeed::colourOf(std::stoull(part.headers["x-picture-sequence"]))));
        }
    }
    // Covers a number out of range, text in place of a number, an empty value and a flag other
    // than 1. Each is tried on both endpoints, so fps is checked for snapshots as well.
    for (const std::string bad :
         {"?width=5", "?width=x", "?fps=0", "?fps=101", "?fps=", "?stale=2"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(get(server.port(), "/camera/cam1/stream.mjpeg" + bad).status, 400);
        EXPECT_EQ(get(server.port(), "/camera/cam1/snapshot.jpg" + bad).status, 400);
    }
}

// ?fps=N: a stream sends at most one part per 1/N s, however fast the
// camera is: over any span no more than span x N + 1 parts.
TEST(ServeStream, FpsLimitsThePartsOfOneStream) {
    FakeFeed feed;
    LiveServer server(loopbackConfig(), {&feed});
    feed.push();
    Publisher publisher(feed, 5ms);
    // Taken before the clients connect, and the end is taken after the last read, so the span
    // covers the stream's whole life. A span measured too short would make the limit unfairly
    // tight.
    const auto start = Clock::now();
    StreamClient limited(server.port(), "/camera/cam1/stream.mjpeg?fps=10");
    StreamClient full(server.port(), "/camera/cam1/stream.mjpeg");
    // Read first, while the limited stream's parts wait in its socket; they are collected by the
    // next call.
    ASSERT_TRUE(full.readParts(40, 10000ms));
    // The total of 1000 is out of reach at this rate, so the call runs to its timeout and its
    // false result is expected.
    limited.readParts(1000, 1500ms); // everything that comes in 1.5 s
    const double span = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t parts = limited.reader().parts().size();
    EXPECT_GE(parts, 1u);
    // For a span of 1.8 s at most 19 parts may have come: 18 intervals and the one sent at the
    // start.
    EXPECT_LE(static_cast<double>(parts), span * 10 + 1) << span << " s";
    EXPECT_LT(parts, full.reader().parts().size());
}

// A CTX text whose bytes are not UTF-8 (a Latin-1 camera) still gives valid
// JSON: the bytes come out as \u00XX escapes, nothing else changes.
TEST(ServeStatus, CtxBytesThatAreNotUtf8GiveValidJson) {
    FakeFeed feed;
    LiveServer server(loopbackConfig(), {&feed});
    // Mixes three lone high bytes, quotes that need escaping, and one valid two-byte UTF-8
    // sequence, so the encoder has to tell them apart within one text.
    feed.push("caf\xE9 \x80\xFF \"q\" \xC3\xA9");
    for (const std::string path : {"/status.json", "/camera/cam1/status.json"}) {
        SCOPED_TRACE(path);
        const Response r = get(server.port(), path);
        ASSERT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(R"("ctx":"caf\u00e9 \u0080\u00ff \"q\" )"
                              "\xC3\xA9\""),
                  std::string::npos)
            << r.body;
        std::size_t highBytes = 0;
        for (const char c : r.body) {
            // Where plain char is signed, a byte such as 0xC3 is negative and would not compare as
            // 0x80 or more without the cast.
            highBytes += static_cast<unsigned char>(c) >= 0x80 ? 1 : 0;
        }
        EXPECT_EQ(highBytes, 2u) << "only the valid two-byte sequence passes unescaped";
    }
}

// setFeeds: a feed kept goes on without a break for its clients (the same
// stream connection, newer pictures, its counters and id), a feed let go
// has its clients closed and is no longer referred to (it is destroyed
// here while the server runs on), a new feed whose id is taken is the one
// renamed, and the page's order is the one given.
TEST(ServeFeeds, SetFeedsKeepsWhatStaysAndLetsGoOfTheRest) {
    FakeFeed keep("keep");
    FakeFeed taken("keep"); // a new camera with the id of a served one
    FakeFeed fresh("fresh");
    // Owned by pointer so that the test can destroy it in the middle, while the server is still
    // running.
    auto gone = std::make_unique<FakeFeed>("gone");
    LiveServer server(loopbackConfig(), {&keep, gone.get()});
    // Runs on through the change of feeds, so the kept stream has pictures before, during and
    // after it.
    Publisher publishKeep(keep, 10ms);
    StreamClient keepViewer(server.port(), "/camera/keep/stream.mjpeg");
    StreamClient goneViewer(server.port(), "/camera/gone/stream.mjpeg");
    {
        // Ends with the block, because its thread must have stopped pushing before the feed is
        // destroyed below.
        Publisher publishGone(*gone, 10ms);
        ASSERT_TRUE(keepViewer.readParts(3, 10000ms));
        ASSERT_TRUE(goneViewer.readParts(1, 10000ms));
    }
    const std::uint64_t deliveredBefore = server.delivery("keep").framesDelivered;

    // The newcomer is put first in the list on purpose: the id stays with the feed already served,
    // not with the one that comes first.
    const std::vector<mxpegserve::IdChange> changes = server.setFeeds({&taken, &keep, &fresh});
    gone.reset();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].index, 0u);
    EXPECT_EQ(changes[0].to, "keep-2");
    EXPECT_EQ(keep.id(), "keep");
    EXPECT_EQ(taken.id(), "keep-2");

    // Parts sent earlier may still be waiting in the socket, so everything is read before the
    // close can be seen.
    goneViewer.connection().readToEnd(10000ms);
    EXPECT_TRUE(goneViewer.connection().closed());
    const std::size_t partsBefore = keepViewer.reader().parts().size();
    // Five parts beyond those already stored must come over the same connection, which shows that
    // the stream went on after the change.
    ASSERT_TRUE(keepViewer.readParts(partsBefore + 5, 10000ms));
    EXPECT_FALSE(keepViewer.connection().closed());
    std::uint64_t last = 0;
    for (auto& part : keepViewer.reader().parts()) {
        const std::uint64_t sequence = std::stoull(part.headers["x-picture-sequence"]);
        EXPECT_GT(sequence, last);
        last = sequence;
    }
    EXPECT_GT(server.delivery("keep").framesDelivered, deliveredBefore);
    // The viewer is counted once: keeping the feed neither lost its client nor registered it
    // again.
    EXPECT_EQ(server.delivery("keep").streamClients, 1);

    EXPECT_EQ(get(server.port(), "/camera/gone/status.json").status, 404);
    fresh.push();
    Response snapshot = get(server.port(), "/camera/fresh/snapshot.jpg");
    EXPECT_EQ(snapshot.status, 200) << snapshot.statusLine;
    const std::string all = get(server.port(), "/status.json").body;
    const std::size_t first = all.find("\"id\":\"keep-2\"");
    // The closing quote belongs to the search text; without it this would also match keep-2.
    const std::size_t second = all.find("\"id\":\"keep\"");
    const std::size_t third = all.find("\"id\":\"fresh\"");
    // Checking the third position is enough: npos is the largest value, so if either of the others
    // were missing, one of the two comparisons below would fail.
    ASSERT_NE(third, std::string::npos) << all;
    EXPECT_LT(first, second) << all;
    EXPECT_LT(second, third) << all;
    EXPECT_EQ(all.find("\"id\":\"gone\""), std::string::npos) << all;
}

// The members of the flat JSON object that starts at `at` ('{'): each
// name with its value text (a number, true, false, null or a string
// literal with its quotes).
std::map<std::string, std::string> objectMembers(const std::string& json, std::size_t at) {
    std::map<std::string, std::string> members;
    auto stringEnd = [&](std::size_t quote) {
        std::size_t q = quote + 1;
        while (q < json.size() && json[q] != '"') {
            q += json[q] == '\\' ? 2 : 1;
        }
        return q;
    };
    std::size_t p = at + 1;
    while (p < json.size() && json[p] == '"') {
        const std::size_t nameEnd = stringEnd(p);
        const std::string name = json.substr(p + 1, nameEnd - p - 1);
        p = nameEnd + 2; // past the quote and the colon
        const std::size_t valueEnd =
            json[p] == '"' ? stringEnd(p) + 1 : json.find_first_of(",}", p);
        members[name] = json.substr(p, valueEnd - p);
        p = valueEnd < json.size() && json[valueEnd] == ',' ? valueEnd + 1 : json.size();
    }
    return members;
}

// Every counter of status.json is a metric of /metrics with the same value
// (null, a count the plug-in does not give, is 0 there), named after its
// key, with its HELP and TYPE lines; a camera's under its camera label.
// Readings that are not counts (sizes, times, sequence numbers, the frame
// rate) have none. Two cameras with distinct values, so that a metric that
// reads the wrong counter or camera shows.
TEST(ServeStatus, MetricsHaveEveryCounterOfStatusJsonWithItsValue) {
    FakeFeed lobby("lobby", 32, 16);
    FakeFeed yard("yard", 16, 16);
    LiveServer server(loopbackConfig(), {&lobby, &yard});
    lobby.push();
    lobby.push();
    yard.push();
    lobby.counters([](mxpegserve::FeedCounters& c) {
        c.reconnects = 3;
        c.decodingErrors = 5;
        c.networkErrors = 7;
        c.startFailures = 11;
        c.networkBytes = 13013;
        c.captureDropped = 17;
    });
    yard.counters([](mxpegserve::FeedCounters& c) {
        c.reconnects = 19;
        c.startFailures = 23; // the plug-in's own counts unknown: null
    });
    ASSERT_EQ(get(server.port(), "/camera/lobby/snapshot.jpg").status, 200);
    ASSERT_EQ(get(server.port(), "/camera/nope/snapshot.jpg").status, 404);
    ASSERT_EQ(request(server.port(), "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n").status, 405);

    const std::string status = get(server.port(), "/status.json").body;
    const std::string metrics = get(server.port(), "/metrics").body;
    const std::set<std::string> readings = {"sequence",
                                            "width",
                                            "height",
                                            "fps",
                                            "retry_in_ms",
                                            "ctx_sequence",
                                            "last_picture_unix_ms",
                                            "last_picture_age_ms",
                                            "last_picture_time",
                                            "offline_since"};
    // The metric of a status member: its name, or "" when there is none.
    auto metricOf = [&](const std::string& key) -> std::string {
        for (const std::string& name : {"mxpeg_serve_" + key + "_total", "mxpeg_serve_" + key}) {
            const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
            if (metrics.find("# TYPE " + name + (total ? " counter\n" : " gauge\n")) !=
                std::string::npos) {
                EXPECT_NE(metrics.find("# HELP " + name + " "), std::string::npos) << name;
                return name;
            }
        }
        return {};
    };
    auto isCount = [](const std::string& value) {
        return value == "null" ||
               (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos);
    };
    int camerasSeen = 0;
    std::set<std::string> compared;
    for (std::size_t at = status.find("{\"id\":"); at != std::string::npos;
         at = status.find("{\"id\":", at + 1)) {
        const auto members = objectMembers(status, at);
        const std::string id = members.at("id").substr(1, members.at("id").size() - 2);
        ++camerasSeen;
        for (const auto& [key, value] : members) {
            if (readings.count(key) != 0 || !isCount(value)) {
                continue;
            }
            SCOPED_TRACE(id + " " + key);
            const std::string name = metricOf(key);
            ASSERT_FALSE(name.empty()) << "no metric for the status.json counter " << key;
            EXPECT_EQ(metricValue(metrics, name + "{camera=\"" + id + "\"}"),
                      value == "null" ? "0" : value);
            compared.insert(key);
        }
    }
    EXPECT_EQ(camerasSeen, 2);
    // The test saw the counters it is about (the others too, whatever they are).
    for (const char* key : {"frames_received", "frames_delivered", "frames_dropped",
                            "capture_frames_dropped", "network_bytes_received", "bytes_sent"}) {
        EXPECT_EQ(compared.count(key), 1u) << key;
    }
    EXPECT_EQ(jsonValue(status, "capture_frames_dropped", status.find("\"id\":\"yard\"")), "null");

    // The server's own counters: the /metrics request is one connection
    // later than the status.json one, so its counts are at least as high.
    const auto serverMembers = objectMembers(status, status.find('{', status.find("\"server\":")));
    std::set<std::string> serverCompared;
    for (const auto& [key, value] : serverMembers) {
        if (!isCount(value)) {
            continue;
        }
        SCOPED_TRACE("server " + key);
        const std::string name = metricOf(key);
        ASSERT_FALSE(name.empty()) << "no metric for the server's " << key;
        const auto metric = metricValue(metrics, name);
        ASSERT_TRUE(metric.has_value());
        if (name.find("_total") != std::string::npos) {
            EXPECT_GE(std::stoll(*metric), std::stoll(value));
        }
        serverCompared.insert(key);
    }
    for (const char* key : {"connections_accepted", "connections_open", "bad_requests"}) {
        EXPECT_EQ(serverCompared.count(key), 1u) << key;
    }
    EXPECT_EQ(metricValue(metrics, "mxpeg_serve_bad_requests_total"), "1");
}

// -v: one line per request, "PEER METHOD TARGET -> STATUS", written when
// the answer's status line is queued, so a client that has read that line
// finds its request logged. Streams, snapshots that wait for a picture and
// every refusal alike; bytes that are no text are escaped, so a line stays
// one line of text; a request the server never answered says so.
TEST(ServeRequests, LogsEveryRequestWithItsPeerAndTheStatusOfItsAnswer) {
    std::mutex mutex;
    std::vector<std::string> lines;
    auto logged = [&](const std::string& peer) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const std::string& line : lines) {
            if (line.rfind(peer + " ", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    };
    ServerConfig config = loopbackConfig();
    config.requestTimeout = 300ms;
    config.snapshotTimeout = 300ms;
    config.requestLog = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    FakeFeed live("live");
    FakeFeed frozen("frozen");
    live.push();
    frozen.push({}, mxpegserve::WallClock::now() - 12s, 12000ms);
    // A connection's "ADDRESS:PORT" as the server sees it.
    auto peerOf = [](const Connection& c) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &length);
        return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    };
    // Sends the request and reads until the answer's head has come (or the
    // connection ends).
    auto answerHead = [](Connection& c, const std::string& text) {
        c.send(text);
        const auto deadline = Clock::now() + 10000ms;
        while (c.text().find("\r\n\r\n") == std::string::npos && Clock::now() < deadline &&
               c.readSome(deadline)) {
        }
        return parseResponse(c.text(), false).status;
    };
    {
        LiveServer server(config, {&live, &frozen});
        struct Case {
            const char* name;
            std::string request;
            std::string logged; // METHOD TARGET as the log shows them
            int status;
            // Bytes refused as soon as they cannot be a request are shown as
            // far as they had come: at least this much of `logged` (0: all).
            std::size_t atLeast = 0;
        };
        const std::string tls("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
        const Case cases[] = {
            {"page", "GET / HTTP/1.1\r\n\r\n", "GET /", 200},
            {"status", "GET /status.json HTTP/1.0\r\n\r\n", "GET /status.json", 200},
            {"snapshot", "GET /camera/live/snapshot.jpg HTTP/1.1\r\n\r\n",
             "GET /camera/live/snapshot.jpg", 200},
            {"stream", "GET /camera/live/stream.mjpeg?fps=5 HTTP/1.1\r\n\r\n",
             "GET /camera/live/stream.mjpeg?fps=5", 200},
            {"head of a stream", "HEAD /camera/live/stream.mjpeg HTTP/1.1\r\n\r\n",
             "HEAD /camera/live/stream.mjpeg", 200},
            {"snapshot of a stale camera", "GET /camera/frozen/snapshot.jpg HTTP/1.1\r\n\r\n",
             "GET /camera/frozen/snapshot.jpg", 503},
            {"stream of a stale camera", "GET /camera/frozen/stream.mjpeg HTTP/1.1\r\n\r\n",
             "GET /camera/frozen/stream.mjpeg", 503},
            {"snapshot that waits in vain",
             "GET /camera/live/snapshot.jpg?after=1 HTTP/1.1\r\n\r\n",
             "GET /camera/live/snapshot.jpg?after=1", 503},
            {"unknown camera", "GET /camera/nope/status.json HTTP/1.1\r\n\r\n",
             "GET /camera/nope/status.json", 404},
            {"bad option", "GET /camera/live/snapshot.jpg?width=5 HTTP/1.1\r\n\r\n",
             "GET /camera/live/snapshot.jpg?width=5", 400},
            {"post", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST /", 405},
            {"head never ends", "GET /metrics HTTP/1.1\r\nHost: x\r\n", "GET /metrics", 408},
            {"request line too long", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n",
             "GET /" + std::string(195, 'a') + "...", 414},
            {"a TLS hello", tls, "\\x16\\x03\\x01\\x02\\x00\\x01\\x00\\x01\\xfc\\x03\\x03", 400, 4},
            {"control bytes in a line", "GET /\x1b[2J HTTP/1.1\r\n\r\n", "GET /\\x1b[2J", 400, 9},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Connection connection(server.port());
            ASSERT_TRUE(connection.connected());
            const std::string peer = peerOf(connection);
            EXPECT_EQ(answerHead(connection, c.request), c.status);
            const std::vector<std::string> lines = logged(peer);
            ASSERT_EQ(lines.size(), 1u);
            const std::string head = peer + " ";
            const std::string tail = " -> " + std::to_string(c.status);
            ASSERT_GE(lines[0].size(), head.size() + tail.size()) << lines[0];
            EXPECT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
            EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
            const std::string what =
                lines[0].substr(head.size(), lines[0].size() - head.size() - tail.size());
            if (c.atLeast == 0) {
                EXPECT_EQ(what, c.logged);
            } else {
                EXPECT_GE(what.size(), c.atLeast) << what;
                EXPECT_EQ(c.logged.rfind(what, 0), 0u) << what << " is no start of " << c.logged;
            }
        }
    }
    // A snapshot that waits holds the one client place: the next request
    // is refused (503), and the waiting one is never answered, as the
    // server stops first.
    config.maxClients = 1;
    config.snapshotTimeout = 60000ms;
    auto server = std::make_unique<LiveServer>(config, std::vector<mxpegserve::CameraFeed*>{&live});
    Connection waiting(server->port());
    const std::string waitingPeer = peerOf(waiting);
    ASSERT_TRUE(waiting.send("GET /camera/live/snapshot.jpg?after=1 HTTP/1.1\r\n\r\n"));
    // It waits once the newest picture has been encoded for it: nothing
    // else asks this server for one.
    ASSERT_TRUE(eventually([&] { return server->delivery("live").framesEncoded == 1; }, 10000ms));
    Connection refused(server->port());
    const std::string refusedPeer = peerOf(refused);
    EXPECT_EQ(answerHead(refused, "GET /status.json HTTP/1.1\r\n\r\n"), 503);
    EXPECT_EQ(logged(refusedPeer),
              std::vector<std::string>{refusedPeer + " GET /status.json -> 503"});
    EXPECT_TRUE(logged(waitingPeer).empty());
    server.reset();
    EXPECT_EQ(logged(waitingPeer),
              std::vector<std::string>{waitingPeer + " GET /camera/live/snapshot.jpg?after=1 -> no "
                                                     "answer (the connection ended first)"});
}

} // namespace
} // namespace servetest
