/*
 * Opens a non-blocking TCP socket bound to a numeric address and owns its descriptor until it is
 * released, moved away or destroyed. The constructor either completes with an open socket or
 * throws with none left open. A descriptor of -1 means that nothing is owned, which the destructor
 * and both moves rely on.
 */
#include "net/Listener.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

// A colon marks an IPv6 address, which needs brackets to keep the port apart: "::1" with 8090
// gives "[::1]:8090".
std::string endpointText(const std::string& address, std::uint16_t port) {
    return address.find(':') != std::string::npos ? "[" + address + "]:" + std::to_string(port)
                                                  : address + ":" + std::to_string(port);
}

Listener::Listener(const std::string& address, std::uint16_t port, const ListenOptions& options) {
    // Zeroed so that the fields not set below, such as the IPv6 scope and flow label, are 0.
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        throw std::invalid_argument("listen address " + address +
                                    ": not a numeric IPv4 or IPv6 address");
    }
    const std::string where = "listen " + endpointText(address, port);
    m_fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        throw std::system_error(errno, std::system_category(), where);
    }
    // Lets bind succeed while connections of an earlier listener on this port are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        (options.listen && ::listen(m_fd, options.backlog) != 0)) {
        // Saved before close, which may overwrite errno. The socket is closed here because a
        // constructor that throws does not get its destructor run.
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        throw std::system_error(error, std::system_category(), where);
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // With port 0 the system picks the port at bind, so the real one has to be read back.
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        m_port = ntohs(bound.ss_family == AF_INET6
                           ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                           : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    } else {
        m_port = port;
    }
}

Listener::Listener(Listener&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_port(other.m_port) {}

Listener& Listener::operator=(Listener&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
        m_port = other.m_port;
    }
    return *this;
}

Listener::~Listener() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// The caller must close the returned descriptor; the destructor then has nothing to do. The port
// stays readable in m_port.
int Listener::release() {
    return std::exchange(m_fd, -1);
}

} // namespace net
