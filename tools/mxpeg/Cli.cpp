/*
 * Turns the words of a command line into options and operands, checks their values, and prints
 * help from the same tables. Arguments does all the parsing in its constructor and stores values
 * as text under the long name; has(), value() and integer() then read that store, and integer()
 * checks form and range when asked. Mistakes by the user are thrown as UsageError, a password file
 * that cannot be used as RuntimeError.
 */
#include "Cli.h"

#include <cerrno>
#include <charconv>
#include <sstream>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#ifndef MXPEG_VERSION
#error "MXPEG_VERSION must be defined by the build"
#endif

namespace mxpegcli {

namespace {

// Added to every command, so that each one answers -q, --help and --version.
std::vector<OptionDefinition> withCommonOptions(std::vector<OptionDefinition> options) {
    // Appended last: find() and findShort() return the first match, so a command's own option
    // would win over a common one of the same name.
    options.push_back({"quiet", 'q', false, "", "no progress display and no summary line"});
    options.push_back({"help", 'h', false, "", "show this help and exit"});
    options.push_back({"version", 0, false, "", "show the program version and exit"});
    return options;
}

} // namespace

// Accepts "--name=value", "--name value", "-oVALUE" and "-o VALUE". Short flags cannot be joined:
// "-qh" is read as -q with the value "h" and refused. Operands and options may be mixed.
Arguments::Arguments(const CommandDefinition& definition, const std::vector<std::string>& words)
    : m_definitions(withCommonOptions(definition.options)) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "-" is an operand, which inputName() shows as standard input. After "--" every
        // word is an operand, even a second "--".
        if (optionsEnded || word == "-" || word.empty() || word[0] != '-') {
            m_operands.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionDefinition* option = nullptr;
        std::optional<std::string> attached; // a value written into the same word
        std::string shown;                   // the option as the user wrote it
        if (word.rfind("--", 0) == 0) {
            // The first "=" splits the word, so the value may contain more of them. In
            // "--size=640x480" it is at 6: the name is the 4 characters from 2, "size", and the
            // value starts at 7.
            const std::size_t equals = word.find('=');
            const std::string name =
                word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            option = find(name);
            shown = "--" + name;
            if (equals != std::string::npos) {
                attached = word.substr(equals + 1);
            }
        } else {
            // word[1] exists, since a lone "-" was taken as an operand. "-opics" gives the value
            // "pics", but "-o=pics" gives "=pics".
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
            // A flag is stored as an empty text; its presence in the map is what has() reports.
            m_values[option->longName] = "";
            continue;
        }
        if (!attached) {
            // The next word is taken whatever it looks like, so "--fps -5" reaches the range check
            // as -5 instead of being read as an option.
            if (i + 1 >= words.size()) {
                throw UsageError("option '" + shown + "' needs a value (" + option->valueName +
                                 ")");
            }
            attached = words[++i];
        }
        // Stored under the long name, so -o and --output share one entry and the last one given
        // wins.
        m_values[option->longName] = *attached;
    }
}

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
        // 0 marks an option without a short form and must not match.
        if (definition.shortName != 0 && definition.shortName == shortName) {
            return &definition;
        }
    }
    return nullptr;
}

bool Arguments::has(const std::string& longName) const {
    return m_values.count(longName) != 0;
}

std::optional<std::string> Arguments::value(const std::string& longName) const {
    const auto found = m_values.find(longName);
    if (found == m_values.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The fallback is returned without a range check, so callers can pass a value outside the range to
// mean "not given". The whole text has to be a number: "20x" stops before the end, "+20" and " 20"
// do not start as one, and a value too large for 64 bits gives an error code.
std::int64_t Arguments::integer(const std::string& longName, std::int64_t fallback,
                                std::int64_t minimum, std::int64_t maximum) const {
    const auto text = value(longName);
    if (!text) {
        return fallback;
    }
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

void parseSize(const std::string& text, const std::string& option, int limit, int& width,
               int& height) {
    const std::size_t x = text.find('x');
    int w = 0;
    int h = 0;
    // At least one character on each side of the first "x", so "x480" and "640x" fail before any
    // conversion.
    bool good = x != std::string::npos && x > 0 && x + 1 < text.size();
    if (good) {
        const char* begin = text.data();
        const auto first = std::from_chars(begin, begin + x, w);
        const auto second = std::from_chars(begin + x + 1, begin + text.size(), h);
        // Each number has to end exactly at its border. In "640x480x2" the second one stops at the
        // next "x" and the text is refused.
        good = first.ec == std::errc() && first.ptr == begin + x && second.ec == std::errc() &&
               second.ptr == begin + text.size() && w >= 1 && h >= 1 && w <= limit && h <= limit;
    }
    if (!good) {
        throw UsageError(option + " wants WIDTHxHEIGHT, each from 1 to " + std::to_string(limit) +
                         ", not '" + text + "'");
    }
    // Written after all checks, so the caller's defaults survive a bad text.
    width = w;
    height = h;
}

std::string usageLine(const CommandDefinition& definition) {
    return "usage: mxpeg " + definition.name + " " + definition.synopsis;
}

std::string helpText(const CommandDefinition& definition) {
    std::ostringstream text;
    text << usageLine(definition) << "\n\n" << definition.description << "\n\nOptions:\n";
    // The same additions as in the parser, so the help lists the options that are accepted.
    for (const OptionDefinition& option : withCommonOptions(definition.options)) {
        std::string left = "  ";
        // Four spaces are as wide as "-o, ", which lines up the long names of options with and
        // without a short form.
        left += option.shortName != 0 ? std::string("-") + option.shortName + ", " : "    ";
        left += "--" + option.longName;
        if (option.takesValue) {
            left += " " + option.valueName;
        }
        // 26 columns for the option column keeps the widest ("--format
        // ppm|png|jpeg") on the line with its text.
        if (left.size() < 26) {
            // "  -o, --output DIR" is 18 characters long and gets 8 spaces; a longer entry gets
            // two spaces and pushes its text to the right.
            left.resize(26, ' ');
        } else {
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
    const bool byAddress = has("ip");
    const bool byConfig = has("config") || has("device");
    // Equal means both or neither. --config or --device alone passes here, and the caller checks
    // that they come as a pair.
    if (byAddress == byConfig) {
        throw UsageError(byAddress ? "--ip and --config exclude each other"
                                   : "no camera: give --ip HOST or --config DIR --device ID");
    }
    return byAddress;
}

// Returns the first line without its line end. A last line without a newline is accepted, and an
// empty file gives an empty password.
std::string readPasswordFile(const std::string& path) {
    constexpr std::size_t kMaxPassword = 1024;
    // read(2) into buffers that are zeroed afterwards: a stream's buffer or a
    // string given up while growing would keep the password in freed memory.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw RuntimeError(path + ": cannot read the password file");
    }
    std::string line;
    // Room for the longest password up front, so appending never moves the text and leaves no copy
    // behind.
    line.reserve(kMaxPassword + 1);
    char chunk[256];
    bool failed = false;
    bool tooLong = false;
    bool lineEnd = false;
    while (!lineEnd && !failed && !tooLong) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal that arrives before any data is no failure; the read is repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // 0 is the end of the file and keeps what was read; a negative result is an error.
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                lineEnd = true;
                break;
            }
            // Checked after the newline, so a line of exactly 1024 bytes passes. A "\r" counts, so
            // 1024 bytes and "\r\n" are too long.
            if (line.size() == kMaxPassword) {
                tooLong = true;
                break;
            }
            line += chunk[i];
        }
    }
    ::close(fd);
    ::explicit_bzero(chunk, sizeof chunk);
    // The chunk is already zeroed on every path; the partly read line is zeroed as well before the
    // throw.
    if (failed || tooLong) {
        ::explicit_bzero(line.data(), line.capacity());
        throw RuntimeError(path + (tooLong ? ": the password is longer than 1024 bytes"
                                           : ": cannot read the password file"));
    }
    // For files with "\r\n" line ends; just one "\r" is removed.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

} // namespace mxpegcli
