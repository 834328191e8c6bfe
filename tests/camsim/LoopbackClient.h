#pragma once

// A plain blocking-socket client for the simulated camera, written apart
// from the server: connect, send, read with a deadline, and tell a FIN from
// a reset. Also what the camsim suites share: the request, the head, scratch
// file names.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace camsimtest {

enum class End {
    Open,   // stopped reading: enough bytes or the deadline
    Closed, // the server sent FIN
    Reset,  // the receive failed with ECONNRESET
    Failed, // another receive error
};

class LoopbackClient {
public:
    LoopbackClient(const std::string& address, std::uint16_t port) {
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
        m_fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
            m_connectError = errno;
        }
    }
    ~LoopbackClient() { close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return m_fd >= 0 && m_connectError == 0; }
    int connectError() const { return m_connectError; }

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

    // Reads until enough(received()) holds, the server ends the connection or
    // the timeout passes.
    End readUntil(const std::function<bool(const std::vector<std::uint8_t>&)>& enough,
                  std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t buffer[16384];
        while (!enough(m_received)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return End::Open;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n == 0) {
                return End::Closed;
            }
            if (n < 0) {
                return errno == ECONNRESET ? End::Reset : End::Failed;
            }
            m_received.insert(m_received.end(), buffer, buffer + n);
        }
        return End::Open;
    }
    End readAtLeast(std::size_t bytes, std::chrono::milliseconds timeout) {
        return readUntil([bytes](const auto& r) { return r.size() >= bytes; }, timeout);
    }
    End readToEnd(std::chrono::milliseconds timeout) {
        return readUntil([](const auto&) { return false; }, timeout);
    }

    const std::vector<std::uint8_t>& received() const { return m_received; }
    std::string receivedText() const { return {m_received.begin(), m_received.end()}; }

    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
    int m_connectError = 0;
    std::vector<std::uint8_t> m_received;
};

// The request as the plug-in sends it; `camera` is put in as given (already
// percent-encoded by the caller).
// A file name in the temporary directory that no other test process uses:
// CI and the developers run the same suites side by side on one machine.
inline std::string scratchFile(const std::string& name) {
    return ::testing::TempDir() + std::to_string(::getpid()) + "-" + name;
}

inline std::string streamRequest(std::string_view stream, std::string_view camera, int fps) {
    return "GET /control/faststream.jpg?stream=" + std::string(stream) +
           "&camera=" + std::string(camera) + "&fps=" + std::to_string(fps) +
           "&error=current HTTP/1.0\r\n\r\n";
}

inline const std::string kHead = "HTTP/1.0 200 OK\r\nContent-Type: image/x-mxpeg\r\n\r\n";

} // namespace camsimtest
