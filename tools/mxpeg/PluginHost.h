#pragma once

// The mxpeg commands that drive the VdmHalden plug-in (demo, capture,
// devices) are host applications of it, built on the host layer exactly as
// an application outside this tree is:
//
//   PluginHost     VHostPluginLoadByName("VdmHalden"), init, plug with a
//                  directory for VdmHalden.ini and a notification table that
//                  records the devices the plug-in announces; Connect for a
//                  camera given by address; unplug, uninit, unload at the end
//   CaptureSession StartCapturing, ReadFrame picture after picture,
//                  StopCapturing
//   recordPictures the loop of demo and capture: pictures into numbered
//                  files until a count, a time, the end of the stream or
//                  Ctrl-C
//
// Failures become RuntimeError with the host's text, prefixed by what they
// concern ("camera 127.0.0.1:8080: Cannot connect to ...").

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <VDevices.h>

#include "Pictures.h"

namespace mxpegcli {

class Arguments;
class Interrupts;

// What Connect is given. Unset fields are left to the plug-in's defaults
// (port 80, channel "right", the MxPEG stream, 20 frames/s, the address as
// id and display name).
struct CameraParameters {
    std::string ip;
    std::optional<int> port;
    std::string channel;
    bool full = false; // ask for the "full" stream instead of "MxPEG"
    std::optional<int> fps;
    std::string id;
    std::string displayName;
};

// One device property as a host reads it through the descriptor's getter.
struct DeviceProperty {
    std::string key;   // "Ip", "Channel", "UseMxPEG", "FrameRate", "Port"
    std::string type;  // "String", "Boolean", "Int32"
    std::string value; // strings as they are, booleans "true"/"false", numbers in decimal
};

struct DeviceDescription {
    VDeviceHandle handle = nullptr;
    std::string id;
    std::string displayName;
    std::string make;
    std::vector<DeviceProperty> properties;
    std::string ip;
    std::int32_t port = 0;
    // "camera ID (IP:PORT)", or "camera IP:PORT" when the id is the address:
    // how messages name the device.
    std::string name() const;
};

class PluginHost {
public:
    // Loads the plug-in by name (VHOST_PLUGIN_PATH, then the host's default
    // plug-in directory; run from the build tree, the plug-in the build made
    // when neither has it), initialises it and plugs it with
    // configDirectory, which holds VdmHalden.ini. An empty configDirectory
    // plugs with an empty directory of its own (no cameras of a file).
    explicit PluginHost(const std::string& configDirectory);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    const VDeviceManagerInterface& deviceManager() const { return *m_interface; }
    std::uint16_t pluggedVersion() const { return m_version; }
    // The library file that was loaded.
    const std::string& libraryFile() const { return m_file; }
    // The devices the plug-in announced (DeviceAdded) and has not removed,
    // in the order of the announcements: the cameras of the file first.
    const std::vector<VDeviceHandle>& devices() const { return m_devices; }

    // Connect with the parameters; RuntimeError "camera IP:PORT: ..." on failure.
    VDeviceHandle connect(const CameraParameters& parameters);
    DeviceDescription describe(VDeviceHandle device) const;

    // For the notification table.
    void added(VDeviceHandle device);
    void removed(VDeviceHandle device);

private:
    VHandle m_plugin = nullptr;
    const VDeviceManagerInterface* m_interface = nullptr;
    std::uint16_t m_version = 0;
    std::string m_file;
    std::string m_ownDirectory; // made, and removed at the end, when none was given
    std::vector<VDeviceHandle> m_devices;
    int m_connectContext = 0; // its address marks our connections
};

// A picture that ReadFrame returned: the host image (released with the
// object) and the "Halden.CTX" text it carries.
class CapturedPicture {
public:
    CapturedPicture() = default;
    ~CapturedPicture();
    CapturedPicture(const CapturedPicture&) = delete;
    CapturedPicture& operator=(const CapturedPicture&) = delete;

    const PictureView& view() const { return m_view; }
    const std::string& ctx() const { return m_ctx; }

private:
    friend class CaptureSession;
    void reset();

    VHandle m_image = nullptr;
    PictureView m_view;
    std::string m_ctx;
};

// One capture of a device: started by the constructor, which waits (as
// StartCapturing does) until the camera has sent a first picture or the
// connection has failed; stopped by stop() or the destructor.
class CaptureSession {
public:
    // RuntimeError "NAME: <host text>" when the capture does not start.
    CaptureSession(const VDeviceManagerInterface& dm, VDeviceHandle device, std::string name);
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // The capture's format (GetCurrentFormat): MJPG and the size of the
    // first picture.
    int width() const { return m_width; }
    int height() const { return m_height; }

    // The next picture; false when the camera has ended the stream (the
    // capture has then ended). RuntimeError "NAME: <host text>" when the
    // capture failed (it has then ended too); the text says how many
    // pictures came before.
    bool next(CapturedPicture& picture);
    // StopCapturing, when still capturing. RuntimeError when it fails.
    void stop();

private:
    const VDeviceManagerInterface& m_dm;
    VDeviceHandle m_device;
    std::string m_name;
    bool m_capturing = false;
    int m_width = 0;
    int m_height = 0;
    long m_pictures = 0; // returned by ReadFrame so far
};

// How demo and capture write what they read.
struct RecordOptions {
    std::string directory;
    PictureFormat format = PictureFormat::Jpeg;
    long frames = 0;      // stop after this many; 0: no limit
    double seconds = 0.0; // stop after this long; 0: no limit
    bool quiet = false;
    std::string label; // of the progress line, e.g. "capture"
    const Interrupts* interrupts = nullptr;
};

struct RecordResult {
    enum class End { Count, Time, Interrupted, StreamEnded, Failed };
    End end = End::Count;
    std::string failure; // End::Failed: the message
    long frames = 0;     // pictures read and written, files 1..frames
    std::chrono::duration<double> elapsed{0};
    long ctxPictures = 0;  // pictures with a non-empty CTX text
    std::string latestCtx; // the last non-empty one
    int width = 0;         // of the last picture
    int height = 0;

    double framesPerSecond() const;
    // "camera ended the stream", "interrupted", ... ("" for End::Count).
    std::string endText() const;
};

// Reads pictures of the running capture into DIR/frame-NNNNNN.EXT (1-based,
// in the order ReadFrame returned them) until a limit of the options, the end
// of the stream, a failure or an interrupt. Each file is written under a
// temporary name and renamed when complete, so the directory never shows a
// partial picture. A file that cannot be written is a RuntimeError; a
// failure of the capture ends the loop with End::Failed. `started` is when
// the capture was asked to start: the time and rate count from there.
RecordResult recordPictures(CaptureSession& session, const RecordOptions& options,
                            std::chrono::steady_clock::time_point started);

// The value of a --seconds option: a number of seconds above 0 and at most
// a million (fractions allowed), or `fallback` when the option is absent;
// UsageError otherwise.
double secondsOption(const Arguments& arguments, const std::string& name, double fallback);

// A CTX text on one line: line ends become "; ", a trailing one is dropped.
std::string oneLine(const std::string& ctx);

} // namespace mxpegcli
