// The process's plug-in host, its camera file, the cameras on it, and the
// translation of failures into the package's exceptions.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <stdlib.h>

#include <VCore.h>

#include "Cli.h"
#include "Native.h"

namespace halden {

namespace fs = std::filesystem;

namespace {

// Both the name of the link in the host's own folder and the name looked for when the user gives a
// folder.
constexpr const char* kFileName = "VdmHalden.ini";

std::mutex g_hostMutex;
// Weak, so the cameras decide how long the host lives: when the last owner lets go it is
// destroyed, and the next Host::get() makes a new one.
std::weak_ptr<Host> g_host;

std::mutex g_registryMutex;
// Both lists are weak: being registered for the exit does not keep a capture or a camera alive.
std::vector<std::weak_ptr<Capture>> g_captures;
std::vector<std::weak_ptr<Camera>> g_cameras;
// Guarded by g_hostMutex, not by the registry mutex above. Once set it stays set, and Host::get()
// throws from then on.
bool g_shutDown = false;

template <class T>
void remember(std::vector<std::weak_ptr<T>>& list, const std::shared_ptr<T>& object) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    // Entries of objects that are gone are dropped at each addition, so the list does not grow
    // with every camera ever opened.
    std::erase_if(list, [](const std::weak_ptr<T>& w) { return w.expired(); });
    list.push_back(object);
}

template <class T>
std::vector<std::shared_ptr<T>> alive(std::vector<std::weak_ptr<T>>& list) {
    // Takes strong references and empties the list under the lock; the caller stops or closes the
    // objects after the lock is released, and they cannot vanish meanwhile.
    std::lock_guard<std::mutex> lock(g_registryMutex);
    std::vector<std::shared_ptr<T>> result;
    for (const auto& w : list) {
        if (auto object = w.lock()) {
            result.push_back(std::move(object));
        }
    }
    list.clear();
    return result;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // An empty search text is found at every position, so the loop below would insert without end.
    if (from.empty()) {
        return text;
    }
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again: "a" by "aa" turns "a" into "aa" and stops.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace

// The code is looked at before the text, so a timeout stays a timeout whatever its message says.
// The kind is read from text(), while the message passed on is what().
Error errorFrom(const hostapp::HostError& error) {
    const std::string& text = error.text();
    ErrorKind kind = ErrorKind::Camera;
    if (error.code() == V_E_TIMEOUT) {
        kind = ErrorKind::Timeout;
    } else if (text.starts_with("authentication failed") ||
               text.starts_with("authentication required")) {
        kind = ErrorKind::Authentication;
    }
    return Error(kind, error.what(), error.code());
}

void registerErrors(py::module_& module) {
    (void)module;
    // An exception that none of the handlers below catches leaves this function, and pybind11
    // hands it to the next translator.
    py::register_exception_translator([](std::exception_ptr pointer) {
        const auto raise = [](ErrorKind kind, const char* message, int code) {
            // Indexed by the value of ErrorKind, so the names must stay in the order of its
            // enumerators.
            static const char* const names[] = {"CameraError", "AuthenticationError",
                                                "TimeoutError", "StreamError"};
            // The Python class is looked up when an error is raised, not when the translator is
            // registered.
            const py::object errors = py::module_::import("halden._errors");
            const py::object type = errors.attr(names[static_cast<int>(kind)]);
            const py::object value = type(py::str(message), code);
            PyErr_SetObject(type.ptr(), value.ptr());
        };
        try {
            if (pointer) {
                std::rethrow_exception(pointer);
            }
        } catch (const Error& e) {
            raise(e.kind(), e.what(), e.code());
        } catch (const hostapp::HostError& e) {
            const Error converted = errorFrom(e);
            raise(converted.kind(), converted.what(), converted.code());
        } catch (const mxpegcli::UsageError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const mxpegcli::RuntimeError& e) {
            // This exception is given no code of the plug-in, so 0 is passed.
            raise(ErrorKind::Stream, e.what(), 0);
        }
    });
}

// Needs the GIL. A warnings filter that turns warnings into errors makes the call throw, and the
// remaining texts are then not issued.
void warn(const std::vector<std::string>& texts) {
    if (texts.empty()) {
        return;
    }
    const py::object category = py::module_::import("halden._errors").attr("ConfigWarning");
    const py::object warnings = py::module_::import("warnings");
    for (const std::string& text : texts) {
        // C++ has no Python frame of its own, so level 2 names the caller of the Python function
        // that called into this module.
        warnings.attr("warn")(text, category, 2);
    }
}

// ------------------------------------------------------------------ Host

std::shared_ptr<Host> Host::get() {
    // Held across the construction, so that two threads asking at once get the same host and not
    // two with a folder and a report handler each.
    std::lock_guard<std::mutex> lock(g_hostMutex);
    if (g_shutDown) {
        throw Error(ErrorKind::Camera, "halden has shut down: the interpreter is exiting");
    }
    std::shared_ptr<Host> host = g_host.lock();
    if (!host) {
        host.reset(new Host());
        g_host = host;
    }
    return host;
}

Host::Host() {
    std::string pattern = (fs::temp_directory_path() / "halden-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw Error(ErrorKind::Camera,
                    pattern + ": cannot make a directory: " + std::strerror(errno));
    }
    m_folder = pattern;
    // The plug-in reports what it passes over in a camera file; the reports
    // become Python warnings once the call that read the file returns.
    VReportSetHandler(&Host::report, this);
    try {
        m_host = std::make_unique<hostapp::PluginHost>(m_folder);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the handler, which points at this
        // object, and the folder are taken back here.
        VReportSetHandler(nullptr, nullptr);
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
        throw;
    }
}

Host::~Host() {
    shutDown();
}

// Called from the exit and again from the destructor; the second call finds no host and an empty
// folder name and does nothing. The plug-in host goes first, while the link and the report handler
// are still in place.
void Host::shutDown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_host.reset();
    if (!m_folder.empty()) {
        VReportSetHandler(nullptr, nullptr);
        std::error_code ignored;
        // Only the link and then the emptied folder are removed, not a whole tree; the user's
        // camera file behind the link stays. Errors are ignored.
        fs::remove(fs::path(m_folder) / kFileName, ignored);
        fs::remove(m_folder, ignored);
        m_folder.clear();
    }
}

void Host::report(void* context, int32_t, const char* text) {
    auto* host = static_cast<Host*>(context);
    // A mutex of its own, because reports can arrive during updateDevices(), which is called with
    // m_mutex held.
    std::lock_guard<std::mutex> lock(host->m_reportMutex);
    // A limit, as reports pile up until the next camera file is read; further ones are dropped.
    if (host->m_reports.size() < 1000) {
        host->m_reports.emplace_back(text != nullptr ? text : "");
    }
}

// Called with m_mutex held, since it reads m_folder and m_givenFile. The reports are swapped out
// under their own lock, so each is delivered once.
std::vector<std::string> Host::takeReports() {
    std::vector<std::string> reports;
    {
        std::lock_guard<std::mutex> lock(m_reportMutex);
        reports.swap(m_reports);
    }
    // The plug-in names the file it read: our link. Name the user's file.
    const std::string link = (fs::path(m_folder) / kFileName).string();
    for (std::string& text : reports) {
        text = replaced(std::move(text), link, m_givenFile);
    }
    return reports;
}

// The lock covers only the lookup, and captures go on using the reference after it. They must
// therefore be stopped before shutDown() destroys the host, which is the order shutDownAll()
// keeps.
const VDeviceManagerInterface& Host::dm() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_host) {
        throw Error(ErrorKind::Camera, "halden has shut down: the interpreter is exiting");
    }
    return m_host->deviceManager();
}

std::string Host::pluginFile() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_host ? m_host->libraryFile() : std::string();
}

VDeviceHandle Host::connect(const hostapp::CameraParameters& parameters) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_host) {
        throw Error(ErrorKind::Camera, "halden has shut down: the interpreter is exiting");
    }
    VDeviceHandle device = m_host->connect(parameters);
    // Remembered for two reasons: fileDevicesLocked() leaves these devices out, and disconnect()
    // acts on a handle once.
    m_connected.insert(device);
    return device;
}

void Host::disconnect(VDeviceHandle device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A handle already disconnected, one that came from a camera file, or a call after the
    // shutdown is passed over silently.
    if (m_host && m_connected.erase(device) > 0) {
        m_host->disconnect(device);
    }
}

hostapp::DeviceDescription Host::describe(VDeviceHandle device) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_host) {
        throw Error(ErrorKind::Camera, "halden has shut down: the interpreter is exiting");
    }
    return m_host->describe(device);
}

// Points the link at the given file and has the plug-in read it. The caller holds m_mutex, as
// fileDevices() and useFileDevice() do.
void Host::makeCameraFile(const std::string& path) {
    if (!m_host) {
        throw Error(ErrorKind::Camera, "halden has shut down: the interpreter is exiting");
    }
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (path.empty() || !fs::exists(status)) {
        throw Error(ErrorKind::Camera, path + ": no such camera file or folder");
    }
    std::string given = path;
    fs::path file = path;
    if (fs::is_directory(status)) {
        file /= kFileName;
        given = file.string();
        if (!fs::is_regular_file(file, error)) {
            throw Error(ErrorKind::Camera,
                        given + ": no such file (give the camera file itself or the folder "
                                "that holds VdmHalden.ini)");
        }
    }
    // Makes different spellings compare equal: "cams.ini" and "./x/../cams.ini" give the same
    // text. Symbolic links are not resolved, so two links to one file count as two files.
    const std::string absolute = fs::absolute(file, error).lexically_normal().string();
    if (absolute == m_file) {
        return;
    }
    // There is one link, so another file would replace the devices of cameras still open. Only
    // cameras count as users; listing a file's devices does not.
    if (m_fileUsers > 0) {
        throw Error(ErrorKind::Camera,
                    given + ": the plug-in reads one camera file at a time, and " +
                        std::to_string(m_fileUsers) + (m_fileUsers == 1 ? " camera" : " cameras") +
                        " of " + m_givenFile + " are open in this process");
    }
    const fs::path link = fs::path(m_folder) / kFileName;
    // Creating a link fails when the name is taken, so the old one goes first. A failed removal is
    // not looked at: the next call overwrites the error code.
    fs::remove(link, error);
    fs::create_symlink(absolute, link, error);
    if (error) {
        throw Error(ErrorKind::Camera,
                    link.string() + ": cannot link to " + absolute + ": " + error.message());
    }
    // Set before the update, because takeReports() puts m_givenFile in place of the link's name.
    m_file = absolute;
    m_givenFile = given;
    const hostapp::DeviceChanges changes = [&] {
        try {
            return m_host->updateDevices();
        } catch (const hostapp::HostError& e) {
            // The file does not read: the next use tries it again.
            m_file.clear();
            fs::remove(link, error);
            const std::vector<std::string> reports = takeReports();
            warn(reports);
            throw Error(ErrorKind::Camera, replaced(e.what(), link.string(), m_givenFile),
                        e.code());
        }
    }();
    warn(takeReports());
    if (!changes.error.empty()) {
        throw Error(ErrorKind::Camera, replaced(changes.error, link.string(), m_givenFile));
    }
}

// The caller holds m_mutex. Devices the host did not connect itself are those of the camera file.
std::vector<hostapp::DeviceDescription> Host::fileDevicesLocked() const {
    std::vector<hostapp::DeviceDescription> result;
    for (VDeviceHandle device : m_host->devices()) {
        if (m_connected.count(device) == 0) {
            result.push_back(m_host->describe(device));
        }
    }
    return result;
}

std::vector<hostapp::DeviceDescription> Host::fileDevices(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    makeCameraFile(path);
    return fileDevicesLocked();
}

hostapp::DeviceDescription Host::useFileDevice(const std::string& path, const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    makeCameraFile(path);
    std::string ids;
    for (hostapp::DeviceDescription& device : fileDevicesLocked()) {
        if (device.id == id) {
            // Counted under the same lock that chose the file, so no other file can come between.
            // Each success needs one releaseFile(), which Camera::close() calls.
            ++m_fileUsers;
            return std::move(device);
        }
        // Collected for the message below, as in "front, back".
        ids += (ids.empty() ? "" : ", ") + device.id;
    }
    throw Error(ErrorKind::Camera,
                m_givenFile + ": no camera with the id " + id +
                    (ids.empty() ? " (the file has no camera)" : " (its cameras: " + ids + ")"));
}

void Host::releaseFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fileUsers > 0) {
        --m_fileUsers;
    }
}

// ---------------------------------------------------------------- Camera

Camera::Camera(std::shared_ptr<Host> host, const hostapp::CameraParameters& parameters)
    : m_host(std::move(host)) {
    m_device = m_host->connect(parameters);
    // The destructor does not run for a constructor that throws, so the new device is disconnected
    // here.
    try {
        m_description = m_host->describe(m_device);
    } catch (...) {
        m_host->disconnect(m_device);
        throw;
    }
    m_name = m_description.name();
}

// The handle belongs to the camera file and is not in the host's connected set, so close() gives
// back the use of the file instead of disconnecting.
Camera::Camera(std::shared_ptr<Host> host, const std::string& configPath, const std::string& id)
    : m_host(std::move(host)), m_fromFile(true) {
    m_description = m_host->useFileDevice(configPath, id);
    m_device = m_description.handle;
    m_name = m_description.name();
}

Camera::~Camera() {
    try {
        close();
    } catch (...) {
        // A destructor reports nothing; close() does.
    }
}

bool Camera::closed() const {
    return m_closed;
}

void Camera::close() {
    if (m_closed) {
        return;
    }
    // The capture uses the device, so it is stopped before the device or the file is given back.
    // The pointer is weak because the capture owns a share of the camera, and two strong ones
    // would keep both alive.
    if (const std::shared_ptr<Capture> capture = m_capture.lock()) {
        capture->stop();
    }
    m_closed = true;
    if (m_fromFile) {
        m_host->releaseFile();
    } else {
        m_host->disconnect(m_device);
    }
}

std::shared_ptr<Capture> Camera::capture() {
    if (m_closed) {
        throw Error(ErrorKind::Camera, m_name + ": the camera is closed");
    }
    // Only a running capture stands in the way; one that has ended or was closed may be followed
    // by a new one.
    if (const std::shared_ptr<Capture> running = m_capture.lock(); running && running->running()) {
        throw Error(ErrorKind::Camera,
                    m_name + ": a capture of this camera is running; close it first",
                    V_E_INVALID_STATE);
    }
    // shared_from_this() requires a camera already owned by a shared_ptr, as the module's
    // constructors create it.
    auto capture = std::make_shared<Capture>(shared_from_this());
    // Registered before the start, so that the exit can also stop a capture still waiting for its
    // first picture. m_capture is set only after start() returns, so a failed start is not
    // recorded.
    registerCapture(capture);
    capture->start();
    m_capture = capture;
    return capture;
}

// ------------------------------------------------------------- the exit

void registerCapture(const std::shared_ptr<Capture>& capture) {
    remember(g_captures, capture);
}

void registerCamera(const std::shared_ptr<Camera>& camera) {
    remember(g_cameras, camera);
}

// Order matters: captures use the devices, cameras use the host, so each goes before what it
// depends on. The GIL must be held, because Capture::stop() releases it.
void shutDownAll() {
    for (const auto& capture : alive(g_captures)) {
        capture->stop();
    }
    for (const auto& camera : alive(g_cameras)) {
        try {
            camera->close();
        } catch (const std::exception&) {
            // At exit nothing is left to tell.
        }
    }
    std::shared_ptr<Host> host;
    {
        std::lock_guard<std::mutex> lock(g_hostMutex);
        // Set under the lock Host::get() takes, so no new host appears after this one is picked
        // up. The host may be null when nothing owns it any more.
        g_shutDown = true;
        host = g_host.lock();
    }
    if (host) {
        host->shutDown();
    }
}

} // namespace halden
