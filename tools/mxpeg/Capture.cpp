// mxpeg capture: captures a camera through the VdmHalden plug-in, as a host
// application does, and writes every picture that ReadFrame returns into a
// numbered file.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include <hostapp/CaptureSession.h>
#include <hostapp/HostError.h>
#include <hostapp/PluginHost.h>

#include "CameraFile.h"
#include "Commands.h"
#include "Interrupt.h"
#include "OutputFolder.h"
#include "PictureLoop.h"

namespace mxpegcli {

// The two wrappers add the login and TLS options to the command's own list, so those are defined
// once for the commands that share them. The names must match what runCapture asks for.
const CommandDefinition& captureDefinition() {
    static const CommandDefinition definition{
        "capture",
        "(URL | --ip HOST [--port P] [--channel NAME] [--full] [--fps N] [--user NAME\n"
        "                     --password-file FILE] [--first-picture-timeout S]\n"
        "                     [--tls [--tls-verify MODE]] | --config "
        "FILE|DIR "
        "--device ID)\n"
        "                     [--frames N | --seconds S] [-o DIR] [--format jpeg|png|ppm]",
        "capture a camera through the plug-in into picture files",
        "Loads the VdmHalden plug-in through the host layer, connects the camera at\n"
        "HOST (--ip) or plugs with the camera file FILE (any name) or\n"
        "DIR/VdmHalden.ini and takes the device with the id ID (--config,\n"
        "--device), starts capturing and writes every picture that\n"
        "ReadFrame returns as DIR/frame-NNNNNN.EXT, numbered from 1 in the order\n"
        "read. It runs until N pictures are written, S seconds have passed, the\n"
        "camera ends the stream, or Ctrl-C (exit 1 when no picture came before it);\n"
        "then it stops the capture, unplugs, and\n"
        "prints how many pictures it read, at what rate and for how long. Every file\n"
        "in DIR is complete: a picture is written under a temporary name first.\n"
        "--seconds is a deadline: the capture ends then whatever the camera does.\n"
        "A camera that refuses the connection, asks for a login it does not get,\n"
        "sends no picture within the first-picture timeout (10 s), or falls silent\n"
        "for the plug-in's receive timeout (30 s), is an error (exit 1).",
        withTlsOptions(withLoginOptions({
            {"ip", 0, true, "HOST", "camera address or host name"},
            {"port", 0, true, "P", "camera TCP port (default 80)"},
            {"channel", 0, true, "NAME", "camera name asked for (default \"right\")"},
            {"full", 0, false, "", "ask for the full-frame stream instead of MxPEG"},
            {"fps", 0, true, "N", "frames per second asked of the camera (default 20)"},
            {"config", 0, true, "FILE|DIR",
             "plug with this camera file (or DIR/VdmHalden.ini) ..."},
            {"device", 0, true, "ID", "... and capture its camera with this id"},
            {"frames", 0, true, "N", "stop after N pictures"},
            {"seconds", 0, true, "S", "stop after S seconds"},
            {"output", 'o', true, "DIR", "directory for the pictures (default: .)"},
            {"format", 0, true, "jpeg|png|ppm", "picture format (default jpeg)"},
            {"png-level", 0, true, "N", "zlib level of PNG files 0..9 (default 1)"},
            {"colour", 0, true, "camera|jfif", kColourHelp},
            {"overwrite", 0, false, "", kOverwriteHelp},
            {"append", 0, false, "", kAppendHelp},
        }))};
    return definition;
}

// Works in stages: read and check the options, open the camera file and prepare the output folder,
// load the plug-in and pick the device, start the session, write the pictures, then turn the
// result into a summary and an exit code. Mistakes in the options are thrown as UsageError, a run
// that fails or saves nothing as RuntimeError.
int runCapture(const Arguments& arguments) {
    const std::optional<vdm::http::CameraUrl> url = cameraUrlOperand(arguments);
    // Throws unless exactly one way of naming the camera is used. It is true for a URL as well as
    // for --ip, so the branches below test the URL first, and the last one is left with --config
    // and --device.
    const bool byAddress = arguments.cameraByAddress();
    hostapp::CameraParameters camera;
    std::string configDirectory;
    std::string deviceId;
    if (url) {
        applyCameraUrl(*url, camera);
        camera.colour = arguments.has("colour") ? colourOption(arguments) : "";
        loginOptions(arguments, camera);
        urlTlsOptions(arguments, camera);
    } else if (byAddress) {
        camera.ip = *arguments.value("ip");
        // The option was given, but its value may still be empty, as in --ip= with nothing behind
        // the sign.
        if (camera.ip.empty()) {
            throw UsageError("--ip wants an address or host name");
        }
        // Set only when given, as with --fps below, so that otherwise the default of
        // CameraParameters stays in force.
        if (arguments.has("port")) {
            camera.port = static_cast<int>(arguments.integer("port", 80, 1, 65535));
        }
        camera.channel = arguments.value("channel").value_or("");
        camera.full = arguments.has("full");
        camera.colour = arguments.has("colour") ? colourOption(arguments) : "";
        if (arguments.has("fps")) {
            camera.fps = static_cast<int>(arguments.integer("fps", 20, 1, 1000));
        }
        loginOptions(arguments, camera);
        tlsOptions(arguments, camera);
    } else {
        // These would have no effect with a camera file, so they are refused. The first match in
        // the order of this list is named, not the first on the command line: --tls --port 81
        // complains about --port.
        for (const char* option : {"port", "channel", "full", "fps", "user", "password-file",
                                   "first-picture-timeout", "colour", "tls", "tls-verify"}) {
            if (arguments.has(option)) {
                throw UsageError(std::string("--") + option +
                                 " goes with --ip; with --config the camera file says it");
            }
        }
        // cameraByAddress is content with either of the two, so one given without the other is
        // caught here.
        if (!arguments.has("config") || !arguments.has("device")) {
            throw UsageError("--config FILE|DIR and --device ID go together");
        }
        configDirectory = *arguments.value("config");
        deviceId = *arguments.value("device");
    }
    if (arguments.has("frames") && arguments.has("seconds")) {
        throw UsageError("--frames and --seconds exclude each other");
    }
    PictureLoopOptions options;
    // The fallback is not held to the range: a missing option gives 0, no limit, while a typed
    // --frames 0 is refused.
    options.frames = static_cast<long>(arguments.integer("frames", 0, 1, 100000000));
    options.seconds = secondsOption(arguments, "seconds", 0.0);
    // The deadline covers the start too: the wait for the first picture
    // ends by then (a deadline, unlike Ctrl-C, does not interrupt a start).
    if (byAddress && options.seconds > 0) {
        // Rounded up to whole seconds: --seconds 2.5 gives 3, and against the usual 10 the wait
        // becomes 3; with --seconds 60 it stays 10. A timeout of 0 is handled apart, because
        // std::min would keep the 0 and the deadline would not apply.
        const int byDeadline = static_cast<int>(std::ceil(options.seconds));
        const int asked = camera.firstPictureTimeout.value_or(10);
        camera.firstPictureTimeout = asked == 0 ? byDeadline : std::min(asked, byDeadline);
    }
    options.format = parsePictureFormat(arguments.value("format").value_or("jpeg"));
    options.pngLevel = pngLevelOption(arguments);
    options.directory = arguments.value("output").value_or(".");
    if (options.directory.empty()) {
        throw UsageError("-o wants a directory");
    }
    options.quiet = arguments.quiet();
    options.label = "capture";

    // Filled only for --config. It comes before the output folder is prepared, so if opening it
    // throws, the folder has not been touched.
    std::optional<CameraFile> cameraFile;
    if (!configDirectory.empty()) {
        cameraFile.emplace(configDirectory);
    }
    // Numbering goes on one past the number returned: 0 starts at frame 1, 41 at frame 42.
    options.firstNumber =
        1 + prepareOutputFolder(options.directory, existingPicturesOption(arguments));
    options.sidecar = (std::filesystem::path(options.directory) / "pictures.jsonl").string();
    options.appendSidecar = arguments.has("append");
    // Before the plug-in starts any thread.
    const Interrupts interrupts("mxpeg capture", arguments.quiet());
    // Only the address is handed over, so the object must live until writePictures has returned.
    options.interrupts = &interrupts;

    // Locals are destroyed in reverse order: the session declared further down goes before the
    // host, and the host before the camera file. Keep the declarations in this order, since the
    // session uses the host's device manager.
    hostapp::PluginHost host(cameraFile ? cameraFile->directory() : std::string());
    VDeviceHandle device = nullptr;
    if (byAddress) {
        device = host.connect(camera);
    } else {
        // Gathers the ids passed over, for the error message. It is complete only when no id
        // matched, which is the one case that prints it, for example as (ids: front, yard).
        std::string ids;
        for (VDeviceHandle d : host.devices()) {
            const std::string id = host.describe(d).id;
            if (id == deviceId) {
                device = d;
                break;
            }
            ids += (ids.empty() ? "" : ", ") + id;
        }
        if (device == nullptr) {
            throw RuntimeError(cameraFile->file() + ": no camera with the id '" + deviceId + "'" +
                               (ids.empty() ? " (the file names none)" : " (ids: " + ids + ")"));
        }
    }
    const hostapp::DeviceDescription description = host.describe(device);
    // Taken before the session starts, so that the time spent waiting for the first picture is
    // part of what writePictures measures from.
    const auto started = std::chrono::steady_clock::now();
    // The operator's Ctrl-C while the start waits for its first picture
    // ends the run cleanly, but a run that saved nothing is no success.
    const auto stoppedBeforeFirstPicture = [&]() -> int {
        if (!arguments.quiet()) {
            std::cout << description.name() << ": 0 frames, into " << options.directory
                      << " (interrupted)" << std::endl;
        }
        // The lambda does not return normally; its int result type only lets the callers below
        // write it as a return statement.
        throw RuntimeError(description.name() + ": no picture before the interrupt");
    };
    // An optional, because the session is built inside the try block and has to outlive it.
    std::optional<hostapp::CaptureSession> startedSession;
    // Opens the span in which a Ctrl-C breaks off the start. startEnds closes it, after a
    // HostError as well as after a success, and its answer tells whether an interrupt came in
    // between.
    interrupts.startBegins();
    try {
        startedSession.emplace(host.deviceManager(), device, description.name());
    } catch (const hostapp::HostError&) {
        // An interrupted start shows up as a HostError too, so the error is taken for a Ctrl-C
        // when one came; otherwise it is passed on unchanged.
        if (interrupts.startEnds()) {
            return stoppedBeforeFirstPicture();
        }
        throw;
    }
    if (interrupts.startEnds()) {
        // The start returned, but the Ctrl-C has shut its sockets down.
        return stoppedBeforeFirstPicture();
    }
    hostapp::CaptureSession& session = *startedSession;
    const PictureLoopResult result = writePictures(session, options, started);
    if (!arguments.quiet()) {
        // snprintf cuts the text at the buffer's size instead of writing past it. Without a
        // picture the result has no size to show, so the session's is printed.
        char line[160];
        std::snprintf(line, sizeof line, "%ld frames, %dx%d, %.2f s, %.1f frames/s", result.frames,
                      result.frames > 0 ? result.width : session.width(),
                      result.frames > 0 ? result.height : session.height(), result.elapsed.count(),
                      result.framesPerSecond());
        std::cout << description.name() << ": " << line;
        if (result.dropped > 0) {
            // Not silent: the files then miss pictures the camera sent.
            std::cout << ", " << result.dropped << " dropped";
        }
        std::cout << ", into " << options.directory;
        // A failure is left out of the summary because its text is thrown just below and would
        // appear twice.
        if (!result.endText().empty() && result.end != PictureLoopResult::End::Failed) {
            std::cout << " (" << result.endText() << ")";
        }
        std::cout << std::endl;
    }
    // Checked after the summary, so a run that fails midway still tells how many pictures it
    // saved. The order of the three checks picks the message: a failure keeps its own words even
    // with no picture, then comes the interrupt, then every other end without a picture.
    if (result.end == PictureLoopResult::End::Failed) {
        throw RuntimeError(result.failure);
    }
    if (result.frames == 0 && result.end == PictureLoopResult::End::Interrupted) {
        throw RuntimeError(description.name() + ": no picture before the interrupt");
    }
    if (result.frames == 0) {
        // A run that saved nothing must not look like a success.
        throw RuntimeError(
            description.name() + ": no picture arrived (" +
            (result.endText().empty() ? std::string("none was read") : result.endText()) + ")");
    }
    return kExitSuccess;
}

} // namespace mxpegcli
