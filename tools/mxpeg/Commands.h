#pragma once

// The subcommands of mxpeg. Each lives in a source file of its own and is
// entered with the words after its name; it returns the exit code or throws
// UsageError (exit 2) or RuntimeError (exit 1). main.cpp handles --help and
// --version for all of them, so a command's entry point only sees a command
// line that asks for work.

#include <string>
#include <vector>

#include "Cli.h"

namespace mxpegcli {

struct Command {
    const CommandDefinition& (*definition)();
    int (*run)(const Arguments& arguments);
};

const CommandDefinition& decodeDefinition();
int runDecode(const Arguments& arguments);

const CommandDefinition& toJpegDefinition();
int runToJpeg(const Arguments& arguments);

const CommandDefinition& exportDefinition();
int runExport(const Arguments& arguments);

const CommandDefinition& infoDefinition();
int runInfo(const Arguments& arguments);

const CommandDefinition& encodeDefinition();
int runEncode(const Arguments& arguments);

const CommandDefinition& serveDefinition();
int runServe(const Arguments& arguments);
// The users file of serve --users.
const CommandDefinition& passwdDefinition();
int runPasswd(const Arguments& arguments);

// Host applications of the plug-in (tools/hostapp) and the simulated camera.
const CommandDefinition& demoDefinition();
int runDemo(const Arguments& arguments);
const CommandDefinition& recordDefinition();
int runRecord(const Arguments& arguments);
const CommandDefinition& captureDefinition();
int runCapture(const Arguments& arguments);
const CommandDefinition& devicesDefinition();
int runDevices(const Arguments& arguments);
// Sends what the plug-in reports (the camera file's mistakes) to standard
// error as "mxpeg: warning: TEXT", for every command alike.
void printReportsAsWarnings();
const CommandDefinition& camsimDefinition();
int runCamsim(const Arguments& arguments);

// Every subcommand, in the order of the command list.
const std::vector<Command>& commands();

} // namespace mxpegcli
