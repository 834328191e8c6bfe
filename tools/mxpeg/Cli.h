#pragma once

// The shared part of the mxpeg program: the subcommand table, the two kinds
// of failure (usage and runtime) with their exit codes, and the argument
// parser that every subcommand uses, so that -q, --help and --version work
// the same way everywhere.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <SecretBytes.h>

namespace mxpegcli {

// Exit codes of every subcommand.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitRuntimeError = 1; // bad input, failed output, failed decode
inline constexpr int kExitUsageError = 2;   // the command line itself is wrong
// Stopped by Ctrl-C before the work was done (every file written is whole).
inline constexpr int kExitInterrupted = 130;

// The command line is wrong: exit 2, with the message and the usage line.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// The work failed: exit 1. The message names what failed first, for example
// "cam.mxg: no MxPEG frame found".
class RuntimeError : public std::runtime_error {
public:
    explicit RuntimeError(const std::string& message) : std::runtime_error(message) {}
};

// One option a subcommand accepts.
struct OptionDefinition {
    std::string longName; // without the dashes, e.g. "format"
    char shortName = 0;   // e.g. 'o'; 0 for none
    bool takesValue = false;
    std::string valueName; // for the help text, e.g. "DIR"
    std::string help;
};

// One subcommand: its name, its synopsis (after "mxpeg NAME "), a one-line
// summary for the command list, a description for --help, and its options.
// -q/--quiet, -h/--help and --version are added to every command.
struct CommandDefinition {
    std::string name;
    std::string synopsis;
    std::string summary;
    std::string description;
    std::vector<OptionDefinition> options;
};

// The parsed command line of one subcommand. Options may come before, after
// or between operands; "--opt=value", "--opt value", "-o value" and "-ovalue"
// are all accepted; "-" is an operand (standard input or output); "--" ends
// the options. A repeated option keeps its last value.
class Arguments {
public:
    // Throws UsageError for an unknown option or a missing value.
    Arguments(const CommandDefinition& definition, const std::vector<std::string>& words);

    bool has(const std::string& longName) const;
    // The last value of an option given more than once.
    std::optional<std::string> value(const std::string& longName) const;
    // Every value of an option that may be repeated, in the order given.
    std::vector<std::string> values(const std::string& longName) const;
    const std::vector<std::string>& operands() const { return m_operands; }

    bool quiet() const { return has("quiet"); }
    bool helpWanted() const { return has("help"); }
    bool versionWanted() const { return has("version"); }

    // The option's value as an integer within [minimum, maximum], or
    // `fallback` when the option is absent; UsageError otherwise.
    std::int64_t integer(const std::string& longName, std::int64_t fallback, std::int64_t minimum,
                         std::int64_t maximum) const;

    // UsageError naming the first operand of a command that takes none.
    void requireNoOperands() const;
    // How a camera command names its camera: true for --ip HOST, false for
    // --config FILE|DIR --device ID. UsageError when it names none or both.
    bool cameraByAddress() const;

private:
    const OptionDefinition* find(const std::string& longName) const;
    const OptionDefinition* findShort(char shortName) const;

    std::vector<OptionDefinition> m_definitions;
    std::map<std::string, std::string> m_values;             // long name -> value ("" for flags)
    std::map<std::string, std::vector<std::string>> m_every; // long name -> every value given
    std::vector<std::string> m_operands;
};

// Parses "WxH" (each 1..limit); UsageError naming `option` otherwise.
void parseSize(const std::string& text, const std::string& option, int limit, int& width,
               int& height);

// The first line of a password file (without its line end), so that a
// password stays out of the process list and the shell history. At most
// 1024 bytes are taken; RuntimeError naming the file when it cannot be read.
// A first line that holds a NUL byte is refused too: the password would end
// there for the login, which is never what the file meant. The password is
// in wiped bytes from its first byte on.
secret::SecretBytes readPasswordFile(const std::string& path);

// The password of --user NAME: the first line of --password-file; without
// that option, asked for on the terminal without echo when standard input is
// one ("Password for NAME at WHERE: "), else a UsageError that says how to
// give it. Never an empty password by accident.
// One line from the terminal on standard input, its echo off while it is
// typed (and restored on Ctrl-C); UsageError for an empty line, a NUL or more
// than 1024 bytes.
secret::SecretBytes askPassword(const std::string& prompt);

secret::SecretBytes passwordOption(const Arguments& arguments, const std::string& user,
                                   const std::string& where);

// The help text of a command (for --help and for usage errors).
std::string helpText(const CommandDefinition& definition);
std::string usageLine(const CommandDefinition& definition);

// The program's version, from the project version.
const char* programVersion();

// How an input is called in messages: the path, or "standard input" for "-".
std::string inputName(const std::string& path);

} // namespace mxpegcli
