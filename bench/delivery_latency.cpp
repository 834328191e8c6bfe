// How soon a host has a picture: a camera of our own on loopback sends
// frames at a given rate (the stream writer's, a moving 160 x 96 scene) and
// notes when the last byte of each frame went out; the plug-in, loaded as a
// host application loads it, captures it, and the time from that last byte
// to ReadFrame returning is each picture's latency. Prints, per rate, the
// pictures received of those sent and the median, 95th percentile and
// largest latency.
//
//   delivery_latency [FRAMES_PER_SECOND...]   (default: 1 20)
//
// Run pinned to one core (taskset -c N) for the figures in the notes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hostapp/CaptureSession.h>
#include <hostapp/PluginHost.h>
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

namespace {

using Clock = std::chrono::steady_clock;

// A one-connection camera: HTTP head, then `frames` frames at `fps`, then it
// holds the connection until told to stop.
class PacedCamera {
public:
    PacedCamera(std::vector<std::vector<std::uint8_t>> frames, std::vector<std::uint8_t> head,
                int fps)
        : m_frames(std::move(frames)), m_head(std::move(head)), m_fps(fps),
          m_sent(m_frames.size()) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~PacedCamera() {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_connection >= 0) {
            ::shutdown(m_connection, SHUT_RDWR);
        }
        m_thread.join();
        ::close(m_listener);
        if (m_connection >= 0) {
            ::close(m_connection);
        }
    }
    int port() const { return m_port; }
    // Just before the last byte of frame i was handed to the kernel.
    Clock::time_point sentAt(std::size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent[i];
    }
    std::size_t framesSent() const { return m_count.load(); }

private:
    bool sendAll(const std::vector<std::uint8_t>& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n =
                ::send(m_connection, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    void serve() {
        m_connection = ::accept(m_listener, nullptr, nullptr);
        if (m_connection < 0) {
            return;
        }
        const int one = 1;
        ::setsockopt(m_connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char request[4096];
        ::recv(m_connection, request, sizeof request, 0); // the request head
        if (!sendAll(m_head)) {
            return;
        }
        const auto start = Clock::now();
        const auto interval =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / m_fps));
        for (std::size_t i = 0; i < m_frames.size() && !m_stop; ++i) {
            std::this_thread::sleep_until(start + interval * static_cast<long>(i));
            // All but the last byte, then the time, then the last byte: the
            // time is set before the plug-in can have the whole frame.
            std::vector<std::uint8_t> last(m_frames[i].end() - 1, m_frames[i].end());
            m_frames[i].pop_back();
            if (!sendAll(m_frames[i])) {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sent[i] = Clock::now();
            }
            if (!sendAll(last)) {
                return;
            }
            ++m_count;
        }
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::vector<std::vector<std::uint8_t>> m_frames;
    std::vector<std::uint8_t> m_head;
    int m_fps;
    std::vector<Clock::time_point> m_sent; // guarded by m_mutex
    std::mutex m_mutex;
    std::atomic<std::size_t> m_count{0};
    std::atomic<bool> m_stop{false};
    int m_listener = -1;
    int m_connection = -1;
    int m_port = 0;
    std::thread m_thread;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void measure(int fps) {
    // About 10 s of frames at 1 fps, 5 s at higher rates.
    const int frames = fps <= 1 ? 10 : 5 * fps;
    mxpegwriter::WriterConfig config;
    config.width = 160;
    config.height = 96;
    mxpegwriter::StreamWriter writer(config);
    mxpegwriter::SceneGenerator scene(160, 96, 1);
    std::vector<std::vector<std::uint8_t>> stream;
    for (int i = 0; i < frames; ++i) {
        stream.push_back(writer.encodeFrame(scene.frame(i), {}));
    }
    PacedCamera camera(stream, writer.httpHead(), fps);
    hostapp::PluginHost host("");
    hostapp::CameraParameters parameters;
    parameters.ip = "127.0.0.1";
    parameters.port = camera.port();
    parameters.fps = fps;
    const VDeviceHandle device = host.connect(parameters);
    std::vector<double> latencies;
    {
        hostapp::CaptureSession session(host.deviceManager(), device, "camera");
        hostapp::CapturedPicture picture;
        std::size_t read = 0;
        // A capture that ends early (a camera that never completes its last
        // picture runs into the receive timeout) ends the count.
        auto next = [&] {
            try {
                return session.next(picture);
            } catch (const hostapp::HostError& error) {
                std::fprintf(stderr, "%s\n", error.what());
                return false;
            }
        };
        while (read < static_cast<std::size_t>(frames) && next()) {
            const std::uint64_t sequence = picture.sequence().value_or(read + 1);
            const Clock::time_point sent = camera.sentAt(static_cast<std::size_t>(sequence - 1));
            latencies.push_back(
                std::chrono::duration<double, std::milli>(picture.steadyTime() - sent).count());
            ++read;
        }
        try {
            session.stop();
        } catch (const hostapp::HostError&) {
            // the capture has ended already
        }
    }
    if (latencies.empty()) {
        std::printf("%3d frames/s: no picture of %d\n", fps, frames);
        return;
    }
    std::printf("%3d frames/s: %zu of %d pictures, latency median %.2f ms, p95 %.2f ms, "
                "max %.2f ms\n",
                fps, latencies.size(), frames, percentile(latencies, 0.5),
                percentile(latencies, 0.95), percentile(latencies, 1.0));
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> rates;
    for (int i = 1; i < argc; ++i) {
        rates.push_back(std::atoi(argv[i]));
    }
    if (rates.empty()) {
        rates = {1, 20};
    }
    for (const int fps : rates) {
        if (fps < 1 || fps > 1000) {
            std::fprintf(stderr, "usage: delivery_latency [FRAMES_PER_SECOND (1..1000)...]\n");
            return 2;
        }
        measure(fps);
    }
    return 0;
}
