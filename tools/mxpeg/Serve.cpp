// mxpeg serve: a live view of one or more cameras in a browser. The cameras
// are captured through the plug-in as a host application does; the HTTP
// side, the feeds and the supervisor with its backoff live in tools/serve
// (mxpegserve).

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <camsim/Server.h>
#include <hostapp/PluginHost.h>
#include <mxpegserve/CameraSet.h>
#include <mxpegserve/LiveServer.h>
#include <mxpegserve/PluginFeed.h>

#include "VCore.h"

#include "net/Backoff.h"
#include "net/Json.h"
#include "net/UtcTime.h"

#include "Archive.h"
#include "CameraFile.h"
#include "Commands.h"
#include "KeepTotal.h"
#include "PictureLoop.h"
#include "Pictures.h"
#include "Pipeline.h"
#include "Progress.h"
#include "SegmentWriter.h"
#include "ServeCameras.h"

namespace mxpegcli {

namespace {

// A camera that sends nothing for this long is offline: the plug-in's
// socket timeout (its own is 30 s) is capped to it, which also bounds how
// long a stop waits for a stalled capture.
constexpr std::uint32_t kSocketTimeoutCapMs = 10000;

// What parseListen makes of --listen. loopbackOnly decides from it whether a login is needed, and
// urlOf builds the printed URL from it. A successful parse sets both address and port, so the
// initial values here do not outlive it; the default of the option itself is the text runServe
// hands to parseListen.
struct Listen {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8090;
    bool everywhere = false; // ":PORT": every address of the host
};

// ADDRESS:PORT with a numeric IPv4 address, [IPV6]:PORT, localhost:PORT
// (the IPv4 loopback) or :PORT (every address, IPv4 and IPv6, which is
// never the default).
Listen parseListen(const std::string& text) {
    Listen listen;
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        // "[::1]:8443" has its bracket at index 4: the host is the 3 characters from index 1,
        // "::1", and the port starts at index 6. The length test has to come before text[close +
        // 1] is read, so that "[::1]" without a port is refused there.
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            throw UsageError("--listen " + text + ": expected [IPV6-ADDRESS]:PORT");
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        // An IPv4 address or a name in brackets ends here, since neither holds a colon.
        if (host.empty() || host.find(':') == std::string::npos) {
            throw UsageError("--listen " + text + ": brackets hold an IPv6 address");
        }
    } else {
        // The last colon separates the port, so "::1:8090" splits into "::1" and "8090". The colon
        // left in the host then shows an IPv6 address without brackets, where the split could just
        // as well have cut off a part of the address.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            throw UsageError("--listen " + text +
                             ": expected ADDRESS:PORT, localhost:PORT, [IPV6]:PORT or :PORT");
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            throw UsageError("--listen " + text + ": an IPv6 address goes in brackets: [" + host +
                             "]:PORT");
        }
    }
    // The order of the tests protects std::stoi: after the length and digit tests it sees at most
    // 99999, so it can neither throw nor overflow, and a sign or a space does not get that far.
    // 65535 passes and 65536 does not. 0 passes too, which is why the URL takes its port from the
    // running server.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        throw UsageError("--listen " + text + ": the port must be a number 0..65535");
    }
    listen.port = static_cast<std::uint16_t>(std::stoi(port));
    if (host.empty()) {
        listen.address = "::"; // dual-stack: IPv4 connections arrive as mapped addresses
        listen.everywhere = true;
    } else if (host == "localhost") {
        listen.address = "127.0.0.1";
    } else {
        // The text goes on as it was typed. Whether it is a numeric address shows first in
        // loopbackOnly, which counts anything it cannot parse as reaching beyond this host.
        listen.address = host;
    }
    return listen;
}

// A name of --allow-host as a Host header gives it: a host name, or an IP
// address (IPv6 in brackets, in its canonical form), without a port: the
// server's port is always required.
std::string allowedHostName(const std::string& text) {
    std::string name = text;
    // Brackets are optional on input: "[::1]" and "::1" both go on as "::1", and the IPv6 branch
    // puts the brackets back.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    // A colon means an IPv6 address or a name with a port. inet_pton tells them apart:
    // "example:80" does not parse and is refused, while "2001:DB8:0:0:0:0:0:1" comes back from
    // inet_ntop as "2001:db8::1" and is returned as "[2001:db8::1]". The round trip gives
    // different spellings of one address the same text.
    if (name.find(':') != std::string::npos) {
        in6_addr address{};
        char canonical[INET6_ADDRSTRLEN] = "";
        if (::inet_pton(AF_INET6, name.c_str(), &address) == 1 &&
            ::inet_ntop(AF_INET6, &address, canonical, sizeof canonical) != nullptr) {
            return std::string("[") + canonical + "]";
        }
        throw UsageError("--allow-host " + text +
                         ": a name without a port (a request must give the server's own port) "
                         "or an IPv6 address");
    }
    // An IPv4 address comes through here as well, being digits and dots, and is not checked
    // further. The name keeps the case it was given in.
    if (name.empty() ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") != std::string::npos) {
        throw UsageError("--allow-host " + text + ": expected a host name or an IP address");
    }
    return name;
}

// The URL to open: on every address, the loopback one of this host.
std::string urlOf(const Listen& listen, std::uint16_t port, bool tls) {
    // The two arms differ in kind, so the conditional makes a temporary string in either case, and
    // binding it to a const reference keeps it alive to the end of the function. The wildcard
    // address "::" is nothing a browser can open, hence the loopback one in its place.
    const std::string& address = listen.everywhere ? std::string("127.0.0.1") : listen.address;
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return (tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "/";
}

// Whether --listen keeps the server to this host: 127.0.0.0/8 or ::1.
bool loopbackOnly(const Listen& listen) {
    in_addr v4{};
    if (::inet_pton(AF_INET, listen.address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    // A text that is neither an IPv4 nor an IPv6 address gives false, as does "::". False is the
    // strict answer: runServe then insists on --users or --no-login.
    return ::inet_pton(AF_INET6, listen.address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The users file of --users, or a RuntimeError naming its file and line.
std::shared_ptr<const mxpegserve::UsersFile> readUsers(const std::string& path) {
    try {
        auto users =
            std::make_shared<const mxpegserve::UsersFile>(mxpegserve::UsersFile::load(path));
        // A file without users is an error, both at the start and on SIGHUP, where runServe calls
        // this again. The exception is thrown inside the try on purpose of the message: the
        // handler below puts "--users " in front of it as it does for a failed load.
        if (users->users().empty()) {
            throw std::runtime_error(path + ": no user in it (add one with mxpeg passwd " + path +
                                     " NAME)");
        }
        return users;
    } catch (const std::runtime_error& error) {
        throw RuntimeError(std::string("--users ") + error.what());
    }
}

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and in every thread
// started after it; the main thread takes them from a signalfd. Restored at
// scope end.
class SignalGuard {
public:
    // Blocks first and opens the descriptor second: a signalfd delivers signals that are blocked,
    // while an unblocked one would still take its normal action. New threads inherit the mask of
    // the thread that starts them, so the guard has to exist before them.
    SignalGuard() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigaddset(&m_set, SIGTERM);
        sigaddset(&m_set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_previous);
        m_fd = signalfd(-1, &m_set, SFD_CLOEXEC);
        if (m_fd < 0) {
            // A constructor that throws gets no destructor call, so the mask has to be put back
            // here.
            pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
            throw RuntimeError("signalfd: " + std::system_category().message(errno));
        }
    }
    // A signal still pending when the old mask returns is delivered then, with the action it had
    // before the guard. The guard must be destroyed on the thread that made it, because the mask
    // belongs to a thread.
    ~SignalGuard() {
        ::close(m_fd);
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    // A copy would close the same descriptor twice and restore the mask twice.
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;
    // The signal that arrived within the timeout, 0 when none did.
    int wait(std::chrono::milliseconds timeout) const {
        pollfd p{m_fd, POLLIN, 0};
        // A timeout (0) and a failed poll (-1) are both reported as no signal; the callers sit in
        // loops and simply ask again.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return 0;
        }
        signalfd_siginfo info{};
        // One read takes one signal, and others stay pending for the next wait. Standard signals
        // do not queue, so two SIGHUPs sent before the read arrive as one. The read itself would
        // block, hence the poll before it, and hence one waiting thread at a time.
        if (::read(m_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            return 0;
        }
        return static_cast<int>(info.ssi_signo);
    }

private:
    sigset_t m_set{};
    // The mask of the constructing thread before the guard, needed by the failure path of the
    // constructor and by the destructor.
    sigset_t m_previous{};
    int m_fd = -1;
};

// Log lines, each starting with the UTC time it was written at. Lines
// from other threads wait in a queue until the main thread writes them, so
// that they never cut through the progress line.
class Log {
public:
    // Keeps a reference, so the Progress must outlive the Log. Callbacks that other threads run go
    // through later(); line() and flush() write to the progress line and std::cerr outside the
    // mutex and belong to the main thread.
    explicit Log(Progress& progress) : m_progress(progress) {}
    void line(const std::string& text) {
        flush(); // what other threads logged before comes first
        // flush() finishes the progress line just when it has queued lines to write, so this line
        // needs its own call.
        m_progress.finish();
        std::cerr << net::isoTime(std::chrono::system_clock::now()) << " " << text << "\n";
    }
    // From any thread. The queue is bounded (a flood of requests between
    // two flushes); what does not fit is counted and said, never dropped
    // without a word.
    void later(const std::string& text) {
        // The time is taken here, when the event happens, not when the main thread gets round to
        // writing it. A line written by line() can therefore follow queued ones with clearly
        // earlier times.
        std::lock_guard lock(m_mutex);
        if (m_queue.size() < kMaxQueued) {
            m_queue.push_back(net::isoTime(std::chrono::system_clock::now()) + " " + text);
        } else {
            ++m_leftOut;
        }
    }
    void flush() {
        // Both the lines and the count are swapped out under one lock and written after it is
        // released, so a slow terminal does not hold up the threads that log. The swap also leaves
        // the members empty and zero for the next round.
        std::vector<std::string> lines;
        std::uint64_t leftOut = 0;
        {
            std::lock_guard lock(m_mutex);
            lines.swap(m_queue);
            std::swap(leftOut, m_leftOut);
        }
        if (!lines.empty()) {
            m_progress.finish();
        }
        for (const std::string& text : lines) {
            std::cerr << text << "\n";
        }
        // The count grows only while the queue is full, and both are taken together, so a count
        // above 0 comes with 10000 lines and the progress line has already been finished above.
        if (leftOut > 0) {
            std::cerr << net::isoTime(std::chrono::system_clock::now())
                      << " mxpeg serve: " << leftOut
                      << " log lines left out: more came at once than the log holds (" << kMaxQueued
                      << ")\n";
        }
    }

private:
    static constexpr std::size_t kMaxQueued = 10000;
    Progress& m_progress;
    std::mutex m_mutex;
    std::vector<std::string> m_queue;
    // Lines refused since the last flush; flush() sets it back to 0 by swapping.
    std::uint64_t m_leftOut = 0;
};

// What --record, --segment, --keep and --keep-total ask for: the
// recording's settings, shared by every camera (each its own folder below
// the root), and the bound over all of them.
struct RecordOptions {
    // Empty without --record, in which case the other two members keep their initial state.
    std::optional<std::string> root;
    RecordSettings settings;
    // Owned here while ServeCameras receives a bare pointer to it, so the RecordOptions in
    // runServe has to outlive the cameras. Null means no common bound.
    std::unique_ptr<KeepTotal> keepTotal;
};

// Parses first and touches the disk last: prepareRecordingFolder runs once the options have been
// accepted, so a mistyped --segment does not get as far as the folder. A wrong option raises a
// UsageError.
RecordOptions recordOptions(const Arguments& arguments, bool quiet) {
    RecordOptions out;
    out.root = arguments.value("record");
    if (!out.root) {
        // Without --record these options would have no effect, so they are refused instead of
        // being passed over in silence.
        for (const char* option : {"segment", "keep", "keep-total"}) {
            if (arguments.has(option)) {
                throw UsageError(std::string("--") + option + " goes with --record DIR");
            }
        }
        return out;
    }
    if (out.root->empty()) {
        throw UsageError("--record wants a folder");
    }
    if (const auto segment = arguments.value("segment")) {
        const auto length = parseDuration(*segment, kMaxSegment);
        if (!length) {
            throw UsageError("--segment wants a duration from 1s to 7d such as 30s, 10m or 1h, "
                             "not '" +
                             *segment + "'");
        }
        out.settings.segment = *length;
    }
    if (const auto keep = arguments.value("keep")) {
        out.settings.keep = parseKeep(*keep);
    }
    if (const auto total = arguments.value("keep-total")) {
        // The parser is the one of --keep, which also takes an age or a count. A bound over
        // several cameras needs a size, so a result without bytes is refused.
        const Retention bound = parseKeep(*total);
        if (!bound.bytes) {
            throw UsageError("--keep-total wants a size such as 500MB or 2TB, not '" + *total +
                             "'");
        }
        out.keepTotal = std::make_unique<KeepTotal>(*bound.bytes);
    }
    out.settings.quiet = quiet;
    prepareRecordingFolder(*out.root);
    // A file size limit makes a write fail like a full disk instead of
    // killing the process with segments open.
    std::signal(SIGXFSZ, SIG_IGN);
    return out;
}

} // namespace

// The definition is built once, on the first call, and the reference stays valid for the rest of
// the run. runServe asks for the options by the same names as in this table, as strings, so a
// renamed option has to change in both places.
const CommandDefinition& serveDefinition() {
    static const CommandDefinition definition{
        "serve",
        "(URL | --ip HOST [--port P] [--channel NAME] [--full] [--fps N] [--tls [--tls-verify "
        "MODE]]\n"
        "        | --config FILE|DIR | --demo)\n"
        "       [--listen ADDRESS:PORT] [--allow-host NAME]...\n"
        "       [--users FILE | --no-login] [--tls-cert FILE --tls-key FILE]\n"
        "       [--record DIR [--segment D] [--keep AGE|SIZE|N] [--keep-total SIZE] |\n"
        "        --recordings DIR]",
        "show cameras live in a browser",
        "Captures cameras through the plug-in, as a host application does, and serves\n"
        "them on a local HTTP address: a camera wall that fits the window, one camera\n"
        "full-window with its counters on a click (/), an MJPEG stream\n"
        "(/camera/ID/stream.mjpeg, ?width=W ?fps=N), the newest\n"
        "picture (/camera/ID/snapshot.jpg), the status (/camera/ID/status.json,\n"
        "/status.json) and Prometheus metrics (/metrics).\n"
        "--demo serves the built-in simulated camera. A capture that ends is started\n"
        "again after about 1 s, doubling up to 30 s while it keeps failing. Picture\n"
        "times are the host's clock when ReadFrame returned the picture (UTC).\n"
        "The server binds to 127.0.0.1 unless --listen names another address.\n"
        "A request must name the server in its Host header, with its port: on a\n"
        "loopback address 127.0.0.1, localhost or [::1], always the address it came\n"
        "in on, and every NAME of --allow-host; any other Host gets 421 (a page of\n"
        "another name rebound to this address must not read the cameras).\n"
        "--users FILE asks every viewer to log in (HTTP Basic, then a session cookie)\n"
        "as a user of FILE (lines NAME:HASH[:ROLE], made with mxpeg passwd FILE NAME);\n"
        "only /healthz answers without. Five failed logins from one address within a\n"
        "minute lock it out for a minute (429); each failure is logged without the\n"
        "password. An admin may POST /admin/reload (as SIGHUP). Beyond loopback the\n"
        "server refuses to start without --users unless --no-login says so (then it\n"
        "warns). --tls-cert and --tls-key (PEM; the key unencrypted) serve HTTPS only,\n"
        "TLS 1.2 or later, the handshake within the request head's 10 s.\n"
        "Every log line starts with its UTC time; -v logs each request and each capture\n"
        "event. SIGHUP reads the TLS certificate and key, the users file and the\n"
        "camera file of --config again (what does not read is logged and the old\n"
        "one kept): added cameras start,\n"
        "removed ones end, changed ones restart, unchanged ones run on with their\n"
        "viewers; neither a reload nor another camera waits for a camera that is\n"
        "starting. Ctrl-C stops it within about a second, also while a camera\n"
        "waits for its first picture; a second Ctrl-C ends it at once.\n"
        "--record DIR records every camera into DIR/ID as mxpeg record does (segments,\n"
        "index lines, --segment, --keep per camera, --keep-total over all of them)\n"
        "from the one connection that also feeds the live view: the recorder's own\n"
        "client connects, and a camera is decoded only while someone looks (a stream,\n"
        "a wall tile, a snapshot in the last 3 s); it also plays them back as\n"
        "--recordings DIR does.\n"
        "--recordings DIR plays back the recordings of DIR/ID (one folder per camera,\n"
        "as mxpeg record -o DIR/ID writes it; new folders are seen without a\n"
        "restart): a timeline per camera on the page, /camera/ID/recordings.json,\n"
        "/camera/ID/at.jpg?time=T and /camera/ID/playback.mjpeg?from=T&speed=1|2|4|8.\n"
        "Without a camera source it serves the recordings alone (an archive machine).",
        withTlsOptions(withLoginOptions({
            {"ip", 0, true, "HOST", "camera address"},
            {"port", 0, true, "P", "camera HTTP port (default 80)"},
            {"channel", 0, true, "NAME", "camera name of the stream request"},
            {"full", 0, false, "", "ask for full frames instead of MxPEG"},
            {"fps", 0, true, "N", "frame rate to ask for (default the plug-in's, 20)"},
            {"colour", 0, true, "camera|jfif", kColourHelp},
            {"id", 0, true, "ID", "camera id in URLs (default the address)"},
            {"name", 0, true, "TEXT", "camera name on the page"},
            {"config", 0, true, "FILE|DIR",
             "serve every camera of this camera file (or DIR/VdmHalden.ini)"},
            {"demo", 0, false, "", "serve the built-in simulated camera"},
            {"size", 0, true, "WxH", "picture size of the demo camera (default 640x480)"},
            {"listen", 0, true, "ADDRESS:PORT",
             "ADDRESS:PORT, localhost:PORT, [IPV6]:PORT or :PORT (all addresses); default "
             "127.0.0.1:8090"},
            {"allow-host", 0, true, "NAME",
             "also answer requests whose Host names NAME (with the server's port); "
             "repeatable"},
            {"users", 0, true, "FILE",
             "viewers log in as a user of FILE (NAME:HASH[:ROLE] lines, mxpeg passwd)"},
            {"no-login", 0, false, "",
             "serve beyond loopback without a login (anyone who reaches it sees the cameras)"},
            {"tls-cert", 0, true, "FILE", "serve HTTPS with this certificate chain (PEM)"},
            {"tls-key", 0, true, "FILE", "the certificate's private key (PEM, unencrypted)"},
            {"record", 0, true, "DIR",
             "also record every camera into DIR/ID (as mxpeg record), from the same connection"},
            {"segment", 0, true, "DURATION", "with --record: length of a segment (default 10m)"},
            {"keep", 0, true, "24h|10GB|N", "with --record: what each camera's folder keeps"},
            {"keep-total", 0, true, "SIZE",
             "with --record: the most all cameras' segments may take together (oldest go first)"},
            {"max-clients", 0, true, "N", "connections served at once (default 32)"},
            {"quality", 0, true, "Q", "JPEG quality 1..100 (default 80)"},
            {"seconds", 0, true, "S", "stop after S seconds (default: run until Ctrl-C)"},
            {"recordings", 0, true, "DIR",
             "play back the recordings of DIR/ID (one recording folder per camera)"},
            {"plugin", 0, true, "PATH", "plug-in library (default: libVdmHalden.so by name)"},
            {"verbose", 'v', false, "", "log every request and every capture event"},
        }))};
    return definition;
}

// Runs in four stages: checking the options, building what the cameras need, the loop of the main
// thread, and the stop. The order of the locals matters as much as that of the calls: they are
// destroyed in reverse, and serving holds pointers and callbacks into cameraFile, record and log,
// which are therefore declared before it.
int runServe(const Arguments& arguments) {
    const bool urlGiven = !arguments.operands().empty();
    const int sources = (arguments.has("ip") ? 1 : 0) + (arguments.has("config") ? 1 : 0) +
                        (arguments.has("demo") ? 1 : 0) + (urlGiven ? 1 : 0);
    // With --recordings the cameras may be left out: an archive machine.
    const bool recordingsOnly = sources == 0 && arguments.has("recordings");
    // --ip with --demo counts 2 and is refused; nothing but --recordings counts 0 and passes. One
    // source together with --recordings is fine as well.
    if (sources != 1 && !recordingsOnly) {
        throw UsageError("give exactly one of a camera URL, --ip, --config and --demo");
    }
    const std::optional<vdm::http::CameraUrl> cameraUrl = cameraUrlOperand(arguments);
    const bool quiet = arguments.quiet();
    mxpegserve::ServerConfig config;
    const Listen listen = parseListen(arguments.value("listen").value_or("127.0.0.1:8090"));
    config.address = listen.address;
    config.port = listen.port;
    for (const std::string& name : arguments.values("allow-host")) {
        config.allowedHosts.push_back(allowedHostName(name));
    }
    if (arguments.has("users") && arguments.has("no-login")) {
        throw UsageError("--users and --no-login exclude each other");
    }
    // The value can be dereferenced in the message because the default address is loopback:
    // whoever gets here has given --listen. --tls-cert does not lift the rule, since encryption
    // does not say who may look.
    if (!arguments.has("users") && !arguments.has("no-login") && !loopbackOnly(listen)) {
        throw UsageError("--listen " + *arguments.value("listen") +
                         " reaches beyond this host: give --users FILE so that viewers log in "
                         "(mxpeg passwd FILE NAME makes one), or --no-login to serve anyone");
    }
    // Differs when exactly one of the two was given. The dereferenced tls-key further down relies
    // on this test.
    if (arguments.has("tls-cert") != arguments.has("tls-key")) {
        throw UsageError("--tls-cert and --tls-key go together");
    }
    const std::optional<std::string> usersPath = arguments.value("users");
    if (usersPath) {
        config.users = readUsers(*usersPath);
    }
    if (const auto cert = arguments.value("tls-cert")) {
        try {
            config.tls =
                std::make_shared<mxpegserve::TlsCredentials>(*cert, *arguments.value("tls-key"));
        } catch (const std::runtime_error& error) {
            throw RuntimeError(error.what());
        }
    }
    if (arguments.has("record") && arguments.has("recordings")) {
        throw UsageError("--record DIR plays back DIR too: --recordings goes without it");
    }
    if (const auto recordings = arguments.value("recordings")) {
        std::error_code error;
        // The overload with an error code does not throw, so a folder that cannot be examined is
        // reported like one that does not exist.
        if (!std::filesystem::is_directory(*recordings, error)) {
            throw RuntimeError("--recordings " + *recordings + ": no such folder");
        }
        config.archive = std::make_shared<FolderArchive>(*recordings);
    }
    config.maxClients = static_cast<int>(arguments.integer("max-clients", 32, 1, 1024));
    config.jpegQuality = static_cast<int>(arguments.integer("quality", 80, 1, 100));
    // 0, the default, sets no time limit.
    const std::int64_t seconds = arguments.integer("seconds", 0, 0, 1000000000);
    const int fps = static_cast<int>(arguments.integer("fps", 0, 0, 100000));
    int demoWidth = 640;
    int demoHeight = 480;
    if (const auto size = arguments.value("size")) {
        parseSize(*size, "--size", 4096, demoWidth, demoHeight);
    }
    // A frame rate of 0 leaves it to the plug-in.
    const std::optional<int> askedFps = fps > 0 ? std::optional<int>(fps) : std::nullopt;
    // Describes the one camera of a URL, of --ip or of --demo. The demo's address is filled in
    // later, because its port is known once the simulated camera runs.
    hostapp::CameraParameters settings;
    if (arguments.has("colour")) {
        if (arguments.has("config")) {
            throw UsageError("--colour goes with --ip and --demo; with --config the camera file "
                             "says it (Colour = jfif)");
        }
        settings.colour = colourOption(arguments);
    }
    if (cameraUrl) {
        applyCameraUrl(*cameraUrl, settings);
        urlTlsOptions(arguments, settings);
        settings.id = arguments.value("id").value_or("");
        settings.displayName = arguments.value("name").value_or("");
        loginOptions(arguments, settings);
    } else if (arguments.has("ip")) {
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
        loginOptions(arguments, settings);
        // The branch below catches the login and TLS options for --demo, --config and a bare
        // --recordings alike: none of them has a camera address on the command line that these
        // could apply to.
        tlsOptions(arguments, settings);
    } else if (arguments.has("user") || arguments.has("password-file") ||
               arguments.has("first-picture-timeout") || arguments.has("tls") ||
               arguments.has("tls-verify")) {
        throw UsageError("--user, --password-file, --first-picture-timeout, --tls and "
                         "--tls-verify go with --ip; with --config the camera file says it");
    }

    // Comes after the checks above because it prepares the recording folder. The object stays
    // alive to the end of runServe, as recordRoot is a reference into it and the cameras use its
    // keepTotal.
    const RecordOptions record = recordOptions(arguments, quiet);
    const std::optional<std::string>& recordRoot = record.root;
    if (recordRoot) {
        // What is recorded is played back from the same folder.
        config.archive = std::make_shared<FolderArchive>(*recordRoot);
    }
    // The decoders of recorded cameras are chains of the process's one
    // framework (the plug-in has its own).
    std::shared_ptr<ComponentFramework> framework;
    // This pointer is declared before serving, so the framework is still held while the cameras
    // and their decoders are torn down.
    if (recordRoot) {
        framework = ComponentFramework::shared();
    }

    // A thread started with these signals open could take a Ctrl-C itself, and the default action
    // would end the process without the orderly stop below. Being declared before demo and
    // serving, the guard also stays in force while those are destroyed.
    const SignalGuard signals; // before any thread starts
    // A cap of 0 stands for none. A tighter one already set stays: 5000 is kept, while 0 and 30000
    // both become 10000.
    if (VSocketGetTimeoutCap() == 0 || VSocketGetTimeoutCap() > kSocketTimeoutCapMs) {
        VSocketSetTimeoutCap(kSocketTimeoutCapMs);
    }

    std::unique_ptr<camsim::Server> demo;
    if (arguments.has("demo")) {
        camsim::ServerConfig camera;
        camera.scene.width = demoWidth;
        camera.scene.height = demoHeight;
        camera.scene.objects = 5;
        // 24 * 365 * 10 is 87600 hours, about ten years, so that the simulated camera outlasts the
        // run.
        camera.maxLifetime = std::chrono::hours(24 * 365 * 10);
        try {
            demo = std::make_unique<camsim::Server>(camera);
        } catch (const std::exception& error) {
            throw RuntimeError(std::string("simulated camera: ") + error.what());
        }
        settings.ip = "127.0.0.1";
        // The port is read back from the started server. The id set below is fixed, so the demo
        // camera is found under /camera/demo/ whatever --id says.
        settings.port = demo->port();
        settings.fps = askedFps;
        settings.id = "demo";
        settings.displayName = "Simulated camera";
    }

    const bool verbose = arguments.has("verbose");
    const std::string pluginFile = arguments.value("plugin").value_or("");
    const std::optional<std::string> configDirectory = arguments.value("config");
    std::optional<CameraFile> cameraFile;
    if (configDirectory) {
        cameraFile.emplace(*configDirectory);
    }
    // With -v the progress line is off as with --quiet, as the log lines would keep interrupting
    // it.
    Progress progress("serve", quiet || verbose);
    Log log(progress);
    if (verbose) {
        // Goes through later() because requests are served on other threads; the main loop writes
        // the queue out about four times a second.
        config.requestLog = [&log](const std::string& line) { log.later(line); };
    }
    config.loginLog = [&log](const std::string& line) { log.later(line); };
    // The signal is blocked in the server's threads as well, so it stays pending until the main
    // thread's wait reads it. The reload thus runs in the main loop, with the code and the order
    // of an outside SIGHUP, and the request does not wait for it.
    if (config.users) {
        // The main thread's signal wait takes it, as a SIGHUP from outside.
        config.adminReload = [] { ::kill(::getpid(), SIGHUP); };
    }

    ServeCamerasOptions options;
    // From here on settings is moved from, which is why the colour below is read from
    // options.settings.
    options.settings = std::move(settings);
    options.cameraFile = cameraFile ? &*cameraFile : nullptr;
    options.pluginFile = pluginFile;
    options.recordRoot = recordRoot;
    options.recordSettings = record.settings;
    options.keepTotal = record.keepTotal.get();
    options.colour =
        options.settings.colour == "jfif" ? mx::ColourFormula::Jfif : mx::ColourFormula::Camera;
    options.verbose = verbose;
    options.later = [&log](const std::string& line) { log.later(line); };
    options.line = [&log](const std::string& line) { log.line(line); };
    ServeCameras serving(std::move(options));
    // A RuntimeError passes unchanged; other standard exceptions are turned into one, so that the
    // caller sees a single type for a failed start.
    try {
        serving.start(config, !recordingsOnly);
    } catch (const RuntimeError&) {
        throw;
    } catch (const std::exception& error) {
        throw RuntimeError(error.what());
    }
    const std::string url = urlOf(listen, serving.server().port(), config.tls != nullptr);
    const std::string time = net::isoTime(std::chrono::system_clock::now()) + " ";
    std::cout << time << "mxpeg serve: " << url
              << (listen.everywhere ? " (listening on every address)" : "") << "\n";
    if (usersPath && !quiet) {
        std::cout << time << "  viewers log in as the users of " << *usersPath << "\n";
    }
    // Shown with --quiet too. std::cout is flushed first because the warning goes to std::cerr,
    // and otherwise it could appear ahead of the URL.
    if (arguments.has("no-login") && !loopbackOnly(listen)) {
        std::cout.flush();
        log.line("mxpeg serve: warning: no login (--no-login): anyone who reaches " +
                 listen.address + " port " + std::to_string(serving.server().port()) +
                 " sees every camera");
    }
    if (!quiet) {
        for (mxpegserve::CameraFeed* feed : serving.feeds()) {
            std::cout << time << "  camera " << feed->id() << " (" << feed->displayName() << ", "
                      << feed->address() << "): " << url << "camera/" << feed->id()
                      << "/stream.mjpeg\n";
        }
        std::cout << time << "Ctrl-C stops"
                  << (configDirectory ? ", SIGHUP reads the camera file again" : "") << ".\n";
    }
    std::cout.flush();

    // Dereferences cameraFile, so it may be called only when --config was given. The caller has to
    // size stale anew afterwards, as the number of cameras may have changed.
    auto reload = [&] {
        log.line("SIGHUP: reading " + cameraFile->file() + " again");
        serving.reload();
        log.line("SIGHUP: serving " + std::to_string(serving.size()) +
                 (serving.size() == 1 ? " camera" : " cameras"));
    };

    // The main thread: signals, the log, the progress line, staleness.
    std::vector<bool> stale(serving.size(), false);
    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    for (;;) {
        // A signal ends the wait early; otherwise the timeout sets the pace of the log, the
        // progress line and the staleness check. --seconds is checked at the same pace and can run
        // over by about a quarter of a second.
        const int signal = signals.wait(std::chrono::milliseconds(250));
        if (signal == SIGINT || signal == SIGTERM) {
            interrupted = true;
            break;
        }
        if (signal == SIGHUP) {
            // The certificate, the users and the camera file are read in turn, the first two with
            // a handler of their own, so a certificate that does not load does not keep the users
            // from being read.
            if (config.tls) {
                try {
                    // Reloads inside the credentials object that the configuration shares with the
                    // server, so no new pointer has to be handed over, unlike with the users.
                    config.tls->reload();
                    log.line("SIGHUP: TLS certificate " + config.tls->certFile() + " read again");
                } catch (const std::exception& error) {
                    log.line(std::string("SIGHUP: keeping the TLS certificate read before: ") +
                             error.what());
                }
            }
            if (usersPath) {
                try {
                    // readUsers has to succeed before setUsers is called, so a file that is broken
                    // or has lost its last user leaves the server's users as they are.
                    serving.server().setUsers(readUsers(*usersPath));
                    log.line("SIGHUP: users file " + *usersPath + " read again");
                } catch (const std::exception& error) {
                    log.line(std::string("SIGHUP: keeping the users read before: ") + error.what());
                }
            }
            if (!configDirectory) {
                // Said only when the signal had nothing at all to read again.
                if (!config.tls && !usersPath) {
                    log.line("SIGHUP: no camera file to read again (--ip or --demo); going on");
                }
            } else {
                try {
                    reload();
                } catch (const std::exception& error) {
                    throw RuntimeError(std::string("reload: ") + error.what());
                }
                stale.assign(serving.size(), false);
            }
        }
        log.flush();
        long frames = 0;
        // Asked for anew in each round, since a reload can end a camera and its pointer must not
        // be kept from one round to the next.
        const std::vector<mxpegserve::CameraFeed*> feeds = serving.feeds();
        for (std::size_t i = 0; i < feeds.size(); ++i) {
            const mxpegserve::FeedState state = feeds[i]->state();
            frames += static_cast<long>(state.counters.framesReceived);
            // A camera that stalls keeps its capture until the socket timeout
            // ends it; the feed calls it offline after a few seconds, which
            // no event announces.
            const bool nowStale = state.stale;
            if (nowStale && !stale[i] && !quiet) {
                log.line("camera " + feeds[i]->id() + ": offline: " + state.reason);
            }
            stale[i] = nowStale;
        }
        progress.update(frames);
        // The steady clock keeps the limit right when the host's clock is set during the run.
        if (seconds > 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) {
            break;
        }
    }
    // The stop is bounded (each feed wakes its capture), but a capture still
    // waiting for its first picture holds on for up to the first-picture
    // timeout: a second Ctrl-C ends the process at once.
    std::atomic<bool> stopped{false};
    // Takes over the signals once the main loop has made its last wait, so there is still one
    // reader of the descriptor. Without it a second Ctrl-C would stay pending for as long as
    // serving.stop() takes.
    std::thread impatient([&] {
        while (!stopped.load()) {
            const int again = signals.wait(std::chrono::milliseconds(100));
            if (again == SIGINT || again == SIGTERM) {
                std::cerr << "mxpeg serve: stopping at once" << std::endl;
                // std::_Exit runs no destructors and no exit handlers, so these folders have to be
                // removed by hand first. 130 is 128 plus 2, the number of SIGINT, as shells report
                // it; SIGTERM ends with the same code here.
                removePrivateCameraFolders();
                std::_Exit(130);
            }
        }
    });
    // Every capture ends now, so every plug-in socket may go: a start that
    // waits for its first picture ends at once, also where the plug-in lets
    // no StopCapturing reach a start (a feed's stop ends it otherwise).
    VSocketInterruptAll();
    serving.stop();
    // Set after the stop has returned, so that a second Ctrl-C works throughout it. The join then
    // waits for at most one wait of 100 ms, and must come before signals and stopped go out of
    // scope.
    stopped.store(true);
    impatient.join();
    // Writes what other threads logged during the stop, so that it comes before the totals.
    log.flush();
    progress.finish();
    if (!quiet) {
        for (mxpegserve::CameraFeed* feed : serving.feeds()) {
            const mxpegserve::FeedState state = feed->state();
            const mxpegserve::DeliveryCounters delivered = serving.server().delivery(feed->id());
            // The mark is for SIGINT and SIGTERM; a run that ended by --seconds goes without it.
            log.line("camera " + feed->id() + ": " + std::to_string(state.counters.framesReceived) +
                     " frames received, " + std::to_string(delivered.framesDelivered) +
                     " delivered, " + std::to_string(state.counters.reconnects) + " reconnects" +
                     (interrupted ? " (interrupted)" : ""));
        }
    }
    return kExitSuccess; // the cameras go first, then the demo camera
}

} // namespace mxpegcli
