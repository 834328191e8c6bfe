// camsim-server: the simulated camera as a standalone server, for manual tests.
//
//   camsim-server [--address A] [--port P] [--size WxH] [--fps N] [--seconds S]
//                 [--fault MODE] [--frames N] [--input FILE] [--ctx-interval N]
//                 [--full-every N]
//
// Prints "listening on ADDRESS:PORT" and serves until the time is up or
// SIGINT / SIGTERM. Try: curl -s
// 'http://127.0.0.1:PORT/control/faststream.jpg?stream=MxPEG&camera=x&fps=5&error=current' | head
// -c 100000 > s.mxg

#include "camsim/Server.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// Set by the handler, read by the main loop; the only state a handler touches.
volatile std::sig_atomic_t gSignalled = 0;

void onSignal(int) {
    gSignalled = 1;
}

int usage() {
    std::cerr << "usage: camsim-server [--address A] [--port P] [--size WxH] [--fps N]\n"
                 "                     [--seconds S] [--fault MODE] [--frames N]\n"
                 "                     [--input FILE] [--ctx-interval N] [--full-every N]\n"
                 "faults: none refuse close midframe stall stall-after-head garbage finite reset\n"
                 "        endless endless-head trickle unreachable login-loop\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    camsim::ServerConfig config;
    config.maxLifetime = std::chrono::seconds(60);
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help") {
                usage();
                return 0;
            }
            if (i + 1 >= argc) {
                return usage();
            }
            const std::string value = argv[++i];
            if (arg == "--address") {
                config.address = value;
            } else if (arg == "--port") {
                const int port = std::stoi(value);
                if (port < 0 || port > 65535) {
                    return usage();
                }
                config.port = static_cast<std::uint16_t>(port);
            } else if (arg == "--size") {
                const auto x = value.find('x');
                if (x == std::string::npos) {
                    return usage();
                }
                config.scene.width = std::stoi(value.substr(0, x));
                config.scene.height = std::stoi(value.substr(x + 1));
            } else if (arg == "--fps") {
                config.fps = std::stoi(value);
            } else if (arg == "--seconds") {
                config.maxLifetime =
                    std::chrono::milliseconds(static_cast<long long>(std::stod(value) * 1000.0));
            } else if (arg == "--fault") {
                const auto fault = camsim::parseFault(value);
                if (!fault) {
                    return usage();
                }
                config.fault = *fault;
            } else if (arg == "--frames") {
                config.faultFrames = std::stoi(value);
            } else if (arg == "--input") {
                config.inputFile = value;
            } else if (arg == "--full-every") {
                config.scene.fullFrameInterval = std::stoi(value);
                if (config.scene.fullFrameInterval < 0) {
                    return usage();
                }
            } else if (arg == "--ctx-interval") {
                config.scene.ctxInterval = std::stoi(value);
            } else {
                return usage();
            }
        }
    } catch (const std::logic_error&) { // stoi and friends
        return usage();
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    try {
        camsim::Server server(config);
        std::cout << "listening on " << server.address() << ":" << server.port() << std::endl;
        // 100 ms: how soon a signal is noticed.
        while (!gSignalled && !server.waitUntilStopping(std::chrono::milliseconds(100))) {
        }
        server.stop();
        std::cout << "served " << server.connectionsAccepted() << " connections, "
                  << server.framesSent() << " frames" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "camsim-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
