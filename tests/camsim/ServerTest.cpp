// The simulated camera over real loopback TCP.

#include "camsim/Server.h"
#include "CamsimSupport.h"
#include "MarkerScanner.h"
#include "camsim/ExpectedPicture.h"
#include "support/LoopbackClient.h"
#include "support/Scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using camsim::Fault;
using camsim::StreamKind;
using haldentest::End;
using haldentest::LoopbackClient;
using Bytes = std::vector<std::uint8_t>;

// A small scene keeps the streams cheap: 4 x 3 tiles.
const camsim::SceneConfig kSmallScene{.width = 64, .height = 48, .ctxInterval = 3};

camsim::ServerConfig fastConfig() {
    camsim::ServerConfig config;
    config.scene = kSmallScene;
    config.fps = 0; // as fast as the client reads, whatever the request asks
    config.maxLifetime = 20s;
    return config;
}

// Frames 0..count-1 of a fresh replay of what `camera` gets.
std::vector<Bytes> replay(const camsim::SceneConfig& scene, std::string_view camera,
                          StreamKind kind, int count) {
    camsim::SceneStream stream(scene, camera, kind);
    std::vector<Bytes> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back(stream.nextFrame());
    }
    return frames;
}

Bytes headAnd(const std::vector<Bytes>& frames) {
    Bytes out(camsimtest::kHead.begin(), camsimtest::kHead.end());
    for (const Bytes& f : frames) {
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

Bytes prefix(const Bytes& bytes, std::size_t size) {
    return Bytes(bytes.begin(),
                 bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, bytes.size())));
}

std::string text(const std::vector<std::uint8_t>& payload) {
    return std::string(payload.begin(), payload.end());
}

TEST(CamsimServer, LogsTheRequestAndStreamsTheWritersFrames) {
    camsim::Server server(fastConfig());
    const int frameCount = 7;
    for (const auto& [stream, kind] :
         {std::pair{"MxPEG", StreamKind::MxPEG}, std::pair{"full", StreamKind::Full}}) {
        SCOPED_TRACE(stream);
        const std::size_t logged = server.requests().size();
        LoopbackClient client("127.0.0.1", server.port());
        ASSERT_TRUE(client.connected());
        const std::string request = camsimtest::streamRequest(stream, "left%20cam%261", 20);
        ASSERT_TRUE(client.send(request));
        const Bytes expected = headAnd(replay(kSmallScene, "left cam&1", kind, frameCount));
        EXPECT_EQ(client.readAtLeast(expected.size(), 10s), End::Open);
        const Bytes received = prefix(client.received(), expected.size());
        ASSERT_EQ(received, expected);

        // Logged before the head went out, so it is there now.
        const auto log = server.requests();
        ASSERT_EQ(log.size(), logged + 1);
        const camsim::RequestRecord& record = log.back();
        EXPECT_EQ(record.requestLine, request.substr(0, request.find('\r')));
        EXPECT_EQ(record.status, 200);
        EXPECT_EQ(record.stream, stream);
        EXPECT_EQ(record.camera, "left cam&1");
        EXPECT_EQ(record.fps, 20);
        EXPECT_EQ(record.error, "current");

        // The layout as an independent walker reads it.
        const auto scanned = writertest::scanStream(received);
        ASSERT_TRUE(scanned.ok) << scanned.error;
        EXPECT_EQ(scanned.head, camsimtest::kHead);
        ASSERT_EQ(scanned.frames.size(), static_cast<std::size_t>(frameCount));
        for (int i = 0; i < frameCount; ++i) {
            SCOPED_TRACE(i);
            const writertest::ScannedFrame& frame = scanned.frames[static_cast<std::size_t>(i)];
            const bool partial = kind == StreamKind::MxPEG && i > 0;
            EXPECT_EQ(frame.find(0xFE, "MXM").has_value(), partial);
            const auto textComment = frame.find(0xFE, "#:M1IMG");
            ASSERT_EQ(textComment.has_value(), i % 3 == 0);
            if (textComment) {
                EXPECT_EQ(text(*textComment), "#:M1IMG\r\nCTX=camera=left cam&1\r\nCTX=frame=" +
                                                  std::to_string(i) + "\r\n");
            }
            const auto mxf = frame.find(0xFE, "MXF");
            ASSERT_TRUE(mxf.has_value());
            EXPECT_EQ((*mxf)[20], i); // the frame number, little-endian
        }
    }
}

TEST(CamsimServer, ExpectedPicturesFollowTheScene) {
    // A partial frame leaves the canvas as coding the whole picture would:
    // unchanged tiles keep the coefficients of identical pixels. So the
    // picture expected after MxPEG frame i equals the decode of full frame i
    // as the server sent it, and resembles the scene's picture i.
    const camsim::SceneConfig scene{.width = 96, .height = 64, .objects = 2};
    camsim::ServerConfig config = fastConfig();
    config.scene = scene;
    camsim::Server server(config);
    LoopbackClient client("127.0.0.1", server.port());
    ASSERT_TRUE(client.send(camsimtest::streamRequest("full", "pictures", 0)));
    const auto fullFrames = replay(scene, "pictures", StreamKind::Full, 5);
    ASSERT_EQ(client.readAtLeast(headAnd(fullFrames).size(), 10s), End::Open);
    const auto scanned =
        writertest::scanStream(prefix(client.received(), headAnd(fullFrames).size()));
    ASSERT_TRUE(scanned.ok) << scanned.error;
    ASSERT_EQ(scanned.frames.size(), 5U);

    const camsim::SceneStream source(scene, "pictures", StreamKind::MxPEG);
    std::size_t offset = camsimtest::kHead.size();
    mxpegwriter::RgbImage previous;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto& frame = fullFrames[static_cast<std::size_t>(i)];
        const std::span<const std::uint8_t> sent(client.received().data() + offset, frame.size());
        offset += frame.size();
        const mxpegwriter::RgbImage fromWire = camsim::decodeAsMxpeg(sent);
        const mxpegwriter::RgbImage expected =
            camsim::expectedPicture(scene, "pictures", StreamKind::MxPEG, i);
        EXPECT_TRUE(fromWire == expected);
        EXPECT_FALSE(expected == previous); // the scene moves
        previous = expected;

        const mxpegwriter::RgbImage original = source.scenePicture(i);
        ASSERT_EQ(original.pixels.size(), expected.pixels.size());
        long long sum = 0;
        for (std::size_t p = 0; p < original.pixels.size(); ++p) {
            sum += std::abs(int{original.pixels[p]} - int{expected.pixels[p]});
        }
        // The decoder's colour factors are not the encoder's JFIF ones, so
        // colours shift a little; a wrong or black picture is far off.
        EXPECT_LT(static_cast<double>(sum) / static_cast<double>(original.pixels.size()), 20.0);
    }
}

TEST(CamsimServer, AnswersBadRequestsAndCloses) {
    camsim::ServerConfig config = fastConfig();
    config.requestTimeout = 300ms;
    camsim::Server server(config);
    struct Case {
        const char* name;
        std::string request;
        std::string answer; // start of the status line
        std::string logged; // request line in the log
    };
    const std::vector<Case> cases = {
        {"unknown path", "GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 ",
         "GET /index.html HTTP/1.0"},
        {"not GET", "PUT /control/faststream.jpg HTTP/1.0\r\n\r\n", "HTTP/1.0 400 ",
         "PUT /control/faststream.jpg HTTP/1.0"},
        {"bad fps", "GET /control/faststream.jpg?fps=ten HTTP/1.0\n\n", "HTTP/1.0 400 ",
         "GET /control/faststream.jpg?fps=ten HTTP/1.0"},
        {"too large", "GET /" + std::string(9000, 'a'), "HTTP/1.0 400 ",
         "GET /" + std::string(8187, 'a')},
        {"nothing sent", "", "HTTP/1.0 408 ", ""},
        {"no empty line", "GET /control/faststream.jpg HTTP/1.0\r\n", "HTTP/1.0 408 ",
         "GET /control/faststream.jpg HTTP/1.0"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        LoopbackClient client("127.0.0.1", server.port());
        client.send(c.request);
        EXPECT_EQ(client.readToEnd(10s), End::Closed);
        EXPECT_EQ(client.text().substr(0, c.answer.size()), c.answer);
        ASSERT_TRUE(server.waitForRequests(i + 1, 5s));
        const camsim::RequestRecord record = server.requests()[i];
        EXPECT_EQ(record.requestLine, c.logged);
        EXPECT_EQ(record.status, std::stoi(c.answer.substr(9, 3)));
    }
    EXPECT_EQ(server.framesSent(), 0);
}

struct FaultCase {
    const char* name;
    Fault fault;
    End end;           // how the stream ends for the client
    std::size_t extra; // bytes after the head and the two whole frames
};

TEST(CamsimServer, FaultModesBehaveAsDocumented) {
    const auto frames = replay(kSmallScene, "f", StreamKind::MxPEG, 3);
    const Bytes twoFrames = headAnd({frames[0], frames[1]});
    const std::vector<FaultCase> cases = {
        {"close on accept", Fault::CloseOnAccept, End::Closed, 0},
        {"close mid-frame", Fault::CloseMidFrame, End::Closed, frames[2].size() / 2},
        {"stall on accept", Fault::StallOnAccept, End::Open, 0},
        {"stall after head", Fault::StallAfterHead, End::Open, 0},
        {"garbage", Fault::Garbage, End::Closed, 4096},
        {"finite", Fault::Finite, End::Closed, 0},
        {"reset", Fault::Reset, End::Reset, 0},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        camsim::ServerConfig config = fastConfig();
        config.fault = c.fault;
        config.faultFrames = 2;
        camsim::Server server(config);
        LoopbackClient client("127.0.0.1", server.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(camsimtest::streamRequest("MxPEG", "f", 0)));
        // A stall shows as nothing more arriving for a while.
        const auto wait = c.end == End::Open ? 300ms : 10000ms;
        EXPECT_EQ(client.readToEnd(wait), c.end);
        ASSERT_TRUE(server.waitForRequests(1, 5s));
        EXPECT_EQ(server.requests()[0].camera, "f");

        const Bytes& got = client.received();
        switch (c.fault) {
        case Fault::CloseOnAccept:
        case Fault::StallOnAccept:
            EXPECT_TRUE(got.empty());
            break;
        case Fault::Reset:
            // Bytes queued before the reset may or may not reach the client.
            EXPECT_EQ(got, prefix(twoFrames, got.size()));
            break;
        default:
            ASSERT_EQ(got.size(), twoFrames.size() + c.extra);
            EXPECT_EQ(prefix(got, twoFrames.size()), twoFrames);
            if (c.fault == Fault::CloseMidFrame) {
                EXPECT_TRUE(std::equal(got.begin() + static_cast<std::ptrdiff_t>(twoFrames.size()),
                                       got.end(), frames[2].begin()));
            }
            if (c.fault == Fault::Garbage) {
                EXPECT_EQ(got[twoFrames.size()], 0xFF);
                EXPECT_EQ(got[twoFrames.size() + 1], 0x01);
            }
            break;
        }
        if (c.end == End::Open) {
            server.stop(); // the stalled connection ends with the server
            EXPECT_EQ(client.readToEnd(10s), End::Closed);
        }
    }
}

TEST(CamsimServer, RefuseModeRefusesConnections) {
    camsim::ServerConfig config = fastConfig();
    config.fault = Fault::Refuse;
    camsim::Server server(config);
    ASSERT_NE(server.port(), 0);
    LoopbackClient client("127.0.0.1", server.port());
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.connectError(), ECONNREFUSED);
    EXPECT_EQ(server.connectionsAccepted(), 0);
}

// A camera unplugged behind a router: the port is there, but a connect
// never completes (its SYN is dropped), and nothing is ever accepted.
TEST(CamsimServer, UnreachableModeNeverCompletesAConnect) {
    camsim::ServerConfig config = fastConfig();
    config.fault = Fault::Unreachable;
    camsim::Server server(config);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(r != 0 && errno == EINPROGRESS) << "connect completed at once";
    }
    // A pending connect on loopback either completes or is refused within
    // microseconds; these stay pending however long one waits.
    for (const int fd : clients) {
        pollfd p{fd, POLLOUT, 0};
        EXPECT_EQ(::poll(&p, 1, 700), 0) << "a connect to an unreachable camera completed";
    }
    EXPECT_EQ(server.connectionsAccepted(), 0);
    EXPECT_TRUE(server.requests().empty());
    server.stop();
    for (const int fd : clients) {
        ::close(fd);
    }
}

// The Digest answer to a challenge, as a client computes it (RFC 7616, MD5).
std::string digestAnswer(const std::string& challenge, const std::string& user,
                         const std::string& password, const std::string& uri) {
    const auto param = [&](const std::string& name) {
        const std::size_t at = challenge.find(name + "=\"");
        const std::size_t from = at + name.size() + 2;
        return at == std::string::npos ? std::string()
                                       : challenge.substr(from, challenge.find('"', from) - from);
    };
    const std::string realm = param("realm");
    const std::string nonce = param("nonce");
    const std::string ha1 = camsim::hexDigest(false, user + ":" + realm + ":" + password);
    const std::string ha2 = camsim::hexDigest(false, "GET:" + uri);
    const std::string response =
        camsim::hexDigest(false, ha1 + ":" + nonce + ":00000001:c0ffee:auth:" + ha2);
    return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" +
           response + "\", opaque=\"camsim-opaque\"";
}

// A camera that loops on 401: the very answer that logs in to a camera
// asking for the same login is refused, as stale, with a fresh nonce, again
// and again. The first case shows the answer is a valid one.
TEST(CamsimServer, LoginLoopRefusesEveryLoginWithAFreshChallenge) {
    for (const Fault fault : {Fault::None, Fault::LoginLoop}) {
        SCOPED_TRACE(std::string(camsim::faultName(fault)));
        camsim::ServerConfig config = fastConfig();
        config.fault = fault;
        config.auth = {.scheme = camsim::AuthScheme::Digest, .user = "viewer", .password = "pw"};
        camsim::Server server(config);
        const std::string uri = "/control/faststream.jpg?stream=MxPEG&camera=f&fps=0&error=current";
        std::string challenge;
        std::vector<std::string> nonces;
        for (int round = 0; round < 4; ++round) {
            LoopbackClient client("127.0.0.1", server.port());
            ASSERT_TRUE(client.connected());
            std::string request = "GET " + uri + " HTTP/1.0\r\n";
            if (!challenge.empty()) {
                request +=
                    "Authorization: " + digestAnswer(challenge, "viewer", "pw", uri) + "\r\n";
            }
            ASSERT_TRUE(client.send(request + "\r\n"));
            const End end = client.readUntil(
                [](const auto& r) {
                    return std::string(r.begin(), r.end()).find("\r\n\r\n") != std::string::npos;
                },
                10s);
            ASSERT_NE(end, End::Failed);
            const std::string head = client.text().substr(0, client.text().find("\r\n\r\n"));
            if (fault == Fault::None && !challenge.empty()) {
                EXPECT_EQ(head.rfind("HTTP/1.0 200 OK", 0), 0u) << head;
                break;
            }
            ASSERT_EQ(head.rfind("HTTP/1.0 401 Unauthorized", 0), 0u) << head;
            const std::size_t field = head.find("WWW-Authenticate: ");
            ASSERT_NE(field, std::string::npos) << head;
            challenge = head.substr(field, head.find("\r\n", field) - field);
            EXPECT_EQ(challenge.find("stale=true") != std::string::npos, round > 0) << challenge;
            nonces.push_back(challenge.substr(challenge.find("nonce=")));
        }
        ASSERT_TRUE(server.waitForRequests(fault == Fault::None ? 2 : 4, 5s));
        const auto log = server.requests();
        if (fault == Fault::LoginLoop) {
            for (std::size_t i = 1; i < nonces.size(); ++i) {
                EXPECT_NE(nonces[i], nonces[i - 1]);
            }
            for (std::size_t i = 0; i < log.size(); ++i) {
                EXPECT_EQ(log[i].status, 401);
                EXPECT_EQ(log[i].stale, i > 0);
            }
        } else {
            EXPECT_EQ(log.back().status, 200);
        }
    }
}

TEST(CamsimServer, SeveralClientsAtOnceEachGetTheirOwnStream) {
    camsim::ServerConfig config = fastConfig();
    config.maxClients = 6;
    camsim::Server server(config);
    // cam0 twice: a second client of the same camera gets the same stream
    // from its own frame 0.
    const std::vector<std::string> cameras = {"cam0", "cam1", "cam2", "cam3", "cam4", "cam0"};
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (const std::string& camera : cameras) {
        clients.push_back(std::make_unique<LoopbackClient>("127.0.0.1", server.port()));
        ASSERT_TRUE(clients.back()->send(camsimtest::streamRequest("MxPEG", camera, 0)));
    }
    ASSERT_TRUE(server.waitForRequests(cameras.size(), 5s));

    // All six are open; a seventh is turned away.
    LoopbackClient extra("127.0.0.1", server.port());
    extra.send(camsimtest::streamRequest("MxPEG", "cam9", 0));
    EXPECT_EQ(extra.readToEnd(10s), End::Closed);
    EXPECT_EQ(extra.text().substr(0, 13), "HTTP/1.0 503 ");

    std::vector<std::thread> readers;
    std::vector<Bytes> expected;
    for (const std::string& camera : cameras) {
        expected.push_back(headAnd(replay(kSmallScene, camera, StreamKind::MxPEG, 6)));
    }
    for (std::size_t k = 0; k < clients.size(); ++k) {
        readers.emplace_back([&, k] { clients[k]->readAtLeast(expected[k].size(), 10s); });
    }
    for (auto& t : readers) {
        t.join();
    }
    for (std::size_t k = 0; k < clients.size(); ++k) {
        SCOPED_TRACE(cameras[k]);
        EXPECT_EQ(prefix(clients[k]->received(), expected[k].size()), expected[k]);
    }
    EXPECT_NE(expected[0], expected[1]);
    EXPECT_EQ(server.connectionsAccepted(), 7);
}

TEST(CamsimServer, StopsByItselfAfterItsLifetime) {
    camsim::ServerConfig config = fastConfig();
    config.maxLifetime = 300ms;
    config.fps = 50;
    camsim::Server server(config);
    LoopbackClient client("127.0.0.1", server.port());
    ASSERT_TRUE(client.send(camsimtest::streamRequest("MxPEG", "life", 50)));
    EXPECT_EQ(client.readToEnd(10s), End::Closed);
    EXPECT_TRUE(server.waitUntilStopping(5s));
    EXPECT_TRUE(server.stopping());
    EXPECT_GT(server.framesSent(), 0);
    // The listener closes with the acceptor, before anyone calls stop().
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        LoopbackClient late("127.0.0.1", server.port());
        if (!late.connected()) {
            // A connect racing with the listener's close may see a reset instead.
            EXPECT_TRUE(late.connectError() == ECONNREFUSED || late.connectError() == ECONNRESET)
                << late.connectError();
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "still accepting after the lifetime";
        std::this_thread::sleep_for(10ms);
    }
}

TEST(CamsimServer, StopEndsConnectionsThatDoNotRead) {
    // The client reads nothing, so the server's sends end up blocked on full
    // socket buffers; stop() must still wake and join that thread. A file
    // replay fills the buffers fast, with no coding in between.
    const haldentest::Scratch scratch;
    const std::string path = scratch / "camsim_idle.mxg";
    {
        std::ofstream out(path, std::ios::binary);
        for (const Bytes& f : replay(camsim::SceneConfig{.width = 320, .height = 240}, "idle",
                                     StreamKind::Full, 2)) {
            out.write(reinterpret_cast<const char*>(f.data()),
                      static_cast<std::streamsize>(f.size()));
        }
    }
    camsim::ServerConfig config = fastConfig();
    config.inputFile = path;
    camsim::Server server(config);
    LoopbackClient client("127.0.0.1", server.port());
    ASSERT_TRUE(client.send(camsimtest::streamRequest("full", "idle", 0)));
    // Blocked: the count stops growing.
    long long before = -1;
    for (int i = 0; i < 50 && (before <= 0 || before != server.framesSent()); ++i) {
        before = server.framesSent();
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_GT(before, 0);
    ASSERT_EQ(before, server.framesSent()) << "the sender never blocked";
    // What counts is that stop() returns and closes the connection. (A busy
    // machine can hold a sender that is not blocked yet for 200 ms, so the
    // count at the stop is not compared with the one above.)
    server.stop();
    EXPECT_TRUE(server.stopping());
    EXPECT_EQ(client.readToEnd(20s), End::Closed);
    EXPECT_GT(client.received().size(), camsimtest::kHead.size());
    server.stop(); // a second stop returns at once
}

TEST(CamsimServer, PacesFramesAtTheAskedRate) {
    camsim::ServerConfig config = fastConfig();
    config.fps.reset(); // the request's fps counts
    camsim::Server server(config);
    LoopbackClient client("127.0.0.1", server.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(camsimtest::streamRequest("MxPEG", "paced", 20)));
    const Bytes expected = headAnd(replay(kSmallScene, "paced", StreamKind::MxPEG, 4));
    EXPECT_EQ(client.readAtLeast(expected.size(), 10s), End::Open);
    // Frame i leaves no earlier than i / 20 s after the first: a lower bound
    // only, which a slow machine cannot break.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(prefix(client.received(), expected.size()), expected);
}

TEST(CamsimServer, ReplaysAStreamFileLooping) {
    const camsim::SceneConfig scene{.width = 48, .height = 32, .fullFrameInterval = 2};
    const auto written = replay(scene, "file", StreamKind::MxPEG, 4); // 0 and 2 are full
    const haldentest::Scratch scratch;
    const std::string path = scratch / "camsim_replay.mxg";
    {
        std::ofstream out(path, std::ios::binary);
        out << "HTTP/1.0 200 OK\r\nContent-Type: image/x-mxpeg\r\n\r\n"; // skipped on reading
        for (const Bytes& f : written) {
            out.write(reinterpret_cast<const char*>(f.data()),
                      static_cast<std::streamsize>(f.size()));
        }
    }
    camsim::ServerConfig config = fastConfig();
    config.inputFile = path;
    camsim::Server server(config);
    for (const auto& [stream, order] :
         {std::pair{"MxPEG", std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 0}},
          std::pair{"full", std::vector<int>{0, 2, 0, 2, 0}}}) {
        SCOPED_TRACE(stream);
        std::vector<Bytes> frames;
        for (const int i : order) {
            frames.push_back(written[static_cast<std::size_t>(i)]);
        }
        const Bytes expected = headAnd(frames);
        LoopbackClient client("127.0.0.1", server.port());
        ASSERT_TRUE(client.send(camsimtest::streamRequest(stream, "any", 0)));
        EXPECT_EQ(client.readAtLeast(expected.size(), 10s), End::Open);
        EXPECT_EQ(prefix(client.received(), expected.size()), expected);
    }

    config.inputFile = scratch / "camsim_no_such_file.mxg";
    EXPECT_THROW(camsim::Server{config}, std::runtime_error);
}

TEST(CamsimServer, ServesIpv6Loopback) {
    camsim::ServerConfig config = fastConfig();
    config.address = "::1";
    std::unique_ptr<camsim::Server> server;
    try {
        server = std::make_unique<camsim::Server>(config);
    } catch (const std::system_error& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    LoopbackClient client("::1", server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(camsimtest::streamRequest("MxPEG", "six", 0)));
    const Bytes expected = headAnd(replay(kSmallScene, "six", StreamKind::MxPEG, 2));
    EXPECT_EQ(client.readAtLeast(expected.size(), 10s), End::Open);
    EXPECT_EQ(prefix(client.received(), expected.size()), expected);

    config.address = "localhost"; // names are not resolved
    EXPECT_THROW(camsim::Server{config}, std::invalid_argument);
}

} // namespace
