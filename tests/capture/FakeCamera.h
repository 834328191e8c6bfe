// A camera on loopback for the capture tests: an HTTP/1.0 server that reads
// one stream request, logs it, and answers with a canned head and MxPEG
// frames, or with one of the faults a real camera shows.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halden_test {

class FakeCamera {
public:
    enum class Mode {
        Stream,           // head, the frames, then the last frame again until the lifetime ends
        Close,            // reads the request and closes the connection
        FiniteThenClose,  // head and the frames, then closes
        CloseMidFrame,    // head, the frames, the first half of the last one again, closes
        StallAfterFrames, // head and the frames (none: nothing at all), then silence
        Garbage,          // head, then bytes that are no MxPEG, then closes
        ResetAfterFrames, // head and the frames at once, then a reset (SO_LINGER 0)
    };
    struct Script {
        Mode mode = Mode::Stream;
        std::vector<std::uint8_t> head;
        std::vector<std::vector<std::uint8_t>> frames;
        std::chrono::milliseconds interval{10}; // between frames
        // Bounds every connection: the camera gives up by itself.
        std::chrono::milliseconds lifetime{20000};
    };

    explicit FakeCamera(Script script) : m_script(std::move(script)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0; // ephemeral
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 32);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    ~FakeCamera() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            for (int fd : m_open) {
                ::shutdown(fd, SHUT_RDWR); // wakes a blocked send or receive
            }
        }
        m_wake.notify_all();
        m_acceptor.join();
        for (std::thread& t : m_connections) {
            t.join();
        }
        ::close(m_listener);
    }

    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    int port() const { return m_port; }

    // Every request received, up to and including its empty line.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    // Waits until clients have closed `count` connections during the
    // silence of StallAfterFrames (the host gave up on the stream), at most
    // `timeout`.
    bool waitForClientCloses(int count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, timeout, [&] { return m_clientCloses >= count; });
    }

    // Waits until `count` frames of the script have been sent (over all
    // connections), at most `timeout`.
    bool waitForFramesSent(int count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, timeout, [&] { return m_framesSent >= count; });
    }

    // Waits until `count` connections have been reset, at most `timeout`.
    bool waitForResets(int count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, timeout, [&] { return m_resets >= count; });
    }

    // A loopback port with no listener: connecting to it is refused.
    static int closedPort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

private:
    bool stopping() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stop;
    }

    void acceptLoop() {
        while (!stopping()) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open.push_back(fd);
            m_connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Waits for `d` or the camera's stop; false when stopping.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_wake.wait_for(lock, d, [this] { return m_stop; });
    }

    static bool sendAll(int fd, const std::uint8_t* bytes, size_t length) {
        while (length > 0) {
            const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    continue; // the send timeout ran out: try again (a stop shuts down)
                }
                return false;
            }
            bytes += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    static bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
        return sendAll(fd, bytes.data(), bytes.size());
    }

    std::string readRequest(int fd) {
        std::string request;
        char buffer[512];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192 &&
               std::chrono::steady_clock::now() < deadline && !stopping()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
        return request;
    }

    // Silence until the client closes, the lifetime ends or the camera stops.
    void stall(int fd, std::chrono::steady_clock::time_point end) {
        while (std::chrono::steady_clock::now() < end && !stopping()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char byte = 0;
                if (::recv(fd, &byte, 1, 0) <= 0) {
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        ++m_clientCloses;
                    }
                    m_wake.notify_all();
                    return;
                }
            }
        }
    }

    void serve(int fd) {
        timeval timeout{0, 200 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const auto end = std::chrono::steady_clock::now() + m_script.lifetime;
        readRequest(fd);
        const std::vector<std::vector<std::uint8_t>>& frames = m_script.frames;
        bool ok = true;
        if (m_script.mode != Mode::Close) {
            ok = sendAll(fd, m_script.head);
        }
        if (ok && m_script.mode == Mode::Garbage) {
            std::vector<std::uint8_t> garbage(64 * 1024);
            std::uint32_t x = 12345;
            for (std::uint8_t& b : garbage) {
                x = x * 1103515245u + 12345u;
                b = static_cast<std::uint8_t>((x >> 16) & 0xFE); // never 0xFF: no markers
            }
            sendAll(fd, garbage);
        } else if (ok && m_script.mode != Mode::Close) {
            const bool reset = m_script.mode == Mode::ResetAfterFrames;
            for (size_t i = 0; ok && i < frames.size(); ++i) {
                ok = sendAll(fd, frames[i]);
                if (ok) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_framesSent;
                }
                m_wake.notify_all();
                ok = ok && (reset || pause(m_script.interval));
            }
            if (ok && reset) {
                // Every byte is in the host's receive buffer (acknowledged)
                // before the reset: a reset drops what is still unsent.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                int unacknowledged = 1;
                while (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
                       std::chrono::steady_clock::now() < deadline &&
                       pause(std::chrono::milliseconds(1))) {
                }
                ok = unacknowledged == 0;
                // The close below then sends a reset instead of a FIN.
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            if (ok && m_script.mode == Mode::CloseMidFrame && !frames.empty()) {
                sendAll(fd, frames.back().data(), frames.back().size() / 2);
            } else if (ok && m_script.mode == Mode::Stream && !frames.empty()) {
                while (ok && std::chrono::steady_clock::now() < end) {
                    ok = sendAll(fd, frames.back()) && pause(m_script.interval);
                }
            } else if (ok && m_script.mode == Mode::StallAfterFrames) {
                stall(fd, end);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::erase(m_open, fd);
            ::close(fd);
            if (ok && m_script.mode == Mode::ResetAfterFrames) {
                ++m_resets;
            }
        }
        m_wake.notify_all();
    }

    Script m_script;
    int m_listener = -1;
    int m_port = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_wake;
    bool m_stop = false;                    // guarded by m_mutex
    int m_clientCloses = 0;                 // guarded by m_mutex
    int m_resets = 0;                       // guarded by m_mutex
    int m_framesSent = 0;                   // of the script's frames; guarded by m_mutex
    std::vector<int> m_open;                // connections not yet closed; guarded by m_mutex
    std::vector<std::string> m_requests;    // guarded by m_mutex
    std::vector<std::thread> m_connections; // guarded by m_mutex until the acceptor ends
    std::thread m_acceptor;
};

} // namespace halden_test
