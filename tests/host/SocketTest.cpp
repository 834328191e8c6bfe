// VCore sockets against a loopback server written with plain POSIX calls.
#include "VCore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Listens on a loopback address and port 0, accepts one client and hands it
// to `serve` on its own thread.
class LoopbackServer {
public:
    // Binds, listens and learns the port before returning, so a client may connect at once: the
    // kernel queues it until the thread accepts. If a step fails, m_listener ends up as -1 and no
    // thread is started, which callers detect through ok().
    LoopbackServer(int family, std::function<void(int)> serve) {
        m_listener = ::socket(family, SOCK_STREAM, 0);
        if (m_listener < 0) {
            return;
        }
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Large enough for either address family, and zeroed so that the port is 0 and the kernel
        // picks a free one.
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        }
        // getsockname runs after bind because only then is the chosen port known; it overwrites
        // address with it.
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
            ::listen(m_listener, 4) < 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
            ::close(m_listener);
            // Marks the descriptor as closed, so the destructor does not close it a second time.
            m_listener = -1;
            return;
        }
        m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        // Started last, when m_listener and m_port are final. serve is captured by copy because
        // the constructor's parameter is gone by the time the thread uses it.
        m_thread = std::thread([this, serve] {
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client >= 0) {
                // The client is closed as soon as serve returns, which the connected peer sees as
                // the end of the stream.
                serve(client);
                ::close(client);
            }
        });
    }
    // The order matters: shutdown wakes a waiting accept, join waits for the thread, and only then
    // is the descriptor closed, so the thread cannot touch a number that has been reused. A serve
    // still running is waited for, so tests must first let it finish.
    ~LoopbackServer() {
        if (m_listener >= 0) {
            ::shutdown(m_listener, SHUT_RDWR); // wakes an accept that got no client
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_listener >= 0) {
            ::close(m_listener);
        }
    }
    bool ok() const { return m_listener >= 0; }
    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

// The caller owns the returned handle and must release it.
VHandle str(const char* text) {
    VHandle h = nullptr;
    EXPECT_EQ(VStringCreateFromStrOrCharsA(text, -1, &h), 0);
    return h;
}

// Returns a connected socket owned by the caller, or null after recording a test failure. Callers
// assert on the handle, since ADD_FAILURE does not stop them.
VHandle connected(const char* address, int port) {
    VHandle socket = nullptr;
    EXPECT_EQ(VSocketCreate(1, 1, 6, 0, &socket), 0);
    const uint32_t timeout = 5000; // a hung test fails instead of hanging
    // Level -1 with option 14 takes a 4-byte limit in milliseconds; tests that need another limit
    // set it again after connecting.
    EXPECT_EQ(VSocketSetSocketOption(socket, -1, 14, &timeout, 4), 0);
    VHandle a = str(address);
    const VResult r = VSocketConnectN(socket, a, port);
    VObjectUnref(a);
    if (r < 0) {
        ADD_FAILURE() << "connect to " << address << ": " << VErrorGetLastMessageA();
        VObjectUnref(socket);
        return nullptr;
    }
    return socket;
}

// Answers a single recv of up to 256 bytes and returns, after which the server closes the
// connection. That suits short messages only. MSG_NOSIGNAL keeps a vanished peer from ending the
// process with SIGPIPE.
void echo(int client) {
    char buffer[256];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n > 0) {
        ::send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
}

// Reads until the peer closes, in pieces of up to 64 bytes. An error ends the loop just like the
// end of the stream, so callers compare the text to notice one.
std::string receiveAll(VHandle socket) {
    std::string all;
    char buffer[64];
    size_t received = 0;
    while (VSocketReceive(socket, buffer, sizeof buffer, 0, &received) == 0 && received > 0) {
        all.append(buffer, received);
    }
    return all;
}

// family is what the server listens on and address is the text handed to the connect, so one
// server address can be reached through several spellings. name becomes the suffix of the test's
// name.
struct Target {
    const char* name;
    int family;
    const char* address;
};

// Holds no state of its own; it only lets the test body run once for each Target.
class HostSocketRoundTrip : public testing::TestWithParam<Target> {};

TEST_P(HostSocketRoundTrip, SendReceiveAndPeerClose) {
    LoopbackServer server(GetParam().family, echo);
    ASSERT_TRUE(server.ok());
    VHandle socket = connected(GetParam().address, server.port());
    ASSERT_NE(socket, nullptr);
    size_t sent = 0;
    ASSERT_EQ(VSocketSend(socket, "hello", 5, 0, &sent), 0);
    ASSERT_EQ(sent, 5u);                    // a short message fits at once
    EXPECT_EQ(receiveAll(socket), "hello"); // then the server closes: received 0
    // Starts at 99 so that the zero below must have been written by the call. Receiving again
    // after the end of the stream succeeds with 0 bytes once more.
    size_t received = 99;
    char byte = 0;
    ASSERT_EQ(VSocketReceive(socket, &byte, 1, 0, &received), 0);
    EXPECT_EQ(received, 0u);
    VObjectUnref(socket);
}

// "localhost" resolves to 127.0.0.1 and possibly ::1 first: the connect tries
// each address until one takes the connection.
INSTANTIATE_TEST_SUITE_P(Addresses, HostSocketRoundTrip,
                         testing::Values(Target{"Ipv4", AF_INET, "127.0.0.1"},
                                         Target{"Ipv6", AF_INET6, "::1"},
                                         Target{"Ipv6Bracketed", AF_INET6, "[::1]"},
                                         Target{"Name", AF_INET, "localhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostSocket, SendMayTakeFewerBytesAndTheRestFollows) {
    constexpr size_t kTotal = 32u << 20; // far more than the socket buffers hold
    std::vector<unsigned char> data(kTotal);
    for (size_t i = 0; i < kTotal; ++i) {
        // The first term repeats every 256 bytes; the second adds one for every 8192, so a lost or
        // swapped block does not go unnoticed.
        data[i] = static_cast<unsigned char>(i * 131u + (i >> 13));
    }
    std::atomic<bool> startReading{false};
    // Filled by the server thread without a lock and read by the test only after the scope below
    // has joined that thread.
    std::vector<unsigned char> got;
    {
        // Leaves the client unread until startReading is set, so that the first send meets buffers
        // that fill up.
        LoopbackServer server(AF_INET, [&](int client) {
            for (int i = 0; i < 10000 && !startReading.load(); ++i) { // at most 10 s
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            unsigned char buffer[65536];
            ssize_t n = 0;
            while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
                got.insert(got.end(), buffer, buffer + n);
            }
        });
        ASSERT_TRUE(server.ok());
        VHandle socket = connected("127.0.0.1", server.port());
        ASSERT_NE(socket, nullptr);
        size_t sent = 0;
        ASSERT_EQ(VSocketSend(socket, data.data(), kTotal, 0, &sent), 0);
        EXPECT_GT(sent, 0u);
        EXPECT_LT(sent, kTotal); // the peer reads nothing yet: only what fits went
        // Has to come before the loop: with nobody reading, the sends for the remaining bytes
        // would find no room.
        startReading = true;
        size_t offset = sent;
        while (offset < kTotal) {
            ASSERT_EQ(VSocketSend(socket, data.data() + offset, kTotal - offset, 0, &sent), 0);
            // Keeps offset from passing kTotal, where the unsigned subtraction would wrap to a
            // huge length.
            ASSERT_LE(sent, kTotal - offset);
            offset += sent;
        }
        VObjectUnref(socket); // closes: the server reads to the end, then is joined
    }
    ASSERT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == data);
}

TEST(HostSocket, ReceiveTimesOutAndTheHostCapShortensIt) {
    // Declared outside the server's scope because the server thread reads it until it is joined.
    std::atomic<bool> done{false};
    // Keeps the connection open without sending anything, so a receive can end only through its
    // timeout. Returning early would close the client and look like the end of the stream.
    auto stall = [&](int) {
        for (int i = 0; i < 2000 && !done.load(); ++i) { // at most 10 s
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    {
        LoopbackServer server(AF_INET, stall);
        ASSERT_TRUE(server.ok());
        VHandle socket = connected("127.0.0.1", server.port());
        ASSERT_NE(socket, nullptr);
        // Replaces the 5000 ms set by connected, and the error text must name the new value.
        const uint32_t timeout = 150;
        ASSERT_EQ(VSocketSetSocketOption(socket, -1, 14, &timeout, 4), 0);
        char buffer[16];
        size_t received = 0;
        EXPECT_EQ(VSocketReceive(socket, buffer, sizeof buffer, 0, &received), V_E_TIMEOUT);
        EXPECT_STREQ(VErrorGetLastMessageA(), "Receive timed out after 150 ms");
        VObjectUnref(socket);
        // Set before the scope ends, since the server's destructor waits for stall to return.
        done = true;
    }
    // Left true, this would let the second stall return at once, and the receive would see a
    // closed connection instead of a timeout.
    done = false;
    // The cap is not tied to a socket handle, so the old value is put back at the end for whatever
    // runs next.
    const uint32_t previousCap = VSocketGetTimeoutCap();
    VSocketSetTimeoutCap(80);
    {
        LoopbackServer server(AF_INET, stall);
        ASSERT_TRUE(server.ok());
        VHandle socket = connected("127.0.0.1", server.port());
        ASSERT_NE(socket, nullptr);
        const uint32_t timeout = 30000; // what the module passes
        // The option is accepted although it exceeds the cap; the shorter of 30000 and 80 applies
        // to the wait, and the message reports 80.
        ASSERT_EQ(VSocketSetSocketOption(socket, -1, 14, &timeout, 4), 0);
        char buffer[16];
        size_t received = 0;
        EXPECT_EQ(VSocketReceive(socket, buffer, sizeof buffer, 0, &received), V_E_TIMEOUT);
        EXPECT_STREQ(VErrorGetLastMessageA(), "Receive timed out after 80 ms");
        VObjectUnref(socket);
        done = true;
    }
    VSocketSetTimeoutCap(previousCap);
}

TEST(HostSocket, ShutdownWakesABlockedReceive) {
    std::atomic<bool> done{false};
    LoopbackServer server(AF_INET, [&](int) {
        for (int i = 0; i < 2000 && !done.load(); ++i) { // at most 10 s
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_TRUE(server.ok());
    VHandle socket = connected("127.0.0.1", server.port());
    ASSERT_NE(socket, nullptr);
    // The 50 ms give the main thread time to enter the receive, so the shutdown normally arrives
    // while it is blocked.
    std::thread stopper([socket] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        VSocketShutdown(socket);
    });
    char buffer[16];
    size_t received = 99;
    // A local shutdown reads as the end of the stream, success with 0 bytes. Had it not woken the
    // call, the 5000 ms limit would have produced V_E_TIMEOUT.
    EXPECT_EQ(VSocketReceive(socket, buffer, sizeof buffer, 0, &received), 0);
    EXPECT_EQ(received, 0u);
    // Joined before the socket is released, because the stopper uses the handle without holding a
    // reference of its own.
    stopper.join();
    done = true;
    VObjectUnref(socket);
}

// A listener whose backlog is full and never accepted: the kernel drops
// further SYNs, so a connect to it stays in progress.
struct FullListener {
    // On failure m_port stays 0, which the test checks before relying on the listener.
    FullListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), length) < 0 ||
            ::listen(m_fd, 0) < 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) < 0) {
            return;
        }
        m_port = ntohs(a.sin_port);
        // Fill the backlog (one pending connection with listen(0)).
        for (int i = 0; i < 2; ++i) {
            // Non-blocking, so a connect that the full queue leaves unanswered returns at once
            // instead of hanging the setup. For the same reason its result is not examined.
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), length);
            // Kept open until the destructor, as these connections are what occupies the queue.
            m_fillers.push_back(c);
        }
    }
    ~FullListener() {
        for (const int c : m_fillers) {
            ::close(c);
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_fillers;
};

// The host application's way out of a plug-in call that blocks on the
// network: every socket of the process is woken, whatever it was doing,
// and nothing new gets through until the interrupt is reset.
TEST(HostSocket, InterruptAllWakesReceiveAndConnectAndResetRestoresSockets) {
    std::atomic<bool> done{false};
    LoopbackServer silent(AF_INET, [&](int) {
        for (int i = 0; i < 2000 && !done.load(); ++i) { // at most 10 s
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_TRUE(silent.ok());
    FullListener full;
    ASSERT_NE(full.m_port, 0);
    VHandle receiving = connected("127.0.0.1", silent.port());
    ASSERT_NE(receiving, nullptr);
    VHandle connecting = nullptr;
    // Created here but connected on another thread, so that one interrupt has to end two different
    // kinds of waiting.
    ASSERT_EQ(VSocketCreate(1, 1, 6, 0, &connecting), 0);
    const uint32_t timeout = 20000; // far beyond the wait an interrupt ends
    ASSERT_EQ(VSocketSetSocketOption(receiving, -1, 14, &timeout, 4), 0);
    ASSERT_EQ(VSocketSetSocketOption(connecting, -1, 14, &timeout, 4), 0);

    // Counts the threads about to block. At 2 both have reached their call but may not be waiting
    // inside it yet, which is why the checks accept an interrupt that comes first.
    std::atomic<int> started{0};
    // A plain variable is enough: the connector writes it, and the test reads it only after the
    // join.
    VResult connectResult = 0;
    std::thread connector([&] {
        VHandle a = str("127.0.0.1");
        ++started;
        connectResult = VSocketConnectN(connecting, a, full.m_port);
        VObjectUnref(a);
    });
    std::thread interrupter([&] {
        while (started.load() < 2) {
            std::this_thread::yield();
        }
        VSocketInterruptAll();
    });
    // The main thread announces itself before it blocks, as the interrupter waits for both counts.
    ++started;
    char buffer[16];
    size_t received = 99;
    const VResult receiveResult = VSocketReceive(receiving, buffer, sizeof buffer, 0, &received);
    interrupter.join();
    connector.join();
    // Woken while waiting (end of stream), or refused at once when the
    // interrupt came first; never the 20 s timeout.
    EXPECT_TRUE((receiveResult == 0 && received == 0) || receiveResult == V_E_NETWORK)
        << receiveResult << " " << received;
    // One result covers both orders: a connect broken off while pending and one refused because
    // the interrupt was already set.
    EXPECT_EQ(connectResult, V_E_NETWORK) << VErrorGetLastMessageA();
    EXPECT_NE(VSocketIsInterrupted(), 0);

    // Until the reset, a new socket cannot connect either.
    LoopbackServer echoing(AF_INET, echo);
    ASSERT_TRUE(echoing.ok());
    VHandle refused = nullptr;
    ASSERT_EQ(VSocketCreate(1, 1, 6, 0, &refused), 0);
    VHandle a = str("127.0.0.1");
    EXPECT_EQ(VSocketConnectN(refused, a, echoing.port()), V_E_NETWORK);
    VObjectUnref(a);
    VObjectUnref(refused);

    // The interrupt outlasts the sockets it woke, so later tests in this process depend on the
    // reset as well.
    VSocketResetInterrupt();
    EXPECT_EQ(VSocketIsInterrupted(), 0);
    VHandle fresh = connected("127.0.0.1", echoing.port());
    ASSERT_NE(fresh, nullptr);
    size_t sent = 0;
    ASSERT_EQ(VSocketSend(fresh, "ping", 4, 0, &sent), 0);
    EXPECT_EQ(sent, 4u);
    EXPECT_EQ(receiveAll(fresh), "ping");
    // Lets the silent server's thread leave its wait before its destructor joins it.
    done = true;
    VObjectUnref(fresh);
    VObjectUnref(connecting);
    VObjectUnref(receiving);
}

TEST(HostSocket, FailuresCarryTheSystemText) {
    int port = 0;
    {
        // Serves only to obtain a port number that was free a moment ago; its destructor wakes the
        // accept that never got a client.
        LoopbackServer unused(AF_INET, [](int) {});
        ASSERT_TRUE(unused.ok());
        port = unused.port();
    } // closed again: nothing listens on the port now
    VHandle socket = nullptr;
    ASSERT_EQ(VSocketCreate(1, 1, 6, 0, &socket), 0);
    VHandle address = str("127.0.0.1");
    // A loopback port without a listener answers with a reset, so this fails at once and does not
    // wait for a timeout.
    EXPECT_EQ(VSocketConnectN(socket, address, port), V_E_NETWORK);
    EXPECT_NE(std::string(VErrorGetLastMessageA()).find("Connection refused"), std::string::npos)
        << VErrorGetLastMessageA();
    // Port 0 is rejected as an argument and not reported as a network failure.
    EXPECT_EQ(VSocketConnectN(socket, address, 0), V_E_INVALID_ARG);
    size_t n = 0;
    char byte = 0;
    // The failed connects leave the socket unconnected, so sending and receiving are refused for
    // its state.
    EXPECT_EQ(VSocketReceive(socket, &byte, 1, 0, &n), V_E_INVALID_STATE);
    EXPECT_EQ(VSocketSend(socket, &byte, 1, 0, &n), V_E_INVALID_STATE);
    const uint32_t value = 1;
    // Each call differs from the accepted form in one point: here the level is 0 instead of -1,
    // and in the next the size is 8 instead of 4.
    EXPECT_EQ(VSocketSetSocketOption(socket, 0, 14, &value, 4), V_E_UNSUPPORTED);
    EXPECT_EQ(VSocketSetSocketOption(socket, -1, 14, &value, 8), V_E_INVALID_ARG);
    VObjectUnref(address);
    VObjectUnref(socket);

    // Other tests create sockets with 1, 1, 6; changing the first number alone, or the second and
    // third together, is unsupported.
    EXPECT_EQ(VSocketCreate(2, 1, 6, 0, &socket), V_E_UNSUPPORTED);
    EXPECT_EQ(VSocketCreate(1, 2, 17, 0, &socket), V_E_UNSUPPORTED);
}

} // namespace
