#pragma once

// The native side of the halden package: the process's one plug-in host
// (Host), cameras on it, their captures (each with a reading thread of its
// own, so that a Python thread waits for a picture without the GIL and can
// be interrupted), and the decoding of stream files and recording folders.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

#include <VDevices.h>

#include "hostapp/CaptureSession.h"
#include "hostapp/PluginHost.h"

namespace halden {

namespace py = pybind11;

// Which Python exception a failure becomes (classes of halden._errors).
enum class ErrorKind { Camera, Authentication, Timeout, Stream };

// A failure with the plug-in's (or the host's) text and code; becomes the
// Python exception of its kind with `message` and `code`.
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message, int code = 0)
        : std::runtime_error(message), m_kind(kind), m_code(code) {}
    ErrorKind kind() const { return m_kind; }
    int code() const { return m_code; }

private:
    ErrorKind m_kind;
    int m_code;
};

// A host failure as the package reports it: V_E_TIMEOUT is a timeout, a
// refused or missing login ("authentication failed: ...", "authentication
// required: ...") an authentication error, the rest camera errors.
Error errorFrom(const hostapp::HostError& error);

// Registers the translation of Error, HostError and the stream library's
// failures into Python exceptions.
void registerErrors(py::module_& module);

// Issues each text as a halden.ConfigWarning (the GIL is held).
void warn(const std::vector<std::string>& texts);

// Waits on `cv` until `ready()` (called under `lock`'s mutex) or `deadline`,
// without the GIL, in slices: between them Python's signal handlers run, so
// Ctrl-C raises KeyboardInterrupt here (py::error_already_set). Returns
// ready(). The GIL is held on entry and on return.
template <class Ready>
bool waitInterruptibly(std::mutex& mutex, std::condition_variable& cv, Ready ready,
                       std::optional<std::chrono::steady_clock::time_point> deadline);

// The plug-in, loaded and plugged once per process while cameras use it.
// It is plugged with a private folder (mode 0700) in which VdmHalden.ini is
// a link to the camera file in use, if any: the plug-in reads one camera file
// at a time, and another one can take its place once no camera of the first
// is open. Used with the GIL held; its own lock guards it too.
class Host {
public:
    // The process's host, made (loaded and plugged) on first use.
    static std::shared_ptr<Host> get();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const VDeviceManagerInterface& dm() const;
    std::string pluginFile() const;

    VDeviceHandle connect(const hostapp::CameraParameters& parameters);
    void disconnect(VDeviceHandle device);
    // The devices of the camera file at `path` (the file or the folder with
    // VdmHalden.ini), made the plug-in's camera file first when it is not.
    std::vector<hostapp::DeviceDescription> fileDevices(const std::string& path);
    // The first device of the file with the id; counts as a user of the
    // file until releaseFile().
    hostapp::DeviceDescription useFileDevice(const std::string& path, const std::string& id);
    void releaseFile();
    hostapp::DeviceDescription describe(VDeviceHandle device) const;

    // Unloads the plug-in now (at exit); every capture must have ended.
    void shutDown();

private:
    Host();
    void makeCameraFile(const std::string& path); // under m_mutex
    std::vector<hostapp::DeviceDescription> fileDevicesLocked() const;
    static void report(void* context, int32_t severity, const char* text);
    std::vector<std::string> takeReports();

    mutable std::mutex m_mutex;
    std::string m_folder;    // our private folder
    std::string m_file;      // the camera file the link stands for ("" : none)
    std::string m_givenFile; // how it is named in messages
    int m_fileUsers = 0;     // cameras of the file that are open
    std::set<VDeviceHandle> m_connected;
    std::unique_ptr<hostapp::PluginHost> m_host;
    std::mutex m_reportMutex;
    std::vector<std::string> m_reports;
};

class Capture;

// A camera of the Python API: a device of the plug-in, connected by its
// parameters or taken from the camera file.
class Camera : public std::enable_shared_from_this<Camera> {
public:
    Camera(std::shared_ptr<Host> host, const hostapp::CameraParameters& parameters);
    Camera(std::shared_ptr<Host> host, const std::string& configPath, const std::string& id);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Starts a capture: waits (interruptibly, without the GIL) for the first
    // picture or the failure.
    std::shared_ptr<Capture> capture();
    // Ends a capture in progress, disconnects (or gives the file back).
    void close();
    bool closed() const;
    const std::string& name() const { return m_name; }
    const hostapp::DeviceDescription& description() const { return m_description; }
    const Host& host() const { return *m_host; }
    VDeviceHandle device() const { return m_device; }

private:
    std::shared_ptr<Host> m_host;
    VDeviceHandle m_device = nullptr;
    bool m_fromFile = false;
    bool m_closed = false;
    std::string m_name;
    hostapp::DeviceDescription m_description;
    std::weak_ptr<Capture> m_capture;
};

// A picture: the host image the plug-in delivered (a reference of our own,
// so the pixels stay valid for as long as the Frame lives) or, for decode,
// a buffer of our own. Immutable.
struct Frame {
    Frame() = default;
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    VHandle image = nullptr;                // owned reference, or null
    std::unique_ptr<std::uint8_t[]> buffer; // decoded pictures
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::optional<std::uint64_t> sequence;
    std::optional<std::uint64_t> dropped;
    std::optional<std::int64_t> timeMicros; // since the epoch, UTC
    std::string ctx;
};

// One capture of a camera. A thread of its own calls ReadFrame when a
// Python thread asks for a picture; the Python thread waits for it in
// slices without the GIL, so a timeout or Ctrl-C leaves the request
// standing and its picture goes to the next read.
class Capture : public std::enable_shared_from_this<Capture> {
public:
    explicit Capture(std::shared_ptr<Camera> camera);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Starts the thread and waits for the start's outcome.
    void start();
    // The next picture; nullptr at the end of the capture (the camera ended
    // the stream, or the capture was stopped). Error of kind Timeout when
    // `timeout` seconds pass first.
    std::shared_ptr<Frame> read(std::optional<double> timeout);
    // StopCapturing and the thread's end; safe to call again. Called with
    // the GIL held (it is released while waiting).
    void stop();
    bool running() const;
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    void run();
    void stopNoGil();

    std::shared_ptr<Camera> m_camera;
    const VDeviceManagerInterface& m_dm;
    VDeviceHandle m_device;
    int m_context = 0; // its address marks the capture's calls
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_started = false;  // the start has returned
    bool m_stopping = false; // stop() was called
    bool m_ended = false;    // the thread has left its loop
    bool m_requested = false;
    bool m_hasResult = false;
    std::unique_ptr<hostapp::CapturedPicture> m_picture; // result: a picture...
    std::exception_ptr m_error;                          // ...or a failure (start or read)
    int m_width = 0;
    int m_height = 0;
};

// The decoding of a stream file or a recording folder, on a thread of its
// own that keeps a few pictures ahead of the reader.
class Decoding {
public:
    // Opens the input (Error of kind Stream when it cannot be: a missing
    // file, a folder without segments, a range without frames).
    Decoding(const std::string& path, std::optional<std::int64_t> fromMillis,
             std::optional<std::int64_t> toMillis, bool jfif);
    ~Decoding();
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;

    // The next picture, nullptr at the end; Error of kind Stream when the
    // input holds no frame that decodes, or cannot be read.
    std::shared_ptr<Frame> next();
    void close();
    // After the end: frames of the input that gave no picture, and the
    // first one's message.
    std::uint64_t failures() const;
    std::string firstFailure() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// Stops every capture and unloads the plug-in: at exit, before the
// interpreter goes.
void shutDownAll();
// The captures and cameras alive, for shutDownAll.
void registerCapture(const std::shared_ptr<Capture>& capture);
void registerCamera(const std::shared_ptr<Camera>& camera);

} // namespace halden

#include "Wait.inl"
