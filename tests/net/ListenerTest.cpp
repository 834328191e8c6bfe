// The listening socket on loopback: ephemeral ports, refusals, errors.

#include "net/Listener.h"
#include "support/LoopbackClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connects a blocking socket to 127.0.0.1:port; the errno of connect, or 0.
int connectError(std::uint16_t port) {
    return haldentest::LoopbackClient(port).connectError();
}

TEST(NetListener, ListensOnAnEphemeralPortOrOnlyBinds) {
    // Port 0 lets the kernel choose a free port. port() must then report the chosen number, not
    // the 0 passed in.
    const net::Listener listening("127.0.0.1", 0);
    ASSERT_GE(listening.fd(), 0);
    ASSERT_NE(listening.port(), 0);
    // No accept is needed: the kernel completes the connection in the listen queue.
    EXPECT_EQ(connectError(listening.port()), 0);

    const net::Listener bound("127.0.0.1", 0, {.listen = false});
    ASSERT_NE(bound.port(), 0);
    // The port is taken but nobody listens on it, so the kernel refuses the connection.
    EXPECT_EQ(connectError(bound.port()), ECONNREFUSED);
}

// A flood fills a short queue and then everyone's SYNs are dropped: the
// queue is as deep as the system allows (TCP_INFO of a listening socket
// gives its backlog as tcpi_sacked).
TEST(NetListener, ListensWithTheDeepestQueueTheSystemAllows) {
    int allowed = SOMAXCONN;
    std::ifstream("/proc/sys/net/core/somaxconn") >> allowed;
    const net::Listener listening("127.0.0.1", 0);
    tcp_info info{};
    socklen_t length = sizeof info;
    ASSERT_EQ(::getsockopt(listening.fd(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    EXPECT_EQ(info.tcpi_sacked, static_cast<unsigned>(std::min(allowed, SOMAXCONN)));
}

TEST(NetListener, NamesTheAddressInItsErrors) {
    // The address must be numeric: neither a host name nor an address with a port attached is
    // accepted.
    EXPECT_THROW(net::Listener("localhost", 0), std::invalid_argument);
    EXPECT_THROW(net::Listener("127.0.0.1:80", 0), std::invalid_argument);
    const net::Listener first("127.0.0.1", 0);
    try {
        // first is still alive and holds the port, so binding to it again has to fail.
        net::Listener second("127.0.0.1", first.port());
        FAIL() << "a second listener on a busy port";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
        EXPECT_NE(std::string(e.what()).find("listen 127.0.0.1:" + std::to_string(first.port())),
                  std::string::npos)
            << e.what();
    }
    // The colons of an IPv6 address would run into the port, hence the brackets.
    EXPECT_EQ(net::endpointText("::1", 80), "[::1]:80");
    EXPECT_EQ(net::endpointText("127.0.0.1", 80), "127.0.0.1:80");
}

TEST(NetListener, MovesAndReleasesOwnership) {
    net::Listener a("127.0.0.1", 0);
    // Noted before the move, so that b can be shown to hold the same descriptor and not a new one.
    const int fd = a.fd();
    net::Listener b(std::move(a));
    EXPECT_EQ(b.fd(), fd);
    const int released = b.release();
    EXPECT_EQ(released, fd);
    // After release the listener has no descriptor, and closing it is up to the caller.
    EXPECT_EQ(b.fd(), -1);
    EXPECT_EQ(::close(released), 0); // still open: nobody closed it
}

} // namespace
