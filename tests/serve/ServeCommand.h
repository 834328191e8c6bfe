// `mxpeg serve` run as a child process to its end, for the command tests.
#pragma once

#include "ChildProcess.h"
#include "ServeSupport.h"

#include <string>
#include <vector>

namespace servetest {

struct ProgramRun {
    int exit = -1;
    std::string output; // standard output and error
};

// Runs serve with `arguments` (the built plug-in found by path) until it
// ends by itself, at most 20 s, and then with a signal.
inline ProgramRun serve(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {MXPEG_PATH, "serve"});
    Child child(arguments, true, {"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR}, true);
    ProgramRun run;
    run.output = child.allOutput(20000ms);
    run.exit = child.signalAndWait(0, 20000ms);
    return run;
}

} // namespace servetest
