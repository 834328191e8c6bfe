/*
 * Sorts a command's words into options and operands by its option table, answers lookups on them,
 * prints help from the same table and reads passwords from a file or the terminal. Building
 * Arguments refuses unknown options and missing values; ranges and combinations are checked only
 * when a command calls the lookup for them. Bad usage is thrown as UsageError, a password source
 * that cannot be read as RuntimeError. The terminal prompt and its signal handler share one saved
 * terminal state.
 */
#include "Cli.h"

#include <cerrno>
#include <charconv>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#ifndef MXPEG_VERSION
#error "MXPEG_VERSION must be defined by the build"
#endif

namespace mxpegcli {

namespace {

// Added to every command, so that each one answers -q, --help and --version.
std::vector<OptionDefinition> withCommonOptions(std::vector<OptionDefinition> options) {
    // Both the parser and helpText go through this function, so the help lists what the parser
    // accepts. The common options stand last and the searches take the first match, so a command's
    // own option of the same name would win.
    options.push_back({"quiet", 'q', false, "", "no progress display and no summary line"});
    options.push_back({"help", 'h', false, "", "show this help and exit"});
    options.push_back({"version", 0, false, "", "show the program version and exit"});
    return options;
}

} // namespace

// One pass from left to right. m_values keeps the last value of an option, m_every all of them in
// order: --fps=5 --fps 9 x leaves 9 in the first, 5 and 9 in the second, and x as an operand.
Arguments::Arguments(const CommandDefinition& definition, const std::vector<std::string>& words)
    : m_definitions(withCommonOptions(definition.options)) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Operands may stand between options. A lone - is one too, the name inputName shows as
        // standard input. The test for an empty word must come before word[0] is compared.
        if (optionsEnded || word == "-" || word.empty() || word[0] != '-') {
            m_operands.push_back(word);
            continue;
        }
        // Must be tested before the long options, which would look for an option with an empty
        // name. Every later word is an operand, even one that starts with a dash.
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionDefinition* option = nullptr;
        std::optional<std::string> attached; // a value written into the same word
        std::string shown;                   // the option as the user wrote it
        if (word.rfind("--", 0) == 0) {
            // Split at the first equals sign, so --input=a=b gives the value a=b. The length is
            // equals - 2 because the name starts after the two dashes. With nothing behind the
            // sign an empty value is attached, and the next word is not taken.
            const std::size_t equals = word.find('=');
            const std::string name =
                word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            option = find(name);
            shown = "--" + name;
            if (equals != std::string::npos) {
                attached = word.substr(equals + 1);
            }
        } else {
            // The rest of the word is the value: -opics means pics. Flags can therefore not be
            // joined: -qh is refused because -q takes no value.
            option = findShort(word[1]);
            shown = word.substr(0, 2);
            if (word.size() > 2) {
                attached = word.substr(2);
            }
        }
        if (option == nullptr) {
            throw UsageError("unknown option '" + shown + "'");
        }
        if (!option->takesValue) {
            if (attached) {
                throw UsageError("option '" + shown + "' takes no value");
            }
            m_values[option->longName] = "";
            continue;
        }
        if (!attached) {
            if (i + 1 >= words.size()) {
                throw UsageError("option '" + shown + "' needs a value (" + option->valueName +
                                 ")");
            }
            // The next word is taken whatever it looks like, so --port -1 reaches integer() as -1
            // and fails its range there. The increment keeps it from being parsed again.
            attached = words[++i];
        }
        // Stored under the long name, so -o and --output share one entry. Flags enter m_values
        // only, and values() returns nothing for them.
        m_values[option->longName] = *attached;
        m_every[option->longName].push_back(*attached);
    }
}

// The pointer leads into m_definitions, or is null for an unknown name; it holds as long as that
// vector is not changed.
const OptionDefinition* Arguments::find(const std::string& longName) const {
    for (const OptionDefinition& definition : m_definitions) {
        if (definition.longName == longName) {
            return &definition;
        }
    }
    return nullptr;
}

const OptionDefinition* Arguments::findShort(char shortName) const {
    for (const OptionDefinition& definition : m_definitions) {
        if (definition.shortName != 0 && definition.shortName == shortName) {
            return &definition;
        }
    }
    return nullptr;
}

bool Arguments::has(const std::string& longName) const {
    return m_values.count(longName) != 0;
}

// An option that was not given yields nullopt, a given flag an empty string; callers that need the
// difference must not merge the two.
std::optional<std::string> Arguments::value(const std::string& longName) const {
    const auto found = m_values.find(longName);
    if (found == m_values.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::vector<std::string> Arguments::values(const std::string& longName) const {
    const auto found = m_every.find(longName);
    return found == m_every.end() ? std::vector<std::string>{} : found->second;
}

std::int64_t Arguments::integer(const std::string& longName, std::int64_t fallback,
                                std::int64_t minimum, std::int64_t maximum) const {
    const auto text = value(longName);
    if (!text) {
        return fallback;
    }
    // from_chars takes no leading space or plus sign and reports overflow as an error. It stops
    // quietly at the first other character, so 12x is caught only by last != end.
    std::int64_t result = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    const auto [last, error] = std::from_chars(begin, end, result);
    if (error != std::errc() || last != end || result < minimum || result > maximum) {
        throw UsageError("--" + longName + " wants a whole number from " + std::to_string(minimum) +
                         " to " + std::to_string(maximum) + ", not '" + *text + "'");
    }
    return result;
}

// Takes a lower-case x only and writes width and height only after every check has passed, so on a
// throw the caller's values are as before.
void parseSize(const std::string& text, const std::string& option, int limit, int& width,
               int& height) {
    const std::size_t x = text.find('x');
    int w = 0;
    int h = 0;
    // Asks for at least one character on each side of the x, so that neither range below is empty.
    // For 640x480 the x is at 3, and the numbers are read from 0 to 3 and from 4 to 7.
    bool good = x != std::string::npos && x > 0 && x + 1 < text.size();
    if (good) {
        const char* begin = text.data();
        const auto first = std::from_chars(begin, begin + x, w);
        const auto second = std::from_chars(begin + x + 1, begin + text.size(), h);
        // Both numbers must use up their range: in 640x480x2 the second one stops at the next x
        // and is refused.
        good = first.ec == std::errc() && first.ptr == begin + x && second.ec == std::errc() &&
               second.ptr == begin + text.size() && w >= 1 && h >= 1 && w <= limit && h <= limit;
    }
    if (!good) {
        throw UsageError(option + " wants WIDTHxHEIGHT, each from 1 to " + std::to_string(limit) +
                         ", not '" + text + "'");
    }
    width = w;
    height = h;
}

std::string usageLine(const CommandDefinition& definition) {
    return "usage: mxpeg " + definition.name + " " + definition.synopsis;
}

std::string helpText(const CommandDefinition& definition) {
    std::ostringstream text;
    text << usageLine(definition) << "\n\n" << definition.description << "\n\nOptions:\n";
    for (const OptionDefinition& option : withCommonOptions(definition.options)) {
        std::string left = "  ";
        // Four blanks take the place of a short form such as "-o, ", so the long names line up.
        left += option.shortName != 0 ? std::string("-") + option.shortName + ", " : "    ";
        left += "--" + option.longName;
        if (option.takesValue) {
            left += " " + option.valueName;
        }
        // 26 columns for the option column keeps the widest ("--format
        // ppm|png|jpeg") on the line with its text.
        if (left.size() < 26) {
            left.resize(26, ' ');
        } else {
            // Text that fills the column or runs over it still gets two blanks before its help.
            left += "  ";
        }
        text << left << option.help << "\n";
    }
    return text.str();
}

const char* programVersion() {
    return MXPEG_VERSION;
}

std::string inputName(const std::string& path) {
    return path == "-" ? "standard input" : path;
}

void Arguments::requireNoOperands() const {
    if (!m_operands.empty()) {
        throw UsageError("unexpected operand '" + m_operands[0] + "'");
    }
}

bool Arguments::cameraByAddress() const {
    // A camera URL operand is an address too (cameraUrlOperand checks it).
    const bool byAddress = has("ip") || !m_operands.empty();
    const bool byConfig = has("config") || has("device");
    // Equal means both or neither: both true is a conflict, both false means no camera was named.
    // Either of --config and --device counts here; that they come together is for the caller to
    // check.
    if (byAddress == byConfig) {
        throw UsageError(byAddress ? (has("ip") ? "--ip and --config exclude each other"
                                                : "a camera URL and --config exclude each other")
                                   : "no camera: give a URL (http://HOST:PORT/), --ip HOST or "
                                     "--config FILE|DIR --device ID");
    }
    return byAddress;
}

// Returns the first line without its line end. A missing final newline is fine, and an empty file
// gives an empty password rather than an error.
secret::SecretBytes readPasswordFile(const std::string& path) {
    constexpr std::size_t kMaxPassword = 1024;
    // read(2) into a buffer that is zeroed afterwards and wiped bytes whose
    // room is reserved at once: a stream's buffer or a string given up while
    // growing would keep the password in freed memory.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw RuntimeError(path + ": cannot read the password file");
    }
    secret::SecretBytes line;
    line.reserve(kMaxPassword + 1);
    char chunk[256];
    bool failed = false;
    bool tooLong = false;
    bool lineEnd = false;
    bool nul = false;
    while (!lineEnd && !failed && !tooLong && !nul) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal cut the read short before any data came; it is simply tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                lineEnd = true;
                break;
            }
            if (chunk[i] == '\0') {
                nul = true;
                break;
            }
            // Tested before the push, so the line never outgrows the room reserved for it: 1024
            // bytes and a newline are accepted, a further byte sets tooLong.
            if (line.size() == kMaxPassword) {
                tooLong = true;
                break;
            }
            line.push_back(chunk[i]);
        }
    }
    ::close(fd);
    // Done ahead of the throw, so that it happens on failure too; the chunk may also hold bytes
    // from beyond the first line.
    secret::wipe(chunk, sizeof chunk);
    if (failed || tooLong || nul) {
        throw RuntimeError(path + (tooLong ? ": the password is longer than 1024 bytes"
                                   : nul   ? ": the password's first line holds a NUL byte"
                                           : ": cannot read the password file"));
    }
    // For files with CR LF line ends; one CR at most is dropped.
    if (!line.empty() && line.view().back() == '\r') {
        line.pop_back();
    }
    return line;
}

namespace {

// The terminal as it was before the prompt turned its echo off, for a
// Ctrl-C during the prompt: the shell gets its echo back.
termios g_terminalBefore;

// Puts the terminal back, then raises the same signal again with its default action, so that the
// process ends by the signal and the shell sees it that way. All three calls are among those POSIX
// allows in a signal handler.
void restoreTerminalAndDie(int number) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_terminalBefore);
    ::signal(number, SIG_DFL);
    ::raise(number);
}

} // namespace

// One line from the terminal on standard input, not echoed.
secret::SecretBytes askPassword(const std::string& prompt) {
    constexpr std::size_t kMaxPassword = 1024;
    // Saved before the handlers are installed, because they read it. The call also fails when
    // standard input is no terminal.
    if (::tcgetattr(STDIN_FILENO, &g_terminalBefore) != 0) {
        throw RuntimeError("standard input: cannot ask for the password");
    }
    // Only the echo bits differ from the saved state; the terminal's own line editing stays as it
    // was.
    termios quiet = g_terminalBefore;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL; // the line end shows, so the next line starts afresh
    // The handlers go in before the echo goes off and come out after it is back, so a Ctrl-C in
    // between finds them in place.
    struct sigaction restore {};
    restore.sa_handler = restoreTerminalAndDie;
    struct sigaction previousInt {};
    struct sigaction previousTerm {};
    ::sigaction(SIGINT, &restore, &previousInt);
    ::sigaction(SIGTERM, &restore, &previousTerm);
    // Written to standard error, so the prompt stays out of redirected output.
    const ssize_t shown = ::write(STDERR_FILENO, prompt.data(), prompt.size());
    (void)shown;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    secret::SecretBytes line;
    line.reserve(kMaxPassword + 1);
    bool tooLong = false;
    bool nul = false;
    bool ended = false;
    // Reads byte by byte up to the line end or the end of input. It goes on after a NUL or an
    // overlong line, so the rest of what was typed is used up and not left for the next reader.
    for (char c = 0; !ended;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || c == '\n') {
            ended = true;
        } else if (c == '\0') {
            nul = true;
        } else if (line.size() == kMaxPassword) {
            tooLong = true;
        } else {
            line.push_back(c);
        }
        // Clears the last character typed from the stack variable.
        c = 0;
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminalBefore);
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    if (!line.empty() && line.view().back() == '\r') {
        line.pop_back();
    }
    // Thrown only now that terminal and handlers are restored. An empty line is refused here,
    // unlike in a password file.
    if (tooLong || nul || line.empty()) {
        throw UsageError(tooLong ? "the password is longer than 1024 bytes"
                         : nul   ? "the password holds a NUL byte"
                                 : "no password given");
    }
    return line;
}

// The file wins over the prompt, so a script with --password-file is never asked; without either
// source it is a usage error.
secret::SecretBytes passwordOption(const Arguments& arguments, const std::string& user,
                                   const std::string& where) {
    if (const auto file = arguments.value("password-file")) {
        return readPasswordFile(*file);
    }
    if (::isatty(STDIN_FILENO) == 1) {
        return askPassword("Password for " + user + " at " + where + ": ");
    }
    throw UsageError("--user " + user +
                     " needs its password: --password-file FILE (the password is its first "
                     "line); on a terminal it is asked for");
}

} // namespace mxpegcli
