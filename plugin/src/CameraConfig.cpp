// The camera file "VdmHalden.ini": one CameraConfig per complete "Camera"
// section, in file order. What the reading passes over (a section that yields
// no camera, a value that does not parse, a key it does not know), and what it
// takes but that will not work as meant (a key given twice in a section, an id
// an earlier camera has, a port outside 1..65535, a frame rate not above 0),
// is reported to the host application as a warning naming the file and line,
// so that a mistake does not go unnoticed; the cameras the file yields stay
// the same. A warning shows at most kMaxShownBytes of any text it echoes
// from the file, and one reading reports at most kMaxWarnings, then how many
// more there were: a huge or generated file cannot flood the host's log.
#include "Module.h"

#include <CameraUrl.h>

#include "TlsClient.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <openssl/crypto.h>

namespace vdm {
namespace {

// Releases the handle it holds when it goes out of scope.
class HandleGuard {
public:
    HandleGuard() = default;
    ~HandleGuard() { VObjectSet(nullptr, &handle); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    VHandle* operator&() { return &handle; }
    VHandle get() const { return handle; }
    void reset() { VObjectSet(nullptr, &handle); }

private:
    VHandle handle = nullptr;
};

bool equals(VHandle text, const wchar_t* name, uint32_t flags = 0) {
    VBool equal = 0;
    return VStringEqualsStrOrCharsW(text, name, -1, flags, &equal) >= 0 && equal != 0;
}

std::string utf8(VHandle text) {
    const char* bytes = nullptr;
    size_t length = 0;
    if (text == nullptr || VStringGetBufferA(text, &length, &bytes) < 0 || bytes == nullptr) {
        return {};
    }
    return std::string(bytes, length);
}

// Longest piece of the file's text a warning echoes, and the most warnings
// one reading reports.
constexpr size_t kMaxShownBytes = 80;
constexpr uint32_t kMaxWarnings = 100;

// Text of the file as a warning shows it: control characters as \xNN (a
// terminal shows the warning as it stands), cut after kMaxShownBytes (not
// inside a UTF-8 sequence) with "..." to say so.
std::string shown(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    size_t i = 0;
    for (; i < text.size() && out.size() < kMaxShownBytes; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (i == text.size()) {
        return out;
    }
    // A cut inside a UTF-8 sequence takes the sequence's first bytes away too.
    const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    if (continuation(text[i])) {
        while (!out.empty() && continuation(out.back())) {
            out.pop_back();
        }
        if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) {
            out.pop_back();
        }
    }
    return out + "...";
}

std::string shown(VHandle text) {
    return shown(utf8(text));
}

// The keys of a "Camera" section in the order they are compared.
constexpr const wchar_t* kKeys[] = {
    L"Id",       L"DisplayName", L"Ip",   L"Port",     L"Channel",
    L"UseMxPEG", L"FrameRate",   L"User", L"Password", L"FirstPictureTimeout",
    L"Colour",   L"Url",         L"Tls",  L"TlsVerify"};

// Where the keys a Url stands for stand in kKeys.
enum KeyIndex : size_t {
    kIpKey = 2,
    kPortKey = 3,
    kChannelKey = 4,
    kUseMxPegKey = 5,
    kFrameRateKey = 6,
    kUserKey = 7,
};

constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// One reading of the file: the reader, the path for the warnings, where the
// open section began and where its keys stand, and the ids of the cameras so
// far with the line that gave each (looked up once per camera, so that a
// file of many cameras reads in linear time).
struct Reading {
    VHandle reader = nullptr;
    VList* target = nullptr; // where complete cameras go
    std::string path;
    uint32_t sectionLine = 0;
    bool cameraSection = false;        // the open section is named exactly "Camera"
    bool refused = false;              // the open section's camera is dropped, already reported
    uint32_t keyLines[kKeyCount] = {}; // the last line of each key in the open section
    bool fromUrl[kKeyCount] = {};      // that line is a Url's, which gave the key's value
    uint32_t portLine = 0;             // the line of the port the record holds, 0: the default
    uint32_t frameRateLine = 0;
    std::unordered_map<std::string, uint32_t> ids;
    mutable uint32_t warnings = 0; // reported so far
    mutable uint64_t unreported = 0;

    uint32_t line() const {
        uint32_t n = 0;
        VConfigReaderGetLine(reader, &n);
        return n;
    }
    void warn(uint32_t atLine, const std::string& what) const {
        if (warnings == kMaxWarnings) {
            ++unreported;
            return;
        }
        ++warnings;
        const std::string text = path + ":" + std::to_string(atLine) + ": " + what;
        VReportA(V_REPORT_WARNING, text.c_str());
    }
    // After the last line: how many warnings were not reported.
    void warnUnreported() const {
        if (unreported != 0) {
            const std::string text = path + ": ... and " + std::to_string(unreported) +
                                     " more warning" + (unreported == 1 ? "" : "s") + " not shown";
            VReportA(V_REPORT_WARNING, text.c_str());
        }
    }
};

// A new zero-filled record with the defaults a section starts from.
VResult newConfig(CameraConfig** ppConfig) {
    CameraConfig* config = nullptr;
    if (const VResult r = VCAlloc(sizeof(CameraConfig), &config); r < 0) {
        return r;
    }
    config->useMxPeg = 1;
    config->frameRate = kDefaultFrameRate;
    config->port = kDefaultPort;
    config->firstPictureTimeout = kDefaultFirstPictureTimeout;
    *ppConfig = config;
    return 0;
}

// The value of the current key/value item into *pField (replacing what a
// repeated key stored before).
VResult readString(VHandle reader, VHandle* pField) {
    HandleGuard value;
    if (const VResult r = VConfigReaderGetValue(reader, &value); r < 0) {
        return r;
    }
    return VStringSet(value.get(), pField);
}

// A value that does not parse keeps what the field holds (the default, or
// the value of an earlier line with the same key): the warning names it.
VResult readInt32(const Reading& reading, const char* key, int32_t* pField,
                  uint32_t* pLine = nullptr) {
    HandleGuard value;
    if (const VResult r = VConfigReaderGetValue(reading.reader, &value); r < 0) {
        return r;
    }
    int32_t n = 0;
    VBool parsed = 0;
    if (const VResult r = VInt32TryParseN(value.get(), 0, &n, &parsed); r < 0) {
        return r;
    }
    if (parsed != 0) {
        *pField = n;
        if (pLine != nullptr) {
            *pLine = reading.line();
        }
    } else {
        reading.warn(reading.line(), std::string(key) + " = " + shown(value.get()) +
                                         " is not a whole number; " + key + " stays " +
                                         std::to_string(*pField));
    }
    return 0;
}

VResult readBoolean(const Reading& reading, const char* key, VBool* pField) {
    HandleGuard value;
    if (const VResult r = VConfigReaderGetValue(reading.reader, &value); r < 0) {
        return r;
    }
    VBool b = 0;
    VBool parsed = 0;
    if (const VResult r = VBooleanTryParseN(value.get(), 0, &b, &parsed); r < 0) {
        return r;
    }
    if (parsed != 0) {
        *pField = b;
    } else {
        reading.warn(reading.line(), std::string(key) + " = " + shown(value.get()) +
                                         " is not true/false, 1/0, yes/no or on/off; " + key +
                                         " stays " + (*pField != 0 ? "true" : "false"));
    }
    return 0;
}

// A timeout in whole seconds: only a number from 0 on replaces the value.
VResult readSeconds(const Reading& reading, const char* key, int32_t* pField) {
    const int32_t before = *pField;
    if (const VResult r = readInt32(reading, key, pField); r < 0) {
        return r;
    }
    if (*pField < 0) {
        reading.warn(reading.line(), std::string(key) + " = " + std::to_string(*pField) +
                                         " is negative; " + key + " stays " +
                                         std::to_string(before));
        *pField = before;
    }
    return 0;
}

// The password goes straight into the record's own wiped copy; it is never
// part of a warning.
VResult readPassword(Reading& reading, CameraConfig* config) {
    HandleGuard value;
    if (const VResult r = VConfigReaderGetValue(reading.reader, &value); r < 0) {
        return r;
    }
    const char* bytes = "";
    size_t length = 0;
    if (const VResult r = VStringGetBufferA(value.get(), &length, &bytes); r < 0) {
        return r;
    }
    if (length > kMaxPasswordLength) {
        reading.warn(reading.line(), "Password longer than " + std::to_string(kMaxPasswordLength) +
                                         " bytes ignored");
        return 0;
    }
    // A login would send the bytes before the NUL only, which is not the
    // password: the camera is not offered at all rather than with a login
    // that cannot be meant. (The host's own reader refuses such a line, and
    // with it the file, before it gets here.)
    if (std::memchr(bytes, '\0', length) != nullptr) {
        reading.warn(reading.line(), "Password holds a NUL byte: the camera of the section at "
                                     "line " +
                                         std::to_string(reading.sectionLine) + " is dropped");
        reading.refused = true;
        return setPassword(config, nullptr, 0);
    }
    return setPassword(config, bytes, length);
}

// "TlsVerify": a value that does not parse keeps what the record holds (the
// system's CA store by default). A CA file named relative to nothing is
// taken beside the camera file, wherever the host runs from.
VResult readTlsVerify(const Reading& reading, VHandle* pField) {
    HandleGuard value;
    if (const VResult r = VConfigReaderGetValue(reading.reader, &value); r < 0) {
        return r;
    }
    std::string text = utf8(value.get());
    std::string error;
    const std::optional<tls::Verify> verify = tls::parseVerify(text, &error);
    if (!verify) {
        const std::string kept = VStringIsEmpty(*pField) ? "system" : shown(*pField);
        reading.warn(reading.line(), error + "; TlsVerify stays " + kept);
        return 0;
    }
    if (verify->mode == tls::Verify::Mode::File && text.front() != '/') {
        // Beside the file itself, also when the host reads it through a link.
        std::string file = reading.path;
        if (char* real = realpath(reading.path.c_str(), nullptr); real != nullptr) {
            file = real;
            std::free(real);
        }
        const size_t slash = file.rfind('/');
        if (slash != std::string::npos) {
            text = file.substr(0, slash + 1) + text;
        }
    }
    VObjectSet(nullptr, pField);
    return VStringCreateFromStrOrCharsA(text.c_str(), static_cast<ptrdiff_t>(text.size()), pField);
}

// A "Colour" value that is neither "camera" nor "jfif" keeps what the record
// holds.
VResult readColour(const Reading& reading, int32_t* pField) {
    HandleGuard value;
    if (const VResult r = VConfigReaderGetValue(reading.reader, &value); r < 0) {
        return r;
    }
    if (!parseColour(value.get(), pField)) {
        reading.warn(reading.line(), "Colour = " + shown(value.get()) +
                                         " is not camera or jfif; Colour stays " +
                                         (*pField == kColourJfif ? "jfif" : "camera"));
    }
    return 0;
}

// An unknown key, with the known one it differs from only in case.
void warnUnknownKey(const Reading& reading, VHandle key) {
    std::string what = "unknown key " + shown(key) + " ignored";
    for (const wchar_t* name : kKeys) {
        if (equals(key, name, V_STRING_IGNORE_CASE)) {
            VHandle known = nullptr;
            if (VStringCreateFromStrOrCharsW(name, -1, &known) >= 0) {
                what += " (keys are case-sensitive: " + utf8(known) + ")";
                VObjectUnref(known);
            }
            break;
        }
    }
    reading.warn(reading.line(), what);
}

// A key given again in the same section replaces the earlier value, which is
// easy to miss in a long file: both lines are named. A password is named by
// its key only.
void noteKeyLine(Reading& reading, VHandle key) {
    for (size_t i = 0; i < kKeyCount; ++i) {
        if (equals(key, kKeys[i])) {
            const uint32_t line = reading.line();
            if (reading.keyLines[i] != 0 && reading.fromUrl[i]) {
                reading.warn(line, shown(key) + " also given by the Url at line " +
                                       std::to_string(reading.keyLines[i]) +
                                       ": the later line counts");
            } else if (reading.keyLines[i] != 0) {
                reading.warn(line, shown(key) + " given twice in one section (lines " +
                                       std::to_string(reading.keyLines[i]) + " and " +
                                       std::to_string(line) + "): the later one counts");
            }
            reading.keyLines[i] = line;
            reading.fromUrl[i] = false;
            return;
        }
    }
}

// A Url is a short form of the keys it names (Ip and Port always, Channel,
// FrameRate, UseMxPEG and User when it gives them), set at its line: between
// it and one of those keys given on its own, the later line counts, with a
// warning. A Url that does not parse sets nothing; its warning gives the
// reason but never the value, which may hold a password.
VResult readUrl(Reading& reading, CameraConfig* current) {
    HandleGuard value;
    if (const VResult r = VConfigReaderGetValue(reading.reader, &value); r < 0) {
        return r;
    }
    const uint32_t line = reading.line();
    std::string error;
    const std::optional<http::CameraUrl> url = http::parseCameraUrl(utf8(value.get()), &error);
    if (!url) {
        reading.warn(line, "Url ignored: " + error);
        return 0;
    }
    // Marks the key the Url gives, after a warning when the section gave it
    // on a line of its own before.
    const auto gives = [&](size_t key) {
        if (reading.keyLines[key] != 0 && !reading.fromUrl[key]) {
            reading.warn(line, "Url gives " +
                                   std::string(key == kIpKey          ? "the Ip"
                                               : key == kPortKey      ? "the Port"
                                               : key == kChannelKey   ? "the Channel"
                                               : key == kUseMxPegKey  ? "UseMxPEG"
                                               : key == kFrameRateKey ? "the FrameRate"
                                                                      : "the User") +
                                   " that line " + std::to_string(reading.keyLines[key]) +
                                   " gave too: the later line counts");
        }
        reading.keyLines[key] = line;
        reading.fromUrl[key] = true;
    };
    const auto text = [](const std::string& utf8Text, VHandle* pField) {
        HandleGuard made;
        if (const VResult r = VStringCreateFromStrOrCharsA(utf8Text.c_str(), -1, &made); r < 0) {
            return r;
        }
        return VStringSet(made.get(), pField);
    };
    gives(kIpKey);
    if (const VResult r = text(url->host, &current->ip); r < 0) {
        return r;
    }
    gives(kPortKey);
    current->port = url->port;
    reading.portLine = line;
    if (url->camera) {
        gives(kChannelKey);
        if (const VResult r = text(*url->camera, &current->channel); r < 0) {
            return r;
        }
    }
    if (url->fps) {
        gives(kFrameRateKey);
        current->frameRate = *url->fps;
        reading.frameRateLine = line;
    }
    if (url->mxpeg) {
        gives(kUseMxPegKey);
        current->useMxPeg = *url->mxpeg ? 1 : 0;
    }
    if (!url->user.empty()) {
        gives(kUserKey);
        if (const VResult r = text(url->user, &current->user); r < 0) {
            return r;
        }
    }
    current->tls = url->tls ? 1 : 0;
    return 0;
}

// One key/value item into current. Items before the first section have no
// record to go to and are ignored.
VResult readItem(Reading& reading, CameraConfig* current) {
    VHandle reader = reading.reader;
    HandleGuard key;
    if (const VResult r = VConfigReaderGetKey(reader, &key); r < 0) {
        return r;
    }
    if (current == nullptr) {
        reading.warn(reading.line(), shown(key.get()) + " before the first section ignored");
        return 0;
    }
    if (reading.cameraSection) {
        noteKeyLine(reading, key.get());
    }
    if (equals(key.get(), L"Id")) {
        return readString(reader, &current->id);
    }
    if (equals(key.get(), L"DisplayName")) {
        return readString(reader, &current->displayName);
    }
    if (equals(key.get(), L"Ip")) {
        return readString(reader, &current->ip);
    }
    if (equals(key.get(), L"Port")) {
        return readInt32(reading, "Port", &current->port, &reading.portLine);
    }
    if (equals(key.get(), L"Channel")) {
        return readString(reader, &current->channel);
    }
    if (equals(key.get(), L"UseMxPEG")) {
        return readBoolean(reading, "UseMxPEG", &current->useMxPeg);
    }
    if (equals(key.get(), L"FrameRate")) {
        return readInt32(reading, "FrameRate", &current->frameRate, &reading.frameRateLine);
    }
    if (equals(key.get(), L"User")) {
        return readString(reader, &current->user);
    }
    if (equals(key.get(), L"Password")) {
        return readPassword(reading, current);
    }
    if (equals(key.get(), L"FirstPictureTimeout")) {
        return readSeconds(reading, "FirstPictureTimeout", &current->firstPictureTimeout);
    }
    if (equals(key.get(), L"Colour")) {
        return readColour(reading, &current->colour);
    }
    if (equals(key.get(), L"Url")) {
        return readUrl(reading, current);
    }
    if (equals(key.get(), L"Tls")) {
        return readBoolean(reading, "Tls", &current->tls);
    }
    if (equals(key.get(), L"TlsVerify")) {
        return readTlsVerify(reading, &current->tlsVerify);
    }
    // Within a section of another name the whole section was reported.
    if (reading.cameraSection) {
        warnUnknownKey(reading, key.get());
    }
    return 0;
}

// A section begins: one that is not named exactly "Camera" yields nothing.
VResult beginSection(Reading& reading) {
    HandleGuard name;
    if (const VResult r = VConfigReaderGetSectionName(reading.reader, &name); r < 0) {
        return r;
    }
    reading.sectionLine = reading.line();
    reading.cameraSection = equals(name.get(), L"Camera");
    reading.refused = false;
    for (uint32_t& line : reading.keyLines) {
        line = 0;
    }
    for (bool& byUrl : reading.fromUrl) {
        byUrl = false;
    }
    reading.portLine = 0;
    reading.frameRateLine = 0;
    if (!reading.cameraSection) {
        reading.warn(reading.sectionLine, "section [" + shown(name.get()) +
                                              "] ignored: cameras are sections named " +
                                              (equals(name.get(), L"Camera", V_STRING_IGNORE_CASE)
                                                   ? "[Camera] (the name is case-sensitive)"
                                                   : "[Camera]"));
    }
    return 0;
}

// Values of a complete camera that parse but cannot work, and an id that an
// earlier camera has already: the record stays as it is, the warning says
// what a capture of it will do.
void checkCamera(Reading& reading, const CameraConfig& config, bool idGiven) {
    if (config.port < 1 || config.port > 65535) {
        const std::string port = std::to_string(config.port);
        reading.warn(reading.portLine, "Port = " + port +
                                           " is outside 1..65535: a capture of this camera "
                                           "fails (port " +
                                           port + " is out of range)");
    }
    if (config.frameRate <= 0) {
        const std::string rate = std::to_string(config.frameRate);
        reading.warn(reading.frameRateLine,
                     "FrameRate = " + rate + " is not above 0: a capture asks the camera for fps=" +
                         rate + " as it stands, and the camera decides what it sends, if anything");
    }
    const uint32_t idLine = idGiven ? reading.keyLines[0] : reading.sectionLine;
    const auto [first, isNew] = reading.ids.emplace(utf8(config.id), idLine);
    if (!isNew) {
        const std::string id = shown(first->first);
        const std::string line = std::to_string(first->second);
        reading.warn(idLine, "Id " + id + " is already the id of the camera at line " + line +
                                 ": both are offered, and a lookup by id (capture --device " + id +
                                 ") takes the one at line " + line);
    }
}

// A section ends: a "Camera" section with a non-empty "Ip" completes its
// record, which joins configList (*pCurrent is then null).
VResult endSection(Reading& reading, CameraConfig** pCurrent) {
    HandleGuard name;
    if (const VResult r = VConfigReaderGetSectionName(reading.reader, &name); r < 0) {
        return r;
    }
    CameraConfig* current = *pCurrent;
    if (reading.refused) {
        return 0; // reported where the reason was found; dropped as below
    }
    if (current == nullptr || !equals(name.get(), L"Camera") || VStringIsEmpty(current->ip)) {
        if (current != nullptr && equals(name.get(), L"Camera")) {
            reading.warn(reading.sectionLine, current->ip == nullptr
                                                  ? "section [Camera] dropped: it has no Ip"
                                                  : "section [Camera] dropped: its Ip is empty");
        }
        return 0; // dropped at the next section or at the end
    }
    const bool idGiven = !VStringIsEmpty(current->id); // else the camera goes by its Ip
    if (!idGiven) {
        if (const VResult r = VStringSet(current->ip, &current->id); r < 0) {
            return r;
        }
    }
    if (VStringIsEmpty(current->displayName)) {
        if (const VResult r = VStringSet(current->ip, &current->displayName); r < 0) {
            return r;
        }
    }
    if (VStringIsEmpty(current->channel)) {
        VObjectSet(nullptr, &current->channel);
        if (const VResult r = VStringCreateFromStrOrCharsW(kDefaultChannel, -1, &current->channel);
            r < 0) {
            return r;
        }
    }
    if (current->tls != 0 && reading.portLine == 0) {
        current->port = kDefaultTlsPort;
    }
    if (const VResult r = HostList<CameraConfig*>(*reading.target).add(current); r < 0) {
        return r;
    }
    *pCurrent = nullptr; // owned by the target list from now on
    checkCamera(reading, *current, idGiven);
    return 0;
}

VResult readAll(Reading& reading, CameraConfig** pCurrent) {
    for (;;) {
        int32_t kind = 0;
        if (const VResult r = VConfigReaderRead(reading.reader, &kind); r < 0) {
            return r;
        }
        VResult r = 0;
        switch (kind) {
        case V_CONFIG_ITEM_END_OF_FILE:
            return 0;
        case V_CONFIG_ITEM_SECTION_BEGIN:
            if (*pCurrent != nullptr) {
                FreeConfig(*pCurrent);
                *pCurrent = nullptr;
            }
            r = newConfig(pCurrent);
            if (r >= 0) {
                r = beginSection(reading);
            }
            break;
        case V_CONFIG_ITEM_KEY_VALUE:
            r = readItem(reading, *pCurrent);
            break;
        case V_CONFIG_ITEM_SECTION_END:
            r = endSection(reading, pCurrent);
            break;
        default:
            r = failWithHostText(V_E_UNSUPPORTED);
            break;
        }
        if (r < 0) {
            return r;
        }
    }
}

} // namespace

VResult ReadConfigFile(VHandle hDirectory) {
    return ReadConfigFileInto(hDirectory, state().configList);
}

VResult ReadConfigFileInto(VHandle hDirectory, VList& target) {
    HandleGuard path;
    if (const VResult r = VPathCombineP1NW(hDirectory, L"VdmHalden.ini", &path); r < 0) {
        return r;
    }
    VBool exists = 0;
    if (const VResult r = VFileExistsN(path.get(), &exists); r < 0) {
        return r;
    }
    if (exists == 0) {
        return 0; // no file, no cameras
    }
    HandleGuard reader;
    if (const VResult r = VConfigReaderCreateFromFileN(path.get(), &reader); r < 0) {
        return r;
    }
    Reading reading;
    reading.reader = reader.get();
    reading.target = &target;
    reading.path = utf8(path.get());
    CameraConfig* current = nullptr;
    const VResult result = readAll(reading, &current);
    reading.warnUnreported();
    if (result < 0) {
        FreeConfigsOf(target);
    }
    if (current != nullptr) {
        FreeConfig(current);
    }
    return result;
}

bool parseColour(VHandle text, int32_t* pColour) {
    if (equals(text, L"camera")) {
        *pColour = kColourCamera;
        return true;
    }
    if (equals(text, L"jfif")) {
        *pColour = kColourJfif;
        return true;
    }
    return false;
}

VResult FreeConfig(CameraConfig* pConfig) {
    if (pConfig == nullptr) {
        return failNull(L"pConfig");
    }
    VStringSet(nullptr, &pConfig->ip);
    VStringSet(nullptr, &pConfig->channel);
    VStringSet(nullptr, &pConfig->id);
    VStringSet(nullptr, &pConfig->displayName);
    VStringSet(nullptr, &pConfig->user);
    VStringSet(nullptr, &pConfig->tlsVerify);
    setPassword(pConfig, nullptr, 0);
    return VFree(pConfig);
}

VResult setPassword(CameraConfig* config, const char* text, size_t length) {
    if (length > kMaxPasswordLength) {
        return fail(V_E_INVALID_ARG, L"The password is too long", L"Password");
    }
    // Every login form ends the password at a NUL somewhere on its way.
    if (length > 0 && std::memchr(text, '\0', length) != nullptr) {
        return fail(V_E_INVALID_ARG, L"The password holds a NUL byte", L"Password");
    }
    char* copy = nullptr;
    if (length > 0) {
        if (const VResult r = VAlloc(length + 1, &copy); r < 0) {
            return r;
        }
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    if (config->password != nullptr) {
        OPENSSL_cleanse(config->password, config->passwordLength + 1);
        VFree(config->password);
    }
    config->password = copy;
    config->passwordLength = static_cast<uint32_t>(length);
    return 0;
}

VResult FreeAllConfigs() {
    return FreeConfigsOf(state().configList);
}

VResult FreeConfigsOf(VList& list) {
    HostList<CameraConfig*> records(list);
    for (CameraConfig*& at : records) {
        if (at != nullptr) {
            FreeConfig(at);
            at = nullptr;
        }
    }
    return records.clear();
}

bool SameCamera(const CameraConfig& a, const CameraConfig& b) {
    const auto sameText = [](VHandle x, VHandle y) { return utf8(x) == utf8(y); };
    const auto samePassword = [&] {
        return a.passwordLength == b.passwordLength &&
               (a.passwordLength == 0 ||
                CRYPTO_memcmp(a.password, b.password, a.passwordLength) == 0);
    };
    return sameText(a.ip, b.ip) && a.port == b.port && sameText(a.channel, b.channel) &&
           (a.useMxPeg != 0) == (b.useMxPeg != 0) && a.frameRate == b.frameRate &&
           sameText(a.id, b.id) && sameText(a.displayName, b.displayName) &&
           a.connected == b.connected && sameText(a.user, b.user) && samePassword() &&
           a.firstPictureTimeout == b.firstPictureTimeout && a.colour == b.colour &&
           (a.tls != 0) == (b.tls != 0) && sameText(a.tlsVerify, b.tlsVerify);
}

uint64_t CameraHash(const CameraConfig& config) {
    // FNV-1a over each field, the texts with their lengths, so that the
    // fields cannot run into each other. The password stays out: no value
    // derived from it is left in memory that is not wiped (SameCamera tells
    // records apart that differ in it alone).
    uint64_t h = 14695981039346656037u;
    const auto bytes = [&h](const void* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            h = (h ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211u;
        }
    };
    const auto text = [&bytes](VHandle t) {
        const char* b = "";
        size_t n = 0;
        if (t != nullptr && VStringGetBufferA(t, &n, &b) < 0) {
            n = 0;
        }
        bytes(&n, sizeof n);
        bytes(b, n);
    };
    const auto number = [&bytes](int32_t v) { bytes(&v, sizeof v); };
    text(config.ip);
    number(config.port);
    text(config.channel);
    number(config.useMxPeg != 0 ? 1 : 0);
    number(config.frameRate);
    text(config.id);
    text(config.displayName);
    number(config.connected);
    text(config.user);
    number(config.firstPictureTimeout);
    number(config.colour);
    number(config.tls != 0 ? 1 : 0);
    text(config.tlsVerify);
    return h;
}

} // namespace vdm
