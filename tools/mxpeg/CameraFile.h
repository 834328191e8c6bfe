#pragma once

// The camera file a command's --config names: the file itself (of any name)
// or the folder that holds VdmHalden.ini. The plug-in reads VdmHalden.ini in
// the directory it is plugged with, so a file of another name is handed to
// it through a private folder of this process (mode 0700) that holds a
// symbolic link named VdmHalden.ini to the file: the plug-in reads the
// user's file itself, a SIGHUP reload reads its current text, and no copy
// of a password lands anywhere. The folder goes when the object does (and
// before a second Ctrl-C ends the process); only a kill -9 leaves it, empty
// of anything but the link, in $TMPDIR.
//
// What the plug-in reports names the file it read, which may be the link:
// shownPath() turns such texts back into the path the user gave.

#include <string>
#include <vector>

#include <CameraUrl.h>
#include <HttpClient.h>
#include <hostapp/PluginHost.h>

#include "CameraClient.h"

namespace mxpegcli {

class CameraFile {
public:
    // RuntimeError "PATH: no such camera file or folder" for a path that does
    // not exist, "DIR/VdmHalden.ini: no such file (...)" for a folder without
    // the file.
    explicit CameraFile(const std::string& given);
    ~CameraFile();
    CameraFile(const CameraFile&) = delete;
    CameraFile& operator=(const CameraFile&) = delete;

    // What the plug-in is plugged with.
    const std::string& directory() const { return m_directory; }
    // How messages name the file: as the user gave it (a folder's with
    // "/VdmHalden.ini").
    const std::string& file() const { return m_file; }
    // Whether the file is still there (for a reload).
    bool exists() const;

private:
    std::string m_file;
    std::string m_directory;
    std::string m_private; // our folder, or empty
};

// `text` with the path of a private folder's link replaced by the file it
// stands for (texts of the plug-in and the host name the file they read).
std::string shownPath(const std::string& text);

// The login of each camera the plug-in makes of the file, in its order (the
// complete [Camera] sections: named exactly so, with an Ip that is not
// empty, or a Url that parses), read with the host's reader as the plug-in
// reads it: the later line of a key given twice (or of a key and a Url that
// gives it) counts, a password longer than 1024 bytes is not taken. No
// user: an empty one. The password stays in wiped bytes. With them the
// camera's TLS keys: Tls (as the plug-in parses booleans, or an https Url)
// and TlsVerify (a CA file named relative to nothing taken beside the file;
// empty when absent).
struct CameraLogin {
    std::string id; // the section's Id and Ip, to find its device after a reload
    std::string ip;
    std::string user;
    vdm::http::SecretBytes password;
    bool tls = false;
    std::string tlsVerify;
};
std::vector<CameraLogin> cameraLogins(const CameraFile& file);

// The cameras of a camera file as the recorder's client connects them: the
// address, port, channel, frame rate and stream kind the plug-in offers as
// each device's properties, with the login and TLS keys of the section
// that made it (`logins`, in the plug-in's order). Each with its id.
struct FileCamera {
    std::string id;
    std::string displayName;
    Camera camera;
};
FileCamera fileCamera(const hostapp::DeviceDescription& device, const CameraLogin* login);
std::vector<FileCamera> fileCameras(const CameraFile& file, const hostapp::PluginHost& host);

// Called just before the process ends at once (a second Ctrl-C): removes
// the private folders, which no destructor will.
void removePrivateCameraFolders();

} // namespace mxpegcli
