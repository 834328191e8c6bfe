#pragma once

// A TCP socket bound to a numeric IPv4 or IPv6 address, non-blocking and
// close-on-exec, listening unless asked not to.

#include <cstdint>
#include <string>

#include <sys/socket.h>

namespace net {

struct ListenOptions {
    // Connections the kernel completes before the server accepts them. The
    // most the system allows: a short queue that a flood fills drops the
    // SYNs of everyone else, who then wait for the retransmission (1 s, 3 s,
    // 7 s ...) however fast the server accepts.
    int backlog = SOMAXCONN;
    // False: bound only. Connects to a bound socket that never listens are
    // refused, while the port stays reserved (a camera that refuses).
    bool listen = true;
};

class Listener {
public:
    Listener() = default;
    // Throws std::invalid_argument for an address that is not numeric, and
    // std::system_error ("listen ADDRESS:PORT: ...") when the socket cannot
    // be made, bound or put to listen. Port 0: an ephemeral one, see port().
    Listener(const std::string& address, std::uint16_t port, const ListenOptions& options = {});
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    int fd() const { return m_fd; }
    std::uint16_t port() const { return m_port; } // the bound port
    // Hands the descriptor over; the listener no longer closes it.
    int release();

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// "192.0.2.1:80", "[::1]:80": an address and port as a URL names them.
std::string endpointText(const std::string& address, std::uint16_t port);

} // namespace net
