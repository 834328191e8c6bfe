// mxpeg devices: plugs the VdmHalden plug-in with a camera file and lists
// the devices it makes, as a host application sees them.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <hostapp/PluginHost.h>

#include "CameraFile.h"
#include "Commands.h"

namespace mxpegcli {

// Runs the devices command: it loads the plug-in on a camera file, prints what the plug-in
// reported while reading it, then prints one block of lines per device. CameraFileReports installs
// itself as the report handler and has to be in place before the plug-in host is created, or the
// reports made during loading would miss the list. In strict mode a non-empty list ends the run
// before any device is printed. Device data goes to standard output, reports to standard error.
const CommandDefinition& devicesDefinition() {
    static const CommandDefinition definition{
        "devices",
        "--config FILE|DIR [--strict]",
        "list the cameras of a camera file as the plug-in offers them",
        "Loads the VdmHalden plug-in through the host layer, plugs it with the\n"
        "camera file FILE (any name) or DIR/VdmHalden.ini and lists every device it announces, in "
        "its order: the\n"
        "id, then the display name, the make and each device property, read\n"
        "through the property's getter as a host reads it. What the plug-in\n"
        "passes over in the file (a section not named \"Camera\" or without an\n"
        "\"Ip\", a value that does not parse, an unknown key) is printed as a\n"
        "warning naming the file and line; --strict makes each an error (exit 1).",
        {
            {"config", 0, true, "FILE|DIR",
             "the camera file, or the folder holding VdmHalden.ini (required)"},
            {"strict", 0, false, "", "a mistake in the camera file is an error"},
        }};
    return definition;
}

namespace {

// Collects the plug-in's reports while it reads the camera file.
class CameraFileReports {
public:
    // The handler is registered with this object's address as its context, so the object must stay
    // where it is for as long as the handler is installed.
    CameraFileReports() { VReportSetHandler(&CameraFileReports::take, this); }
    // Installing the printing handler replaces the one that points here, so a report arriving
    // later does not reach a destroyed object.
    ~CameraFileReports() { printReportsAsWarnings(); }
    // A copy would not be the registered context, and its destructor would take the handler away
    // from the original.
    CameraFileReports(const CameraFileReports&) = delete;
    CameraFileReports& operator=(const CameraFileReports&) = delete;
    const std::vector<std::string>& texts() const { return m_texts; }

private:
    static void take(void* context, int32_t, const char* text) {
        static_cast<CameraFileReports*>(context)->m_texts.emplace_back(shownPath(text));
    }
    std::vector<std::string> m_texts;
};

void printReport(void*, int32_t, const char* text) {
    std::cerr << "mxpeg: warning: " << shownPath(text) << "\n";
}

} // namespace

// The printing handler keeps no state, hence the null context; it can stay installed for the rest
// of the program.
void printReportsAsWarnings() {
    VReportSetHandler(&printReport, nullptr);
}

int runDevices(const Arguments& arguments) {
    arguments.requireNoOperands();
    const auto directory = arguments.value("config");
    if (!directory || directory->empty()) {
        throw UsageError("no camera file: --config FILE|DIR is required");
    }
    const CameraFile cameraFile(*directory);
    const std::string& file = cameraFile.file();
    // Declared before the host and therefore destroyed after it, so the handler's context is still
    // alive while the host is torn down.
    CameraFileReports reports;
    const hostapp::PluginHost host(cameraFile.directory());
    const bool strict = arguments.has("strict");
    for (const std::string& text : reports.texts()) {
        std::cerr << "mxpeg: " << (strict ? "" : "warning: ") << text << "\n";
    }
    // The reports are already printed at this point, so the exception adds just their number, for
    // example "2 mistakes (--strict)".
    if (strict && !reports.texts().empty()) {
        const std::size_t n = reports.texts().size();
        throw RuntimeError(file + ": " + std::to_string(n) + (n == 1 ? " mistake" : " mistakes") +
                           " (--strict)");
    }
    // The file's cameras come first and in the file's order, as its logins.
    const std::vector<CameraLogin> logins = cameraLogins(cameraFile);
    for (std::size_t i = 0; i < host.devices().size(); ++i) {
        const hostapp::DeviceDescription d = host.describe(host.devices()[i]);
        std::cout << d.id << "\n";
        std::cout << "  display name  " << d.displayName << "\n";
        std::cout << "  make          " << d.make << "\n";
        // The camera as one URL, every part written out; a password never
        // goes in one.
        vdm::http::CameraUrl url;
        url.host = d.ip;
        url.port = d.port;
        url.portGiven = true;
        for (const hostapp::DeviceProperty& p : d.properties) {
            if (p.key == "Channel" && !p.value.empty()) {
                url.camera = p.value;
            } else if (p.key == "FrameRate") {
                // Text that does not start with a number gives 0 here.
                url.fps = std::atoi(p.value.c_str());
            } else if (p.key == "UseMxPEG") {
                // Any value other than the exact text "false" counts as on, an empty one included.
                url.mxpeg = p.value != "false";
            }
        }
        // Devices and logins are matched by position alone. A device beyond the last login keeps
        // the URL's default user and TLS setting.
        if (i < logins.size()) {
            url.user = logins[i].user;
            url.tls = logins[i].tls;
        }
        std::cout << "  url           " << vdm::http::shownCameraUrl(url) << "\n";
        for (const hostapp::DeviceProperty& p : d.properties) {
            std::string key = p.key;
            // Pads the key to the 14 columns of the fixed labels above, with at least two spaces
            // before the value: "Channel" is filled up to 14, while a key of 13 characters takes
            // 15.
            key.resize(std::max<std::size_t>(key.size() + 2, 14), ' ');
            std::cout << "  " << key << p.value << "\n";
        }
    }
    if (!arguments.quiet()) {
        const std::size_t n = host.devices().size();
        std::cout << file << ": " << (n == 0 ? "no" : std::to_string(n))
                  << (n == 1 ? " camera" : " cameras") << "\n";
    }
    return kExitSuccess;
}

} // namespace mxpegcli
