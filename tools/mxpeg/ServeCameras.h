#pragma once

// The cameras of `mxpeg serve`: the plugged plug-in, one feed per camera
// (captured through the plug-in, or with --record recorded by the
// recorder's client and decoded on demand), the live server over them, a
// reload of the camera file (SIGHUP) and the stop. The command keeps its
// options and its loop.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hostapp/PluginHost.h>
#include <mxpeg/TileColour.h>
#include <mxpegserve/CameraSet.h>
#include <mxpegserve/LiveServer.h>

#include "CameraFile.h"
#include "KeepTotal.h"
#include "SegmentWriter.h"

namespace mxpegcli {

struct ServeCamerasOptions {
    // The camera of --ip, a URL or --demo; with a camera file, its cameras.
    hostapp::CameraParameters settings;
    const CameraFile* cameraFile = nullptr;
    std::string pluginFile;
    // --record: the folder of the cameras' folders and what they keep.
    std::optional<std::string> recordRoot;
    RecordSettings recordSettings;
    KeepTotal* keepTotal = nullptr;
    mx::ColourFormula colour = mx::ColourFormula::Camera;
    bool verbose = false;
    // Log lines from any thread (written later by the main thread), and
    // at once (the main thread only).
    std::function<void(const std::string&)> later;
    std::function<void(const std::string&)> line;
};

class ServeCameras {
public:
    explicit ServeCameras(ServeCamerasOptions options) : m_options(std::move(options)) {}
    ~ServeCameras(); // stop(), then the server, the feeds and the plug-in in that order
    ServeCameras(const ServeCameras&) = delete;
    ServeCameras& operator=(const ServeCameras&) = delete;

    // Plugs the plug-in, makes a feed per camera and the server over them
    // (whose renamed ids are logged), makes the recording folders (a
    // RuntimeError naming one that cannot be written) and starts the feeds.
    // Without `cameras` only the server (recordings played back alone).
    void start(const mxpegserve::ServerConfig& config, bool cameras = true);
    mxpegserve::LiveServer& server() { return *m_server; }
    std::vector<mxpegserve::CameraFeed*> feeds() const { return m_cameras.views(); }
    std::size_t size() const { return m_cameras.size(); }

    // The camera file read again: unchanged cameras go on, changed ones
    // restart in their place, removed ones end, new ones start; each logged.
    void reload();
    // Stops the server and every feed; returns once they have ended.
    void stop();

private:
    std::unique_ptr<mxpegserve::CameraFeed> makeFeed(const hostapp::DeviceDescription& device,
                                                     const CameraLogin* login);
    void prepare(mxpegserve::CameraFeed& feed);
    void tellKeepTotal();
    void watchEvents(mxpegserve::CameraFeed& feed);
    void tellIdChanges(const std::vector<mxpegserve::IdChange>& changes);

    ServeCamerasOptions m_options;
    std::unique_ptr<hostapp::PluginHost> m_host;
    mxpegserve::CameraSet<hostapp::DeviceDescription> m_cameras;
    std::unique_ptr<mxpegserve::LiveServer> m_server;
};

} // namespace mxpegcli
