// Paths, file existence and the configuration (INI) reader.
#include "core/internal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vhost {
// Reads an INI file as a stream of items pulled one at a time, with two small path helpers beside
// it. VConfigReaderCreateFromFileN loads the whole file into one buffer and hands it to a
// ConfigReaderObject; VConfigReaderRead then steps through that buffer and reports a section
// begin, a section end, a key with its value or the end of the file. The getters show the state
// the last read left, so a read must come before a key or value is asked for. The first malformed
// line stops the parsing for good.
const TypeInfo kConfigReaderType{"ConfigReader", &kObjectType, ValueKind::None, 0};
} // namespace vhost

using namespace vhost;

namespace {

// A configuration file is small; the cap keeps a wrong path (a device, a
// huge log) from exhausting memory.
constexpr size_t kMaxConfigFileSize = 16u << 20;

// Replaces the text of s with v without leaving the old text in a freed
// buffer when v does not fit.
void assignWiped(std::string& s, std::string_view v) {
    // v must not view s itself, because s is wiped before v is read.
    wipe(s);
    s.assign(v);
}

// Cuts spaces and tabs from both ends and returns a view into the same text, so the result lives
// no longer than that text. A string of blanks alone becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Parser state over one loaded file. It takes no lock, so the caller must keep calls on one reader
// from overlapping.
class ConfigReaderObject final : public VObject {
public:
    ConfigReaderObject(std::string filePath, std::string text)
        : VObject(kConfigReaderType), path(std::move(filePath)), content(std::move(text)) {
        // A UTF-8 byte order mark before the first line is not content.
        if (content.starts_with("\xEF\xBB\xBF")) {
            position = 3;
        }
    }

    // The file may hold a password: nothing of its text outlives the reader.
    ~ConfigReaderObject() override {
        wipe(content);
        wipe(section);
        wipe(pendingSection);
        wipe(key);
        wipe(value);
        wipe(errorText);
    }

    // Produces the next item. A header inside an open section takes two reads: the lines "[a]",
    // "x=1", "[b]" give begin a, key x, end a, begin b, end b and then end of file, which repeats
    // on further calls. Keys before the first header come without a section around them.
    VResult read(int32_t* kind) {
        // The failure is recorded again, since other calls may have replaced the thread's last
        // error in between.
        if (errorCode < 0) {
            return setError(errorCode, errorText);
        }
        // Cleared up front so that the key and value getters refuse the previous pair once the
        // reader stands on another item.
        haveKeyValue = false;
        // Second half of a section change: the header line is already consumed, so the begin comes
        // from the kept name and no new line is read.
        if (!pendingSection.empty()) {
            assignWiped(section, pendingSection);
            wipe(pendingSection);
            inSection = true;
            *kind = V_CONFIG_ITEM_SECTION_BEGIN;
            return 0;
        }
        while (position < content.size()) {
            const size_t end = content.find('\n', position);
            std::string_view line(content.data() + position,
                                  (end == std::string::npos ? content.size() : end) - position);
            // A last line without a newline is still parsed. Text that ends in a newline gives no
            // extra empty line, because position then equals the size.
            position = (end == std::string::npos) ? content.size() : end + 1;
            // Counted before the checks, so blank and comment lines count too and an error names
            // the right line, starting from 1.
            ++lineNumber;
            // Drops the carriage return of a CRLF line end, which trim() does not treat as a
            // blank.
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            line = trim(line);
            // A comment mark counts only as the first character after blanks: "a = 1 ; x" has the
            // value "1 ; x".
            if (line.empty() || line.front() == ';' || line.front() == '#') {
                continue;
            }
            if (line.find('\0') != std::string_view::npos) {
                return malformed("a NUL byte in the line");
            }
            if (line.front() == '[') {
                // "[a] ; note" is refused here as well, since its last character is not a bracket.
                if (line.back() != ']' || line.size() < 2) {
                    return malformed("a section header must end with ']'");
                }
                // "[ net ]" has 7 characters; the 5 between the brackets are trimmed to "net".
                const std::string_view name = trim(line.substr(1, line.size() - 2));
                if (name.empty() || name.find_first_of("[]") != std::string_view::npos) {
                    return malformed("a section name must be non-empty and without brackets");
                }
                // The header has been passed by now, so its name must be kept here or it would be
                // lost.
                if (inSection) {
                    // The current section ends first; the new one begins at
                    // the next read. Its name stays readable until then.
                    assignWiped(pendingSection, name);
                    *kind = V_CONFIG_ITEM_SECTION_END;
                    return 0;
                }
                assignWiped(section, name);
                inSection = true;
                *kind = V_CONFIG_ITEM_SECTION_BEGIN;
                return 0;
            }
            // The first equals sign splits the line: "url = a=b" has the key "url" and the value
            // "a=b".
            const size_t equals = line.find('=');
            if (equals == std::string_view::npos) {
                return malformed("expected '[section]' or 'key = value'");
            }
            const std::string_view k = trim(line.substr(0, equals));
            if (k.empty()) {
                return malformed("the key before '=' is empty");
            }
            std::string_view v = trim(line.substr(equals + 1));
            // One surrounding pair of quotes is removed after trimming, which lets a value keep
            // blanks at its ends. No escapes are interpreted, and a lone quote character stays in
            // the value.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
                v = v.substr(1, v.size() - 2);
            }
            // k and v are views into content, which does not change while parsing, so both are
            // still valid here. An empty value is accepted, unlike an empty key.
            assignWiped(key, k);
            assignWiped(value, v);
            haveKeyValue = true;
            *kind = V_CONFIG_ITEM_KEY_VALUE;
            return 0;
        }
        // No header follows the last section to close it, so its end is reported here, one read
        // before the end of file.
        if (inSection) {
            inSection = false;
            *kind = V_CONFIG_ITEM_SECTION_END;
            return 0;
        }
        *kind = V_CONFIG_ITEM_END_OF_FILE;
        return 0;
    }

    const std::string path;
    std::string content;
    // Offset of the first unread byte, at most content.size().
    size_t position = 0;
    // Number of the last line consumed; 0 before the first read.
    uint32_t lineNumber = 0;
    bool inSection = false;
    // Name of the section begun last. It stays after the section has ended.
    std::string section;
    std::string pendingSection; // non-empty: a new section begins at the next read
    bool haveKeyValue = false;
    std::string key;
    std::string value;
    VResult errorCode = 0; // sticky: a malformed file stays failed
    std::string errorText;

private:
    // Puts the reader into its failed state. The message is built from the path, the line number
    // and a fixed reason, as in "app.ini:3: the key before '=' is empty", and quotes nothing from
    // the file.
    VResult malformed(const char* what) {
        errorCode = V_E_FORMAT;
        errorText = path + ":" + std::to_string(lineNumber) + ": " + what;
        return setError(errorCode, errorText);
    }
};

// Sets *r only when it returns null, so callers may read the code only in that case.
ConfigReaderObject* asReader(VHandle h, VResult* r) {
    auto* c = as<ConfigReaderObject>(h, kConfigReaderType);
    if (c == nullptr) {
        *r = h == nullptr ? nullArg("hReader") : wrongKind("hReader", kConfigReaderType);
    }
    return c;
}

VResult handOut(const std::string& text, VHandle* ph) {
    StringObject* s = newString(text);
    if (s == nullptr) {
        return V_E_OUT_OF_MEMORY;
    }
    *ph = s;
    return 0;
}

} // namespace

extern "C" {

// Joins with exactly one added slash where needed: "/etc" and "a.ini" give "/etc/a.ini", and so do
// "/etc/" and "a.ini". The output is cleared before the other arguments are checked, so a failure
// leaves it null.
V_API VResult VPathCombineP1NW(VHandle hDirectory, const wchar_t* name, VHandle* phPath) {
    if (phPath == nullptr) {
        return nullArg("phPath");
    }
    *phPath = nullptr;
    if (name == nullptr) {
        return nullArg("name");
    }
    std::string directory;
    if (!stringText(hDirectory, "hDirectory", &directory)) {
        return V_E_INVALID_ARG;
    }
    std::string file = toUtf8(name);
    std::string path;
    // An absolute name replaces the directory, and an empty directory adds no slash, which would
    // turn a relative name into an absolute one.
    if (directory.empty() || file.starts_with('/')) {
        path = std::move(file);
    } else {
        path = directory;
        if (!path.ends_with('/')) {
            path.push_back('/');
        }
        path += file;
    }
    return handOut(path, phPath);
}

// A directory does not count as a file, but a device or pipe does. stat follows symbolic links,
// and a failed stat, whatever its cause, is answered with "does not exist" and a success code.
V_API VResult VFileExistsN(VHandle hPath, VBool* pExists) {
    if (pExists == nullptr) {
        return nullArg("pExists");
    }
    *pExists = 0;
    std::string path;
    if (!stringText(hPath, "hPath", &path)) {
        return V_E_INVALID_ARG;
    }
    struct stat info {};
    if (!path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        *pExists = 1;
    }
    return 0;
}

V_API VResult VConfigReaderTypeOf(VHandle* phType) {
    return typeOf(kConfigReaderType, phType);
}

V_API VResult VConfigReaderCreateFromFileN(VHandle hPath, VHandle* phReader) {
    if (phReader == nullptr) {
        return nullArg("phReader");
    }
    *phReader = nullptr;
    if (hPath == nullptr) {
        return nullArg("hPath");
    }
    std::string path;
    if (!stringText(hPath, "hPath", &path)) {
        return V_E_INVALID_ARG;
    }
    // Plain read(2) straight into the text's own buffer: a stdio buffer or a
    // buffer given up while growing would keep a copy of the file (and its
    // password) in freed memory.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return setError(
            V_E_IO, "Cannot open " + path + ": " + std::system_category().message(error), "hPath");
    }
    struct stat info {};
    size_t expected = 0;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        expected = static_cast<size_t>(info.st_size);
    }
    // One byte more than expected, so that the end is seen without growing.
    const size_t first = std::min(expected, kMaxConfigFileSize) + 1;
    std::string text;
    int error = 0;
    bool tooLarge = false;
    try {
        text.resize(first);
        size_t length = 0;
        for (;;) {
            if (length == text.size()) {
                if (length > kMaxConfigFileSize) {
                    tooLarge = true;
                    break;
                }
                // Grows by copying into a new buffer and wiping the old one.
                std::string larger(std::min(length * 2, kMaxConfigFileSize + 1), '\0');
                std::copy(text.begin(), text.end(), larger.begin());
                wipe(text);
                text.swap(larger);
            }
            const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0) {
                break;
            }
            length += static_cast<size_t>(n);
        }
        if (length > kMaxConfigFileSize) {
            tooLarge = true;
        }
        text.resize(length); // shrinking keeps the buffer
    } catch (const std::bad_alloc&) {
        ::close(fd);
        wipe(text);
        return outOfMemory();
    }
    ::close(fd);
    if (tooLarge || error != 0) {
        wipe(text);
        if (tooLarge) {
            return setError(V_E_FORMAT, path + " is larger than 16 MiB", "hPath");
        }
        return setError(
            V_E_IO, "Cannot read " + path + ": " + std::system_category().message(error), "hPath");
    }
    auto* reader = newObject<ConfigReaderObject>(path, std::move(text));
    if (reader == nullptr) {
        wipe(text); // a failed new leaves the argument unmoved
        return outOfMemory();
    }
    *phReader = reader;
    return 0;
}

// The item kind is written only when the read succeeds.
V_API VResult VConfigReaderRead(VHandle hReader, int32_t* pItemKind) {
    VResult r = 0;
    ConfigReaderObject* reader = asReader(hReader, &r);
    if (reader == nullptr) {
        return r;
    }
    if (pItemKind == nullptr) {
        return nullArg("pItemKind");
    }
    return reader->read(pItemKind);
}

// Before the first section the name is empty.
V_API VResult VConfigReaderGetSectionName(VHandle hReader, VHandle* phString) {
    if (phString == nullptr) {
        return nullArg("phString");
    }
    *phString = nullptr;
    VResult r = 0;
    ConfigReaderObject* reader = asReader(hReader, &r);
    if (reader == nullptr) {
        return r;
    }
    return handOut(reader->section, phString);
}

// Shared body of the key and value getters; wantKey picks the string. It fails unless the last
// read returned a key and value.
static VResult keyOrValue(VHandle hReader, bool wantKey, VHandle* phString) {
    if (phString == nullptr) {
        return nullArg("phString");
    }
    *phString = nullptr;
    VResult r = 0;
    ConfigReaderObject* reader = asReader(hReader, &r);
    if (reader == nullptr) {
        return r;
    }
    if (!reader->haveKeyValue) {
        return setError(V_E_INVALID_STATE, "The current item is not a key and value", "hReader");
    }
    return handOut(wantKey ? reader->key : reader->value, phString);
}

// Gives the line of the current item. For a section end caused by a new header, that is the line
// of the new header.
V_API VResult VConfigReaderGetLine(VHandle hReader, uint32_t* pLine) {
    if (pLine == nullptr) {
        return nullArg("pLine");
    }
    *pLine = 0;
    VResult r = 0;
    ConfigReaderObject* reader = asReader(hReader, &r);
    if (reader == nullptr) {
        return r;
    }
    *pLine = reader->lineNumber;
    return 0;
}

V_API VResult VConfigReaderGetKey(VHandle hReader, VHandle* phString) {
    return keyOrValue(hReader, true, phString);
}

V_API VResult VConfigReaderGetValue(VHandle hReader, VHandle* phString) {
    return keyOrValue(hReader, false, phString);
}

} // extern "C"
