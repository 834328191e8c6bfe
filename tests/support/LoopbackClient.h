// A plain blocking TCP client for the suites' servers on loopback, written
// apart from every server it tests: connect, send all, read with a deadline,
// and tell a FIN from a reset.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace haldentest {

// How a read ended.
enum class End {
    Open,   // stopped reading: enough bytes, the limit or the deadline
    Closed, // the server sent FIN
    Reset,  // the receive failed with ECONNRESET
    Failed, // another receive error
};

class LoopbackClient {
public:
    using Clock = std::chrono::steady_clock;

    // To 127.0.0.1.
    explicit LoopbackClient(std::uint16_t port, int receiveBuffer = 0)
        : LoopbackClient("127.0.0.1", port, receiveBuffer) {}
    // To a numeric IPv4 or IPv6 address. `receiveBuffer` > 0 sets SO_RCVBUF
    // before the connect, for a client that is meant to fall behind.
    LoopbackClient(const std::string& address, std::uint16_t port, int receiveBuffer = 0) {
        sockaddr_storage storage{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        int family = AF_INET;
        if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            length = sizeof(sockaddr_in);
        } else {
            family = AF_INET6;
            inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            length = sizeof(sockaddr_in6);
        }
        m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            m_connectError = errno;
            return;
        }
        if (receiveBuffer > 0) {
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
            m_connectError = errno;
        }
    }
    ~LoopbackClient() { close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return m_fd >= 0 && m_connectError == 0; }
    int connectError() const { return m_connectError; }
    int fd() const { return m_fd; }

    // Sends all of `text`; false when the connection takes no more.
    bool send(std::string_view text) {
        std::size_t offset = 0;
        while (offset < text.size()) {
            const ssize_t n =
                ::send(m_fd, text.data() + offset, text.size() - offset, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            offset += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One read of what arrives before the deadline (what is there already
    // when the deadline has passed) into received(); false once the server
    // has ended the connection.
    bool readSome(Clock::time_point deadline) {
        if (m_end != End::Open) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
            return true;
        }
        std::uint8_t buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            m_end = End::Closed;
            return false;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                return true;
            }
            m_end = errno == ECONNRESET ? End::Reset : End::Failed;
            return false;
        }
        m_received.insert(m_received.end(), buffer, buffer + n);
        return true;
    }

    // Reads until enough(received()) holds (Open), the server ends the
    // connection (how it ended) or the timeout passes (Open).
    End readUntil(const std::function<bool(const std::vector<std::uint8_t>&)>& enough,
                  std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!enough(m_received)) {
            if (m_end != End::Open || Clock::now() >= deadline) {
                return m_end;
            }
            readSome(deadline);
        }
        return End::Open;
    }
    End readAtLeast(std::size_t bytes, std::chrono::milliseconds timeout) {
        return readUntil([bytes](const auto& r) { return r.size() >= bytes; }, timeout);
    }
    // Reads until the server ends the connection, `limit` bytes have come or
    // the timeout passes.
    End readToEnd(std::chrono::milliseconds timeout, std::size_t limit = 64u << 20) {
        return readUntil([limit](const auto& r) { return r.size() >= limit; }, timeout);
    }

    // True once the server has ended the connection (FIN or error).
    bool closed() const { return m_end != End::Open; }
    End end() const { return m_end; }

    const std::vector<std::uint8_t>& received() const { return m_received; }
    // For a reader that consumes what it has parsed.
    std::vector<std::uint8_t>& received() { return m_received; }
    std::string text() const { return {m_received.begin(), m_received.end()}; }

    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
    int m_connectError = 0;
    End m_end = End::Open;
    std::vector<std::uint8_t> m_received;
};

} // namespace haldentest
