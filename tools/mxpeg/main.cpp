// mxpeg: the project's command-line program, git-style subcommands.
//
//   mxpeg [--help | --version]
//   mxpeg COMMAND [OPTIONS] [OPERANDS]
//   mxpeg help COMMAND
//
// Exit codes: 0 success, 1 runtime error (bad input, failed output), 2 usage
// error. Messages go to standard error, each naming what it is about.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <hostapp/HostError.h>
#include <mxm/mxmException.h>

#include "CameraFile.h"
#include "Cli.h"
#include "Commands.h"

namespace mxpegcli {

// Picks the subcommand named by the first word and turns whatever happens into an exit status.
// main answers the program-wide help and version requests itself; otherwise it looks the word up
// in this table and gives the remaining words to runCommand. That parses them against the
// command's definition, runs it and maps exceptions to a message and a status. Lookup and program
// help both read this one table, so a new entry is found and listed at once. Entries hold
// functions, so a definition is fetched when it is asked for.
const std::vector<Command>& commands() {
    // One command per line, in the order the help lists them.
    // clang-format off
    static const std::vector<Command> table = {
        {decodeDefinition, runDecode},
        {toJpegDefinition, runToJpeg},
        {infoDefinition, runInfo},
        {exportDefinition, runExport},
        {encodeDefinition, runEncode},
        {serveDefinition, runServe},
        {passwdDefinition, runPasswd},
        {demoDefinition, runDemo},
        {captureDefinition, runCapture},
        {recordDefinition, runRecord},
        {devicesDefinition, runDevices},
        {camsimDefinition, runCamsim},
    };
    // clang-format on
    return table;
}

namespace {

std::string programHelp() {
    std::string text = "usage: mxpeg COMMAND [OPTIONS] [OPERANDS]\n"
                       "       mxpeg --help | --version\n"
                       "       mxpeg help COMMAND\n\n"
                       "Decodes, converts, examines and writes MxPEG camera streams.\n\n"
                       "Commands:\n";
    for (const Command& command : commands()) {
        std::string name = "  " + command.definition().name;
        // Pads the name to a fixed column: "  tojpeg" has 8 characters and gets 4 spaces. A name
        // of 10 letters would touch its summary and a longer one would be cut off, so names need
        // to stay within 9.
        name.resize(12, ' ');
        text += name + command.definition().summary + "\n";
    }
    text += "\nEvery command takes --help, --version and -q (quiet).\n"
            "Exit status: 0 success, 1 runtime error, 2 usage error.\n";
    return text;
}

// Matches the whole name, case included; abbreviations are not found. The pointer leads into the
// static table, so it stays valid after the call, and nullptr means no such command.
const Command* findCommand(const std::string& name) {
    for (const Command& command : commands()) {
        if (command.definition().name == name) {
            return &command;
        }
    }
    return nullptr;
}

// Returns the status as well as printing, so a caller can report and leave in one return
// statement.
int usageFailure(const std::string& prefix, const std::string& message, const std::string& hint) {
    std::cerr << prefix << ": " << message << "\n" << hint << "\n";
    return kExitUsageError;
}

// Takes the words after the command name. The handlers run from specific to general, and those for
// the command's own errors choose between status 2 with a usage line and status 1 with a message
// alone.
int runCommand(const Command& command, const std::vector<std::string>& words) {
    const CommandDefinition& definition = command.definition();
    const std::string prefix = "mxpeg " + definition.name;
    try {
        // Built inside the try block, so a UsageError from parsing is reported the same way as one
        // the command throws later.
        const Arguments arguments(definition, words);
        // Help and version are answered before the command runs, so "mxpeg tojpeg --help" works
        // without an INPUT. With both given, help wins.
        if (arguments.helpWanted()) {
            std::cout << helpText(definition);
            return kExitSuccess;
        }
        if (arguments.versionWanted()) {
            std::cout << "mxpeg " << programVersion() << "\n";
            return kExitSuccess;
        }
        return command.run(arguments);
    } catch (const UsageError& error) {
        return usageFailure(prefix, error.what(),
                            usageLine(definition) + "\nTry 'mxpeg " + definition.name +
                                " --help'.");
    } catch (const RuntimeError& error) {
        std::cerr << "mxpeg: " << shownPath(error.what()) << "\n";
        return kExitRuntimeError;
    } catch (const hostapp::HostError& error) {
        // Names what it concerns, as a RuntimeError does; a camera file
        // handed to the plug-in through a link of ours by the user's name.
        std::cerr << "mxpeg: " << shownPath(error.what()) << "\n";
        return kExitRuntimeError;
    } catch (const mxmException& error) {
        // A component reported an impossible state (its line is on standard
        // output already); the command cannot go on.
        std::cerr << "mxpeg " << definition.name
                  << ": internal failure: " << error.messages().join(mxmString("; ")).text()
                  << "\n";
        return kExitRuntimeError;
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler has to stand before the
        // general one to be reached.
        std::cerr << "mxpeg " << definition.name << ": out of memory\n";
        return kExitRuntimeError;
    } catch (const std::exception& error) {
        // Last resort for standard exceptions the handlers above do not name. The command's name
        // is put in front because such a text may not say what it concerns.
        std::cerr << "mxpeg " << definition.name << ": " << error.what() << "\n";
        return kExitRuntimeError;
    }
}

} // namespace

} // namespace mxpegcli

int main(int argc, char** argv) {
    using namespace mxpegcli;
    const std::vector<std::string> words(argv + 1, argv + argc);
    const std::string hint = "Try 'mxpeg --help'.";
    if (words.empty()) {
        // Help nobody asked for goes to standard error with the usage status, which keeps a pipe's
        // data clean; the requested help further down goes to standard output with success.
        std::cerr << programHelp();
        return kExitUsageError;
    }
    const std::string& first = words[0];
    if (first == "--help" || first == "-h") {
        std::cout << programHelp();
        return kExitSuccess;
    }
    if (first == "--version") {
        std::cout << "mxpeg " << programVersion() << "\n";
        return kExitSuccess;
    }
    if (first == "help") {
        // Only the word after "help" is looked at; further words are ignored, so "mxpeg help
        // decode x" prints the help of decode.
        if (words.size() == 1) {
            std::cout << programHelp();
            return kExitSuccess;
        }
        const Command* command = findCommand(words[1]);
        if (command == nullptr) {
            return usageFailure("mxpeg", "'" + words[1] + "' is not an mxpeg command", hint);
        }
        std::cout << helpText(command->definition());
        return kExitSuccess;
    }
    // Has to follow the checks for --help, -h and --version, which also begin with a dash. An
    // empty first word passes by and is reported below as an unknown command.
    if (!first.empty() && first[0] == '-') {
        return usageFailure("mxpeg", "unknown option '" + first + "' (a command comes first)",
                            hint);
    }
    const Command* command = findCommand(first);
    if (command == nullptr) {
        return usageFailure("mxpeg", "'" + first + "' is not an mxpeg command", hint);
    }
    // Reached only when a command is about to run; the help, version and error paths have returned
    // by now.
    printReportsAsWarnings();
    // Drops the command name: "mxpeg tojpeg in -o out" passes on "in", "-o" and "out". words is
    // not empty here, so begin() + 1 is valid, and with no further words the list is empty.
    return runCommand(*command, std::vector<std::string>(words.begin() + 1, words.end()));
}
