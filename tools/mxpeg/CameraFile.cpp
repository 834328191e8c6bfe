/*
 * Finds the camera file a path names and gives the host's reader a folder where it appears as
 * VdmHalden.ini, by a private link when its name differs. One registry, guarded by a mutex, lists
 * the live private folders, so that messages can be turned back to the user's path and the folders
 * removed at an abrupt exit. The logins are read section by section through that folder and then
 * joined by position with the devices the plug-in host reports. The result is a Camera for each
 * device, ready to connect.
 */
#include "CameraFile.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <VCore.h>

#include "Cli.h"
#include "TlsClient.h"

namespace mxpegcli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "VdmHalden.ini";
// The plug-in takes no longer password; neither does a login read here.
constexpr std::size_t kMaxPassword = 1024;

// The private folders that live, each with the file its link stands for.
struct PrivateFolders {
    // Held while `folders` is read or changed and while registered folders are removed.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> folders; // (folder, user's file)
};

PrivateFolders& privateFolders() {
    static PrivateFolders registry;
    return registry;
}

// Removes the link, not the file it points at, as fs::remove does not follow links. The folder
// then goes only if it is empty. Errors are ignored, so a second removal of the same folder does
// no harm.
void removeFolder(const std::string& folder) {
    std::error_code ignored;
    fs::remove(fs::path(folder) / kFileName, ignored);
    fs::remove(folder, ignored);
}

// A host object released at the end of the scope.
class Handle {
public:
    Handle() = default;
    // Setting the handle to null lets go of the object it held.
    ~Handle() { VObjectSet(nullptr, &m_handle); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    VHandle* out() { return &m_handle; }
    VHandle get() const { return m_handle; }

private:
    VHandle m_handle = nullptr;
};

// Copies by length rather than up to a zero byte. A null handle, a failed call and an empty string
// all give an empty text.
std::string text(VHandle string) {
    const char* bytes = nullptr;
    size_t length = 0;
    if (string == nullptr || VStringGetBufferA(string, &length, &bytes) < 0 || bytes == nullptr) {
        return {};
    }
    return std::string(bytes, length);
}

} // namespace

// Three cases: a folder is used as it is, a file already named VdmHalden.ini gives its own folder,
// and a file of another name gets a private folder with a link. Only the last leaves m_private
// set, with something to remove later.
CameraFile::CameraFile(const std::string& given) {
    std::error_code error;
    const fs::file_status status = fs::status(given, error);
    if (given.empty() || !fs::exists(status)) {
        throw RuntimeError(given + ": no such camera file or folder");
    }
    if (fs::is_directory(status)) {
        m_directory = given;
        m_file = (fs::path(given) / kFileName).string();
        if (!fs::is_regular_file(m_file, error)) {
            throw RuntimeError(m_file +
                               ": no such file (--config takes the camera file itself or the "
                               "folder that holds VdmHalden.ini)");
        }
        return;
    }
    if (!fs::is_regular_file(status)) {
        throw RuntimeError(given + ": not a camera file (neither a file nor a folder)");
    }
    m_file = given;
    const fs::path path(given);
    if (path.filename() == kFileName) {
        // A bare "VdmHalden.ini" has no parent path and stands for the current directory;
        // "cams/VdmHalden.ini" gives "cams".
        m_directory = path.has_parent_path() ? path.parent_path().string() : ".";
        return;
    }
    // mkdtemp makes the folder 0700: nobody else can put a file of the same
    // name in its place or read what it points at.
    std::string pattern = (fs::temp_directory_path(error) / "mxpeg-config-XXXXXX").string();
    // mkdtemp writes the folder's real name over the six X in `pattern`, so from here on `pattern`
    // is the path. A failed lookup of the temporary directory is caught first, before a folder is
    // made.
    if (error || ::mkdtemp(pattern.data()) == nullptr) {
        throw RuntimeError(pattern + ": cannot make a folder for the camera file " + given);
    }
    // The target must be absolute: a relative link is resolved from the folder it lies in, so
    // "conf/yard.ini" would be looked for inside the private folder.
    fs::create_symlink(fs::absolute(path, error), fs::path(pattern) / kFileName, error);
    if (error) {
        // The destructor does not run for a constructor that throws, so the new folder must be
        // removed here.
        removeFolder(pattern);
        throw RuntimeError(pattern + ": cannot link the camera file " + given + ": " +
                           error.message());
    }
    // Set only once the link exists; a name in m_private is what makes the destructor remove the
    // folder.
    m_private = pattern;
    m_directory = pattern;
    PrivateFolders& registry = privateFolders();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    registry.folders.emplace_back(m_private, m_file);
}

CameraFile::~CameraFile() {
    if (m_private.empty()) {
        return;
    }
    PrivateFolders& registry = privateFolders();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    removeFolder(m_private);
    // Folder names from mkdtemp are unique, so this takes out just this object's entry, even if
    // two objects link to the same file.
    std::erase_if(registry.folders, [this](const auto& entry) { return entry.first == m_private; });
}

bool CameraFile::exists() const {
    std::error_code ignored;
    // Asks about the user's file, not the link, which stays in its folder when the file is gone.
    return fs::is_regular_file(m_file, ignored);
}

std::string shownPath(const std::string& text) {
    PrivateFolders& registry = privateFolders();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    std::string shown = text;
    for (const auto& [folder, file] : registry.folders) {
        const std::string link = (fs::path(folder) / kFileName).string();
        // Goes on searching behind the text just put in. A link found at 10 and replaced by a
        // 12-character path resumes at 22, so a path that itself contains the link cannot loop for
        // ever.
        for (std::size_t at = shown.find(link); at != std::string::npos;
             at = shown.find(link, at + file.size())) {
            shown.replace(at, link.size(), file);
        }
    }
    return shown;
}

void removePrivateCameraFolders() {
    PrivateFolders& registry = privateFolders();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    for (const auto& entry : registry.folders) {
        removeFolder(entry.first);
    }
    // Destructors that still run find no entry and no folder, which they tolerate; shownPath() no
    // longer translates these links.
    registry.folders.clear();
}

// The order of the result matters, as fileCameras() pairs it with devices by index. A read error
// throws instead of returning the sections read so far.
std::vector<CameraLogin> cameraLogins(const CameraFile& file) {
    const std::string path = (fs::path(file.directory()) / kFileName).string();
    Handle pathText;
    Handle reader;
    if (VStringCreateFromStrOrCharsA(path.c_str(), static_cast<ptrdiff_t>(path.size()),
                                     pathText.out()) < 0 ||
        VConfigReaderCreateFromFileN(pathText.get(), reader.out()) < 0) {
        throw RuntimeError(file.file() + ": cannot read the camera file");
    }
    std::vector<CameraLogin> logins;
    // Empty outside a [Camera] section, so keys of other sections are passed over.
    std::optional<CameraLogin> open; // the [Camera] section being read
    bool hasIp = false;
    for (;;) {
        int32_t kind = 0;
        if (VConfigReaderRead(reader.get(), &kind) < 0) {
            throw RuntimeError(file.file() + ": cannot read the camera file");
        }
        if (kind == V_CONFIG_ITEM_END_OF_FILE) {
            return logins;
        }
        if (kind == V_CONFIG_ITEM_SECTION_BEGIN) {
            Handle name;
            VConfigReaderGetSectionName(reader.get(), name.out());
            // Drops a section that was begun but not ended; only a section's end adds a login to
            // the list.
            open.reset();
            hasIp = false;
            if (text(name.get()) == "Camera") {
                open.emplace();
            }
        } else if (kind == V_CONFIG_ITEM_SECTION_END) {
            // A section without an address is left out, because an extra entry would shift every
            // later login to the wrong device.
            if (open && hasIp) {
                logins.push_back(std::move(*open));
            }
            open.reset();
        } else if (kind == V_CONFIG_ITEM_KEY_VALUE && open) {
            Handle key;
            Handle value;
            VConfigReaderGetKey(reader.get(), key.out());
            VConfigReaderGetValue(reader.get(), value.out());
            const std::string name = text(key.get());
            if (name == "Ip") {
                // An empty Ip also undoes an address given before it: a good Url followed by "Ip="
                // leaves the section without one, and it is not counted.
                hasIp = !text(value.get()).empty();
                open->ip = text(value.get());
            } else if (name == "Id") {
                open->id = text(value.get());
            } else if (name == "Url") {
                std::string error;
                // A Url that does not parse changes nothing. One that does sets the address and
                // TLS, on or off, over earlier lines, but replaces the user only if it names one.
                if (const auto url = vdm::http::parseCameraUrl(text(value.get()), &error)) {
                    hasIp = true;
                    open->ip = url->host;
                    open->tls = url->tls;
                    if (!url->user.empty()) {
                        open->user = url->user;
                    }
                }
            } else if (name == "User") {
                open->user = text(value.get());
            } else if (name == "Password") {
                // Taken straight from the host's buffer: text() would leave a copy of the password
                // in an ordinary string that is not wiped. A password over the limit leaves the
                // earlier value as it was.
                const char* bytes = nullptr;
                size_t length = 0;
                if (VStringGetBufferA(value.get(), &length, &bytes) >= 0 && bytes != nullptr &&
                    length <= kMaxPassword) {
                    open->password = vdm::http::SecretBytes(std::string_view(bytes, length));
                }
            } else if (name == "Tls") {
                VBool on = 0;
                VBool parsed = 0;
                // A value that is no boolean keeps what an earlier Tls or Url line set.
                if (VBooleanTryParseN(value.get(), 0, &on, &parsed) >= 0 && parsed != 0) {
                    open->tls = on != 0;
                }
            } else if (name == "TlsVerify") {
                std::string verify = text(value.get());
                std::string error;
                const auto mode = vdm::tls::parseVerify(verify, &error);
                if (mode && mode->mode == vdm::tls::Verify::Mode::File && verify.front() != '/') {
                    // Beside the file, as the plug-in takes it.
                    std::error_code failure;
                    // `path` may be the private link, so it is resolved first. If the link leads
                    // to /etc/cams/yard.ini, "ca.pem" becomes /etc/cams/ca.pem and not a name in
                    // the temporary folder. If that fails, the folder of `path` is used.
                    const fs::path real = fs::canonical(path, failure);
                    verify = ((failure ? fs::path(path) : real).parent_path() / verify).string();
                }
                if (mode) {
                    open->tlsVerify = verify;
                }
            }
        }
    }
}

} // namespace mxpegcli

namespace mxpegcli {

// Properties the device does not report keep the defaults of Camera. A null `login` leaves the
// camera with no user and TLS off.
FileCamera fileCamera(const hostapp::DeviceDescription& device, const CameraLogin* login) {
    FileCamera out;
    out.id = device.id;
    out.displayName = device.displayName;
    Camera& camera = out.camera;
    camera.ip = device.ip;
    camera.port = device.port;
    camera.label = device.name();
    for (const hostapp::DeviceProperty& p : device.properties) {
        if (p.key == "Channel") {
            camera.channel = p.value;
        } else if (p.key == "FrameRate") {
            camera.fps = std::atoi(p.value.c_str());
        } else if (p.key == "UseMxPEG") {
            // Only the exact text "false" asks for full frames; any other value means MxPEG.
            camera.full = p.value == "false";
        }
    }
    if (login != nullptr) {
        camera.user = login->user;
        camera.password = login->password;
        camera.tls = login->tls;
        std::string error;
        // An absent TlsVerify counts as "system". A text that does not parse leaves the default of
        // Verify in place.
        const auto verify =
            vdm::tls::parseVerify(login->tlsVerify.empty() ? "system" : login->tlsVerify, &error);
        if (verify) {
            camera.verify = *verify;
        }
    }
    return out;
}

std::vector<FileCamera> fileCameras(const CameraFile& file, const hostapp::PluginHost& host) {
    // The plug-in hands out no password: the login comes from the file,
    // read as the plug-in reads it, section for device (the file's devices
    // come first and in the file's order).
    const std::vector<CameraLogin> logins = cameraLogins(file);
    std::vector<FileCamera> cameras;
    const std::vector<VDeviceHandle>& devices = host.devices();
    // Devices beyond the end of the logins get a null login and so connect without one.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        cameras.push_back(
            fileCamera(host.describe(devices[i]), i < logins.size() ? &logins[i] : nullptr));
    }
    return cameras;
}

} // namespace mxpegcli
