#pragma once

// What haldensrc's properties say about the camera, checked and turned into
// what the host-application layer takes: a camera by parameters, or a
// device of a camera file.

#include <optional>
#include <stdexcept>
#include <string>

#include "hostapp/PluginHost.h"

namespace gsthalden {

// A setting that cannot work; the text says which and why.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CameraSettings {
    std::string ip;
    int port = 0; // 0: the plug-in's default
    std::string channel;
    std::string user;
    std::string passwordFile;
    std::string config;           // a folder holding VdmHalden.ini, or that file
    std::string device;           // an id of the camera file
    int fps = 0;                  // 0: the plug-in's default
    int firstPictureTimeout = -1; // -1: the plug-in's default
    std::string url;
};

// What a start does with the settings.
struct CameraPlan {
    std::string configDirectory;          // empty: no camera file
    std::string deviceId;                 // set: the device of the file with this id
    hostapp::CameraParameters parameters; // otherwise: Connect with these
};

// http://[USER@]HOST[:PORT][/PATH][?camera=CHANNEL&fps=N]: fills the
// parameters the explicit properties left unset. SettingsError for anything
// else, and for a password in the URL (it belongs in a password file).
void applyUrl(const std::string& url, CameraSettings& settings);

// SettingsError for settings that contradict each other or name a file
// that does not read; the password is the password file's first line.
CameraPlan planCamera(CameraSettings settings);

} // namespace gsthalden
