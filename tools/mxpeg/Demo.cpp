// mxpeg demo: the whole system on one machine. A simulated camera in this
// process on a loopback port, the VdmHalden plug-in loaded and plugged
// through the host layer as any host application does, Connect with the
// camera's address and port, a capture of N pictures written as files, and
// what happened on the way.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <camsim/Server.h>
#include <hostapp/CaptureSession.h>
#include <hostapp/HostError.h>
#include <hostapp/PluginHost.h>

#include "Commands.h"
#include "Interrupt.h"
#include "OutputFolder.h"
#include "PictureLoop.h"

namespace mxpegcli {

namespace {

// The limit parseSize gets for --size.
constexpr int kMaxSide = 8192;

// The folder the demo writes into when not told otherwise.
const char* const kDemoFolder = "demo-out";

// Gives the form --size accepts, such as 640 and 480 as "640x480".
std::string describeSize(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

} // namespace

const CommandDefinition& demoDefinition() {
    // withLoginOptions wraps the demo's own options, so the login options that runDemo reads
    // through loginOptions are part of the same definition.
    static const CommandDefinition definition{
        "demo", "[-o DIR] [--frames N] [--size WxH] [--fps N] [--format jpeg|png|ppm]",
        "capture N pictures from a simulated camera through the plug-in",
        "Starts the simulated camera in this process on a free loopback port,\n"
        "loads the VdmHalden plug-in through the host layer, plugs it, connects the\n"
        "camera with its address and port, captures N pictures (default 100) and\n"
        "writes them as DIR/frame-NNNNNN.jpg (default DIR: demo-out, where a new\n"
        "run replaces the pictures of the one before; another DIR that holds\n"
        "pictures wants --overwrite or --append). Prints the\n"
        "camera, the device, the resolution, the pictures read, the CTX text they\n"
        "carried and the frame rate. The camera streams a moving scene in MxPEG:\n"
        "a full first frame, then only the tiles that changed. With --user the\n"
        "camera asks for that login (Digest SHA-256) and the plug-in gives it.",
        withLoginOptions({
            {"output", 'o', true, "DIR", "directory for the pictures (default demo-out)"},
            {"frames", 0, true, "N", "pictures to capture (default 100)"},
            {"size", 0, true, "WxH", "picture size of the camera (default 640x480)"},
            {"fps", 0, true, "N",
             "frames per second asked of the camera, 0 as fast as it "
             "goes (default 25)"},
            {"format", 0, true, "jpeg|png|ppm", "picture format (default jpeg)"},
            {"png-level", 0, true, "N", "zlib level of PNG files 0..9 (default 1)"},
            {"colour", 0, true, "camera|jfif", kColourHelp},
            {"overwrite", 0, false, "", kOverwriteHelp},
            {"append", 0, false, "", kAppendHelp},
        })};
    return definition;
}

int runDemo(const Arguments& arguments) {
    arguments.requireNoOperands();
    PictureLoopOptions options;
    // Kept as an optional because the overwrite rule below depends on whether -o was given at all:
    // "-o demo-out" counts as a folder the user named, though it is the same path as the default.
    const std::optional<std::string> output = arguments.value("output");
    options.directory = output.value_or(kDemoFolder);
    // An empty argument to -o is still a value, so value_or does not replace it with the default.
    if (options.directory.empty()) {
        throw UsageError("-o wants a directory");
    }
    // The default folder is the demo's own: running it again (as the first
    // command of the README invites) replaces its earlier pictures. A folder
    // the user named keeps the rule of every picture command.
    ExistingPictures existing = existingPicturesOption(arguments);
    // Only the refusal is changed; with --append the default folder still keeps its pictures and
    // the numbering goes on after them.
    if (!output && existing == ExistingPictures::Refuse) {
        existing = ExistingPictures::Overwrite;
    }
    // The lower bound is 1, so a finished count always means at least one picture.
    options.frames = static_cast<long>(arguments.integer("frames", 100, 1, 1000000));
    options.format = parsePictureFormat(arguments.value("format").value_or("jpeg"));
    options.pngLevel = pngLevelOption(arguments);
    options.quiet = arguments.quiet();
    options.label = "demo";
    camsim::ServerConfig config;
    config.scene.width = 640;
    config.scene.height = 480;
    // Without --size the 640x480 set above stays.
    if (const auto size = arguments.value("size")) {
        parseSize(*size, "--size", kMaxSide, config.scene.width, config.scene.height);
    }
    // 0 is allowed and means unpaced. The rate is not put into the camera's configuration; it goes
    // into the connection parameters, and so it is the plug-in that asks the camera for it.
    const int fps = static_cast<int>(arguments.integer("fps", 25, 0, camsim::kMaxPacedFps));
    const bool quiet = arguments.quiet();
    hostapp::CameraParameters parameters;
    loginOptions(arguments, parameters);
    // Both sides take the login from the same parameters, so what the camera demands is what the
    // plug-in sends. Without a user the camera keeps its default authentication setting.
    if (!parameters.user.empty()) {
        config.auth = {camsim::AuthScheme::DigestSha256, parameters.user,
                       std::string(parameters.password.view()), "camsim", 0};
    }
    // Stays empty when --colour is absent, instead of taking colourOption's own default, so the
    // connection parameters show that nothing was chosen.
    const std::string colour = arguments.has("colour") ? colourOption(arguments) : "";
    // Pictures are numbered from 1 after those already there: if the folder reports 100, the first
    // new file is 101. Done before the camera and plug-in exist, so a folder that is refused
    // starts neither.
    options.firstNumber = 1 + prepareOutputFolder(options.directory, existing);

    // Before the camera and the plug-in start their threads.
    const Interrupts interrupts("mxpeg demo", quiet);
    // A plain pointer to a local; it stays valid because writePictures returns before this
    // function does.
    options.interrupts = &interrupts;
    // The camera lives until the capture is over: a year, not its default minute.
    config.maxLifetime = std::chrono::hours(24 * 365);
    // Declared before the host, and so destroyed after it: the plug-in can close its connection
    // while the camera is still there. The address and port can be read once it is constructed.
    const camsim::Server camera(config);
    if (!quiet) {
        std::cout << "camera   simulated camera on " << camera.address() << ":" << camera.port()
                  << ", " << describeSize(config.scene.width, config.scene.height)
                  << " moving scene, MxPEG"
                  << (parameters.user.empty() ? "" : ", login " + parameters.user + " (Digest)")
                  << std::endl;
    }

    hostapp::PluginHost host("");
    if (!quiet) {
        // The high part is the major and the low byte the minor version: 0x0104 prints as "1.4".
        // The longest 32-bit result, "16777215.255", fits with its terminator.
        char version[16];
        std::snprintf(version, sizeof version, "%u.%u", host.pluggedVersion() >> 8,
                      host.pluggedVersion() & 0xFFu);
        std::cout << "plug-in  " << host.libraryFile()
                  << ", loaded through the host layer and plugged (VDeviceManager " << version
                  << ")" << std::endl;
    }
    // Filled in only now, since the free port is not known until the camera runs.
    parameters.ip = camera.address();
    parameters.port = camera.port();
    parameters.fps = fps;
    parameters.displayName = "Simulated camera";
    parameters.colour = colour;
    const VDeviceHandle device = host.connect(parameters);
    const hostapp::DeviceDescription description = host.describe(device);
    if (!quiet) {
        std::cout << "device   " << description.id << " \"" << description.displayName
                  << "\", make " << description.make << ", connected with Ip " << parameters.ip
                  << " and Port " << camera.port() << std::endl;
    }

    // Taken before the session is created, so the time spent starting the capture lies after this
    // point; writePictures gets it for its timing.
    const auto started = std::chrono::steady_clock::now();
    // A Ctrl-C while the start waits for the first picture ends the start
    // through the host's sockets (the start holds the plug-in): "stopped".
    std::optional<hostapp::CaptureSession> startedSession;
    // Brackets the blocking start: each way out of it passes startEnds, which tells whether an
    // interrupt came meanwhile.
    interrupts.startBegins();
    try {
        startedSession.emplace(host.deviceManager(), device, description.name());
    } catch (const hostapp::HostError&) {
        // The same exception type reports a real failure and a start cut off by Ctrl-C. Without an
        // interrupt it is passed on; with one it is swallowed and the session stays empty.
        if (!interrupts.startEnds()) {
            throw;
        }
    }
    // Covers two cases: an interrupt that came although the start succeeded, and a start that was
    // cut off, where the empty session alone is enough to end here. Beyond this point the session
    // exists.
    if (interrupts.startEnds() || !startedSession) {
        if (!quiet) {
            std::cout << "read     0 frames (interrupted)" << std::endl;
        }
        throw RuntimeError(description.name() + ": no picture before the interrupt");
    }
    hostapp::CaptureSession& session = *startedSession;
    if (!quiet) {
        std::cout << "capture  started: MJPG " << describeSize(session.width(), session.height())
                  << ", asking for " << fps << " frames/s" << std::endl;
    }
    const PictureLoopResult result = writePictures(session, options, started);
    if (!quiet) {
        char rate[96];
        std::snprintf(rate, sizeof rate, "%.2f s, %.1f frames/s", result.elapsed.count(),
                      result.framesPerSecond());
        std::cout << "read     " << result.frames << " frames, "
                  << describeSize(result.width, result.height) << ", " << rate;
        // Reaching the count needs no remark, and a failure is reported by the exception below;
        // other endings are named here.
        if (result.end != PictureLoopResult::End::Count &&
            result.end != PictureLoopResult::End::Failed) {
            std::cout << " (" << result.endText() << ")";
        }
        std::cout << "; the camera sent " << camera.framesSent() << std::endl;
        std::cout << "CTX      on " << result.ctxPictures << " of " << result.frames << " pictures";
        if (result.ctxPictures > 0) {
            std::cout << ", the latest: " << oneLine(result.latestCtx);
        }
        std::cout << std::endl;
        if (result.frames > 0) {
            const char* extension = extensionOf(options.format);
            std::cout << "wrote    "
                      << frameFileName(options.directory, options.firstNumber, extension);
            // The last number is first + frames - 1: starting at 1 with 100 pictures gives 100. A
            // single picture is named once, and with none the whole line is left out.
            if (result.frames > 1) {
                std::cout << " ... "
                          << frameFileName(options.directory,
                                           options.firstNumber + result.frames - 1, extension);
            }
            std::cout << std::endl;
        }
    }
    // Thrown only after the report, so the user still sees how many pictures were saved. A failure
    // counts even when some were.
    if (result.end == PictureLoopResult::End::Failed) {
        throw RuntimeError(result.failure);
    }
    // An interrupt or early end after at least one saved picture still returns success; only a run
    // with none is an error.
    if (result.frames == 0) {
        // As for capture: a run that saved nothing is no success.
        throw RuntimeError(description.name() +
                           (result.end == PictureLoopResult::End::Interrupted
                                ? ": no picture before the interrupt"
                                : ": no picture arrived (" + result.endText() + ")"));
    }
    return kExitSuccess;
}

} // namespace mxpegcli
