// mxpeg record: the camera's own MxPEG bytes into segment files, cut at frame
// boundaries, with an index line per frame. The bytes are parsed (to find
// the frames, their tables and whether they are full) but never decoded, so
// recording costs a small part of what a capture does.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <HttpClient.h>
#include <TlsClient.h>
#include <hostapp/PluginHost.h>
#include <net/Backoff.h>
#include <net/UtcTime.h>

#include "CameraClient.h"
#include "CameraFile.h"
#include "Commands.h"
#include "Interrupt.h"
#include "OutputFolder.h"
#include "PictureLoop.h"
#include "Progress.h"
#include "RecordStream.h"
#include "SegmentWriter.h"

namespace mxpegcli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Frames the recording lost, by reason, over all its connections. The first
// of each reason is logged when it happens (a line as the reconnect lines
// are written), the counts go into the summary line: a camera that sends
// frames no recording can hold is never mistaken for one that sent none.
class DropCounts final : public FrameDrops {
public:
    DropCounts(const std::string& label, bool quiet) : m_label(label), m_quiet(quiet) {}

    void count(Reason reason, std::uint64_t offset, long connection) override {
        if (++m_counts[reason] == 1 && !m_quiet) {
            std::cerr << net::isoTime(std::chrono::system_clock::now()) << " " << m_label
                      << ": a frame dropped at byte " << offset << " of connection " << connection
                      << ": " << text(reason) << " (the next such drops are only counted)"
                      << std::endl;
        }
    }
    // "3 dropped (1 larger than 64 MiB, 2 with damaged scan data)", or "".
    std::string summary() const {
        long total = 0;
        std::string reasons;
        for (const auto& [reason, n] : m_counts) {
            total += n;
            reasons += (reasons.empty() ? "" : ", ") + std::to_string(n) + " " + text(reason);
        }
        return total == 0 ? "" : std::to_string(total) + " dropped (" + reasons + ")";
    }

private:
    static const char* text(Reason reason) {
        switch (reason) {
        case Reason::DamagedScan:
            return "with damaged scan data";
        case Reason::BadScanHeader:
            return "with a damaged scan header";
        case Reason::UnknownMarker:
            return "with an unknown marker";
        case Reason::NoEndOfImage:
            return "without an end of image";
        case Reason::Overflow:
            return "larger than 64 MiB";
        case Reason::EndOfInput:
            return "cut by the end of the stream";
        }
        return "damaged";
    }

    std::string m_label;
    bool m_quiet;
    std::map<Reason, long> m_counts;
};

} // namespace

const CommandDefinition& recordDefinition() {
    static const CommandDefinition definition{
        "record",
        "(URL | --ip HOST [--port P] [--channel NAME] [--fps N] [--user NAME --password-file "
        "FILE]\n"
        "       | --config FILE|DIR --device ID) -o DIR [--segment 10m] [--keep 24h|10GB|N]\n"
        "       [--seconds S] [--tls [--tls-verify MODE]]",
        "record a camera's own MxPEG stream into segment files",
        "Writes the camera's MxPEG bytes as received (no HTTP head) into segment files\n"
        "DIR/2026-12-25T03-00-00Z.mxg, named by the UTC time of their first frame and\n"
        "cut only where a frame begins. Each segment starts with the camera's tables\n"
        "and a whole picture, so it decodes on its own: the camera's full frame when\n"
        "one comes within a few seconds of the cut, else a full frame made from the\n"
        "tiles the recorder holds (the picture of the frame before; marked \"made\" in\n"
        "the index). A first camera frame that lacks tables is given those of the\n"
        "frames before it, after its APPn and COM segments; one that has them all is\n"
        "written as it came. Beside each, NAME.jsonl holds one line per frame: byte\n"
        "offset, length, host time of arrival (UTC), full or partial, tiles coded,\n"
        "CTX text. A segment is written as NAME.mxg.part and renamed when complete; a\n"
        "frame the stream ends inside is never written. The stream is parsed and\n"
        "entropy-decoded (the tiles' coefficients), no picture decoded.\n"
        "A connection that ends or fails is made again after about 1 s, doubling up\n"
        "to 30 s. --keep deletes the oldest segments beyond an age (24h), a total size\n"
        "(10GB) or a number of segments (files named more than a day ahead of the\n"
        "clock are left alone). Ctrl-C, SIGTERM, SIGHUP or --seconds ends the\n"
        "recording, also while it connects; a connection unanswered for 10 s fails.\n"
        "Frames the parser drops (damaged, larger than 64 MiB) are counted by reason\n"
        "in the summary, the first of each logged. A write that fails (a full disk,\n"
        "a file size limit) pauses the recording with a line that says why: the\n"
        "segment ends at its last whole frame, frames meanwhile are missed (counted\n"
        "in the summary), and every 5 s a new segment is tried at the next full\n"
        "frame; the first frame written resumes it. A folder that cannot be made or\n"
        "written is an error at start.\n"
        "A camera that asks for a login (HTTP 401) gets --user with the first line of\n"
        "--password-file on a new connection, Digest SHA-256, Digest MD5 or Basic as it\n"
        "offers; a refused login (401, 403) ends the recording with exit 1. With\n"
        "--config the camera file gives the camera's address, channel, frame rate,\n"
        "stream kind and login, as the plug-in takes them. A recording that ends\n"
        "without a single frame (also at Ctrl-C) exits 1 with the last failure.\n"
        "Segments NAME.mxg.part that a recording left when it was killed are\n"
        "finished first: cut after their last whole frame, renamed, one line each.\n"
        "--tls speaks TLS to the camera as the plug-in does (with --config: the\n"
        "camera file's Tls and TlsVerify); a certificate that is not trusted ends\n"
        "the recording with exit 1, a handshake unanswered for 10 s is a failure\n"
        "that is tried again.",
        {
            {"ip", 0, true, "HOST", "camera address or host name"},
            {"port", 0, true, "P", "camera TCP port (default 80)"},
            {"channel", 0, true, "NAME", "camera name asked for (default \"right\")"},
            {"fps", 0, true, "N", "frames per second asked of the camera (default 20)"},
            {"config", 0, true, "FILE|DIR",
             "a camera of this camera file (or DIR/VdmHalden.ini) ..."},
            {"device", 0, true, "ID", "... with this id"},
            {"user", 0, true, "NAME", "the camera's login: user name"},
            {"password-file", 0, true, "FILE",
             "the login's password: the first line of FILE (kept out of the process list and "
             "the shell history)"},
            {"output", 'o', true, "DIR", "directory for the segments (required)"},
            {"segment", 0, true, "DURATION",
             "length of a segment: 30s, 10m, 1h, at most 7d (default 10m)"},
            {"keep", 0, true, "24h|10GB|N",
             "delete the oldest segments beyond this (an age at most 3650d)"},
            {"seconds", 0, true, "S", "stop after S seconds"},
            {"tls", 0, false, "", "TLS to the camera (TLS 1.2 or later; port 443 unless --port)"},
            {"tls-verify", 0, true, "MODE",
             "how the camera's certificate is checked: system (the default), a CA file, "
             "sha256:FINGERPRINT or off (warned at each connection)"},
        }};
    return definition;
}

int runRecord(const Arguments& arguments) {
    const std::optional<vdm::http::CameraUrl> url = cameraUrlOperand(arguments);
    const bool byAddress = arguments.cameraByAddress();
    RecordSettings settings;
    const auto directory = arguments.value("output");
    if (!directory || directory->empty()) {
        throw UsageError("no output directory: -o DIR is required");
    }
    settings.directory = *directory;
    if (const auto segment = arguments.value("segment")) {
        const auto length = parseDuration(*segment, kMaxSegment);
        if (!length) {
            throw UsageError("--segment wants a duration from 1s to 7d such as 30s, 10m or 1h, "
                             "not '" +
                             *segment + "'");
        }
        settings.segment = *length;
    }
    if (const auto keep = arguments.value("keep")) {
        settings.keep = parseKeep(*keep);
    }
    settings.seconds = secondsOption(arguments, "seconds", 0.0);
    settings.quiet = arguments.quiet();

    Camera camera;
    if (url) {
        camera.ip = url->host;
        camera.port = url->port;
        camera.channel = url->camera.value_or("right");
        camera.fps = url->fps.value_or(20);
        camera.full = url->mxpeg.has_value() && !*url->mxpeg;
        camera.user = url->user;
        camera.tls = url->tls;
        if (arguments.has("tls")) {
            throw UsageError("--tls beside a camera URL: https:// says it");
        }
        if (arguments.has("tls-verify") && !camera.tls) {
            throw UsageError("--tls-verify goes with an https:// camera URL");
        }
        if (camera.tls) {
            std::string error;
            camera.verify = vdm::tls::parseVerify(tlsVerifyOption(arguments), &error).value();
        }
        camera.label = "camera " + hostapp::joinAddress(camera.ip, camera.port);
    } else if (byAddress) {
        camera.ip = *arguments.value("ip");
        if (camera.ip.empty()) {
            throw UsageError("--ip wants an address or host name");
        }
        camera.tls = arguments.has("tls");
        if (!camera.tls && arguments.has("tls-verify")) {
            throw UsageError("--tls-verify goes with --tls");
        }
        if (camera.tls) {
            std::string error;
            camera.verify = vdm::tls::parseVerify(tlsVerifyOption(arguments), &error).value();
        }
        camera.port = static_cast<int>(arguments.integer("port", camera.tls ? 443 : 80, 1, 65535));
        camera.channel = arguments.value("channel").value_or("right");
        camera.fps = static_cast<int>(arguments.integer("fps", 20, 1, 1000));
        camera.label = "camera " + hostapp::joinAddress(camera.ip, camera.port);
    } else {
        if (!arguments.has("config") || !arguments.has("device")) {
            throw UsageError("--config FILE|DIR and --device ID go together");
        }
        for (const char* option :
             {"port", "channel", "fps", "user", "password-file", "tls", "tls-verify"}) {
            if (arguments.has(option)) {
                throw UsageError(std::string("--") + option +
                                 " goes with --ip; with --config the camera file says it");
            }
        }
        const CameraFile file(*arguments.value("config"));
        const std::string id = *arguments.value("device");
        const hostapp::PluginHost host(file.directory());
        // The plug-in hands out no password: the login comes from the file,
        // read as the plug-in reads it, section for device (the file's
        // devices come first and in the file's order).
        const std::vector<CameraLogin> logins = cameraLogins(file);
        bool found = false;
        const std::vector<VDeviceHandle>& devices = host.devices();
        for (std::size_t i = 0; i < devices.size() && !found; ++i) {
            const hostapp::DeviceDescription description = host.describe(devices[i]);
            if (description.id != id) {
                continue;
            }
            found = true;
            camera.ip = description.ip;
            camera.port = description.port;
            camera.label = description.name();
            for (const hostapp::DeviceProperty& p : description.properties) {
                if (p.key == "Channel") {
                    camera.channel = p.value;
                } else if (p.key == "FrameRate") {
                    camera.fps = std::atoi(p.value.c_str());
                } else if (p.key == "UseMxPEG") {
                    camera.full = p.value == "false";
                }
            }
            if (i < logins.size()) {
                camera.user = logins[i].user;
                camera.password = logins[i].password;
                camera.tls = logins[i].tls;
                std::string error;
                const auto verify = vdm::tls::parseVerify(
                    logins[i].tlsVerify.empty() ? "system" : logins[i].tlsVerify, &error);
                if (verify) {
                    camera.verify = *verify;
                }
            }
        }
        if (!found) {
            throw RuntimeError(file.file() + ": no camera with the id '" + id + "'");
        }
    }
    // A URL's user (decoded, already free of control characters) logs in as
    // --user does.
    const std::optional<std::string> user =
        url && !url->user.empty() ? std::optional<std::string>(url->user) : arguments.value("user");
    if (!byAddress) {
        // The camera file gave the login, if any.
    } else if (user) {
        if (user->empty()) {
            throw UsageError("--user wants a name");
        }
        if (vdm::http::hasControlCharacters(*user)) {
            throw UsageError("--user: the user name contains control characters");
        }
        camera.user = *user;
        camera.password = passwordOption(arguments, *user, camera.label);
    } else if (arguments.has("password-file")) {
        throw UsageError("--password-file goes with --user");
    }
    // Segments of an earlier recording stay: a recording continues beside them.
    prepareRecordingFolder(settings.directory);
    finishLeftovers(settings.directory);
    // A file size limit (ulimit -f) makes a write fail with EFBIG like a
    // full disk, instead of killing the recording with its segment open.
    std::signal(SIGXFSZ, SIG_IGN);
    // SIGHUP too: a recording whose terminal closes ends as at Ctrl-C.
    const Interrupts interrupts("mxpeg record", settings.quiet, true);
    const auto started = Clock::now();
    // One function for every wait: the connection asks it at each poll step.
    const std::function<bool()> stop = [&] {
        return interrupts.requested() ||
               (settings.seconds > 0 &&
                Clock::now() - started >= std::chrono::duration<double>(settings.seconds));
    };
    SegmentWriter writer(settings);
    TableStore tables;
    net::Backoff backoff(net::BackoffPolicy{});
    Progress progress("record", settings.quiet);
    long connections = 0;
    std::string lastFailure;
    DropCounts drops(camera.label, settings.quiet);
    auto summary = [&] {
        if (settings.quiet) {
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        char line[200];
        std::snprintf(line, sizeof line,
                      "%ld frames in %ld segment%s, %llu bytes, %.1f s, %ld connection%s",
                      writer.frames(), writer.segments(), writer.segments() == 1 ? "" : "s",
                      static_cast<unsigned long long>(writer.totalBytes()), seconds, connections,
                      connections == 1 ? "" : "s");
        const std::string dropped = drops.summary();
        const std::uint64_t missed = writer.state().framesMissed;
        std::cout << camera.label << ": " << line << (dropped.empty() ? "" : ", " + dropped)
                  << (missed == 0 ? "" : ", " + std::to_string(missed) + " missed while paused")
                  << ", into " << settings.directory
                  << (interrupts.requested() ? " (interrupted)" : "") << std::endl;
    };
    // A write that fails pauses the recording, which resumes by itself: one
    // line each, as the reconnect lines are written.
    RecordingState paused = writer.state(); // as it was when it paused last
    std::string why;                        // the latest reason of that pause
    writer.onStateChange([&](const RecordingState& now) {
        const bool first = !now.recording && paused.recording;
        if (!settings.quiet) {
            progress.finish();
            std::cerr << net::isoTime(now.since) << " " << camera.label << ": ";
            if (now.recording) {
                char after[40];
                std::snprintf(after, sizeof after, "%.1f",
                              std::chrono::duration<double>(now.since - paused.since).count());
                std::cerr << "recording resumed after " << after << " s (" << why << "), "
                          << now.framesMissed - paused.framesMissed << " frames missed";
            } else {
                std::cerr << (first ? "recording paused: " : "recording still paused: ")
                          << now.error << "; a new segment is tried every "
                          << std::chrono::duration<double>(settings.retry).count()
                          << " s, the frames until then are missed";
            }
            std::cerr << std::endl;
        }
        why = now.error;
        if (first || now.recording) {
            paused = now;
        }
    });
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!stop()) {
        ++connections;
        try {
            CameraConnection connection(camera, stop);
            StreamRecorder recorder(writer, tables, settings, drops, connections);
            bool ended = false; // by the camera, not by a stop
            for (;;) {
                const long n = connection.read(buffer.data(), buffer.size(), stop);
                if (n <= 0) {
                    ended = n == 0; // the end of the stream, or asked to stop
                    break;
                }
                recorder.feed(buffer.data(), static_cast<std::size_t>(n));
                if (recorder.framesThisConnection() > 0) {
                    backoff.reset();
                }
                progress.update(writer.frames());
            }
            if (ended) {
                lastFailure = "the camera ended the stream";
            } else if (connection.stoppedConnecting() && lastFailure.empty()) {
                lastFailure = "the camera did not answer the connection";
            }
        } catch (const LoginRefused&) {
            // Asking again would be refused again: the recording ends.
            writer.close();
            progress.finish();
            throw;
        } catch (const CameraFailure& failure) {
            lastFailure = failure.reason();
        }
        // A segment never spans two connections: its frames are complete.
        writer.close();
        if (stop()) {
            break;
        }
        const auto wait = backoff.next();
        if (!settings.quiet) {
            progress.finish();
            // A line of the log a long recording leaves, as serve writes it.
            std::cerr << net::isoTime(std::chrono::system_clock::now()) << " " << camera.label
                      << ": " << lastFailure << "; connecting again in " << wait.count() << " ms"
                      << std::endl;
        }
        const auto until = Clock::now() + wait;
        while (Clock::now() < until && !stop()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    writer.close();
    progress.finish();
    summary();
    // A recording that holds nothing is a failure, not an empty success: a
    // script that records for an hour must learn that the camera never sent.
    if (writer.frames() == 0) {
        if (const RecordingState state = writer.state(); !state.recording) {
            lastFailure = "recording paused: " + state.error;
        }
        if (interrupts.requested()) {
            throw RuntimeError(camera.label + ": no frame recorded before the interrupt" +
                               (lastFailure.empty() ? "" : " (" + lastFailure + ")"));
        }
        throw RuntimeError(camera.label + ": no frame recorded: " +
                           (lastFailure.empty() ? "the camera sent none" : lastFailure));
    }
    return kExitSuccess;
}

} // namespace mxpegcli
