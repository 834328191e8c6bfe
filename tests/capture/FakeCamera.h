// A camera on loopback for the capture tests: an HTTP/1.0 server that reads
// one stream request, logs it, and answers with a canned head and MxPEG
// frames, or with one of the faults a real camera shows.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
    };
    struct Script {
        Mode mode = Mode::Stream;
        std::vector<std::uint8_t> head;
        std::vector<std::vector<std::uint8_t>> frames;
        std::chrono::milliseconds interval{10}; // between frames
        // Bounds every connection: the camera gives up by itself.
        std::chrono::milliseconds lifetime{20000};
    };

    explicit FakeCamera(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0; // ephemeral
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 32);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~FakeCamera() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            for (int fd : open_) {
                ::shutdown(fd, SHUT_RDWR); // wakes a blocked send or receive
            }
        }
        wake_.notify_all();
        acceptor_.join();
        for (std::thread& t : connections_) {
            t.join();
        }
        ::close(listener_);
    }

    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    int port() const { return port_; }

    // Every request received, up to and including its empty line.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // Waits until clients have closed `count` connections during the
    // silence of StallAfterFrames (the host gave up on the stream), at most
    // `timeout`.
    bool waitForClientCloses(int count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, timeout, [&] { return clientCloses_ >= count; });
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
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    void acceptLoop() {
        while (!stopping()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            open_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Waits for `d` or the camera's stop; false when stopping.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mutex_);
        return !wake_.wait_for(lock, d, [this] { return stop_; });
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
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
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
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++clientCloses_;
                    }
                    wake_.notify_all();
                    return;
                }
            }
        }
    }

    void serve(int fd) {
        timeval timeout{0, 200 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const auto end = std::chrono::steady_clock::now() + script_.lifetime;
        readRequest(fd);
        const std::vector<std::vector<std::uint8_t>>& frames = script_.frames;
        bool ok = true;
        if (script_.mode != Mode::Close) {
            ok = sendAll(fd, script_.head);
        }
        if (ok && script_.mode == Mode::Garbage) {
            std::vector<std::uint8_t> garbage(64 * 1024);
            std::uint32_t x = 12345;
            for (std::uint8_t& b : garbage) {
                x = x * 1103515245u + 12345u;
                b = static_cast<std::uint8_t>((x >> 16) & 0xFE); // never 0xFF: no markers
            }
            sendAll(fd, garbage);
        } else if (ok && script_.mode != Mode::Close) {
            for (size_t i = 0; ok && i < frames.size(); ++i) {
                ok = sendAll(fd, frames[i]) && pause(script_.interval);
            }
            if (ok && script_.mode == Mode::CloseMidFrame && !frames.empty()) {
                sendAll(fd, frames.back().data(), frames.back().size() / 2);
            } else if (ok && script_.mode == Mode::Stream && !frames.empty()) {
                while (ok && std::chrono::steady_clock::now() < end) {
                    ok = sendAll(fd, frames.back()) && pause(script_.interval);
                }
            } else if (ok && script_.mode == Mode::StallAfterFrames) {
                stall(fd, end);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    bool stop_ = false;                    // guarded by mutex_
    int clientCloses_ = 0;                 // guarded by mutex_
    std::vector<int> open_;                // connections not yet closed; guarded by mutex_
    std::vector<std::string> requests_;    // guarded by mutex_
    std::vector<std::thread> connections_; // guarded by mutex_ until the acceptor ends
    std::thread acceptor_;
};

} // namespace halden_test
