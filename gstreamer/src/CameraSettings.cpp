/*
 * Turns the element's settings into a plan for the host layer: a device of a camera file, or a set
 * of connection parameters. planCamera works on its own copy of the settings, lets applyUrl fill
 * the gaps from the URL, then checks the camera file, the device and the login in that order.
 * Order matters, because an address taken from the URL must already be in ip when the checks for a
 * doubly named camera run. Anything refused leaves as a SettingsError whose text names the
 * setting, so no partly filled plan reaches the caller.
 */
#include "CameraSettings.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace gsthalden {

namespace {

// The whole text must be digits in range: from_chars stops at the first other character, so "80x"
// leaves end short of the text's end and is refused. Empty text and values too large for an int
// come back as an error code and take the same path.
int number(const std::string& text, int low, int high, const std::string& what) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        throw SettingsError(what + " " + text + " is not a whole number from " +
                            std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
}

// %XX escapes of a query value.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A % among the last two characters has no room for two digits and stays as it is, so
        // "100%" is unchanged. "a%20b" reads hex 20, appends character 32, a space, and moves on
        // to the b.
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex = text.substr(i + 1, 2);
            int value = 0;
            const auto [end, error] = std::from_chars(hex.data(), hex.data() + 2, value, 16);
            if (error != std::errc{} || end != hex.data() + 2) {
                throw SettingsError("url: bad escape %" + hex);
            }
            out += static_cast<char>(value);
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// Cuts the URL from the outside in: scheme, query, path, user, then host and port. The query goes
// first, so a / or @ inside it cannot be taken for the path or the user.
void applyUrl(const std::string& url, CameraSettings& settings) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        throw SettingsError("url " + url + ": only http://HOST[:PORT][/...][?camera=NAME&fps=N]");
    }
    std::string rest = url.substr(scheme.size());
    std::string query;
    if (const auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
        rest.erase(slash); // the plug-in asks for the stream's own path
    }
    if (const auto at = rest.rfind('@'); at != std::string::npos) {
        const std::string user = rest.substr(0, at);
        // Checked even when the user property is set and the URL's user would be ignored. The
        // message leaves the URL out, so the password is not repeated in it.
        if (user.find(':') != std::string::npos) {
            throw SettingsError("url: a password does not go in the URL; give it in password-file");
        }
        if (settings.user.empty()) {
            settings.user = unescape(user);
        }
        rest.erase(0, at + 1);
    }
    std::string host = rest;
    std::string port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:8080"
    // gives host "::1" and port "8080". Without brackets the first colon ends the host.
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            throw SettingsError("url " + url + ": no ] after the IPv6 address");
        }
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                throw SettingsError("url " + url + ": bad text after the address");
            }
            port = after.substr(1);
        }
    } else if (const auto colon = rest.find(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty()) {
        throw SettingsError("url " + url + ": no host");
    }
    if (settings.ip.empty()) {
        settings.ip = host;
    }
    // "HOST:" with nothing after the colon counts as no port. When the port property is set, the
    // URL's port is not even checked.
    if (!port.empty() && settings.port == 0) {
        settings.port = number(port, 1, 65535, "url: port");
    }
    // Takes one key=value pair a turn. For "camera=left&fps=10" the first pair ends at 11 and the
    // next starts at 12; after the last, start is past the query's end and the loop stops. A
    // repeated key does not overwrite a value already set, and empty pairs, as in "a&&b", are
    // passed over.
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string pair = query.substr(start, end - start);
        start = end + 1;
        const auto equals = pair.find('=');
        const std::string key = pair.substr(0, equals);
        const std::string value =
            equals == std::string::npos ? "" : unescape(pair.substr(equals + 1));
        if (key == "camera") {
            if (settings.channel.empty()) {
                settings.channel = value;
            }
        } else if (key == "fps") {
            if (settings.fps == 0) {
                settings.fps = number(value, 1, 1000, "url: fps");
            }
        } else if (!key.empty()) {
            throw SettingsError("url: unknown query key " + key + " (camera and fps are known)");
        }
    }
}

CameraPlan planCamera(CameraSettings settings) {
    CameraPlan plan;
    if (!settings.url.empty()) {
        if (!settings.ip.empty()) {
            throw SettingsError("ip and url name the camera twice: give one of them");
        }
        applyUrl(settings.url, settings);
    }
    if (!settings.config.empty()) {
        std::error_code error;
        const std::filesystem::path config(settings.config);
        // The error_code overloads report a path that cannot be examined as false instead of
        // throwing, so it ends in a SettingsError below.
        if (std::filesystem::is_directory(config, error)) {
            if (!std::filesystem::exists(config / "VdmHalden.ini", error)) {
                throw SettingsError("config " + settings.config +
                                    ": no VdmHalden.ini in the folder");
            }
            plan.configDirectory = config.string();
        } else if (std::filesystem::exists(config, error)) {
            if (config.filename() != "VdmHalden.ini") {
                throw SettingsError("config " + settings.config +
                                    ": the camera file is named VdmHalden.ini; give it or its "
                                    "folder");
            }
            // A bare "VdmHalden.ini" has an empty parent path. It must become ".", because an
            // empty configDirectory means no camera file.
            plan.configDirectory =
                config.parent_path().empty() ? "." : config.parent_path().string();
        } else {
            throw SettingsError("config " + settings.config + ": no such file or folder");
        }
    }
    if (!settings.device.empty()) {
        if (settings.config.empty()) {
            throw SettingsError("device " + settings.device + " needs config, the camera file");
        }
        if (!settings.ip.empty()) {
            throw SettingsError("device and ip (or url) name the camera twice: give one of them");
        }
        plan.deviceId = settings.device;
        // A device plan ends here: the port, channel, fps, timeout and login settings play no part
        // in it.
        return plan;
    }
    if (settings.ip.empty()) {
        throw SettingsError(settings.config.empty()
                                ? "no camera: set ip (or url), or config and device"
                                : "no camera: set device, the id of a camera of the file");
    }
    hostapp::CameraParameters& p = plan.parameters;
    p.ip = settings.ip;
    if (settings.port != 0) {
        p.port = settings.port;
    }
    p.channel = settings.channel;
    if (settings.fps != 0) {
        p.fps = settings.fps;
    }
    // Zero is a real value here, unlike for port and fps, so only a negative number leaves the
    // default in place.
    if (settings.firstPictureTimeout >= 0) {
        p.firstPictureTimeout = settings.firstPictureTimeout;
    }
    if (!settings.passwordFile.empty() && settings.user.empty()) {
        throw SettingsError("password-file goes with user");
    }
    if (!settings.user.empty()) {
        if (settings.passwordFile.empty()) {
            throw SettingsError("user " + settings.user +
                                " needs password-file (a file whose first line is the password)");
        }
        std::ifstream file(settings.passwordFile);
        std::string line;
        if (!file || !std::getline(file, line)) {
            throw SettingsError("password-file " + settings.passwordFile +
                                ": cannot read: " + std::strerror(errno));
        }
        // getline leaves the carriage return of a CRLF file on the line, where it would become
        // part of the password. Other characters, spaces included, are kept.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            throw SettingsError("password-file " + settings.passwordFile +
                                ": the first line is empty");
        }
        p.user = settings.user;
        p.password = secret::SecretBytes(line);
        // Must follow the SecretBytes construction, which reads the line. The capacity is given
        // rather than the size, because the buffer can hold bytes past the current end, such as
        // the removed carriage return.
        secret::wipe(line.data(), line.capacity());
    }
    return plan;
}

} // namespace gsthalden
