// mxpeg serve: a live view of one or more cameras in a browser. The cameras
// are captured through the plug-in as a host application does; the HTTP
// side, the feeds and the supervisor with its backoff live in tools/serve
// (mxpegserve).

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <camsim/Server.h>
#include <hostapp/PluginHost.h>
#include <mxpegserve/LiveServer.h>
#include <mxpegserve/PluginFeed.h>

#include "VCore.h"

#include "net/Json.h"

#include "Commands.h"
#include "Progress.h"

namespace mxpegcli {

namespace {

// A camera that sends nothing for this long is offline: the plug-in's
// socket timeout (its own is 30 s) is capped to it, which also bounds how
// long a stop waits for a stalled capture.
constexpr std::uint32_t kSocketTimeoutCapMs = 10000;

struct Listen {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8090;
};

Listen parseListen(const std::string& text) {
    Listen listen;
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            throw UsageError("--listen " + text + ": expected [ADDRESS]:PORT");
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            throw UsageError("--listen " + text + ": expected ADDRESS:PORT");
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        throw UsageError("--listen " + text + ": expected ADDRESS:PORT with a port 0..65535");
    }
    listen.address = host;
    listen.port = static_cast<std::uint16_t>(std::stoi(port));
    return listen;
}

std::string urlOf(const std::string& address, std::uint16_t port) {
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return "http://" + host + ":" + std::to_string(port) + "/";
}

// Blocks SIGINT and SIGTERM in this thread and in every thread started after
// it; the main thread takes them from a signalfd. Restored at scope end.
class SignalGuard {
public:
    SignalGuard() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigaddset(&m_set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_previous);
        m_fd = signalfd(-1, &m_set, SFD_CLOEXEC);
        if (m_fd < 0) {
            pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
            throw RuntimeError("signalfd: " + std::system_category().message(errno));
        }
    }
    ~SignalGuard() {
        ::close(m_fd);
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;
    // True when a stop signal arrived within the timeout.
    bool wait(std::chrono::milliseconds timeout) const {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        signalfd_siginfo info{};
        return ::read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
    }

private:
    sigset_t m_set{};
    sigset_t m_previous{};
    int m_fd = -1;
};

} // namespace

const CommandDefinition& serveDefinition() {
    static const CommandDefinition definition{
        "serve",
        "(--ip HOST [--port P] [--channel NAME] [--full] [--fps N] | --config DIR | --demo)\n"
        "       [--listen ADDRESS:PORT]",
        "show cameras live in a browser",
        "Captures cameras through the plug-in, as a host application does, and serves\n"
        "them on a local HTTP address: a page with a live picture and the counters of\n"
        "each camera (/), an MJPEG stream (/camera/ID/stream.mjpeg), the newest\n"
        "picture (/camera/ID/snapshot.jpg), the status (/camera/ID/status.json,\n"
        "/status.json) and Prometheus metrics (/metrics).\n"
        "--demo serves the built-in simulated camera. A capture that ends is started\n"
        "again after about 1 s, doubling up to 30 s while it keeps failing. Picture\n"
        "times are the host's clock when ReadFrame returned the picture (UTC).\n"
        "The server binds to 127.0.0.1 unless --listen names another address.\n"
        "Ctrl-C stops it.",
        {
            {"ip", 0, true, "HOST", "camera address"},
            {"port", 0, true, "P", "camera HTTP port (default 80)"},
            {"channel", 0, true, "NAME", "camera name of the stream request"},
            {"full", 0, false, "", "ask for full frames instead of MxPEG"},
            {"fps", 0, true, "N", "frame rate to ask for (default the plug-in's, 20)"},
            {"id", 0, true, "ID", "camera id in URLs (default the address)"},
            {"name", 0, true, "TEXT", "camera name on the page"},
            {"config", 0, true, "DIR", "serve every camera of DIR/VdmHalden.ini"},
            {"demo", 0, false, "", "serve the built-in simulated camera"},
            {"size", 0, true, "WxH", "picture size of the demo camera (default 640x480)"},
            {"listen", 0, true, "ADDRESS:PORT", "where to listen (default 127.0.0.1:8090)"},
            {"max-clients", 0, true, "N", "connections served at once (default 32)"},
            {"quality", 0, true, "Q", "JPEG quality 1..100 (default 80)"},
            {"seconds", 0, true, "S", "stop after S seconds (default: run until Ctrl-C)"},
            {"plugin", 0, true, "PATH", "plug-in library (default: libVdmHalden.so by name)"},
        }};
    return definition;
}

int runServe(const Arguments& arguments) {
    const int sources = (arguments.has("ip") ? 1 : 0) + (arguments.has("config") ? 1 : 0) +
                        (arguments.has("demo") ? 1 : 0);
    if (sources != 1) {
        throw UsageError("give exactly one of --ip, --config and --demo");
    }
    if (!arguments.operands().empty()) {
        throw UsageError("unexpected operand '" + arguments.operands()[0] + "'");
    }
    const bool quiet = arguments.quiet();
    mxpegserve::ServerConfig config;
    const Listen listen = parseListen(arguments.value("listen").value_or("127.0.0.1:8090"));
    config.address = listen.address;
    config.port = listen.port;
    config.maxClients = static_cast<int>(arguments.integer("max-clients", 32, 1, 1024));
    config.jpegQuality = static_cast<int>(arguments.integer("quality", 80, 1, 100));
    const std::int64_t seconds = arguments.integer("seconds", 0, 0, 1000000000);
    const int fps = static_cast<int>(arguments.integer("fps", 0, 0, 100000));
    int demoWidth = 640;
    int demoHeight = 480;
    if (const auto size = arguments.value("size")) {
        parseSize(*size, "--size", 4096, demoWidth, demoHeight);
    }
    // A frame rate of 0 leaves it to the plug-in.
    const std::optional<int> askedFps = fps > 0 ? std::optional<int>(fps) : std::nullopt;
    hostapp::CameraParameters settings;
    if (arguments.has("ip")) {
        settings.ip = *arguments.value("ip");
        settings.port = static_cast<int>(arguments.integer("port", 80, 1, 65535));
        settings.channel = arguments.value("channel").value_or("");
        settings.full = arguments.has("full");
        settings.fps = askedFps;
        settings.id = arguments.value("id").value_or("");
        settings.displayName = arguments.value("name").value_or("");
        if (settings.ip.empty()) {
            throw UsageError("--ip: empty address");
        }
    }

    const SignalGuard signals; // before any thread starts
    if (VSocketGetTimeoutCap() == 0 || VSocketGetTimeoutCap() > kSocketTimeoutCapMs) {
        VSocketSetTimeoutCap(kSocketTimeoutCapMs);
    }

    std::unique_ptr<camsim::Server> demo;
    if (arguments.has("demo")) {
        camsim::ServerConfig camera;
        camera.scene.width = demoWidth;
        camera.scene.height = demoHeight;
        camera.scene.objects = 5;
        camera.maxLifetime = std::chrono::hours(24 * 365 * 10);
        try {
            demo = std::make_unique<camsim::Server>(camera);
        } catch (const std::exception& error) {
            throw RuntimeError(std::string("simulated camera: ") + error.what());
        }
        settings.ip = "127.0.0.1";
        settings.port = demo->port();
        settings.fps = askedFps;
        settings.id = "demo";
        settings.displayName = "Simulated camera";
    }

    std::unique_ptr<hostapp::PluginHost> host;
    std::vector<std::unique_ptr<mxpegserve::PluginFeed>> feeds;
    try {
        host = std::make_unique<hostapp::PluginHost>(arguments.value("config").value_or(""),
                                                     arguments.value("plugin").value_or(""));
        std::vector<VDeviceHandle> devices = host->devices();
        if (!arguments.has("config")) {
            devices = {host->connect(settings)};
        }
        if (devices.empty()) {
            throw RuntimeError(*arguments.value("config") + ": no camera in VdmHalden.ini");
        }
        for (VDeviceHandle device : devices) {
            feeds.push_back(std::make_unique<mxpegserve::PluginFeed>(*host, device,
                                                                     mxpegserve::BackoffPolicy{}));
        }
    } catch (const RuntimeError&) {
        throw;
    } catch (const std::exception& error) {
        throw RuntimeError(error.what());
    }
    std::vector<mxpegserve::CameraFeed*> views;
    for (const auto& feed : feeds) {
        views.push_back(feed.get());
    }
    std::unique_ptr<mxpegserve::LiveServer> server;
    try {
        server = std::make_unique<mxpegserve::LiveServer>(config, views);
    } catch (const std::exception& error) {
        throw RuntimeError(error.what());
    }
    // Always shown, also with -q: the camera is reachable under another id.
    for (const mxpegserve::IdChange& change : server->idChanges()) {
        std::cerr << "mxpeg serve: camera id " << net::jsonString(change.from) << " is served as "
                  << net::jsonString(change.to) << ": " << change.why << "\n";
    }
    for (const auto& feed : feeds) {
        feed->start();
    }
    std::cout << "mxpeg serve: " << urlOf(config.address, server->port()) << "\n";
    if (!quiet) {
        for (const auto& feed : feeds) {
            std::cout << "  camera " << feed->id() << " (" << feed->displayName() << ", "
                      << feed->address() << "): " << urlOf(config.address, server->port())
                      << "camera/" << feed->id() << "/stream.mjpeg\n";
        }
        std::cout << "Ctrl-C stops.\n";
    }
    std::cout.flush();

    // The main thread: signals, the progress line and state changes.
    Progress progress("serve", quiet);
    std::vector<std::string> shown(feeds.size());
    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    while (!(interrupted = signals.wait(std::chrono::milliseconds(250)))) {
        long frames = 0;
        for (std::size_t i = 0; i < feeds.size(); ++i) {
            const mxpegserve::FeedState state = feeds[i]->state();
            frames += static_cast<long>(state.counters.framesReceived);
            const std::string now = state.online ? "online" : "offline: " + state.reason;
            const bool transient = state.reason == "connecting" || state.reason == "reconnecting";
            // "no picture for N s" counts up: one line for all of it.
            const std::string key = state.reason.rfind("no picture for ", 0) == 0 ? "stale" : now;
            if (!quiet && key != shown[i] && !transient) {
                progress.finish();
                std::cerr << "camera " << feeds[i]->id() << ": " << now << "\n";
            }
            if (!transient) {
                shown[i] = key;
            }
        }
        progress.update(frames);
        if (seconds > 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) {
            break;
        }
    }
    progress.finish();
    server->stop();
    for (const auto& feed : feeds) {
        feed->stop();
    }
    if (!quiet) {
        for (const auto& feed : feeds) {
            const mxpegserve::FeedState state = feed->state();
            const mxpegserve::DeliveryCounters delivered = server->delivery(feed->id());
            std::cerr << "camera " << feed->id() << ": " << state.counters.framesReceived
                      << " frames received, " << delivered.framesDelivered << " delivered, "
                      << state.counters.reconnects << " reconnects"
                      << (interrupted ? " (interrupted)" : "") << "\n";
        }
    }
    server.reset();
    feeds.clear();
    host.reset();
    demo.reset();
    return kExitSuccess;
}

} // namespace mxpegcli
