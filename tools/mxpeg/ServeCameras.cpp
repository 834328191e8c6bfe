#include "ServeCameras.h"

#include <algorithm>
#include <utility>

#include <mxpegserve/PluginFeed.h>
#include <net/Backoff.h>
#include <net/Json.h>

#include "RecordingFeed.h"

namespace mxpegcli {

namespace {

// Offline reasons logged only with -v: the steps of every start and stop.
bool transientReason(const std::string& reason) {
    return reason == "connecting" || reason == "reconnecting" || reason == "stopped" ||
           reason == "starting";
}

} // namespace

ServeCameras::~ServeCameras() {
    stop();
    m_server.reset();
    m_cameras.clear();
    m_host.reset();
}

std::unique_ptr<mxpegserve::CameraFeed>
ServeCameras::makeFeed(const hostapp::DeviceDescription& device, const CameraLogin* login) {
    if (!m_options.recordRoot) {
        return std::make_unique<mxpegserve::PluginFeed>(*m_host, device.handle,
                                                        net::BackoffPolicy{});
    }
    FileCamera camera = fileCamera(device, login);
    const hostapp::CameraParameters& settings = m_options.settings;
    if (m_options.cameraFile == nullptr) {
        // --ip, a URL, --demo: the login and TLS given on the command line.
        camera.camera.user = settings.user;
        camera.camera.password = vdm::http::SecretBytes(settings.password);
        camera.camera.tls = settings.tls;
        if (settings.tls) {
            std::string error;
            const auto verify = vdm::tls::parseVerify(
                settings.tlsVerify.empty() ? "system" : settings.tlsVerify, &error);
            if (verify) {
                camera.camera.verify = *verify;
            }
        }
    }
    return std::make_unique<RecordingFeed>(device.id, device.displayName, std::move(camera.camera),
                                           *m_options.recordRoot, m_options.recordSettings,
                                           m_options.colour, m_options.keepTotal, m_options.later);
}

// With --record: the camera's folder, once the server has made the ids
// usable; a folder that cannot be written is an error naming it.
void ServeCameras::prepare(mxpegserve::CameraFeed& feed) {
    if (auto* recording = dynamic_cast<RecordingFeed*>(&feed)) {
        recording->prepare();
    }
}

void ServeCameras::tellKeepTotal() {
    if (m_options.keepTotal == nullptr) {
        return;
    }
    std::vector<std::string> folders;
    for (mxpegserve::CameraFeed* feed : m_cameras.views()) {
        if (auto* recording = dynamic_cast<RecordingFeed*>(feed)) {
            folders.push_back(recording->folder());
        }
    }
    m_options.keepTotal->setFolders(std::move(folders));
}

// After the server has made the ids unique and usable: a log line names a
// camera as its URLs, status.json and /metrics do.
void ServeCameras::watchEvents(mxpegserve::CameraFeed& feed) {
    const std::string id = feed.id();
    feed.setEventListener([later = m_options.later, id,
                           verbose = m_options.verbose](bool online, const std::string& reason) {
        if (online) {
            later("camera " + id + ": online");
        } else if (verbose || !transientReason(reason)) {
            later("camera " + id + ": offline: " + reason);
        }
    });
}

// Always shown, also with -q: the camera is reachable under another id.
void ServeCameras::tellIdChanges(const std::vector<mxpegserve::IdChange>& changes) {
    for (const mxpegserve::IdChange& change : changes) {
        m_options.line("mxpeg serve: camera id " + net::jsonString(change.from) + " is served as " +
                       net::jsonString(change.to) + ": " + change.why);
    }
}

void ServeCameras::start(const mxpegserve::ServerConfig& config, bool cameras) {
    if (!cameras) {
        m_server = std::make_unique<mxpegserve::LiveServer>(config, m_cameras.views());
        return;
    }
    const CameraFile* file = m_options.cameraFile;
    m_host =
        std::make_unique<hostapp::PluginHost>(file ? file->directory() : "", m_options.pluginFile);
    std::vector<VDeviceHandle> handles = m_host->devices();
    if (file == nullptr) {
        handles = {m_host->connect(m_options.settings)};
    }
    if (handles.empty()) {
        throw RuntimeError(file->file() + ": no camera in it (no [Camera] section with an Ip)");
    }
    const std::vector<CameraLogin> logins =
        m_options.recordRoot && file ? cameraLogins(*file) : std::vector<CameraLogin>{};
    for (std::size_t i = 0; i < handles.size(); ++i) {
        hostapp::DeviceDescription device = m_host->describe(handles[i]);
        std::unique_ptr<mxpegserve::CameraFeed> feed =
            makeFeed(device, i < logins.size() ? &logins[i] : nullptr);
        m_cameras.add(std::move(feed), std::move(device));
    }
    // A device the plug-in removes has its capture ended by the plug-in;
    // the feed hears of it first, so that it does not start again.
    m_host->setRemovingListener([this](VDeviceHandle device) {
        for (const auto& entry : m_cameras.entries()) {
            if (entry.device.handle == device) {
                if (auto* plugin = dynamic_cast<mxpegserve::PluginFeed*>(entry.feed.get())) {
                    plugin->requestStop();
                }
            }
        }
    });
    m_server = std::make_unique<mxpegserve::LiveServer>(config, m_cameras.views());
    tellIdChanges(m_server->idChanges());
    for (mxpegserve::CameraFeed* feed : m_cameras.views()) {
        prepare(*feed);
    }
    tellKeepTotal();
    for (mxpegserve::CameraFeed* feed : m_cameras.views()) {
        watchEvents(*feed);
        feed->start();
    }
}

// The plug-in reads its camera file again (UpdateDevices). A camera whose
// configuration did not change keeps its device, capture (or recording),
// feed and viewers; the plug-in removes the devices of cameras that changed
// or left (the feed ends, its viewers are closed) and adds the new ones. A
// changed camera keeps its place on the page.
void ServeCameras::reload() {
    const CameraFile& file = *m_options.cameraFile;
    if (!file.exists()) {
        m_options.line("reload failed, keeping the cameras read before: " + file.file() +
                       ": no such file");
        return;
    }
    hostapp::DeviceChanges changes;
    try {
        changes = m_host->updateDevices();
    } catch (const std::exception& error) {
        m_options.line("reload failed, keeping the cameras read before: " +
                       shownPath(error.what()));
        return;
    }
    if (!changes.error.empty()) {
        m_options.line("reload stopped part way: " + shownPath(changes.error));
    }
    std::vector<hostapp::DeviceDescription> added;
    for (VDeviceHandle device : changes.added) {
        added.push_back(m_host->describe(device));
    }
    // A recorded camera's login is its section's in the file as it reads
    // now, found by the section's Id (or its Ip without one).
    std::vector<CameraLogin> logins;
    if (m_options.recordRoot) {
        try {
            logins = cameraLogins(file);
        } catch (const std::exception& error) {
            m_options.line(std::string("reload: ") + error.what());
        }
    }
    auto loginOf = [&](const hostapp::DeviceDescription& device) -> const CameraLogin* {
        for (const CameraLogin& login : logins) {
            if (login.id.empty() ? login.ip == device.id : login.id == device.id) {
                return &login;
            }
        }
        return nullptr;
    };
    std::vector<bool> gone;
    for (const auto& entry : m_cameras.entries()) {
        gone.push_back(std::find(changes.removed.begin(), changes.removed.end(),
                                 entry.device.handle) != changes.removed.end());
    }
    auto result = m_cameras.reload(
        gone, std::move(added), [](const hostapp::DeviceDescription& device) { return device.id; },
        [&](const hostapp::DeviceDescription& device) {
            return makeFeed(device, loginOf(device));
        });
    // The server lets go of the feeds that went before they are destroyed.
    tellIdChanges(m_server->setFeeds(m_cameras.views()));
    result.gone.clear();
    for (const std::string& line : result.lines) {
        m_options.line(line);
    }
    for (mxpegserve::CameraFeed* feed : result.started) {
        try {
            prepare(*feed);
        } catch (const std::exception& error) {
            m_options.line("camera " + feed->id() + ": " + error.what());
        }
    }
    tellKeepTotal();
    for (std::size_t i = 0; i < result.started.size(); ++i) {
        mxpegserve::CameraFeed& feed = *result.started[i];
        m_options.line("camera " + feed.id() + result.startLines[i]);
        watchEvents(feed);
        feed.start();
    }
}

void ServeCameras::stop() {
    if (m_server) {
        m_server->stop();
    }
    m_cameras.stop();
}

} // namespace mxpegcli
