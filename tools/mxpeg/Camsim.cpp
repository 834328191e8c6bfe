// mxpeg camsim: the simulated camera (tools/camsim) as a server: answers the
// plug-in's stream request on loopback with a synthetic MxPEG scene, a
// replayed stream file, or a network fault.

#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <camsim/Server.h>

#include "Commands.h"
#include "Interrupt.h"
#include "PictureLoop.h"

namespace mxpegcli {

namespace {

// Upper limit for each side given to --size: 8192x8192 passes, 8193x480 is a usage error.
constexpr int kMaxSide = 8192;

} // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Each row gives the long name, the short letter (0 for none), whether a value follows, the
// value's name and the help text. runCamsim asks for the options by these same names: a name spelt
// differently there would simply read as not given.
const CommandDefinition& camsimDefinition() {
    static const CommandDefinition definition{
        "camsim",
        "[--port P] [--input FILE] [--size WxH] [--fps N] [--full-every N] [--seconds S]\n"
        "       [--fault MODE]\n"
        "       [--tls | --tls-cert FILE --tls-key FILE]",
        "run the simulated camera as a server",
        "Serves GET /control/faststream.jpg (the plug-in's stream request) on\n"
        "127.0.0.1 with an endless MxPEG stream: a moving scene made by the\n"
        "project's stream writer (partial frames with stream=MxPEG, full frames\n"
        "with stream=full; CTX lines camera=NAME and frame=I on every tenth frame),\n"
        "each connection's first frame full and, with --full-every N, every N-th,\n"
        "or the frames of FILE in a loop. Prints \"listening on ADDRESS:PORT\" as\n"
        "its first line, then serves until S seconds have passed or Ctrl-C.\n"
        "Faults for testing a host: refuse (connections are refused), close (closed\n"
        "at once), stall (nothing sent), stall-after-head, midframe, garbage, finite\n"
        "(the stream ends), reset, endless (bytes that never form a frame),\n"
        "endless-head (a head that never ends), trickle (one byte every 20 ms),\n"
        "unreachable (a connect never completes: the port listens, never accepts\n"
        "and keeps its accept queue full; loopback only), login-loop (a 401 with a\n"
        "fresh challenge to every request, a valid --user login too), stall-handshake\n"
        "(accepts, then reads and sends nothing: with TLS, no answer to the hello);\n"
        "--fault-after N frames come first. --status CODE answers every request\n"
        "with that HTTP status; --user, --password-file and --auth ask for a login.\n"
        "--tls serves TLS (1.2 or later) with a self-signed certificate made at start\n"
        "(for localhost, 127.0.0.1 and ::1) and prints its SHA-256 fingerprint as\n"
        "\"tls sha256:AB:CD:...\" on the second line, for TlsVerify or --tls-verify;\n"
        "--tls-cert and --tls-key serve a certificate (chain) and key of PEM files.",
        {
            {"address", 0, true, "A", "numeric address to listen on (default 127.0.0.1)"},
            {"port", 0, true, "P", "TCP port (default 0: any free one)"},
            {"input", 0, true, "FILE", "replay this MxPEG stream file instead of the scene"},
            {"size", 0, true, "WxH", "size of the scene (default 640x480)"},
            {"fps", 0, true, "N",
             "frames per second for every client, 0 as fast as it reads "
             "(default: the rate the client asks for)"},
            {"full-every", 0, true, "N",
             "every N-th frame of a connection full (default 0: only its first, as a "
             "camera never asked again)"},
            {"seconds", 0, true, "S", "stop after S seconds (default: at Ctrl-C)"},
            {"fault", 0, true, "MODE",
             "none, refuse, close, stall, stall-after-head, midframe, "
             "garbage, finite, reset, endless, endless-head, trickle, unreachable, login-loop, "
             "stall-handshake"},
            {"fault-after", 0, true, "N", "frames sent before the fault (default 0)"},
            {"status", 0, true, "CODE", "answer every stream request with this HTTP status"},
            {"user", 0, true, "NAME", "user name the login must give"},
            {"password-file", 0, true, "FILE", "the login's password: the first line of FILE"},
            {"auth", 0, true, "SCHEME",
             "basic, digest or digest-sha256 (default digest when --user is given)"},
            {"tls", 0, false, "", "serve TLS with a self-signed certificate made at start"},
            {"tls-cert", 0, true, "FILE", "serve TLS with this PEM certificate (chain) ..."},
            {"tls-key", 0, true, "FILE", "... and this PEM private key"},
            {"nonce-uses", 0, true, "N",
             "connections a Digest nonce is good for, then it is stale (default 0: no limit)"},
        }};
    return definition;
}

// Fills one ServerConfig from the options, builds the server from it, prints where it listens and
// then polls until Ctrl-C or until the server itself is stopping. The options are checked before
// the server exists, so a usage error comes before a port is opened.
int runCamsim(const Arguments& arguments) {
    arguments.requireNoOperands();
    camsim::ServerConfig config;
    config.address = arguments.value("address").value_or("127.0.0.1");
    // The range makes the cast to 16 bits lossless. With 0 the real port is known only once the
    // server exists, which is why the lines printed below ask server->port() and not the config.
    config.port = static_cast<std::uint16_t>(arguments.integer("port", 0, 0, 65535));
    // Set before --size is looked at, because parseSize is called only when the option is given.
    config.scene.width = 640;
    config.scene.height = 480;
    if (const auto size = arguments.value("size")) {
        parseSize(*size, "--size", kMaxSide, config.scene.width, config.scene.height);
    }
    // Asked with has() because 0 is a value of its own here (as fast as the client reads); without
    // the option the config's default stays, and the client's rate applies.
    if (arguments.has("fps")) {
        config.fps = static_cast<int>(arguments.integer("fps", 0, 0, camsim::kMaxPacedFps));
    }
    // The limit of 1000000000 fits a 32-bit int, so the cast loses nothing; --fault-after and
    // --nonce-uses below use the same limit for the same reason.
    config.scene.fullFrameInterval =
        static_cast<int>(arguments.integer("full-every", 0, 0, 1000000000));
    // The fallback 0.0 stands for no limit. A given 2.5 becomes 2500 ms, with anything below a
    // millisecond cut off.
    const double seconds = secondsOption(arguments, "seconds", 0.0);
    // No --seconds: until Ctrl-C (the server's own limit is then a year).
    config.maxLifetime = seconds > 0
                             ? std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0))
                             : std::chrono::hours(24 * 365);
    // The names in the message are written out by hand, here and in the help: a mode added to
    // parseFault has to be added in both places.
    if (const auto fault = arguments.value("fault")) {
        const auto parsed = camsim::parseFault(*fault);
        if (!parsed) {
            throw UsageError("--fault wants one of none, refuse, close, stall, stall-after-head, "
                             "midframe, garbage, finite, reset, endless, endless-head, trickle, "
                             "unreachable, login-loop, stall-handshake; not '" +
                             *fault + "'");
        }
        config.fault = *parsed;
    }
    config.faultFrames = static_cast<int>(arguments.integer("fault-after", 0, 0, 1000000000));
    config.inputFile = arguments.value("input").value_or("");
    // The fallback 200 is never used, since integer() is called only when the option is there;
    // without it the config keeps its own default.
    if (arguments.has("status")) {
        config.status = static_cast<int>(arguments.integer("status", 200, 100, 999));
    }
    // A user alone is enough to ask for a Digest login. The scheme is set here first and --auth
    // may replace it further down, so the two blocks must keep this order: --user a --auth basic
    // ends as Basic.
    if (const auto user = arguments.value("user")) {
        config.auth.user = *user;
        config.auth.scheme = camsim::AuthScheme::Digest;
        if (const auto file = arguments.value("password-file")) {
            // The simulated camera's own copy: a test server's password, kept
            // as its login checker takes it.
            config.auth.password = std::string(readPasswordFile(*file).view());
        }
    } else if (arguments.has("password-file") || arguments.has("auth")) {
        // Past this point a given --auth implies a given --user, so the block below need not ask
        // for it again.
        throw UsageError("--password-file and --auth need --user");
    }
    if (const auto auth = arguments.value("auth")) {
        const auto parsed = camsim::parseAuth(*auth);
        // parseAuth can also yield None, which would switch off the login that --user has just
        // asked for, so it is refused like an unknown name.
        if (!parsed || *parsed == camsim::AuthScheme::None) {
            throw UsageError("--auth wants one of basic, digest, digest-sha256; not '" + *auth +
                             "'");
        }
        config.auth.scheme = *parsed;
    }
    config.auth.nonceUses = static_cast<int>(arguments.integer("nonce-uses", 0, 0, 1000000000));
    const auto certificateFile = arguments.value("tls-cert");
    const auto keyFile = arguments.value("tls-key");
    // True when exactly one of the two is given. Afterwards the certificate alone can stand for
    // the pair in the checks that follow.
    if (certificateFile.has_value() != keyFile.has_value()) {
        throw UsageError("--tls-cert and --tls-key go together");
    }
    if (certificateFile && arguments.has("tls")) {
        throw UsageError("--tls makes its own certificate: give it or --tls-cert and --tls-key");
    }
    // Either way of asking turns TLS on. With --tls neither file name is filled in, and the server
    // makes its own certificate.
    config.tls.enabled = arguments.has("tls") || certificateFile.has_value();
    config.tls.certificateFile = certificateFile.value_or("");
    config.tls.keyFile = keyFile.value_or("");

    // Declared before the server and therefore destroyed after it, so it is still there while the
    // server is taken down.
    const Interrupts interrupts("mxpeg camsim", arguments.quiet());
    std::unique_ptr<camsim::Server> server;
    // The order of the handlers matters: system_error derives from runtime_error, so behind that
    // handler it would never be reached and the message would lose the address and port.
    // invalid_argument is a logic_error and is caught by neither of the other two.
    try {
        server = std::make_unique<camsim::Server>(config);
    } catch (const std::system_error& error) {
        throw RuntimeError(config.address + ":" + std::to_string(config.port) + ": " +
                           error.what());
    } catch (const std::invalid_argument& error) {
        throw RuntimeError(config.address + ": " + error.what());
    } catch (const std::runtime_error& error) {
        throw RuntimeError(error.what()); // names the input file
    }
    const std::string where = config.address.find(':') != std::string::npos
                                  ? "[" + config.address + "]:" + std::to_string(server->port())
                                  : config.address + ":" + std::to_string(server->port());
    // The port is the last number of the first line: scripts read it there.
    std::cout << "listening on " << where << std::endl;
    // Not subject to --quiet, like the line before it, so a script finds the fingerprint on the
    // second line with or without -q. std::endl flushes, so a reader on a pipe gets it while the
    // server runs.
    if (config.tls.enabled) {
        std::cout << "tls sha256:" << server->tlsFingerprint() << std::endl;
    }
    if (!arguments.quiet()) {
        std::cout << "stream: " << (config.tls.enabled ? "https://" : "http://") << where
                  << "/control/faststream.jpg?stream=MxPEG&camera=right&fps=20&error=current"
                  << std::endl;
    }
    // The work is in the condition: each turn waits up to 100 ms for the server to stop by itself,
    // then looks for a Ctrl-C again.
    while (!interrupts.requested() && !server->waitUntilStopping(std::chrono::milliseconds(100))) {
    }
    // Stopped before the counters are read, so that the totals printed cover the whole run.
    server->stop();
    if (!arguments.quiet()) {
        std::cout << "served " << server->connectionsAccepted() << " connections, "
                  << server->framesSent() << " frames" << std::endl;
    }
    return kExitSuccess;
}

} // namespace mxpegcli
