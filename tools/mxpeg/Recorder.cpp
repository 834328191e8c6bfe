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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <HttpClient.h>
#include <TlsClient.h>
#include <hostapp/PluginHost.h>
#include <net/Backoff.h>
#include <net/UtcTime.h>

#include "CameraClient.h"
#include "CameraFile.h"
#include "CameraRecorder.h"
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

    // The increment stands first in the condition, so a drop is counted under quiet too; quiet
    // only suppresses the line. A reason seen for the first time starts from the map's zero and
    // becomes 1, which logs it; its second drop makes 2 and stays silent, whichever connection it
    // comes from.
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
        // One pass gives both the total and the list of reasons. The map keeps its keys sorted, so
        // the reasons appear in the order of the enum's values and not in the order in which they
        // happened.
        long total = 0;
        std::string reasons;
        for (const auto& [reason, n] : m_counts) {
            total += n;
            reasons += (reasons.empty() ? "" : ", ") + std::to_string(n) + " " + text(reason);
        }
        // The empty string is a signal: printSummary tests for it and then leaves out the whole
        // part, comma included.
        return total == 0 ? "" : std::to_string(total) + " dropped (" + reasons + ")";
    }

private:
    // These words follow a number in summary() and a colon in count(), so each text must read well
    // after both. The switch has no default, which lets a compiler that checks enumerators point
    // out a Reason without a case; until it gets one it reads as "damaged".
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
    // Holds an entry only for a reason that has occurred, so summary() meets no zero counts.
    std::map<Reason, long> m_counts;
};

// The recording's log lines (the reconnects, as serve writes them) and its
// progress line (one camera only), from the recording's thread.
class RecordLog final : public RecordingEvents {
public:
    // The mutex is kept by reference and the progress by pointer, so both must outlive this
    // object. The progress is null when several cameras record at once.
    RecordLog(std::string label, bool quiet, std::mutex& mutex, Progress* progress)
        : m_label(std::move(label)), m_quiet(quiet), m_mutex(mutex), m_progress(progress) {}
    // Set after construction, because the CameraRecorder takes this log in its own constructor and
    // so can only exist later. Until then it is null, which frame() checks.
    const CameraRecorder* recorder = nullptr;

    // Passes one more than the writer's own count: with 41 frames in the writer the progress line
    // is given 42.
    void frame(const ParsedFrame&) override {
        if (m_progress != nullptr && recorder != nullptr) {
            m_progress->update(recorder->writer().frames() + 1);
        }
    }
    void waiting(const std::string& reason, std::chrono::milliseconds wait) override {
        if (m_quiet) {
            return;
        }
        // Held from the end of the progress line to the end of the log line, so that a line from
        // another camera's thread, which shares the mutex, cannot land in the middle.
        const std::lock_guard lock(m_mutex);
        if (m_progress != nullptr) {
            m_progress->finish();
        }
        std::cerr << net::isoTime(std::chrono::system_clock::now()) << " " << m_label << ": "
                  << reason << "; connecting again in " << wait.count() << " ms" << std::endl;
    }

private:
    std::string m_label;
    bool m_quiet;
    std::mutex& m_mutex;
    Progress* m_progress;
};

// Makes the folder (segments of an earlier recording stay: a recording
// continues beside them) and finishes what a killed recording left there.
void prepareFolder(const std::string& directory) {
    // The folder has to exist before it is searched for leftovers. Both steps belong before a
    // recorder runs in the folder, since a running recording has a .part file of its own that must
    // not be taken for a leftover.
    prepareRecordingFolder(directory);
    finishLeftovers(directory);
}

// A write that fails pauses the recording, which resumes by itself: one
// line each, as the reconnect lines are written.
class PauseLog {
public:
    PauseLog(std::string label, const RecordSettings& settings, std::mutex& mutex,
             Progress* progress)
        : m_label(std::move(label)), m_settings(settings), m_mutex(mutex), m_progress(progress) {}
    // Works out what to say by comparing the new state with m_paused, the state at the start of
    // the pause. Example: a pause begins at 0 s with 100 frames missed, another attempt fails at 5
    // s, and frames flow again at 10 s with 350 missed. The lines are "paused", "still paused" and
    // "resumed after 10.0 s", with 250 frames missed.
    void changed(const RecordingState& now) {
        // Taken before m_paused is overwritten below: true only for the step from recording to
        // paused, false for a further failure within the same pause.
        const bool first = !now.recording && m_paused.recording;
        if (!m_settings.quiet) {
            const std::lock_guard lock(m_mutex);
            if (m_progress != nullptr) {
                m_progress->finish();
            }
            std::cerr << net::isoTime(now.since) << " " << m_label << ": ";
            if (now.recording) {
                char after[40];
                std::snprintf(after, sizeof after, "%.1f",
                              std::chrono::duration<double>(now.since - m_paused.since).count());
                std::cerr << "recording resumed after " << after << " s (" << m_why << "), "
                          << now.framesMissed - m_paused.framesMissed << " frames missed";
            } else {
                std::cerr << (first ? "recording paused: " : "recording still paused: ")
                          << now.error << "; a new segment is tried every "
                          << std::chrono::duration<double>(m_settings.retry).count()
                          << " s, the frames until then are missed";
            }
            std::cerr << std::endl;
        }
        // Stored after the printing, because the resume line still needs the reason of the pause
        // and the new state would replace it. It is kept up to date under quiet as well.
        m_why = now.error;
        // A repeated failure leaves m_paused alone, so that duration and missed frames count from
        // the start of the pause. A resume stores a recording state, which makes the next pause a
        // first one again.
        if (first || now.recording) {
            m_paused = now;
        }
    }

private:
    std::string m_label;
    // A reference: the settings must outlive this object and stay where they are in memory.
    const RecordSettings& m_settings;
    std::mutex& m_mutex;
    Progress* m_progress;
    RecordingState m_paused; // as it was when it paused last
    std::string m_why;       // the latest reason of that pause
};

// Called once the recorder's run is over (in recordAll after the joins), so that the counts are
// final.
void printSummary(const CameraRecorder& recorder, const DropCounts& drops,
                  const RecordSettings& settings, Clock::time_point started, bool interrupted) {
    if (settings.quiet) {
        return;
    }
    const SegmentWriter& writer = recorder.writer();
    const long connections = recorder.connections();
    // The time since started, waits between connections included. The steady clock keeps it right
    // when the system time is set during the recording.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Holds only numbers and fixed words, so its length is bounded. The label and the directory
    // can be of any length and go through the stream below instead.
    char line[200];
    std::snprintf(line, sizeof line,
                  "%ld frames in %ld segment%s, %llu bytes, %.1f s, %ld connection%s",
                  writer.frames(), writer.segments(), writer.segments() == 1 ? "" : "s",
                  static_cast<unsigned long long>(writer.totalBytes()), seconds, connections,
                  connections == 1 ? "" : "s");
    // Two different losses: dropped frames were rejected by the parser, missed ones arrived while
    // the writer was paused.
    const std::string dropped = drops.summary();
    const std::uint64_t missed = writer.state().framesMissed;
    // Each optional part brings its own leading comma, so a recording without losses reads
    // straight on to the directory.
    std::cout << recorder.camera().label << ": " << line << (dropped.empty() ? "" : ", " + dropped)
              << (missed == 0 ? "" : ", " + std::to_string(missed) + " missed while paused")
              << ", into " << settings.directory << (interrupted ? " (interrupted)" : "")
              << std::endl;
}

// The error of a recording that holds no frame, "" for one that does.
std::string emptyRecording(const CameraRecorder& recorder, bool interrupted) {
    // One recorded frame is enough: the result is then empty even if the recording was interrupted
    // or had failures later.
    if (recorder.writer().frames() > 0) {
        return {};
    }
    std::string last = recorder.lastFailure();
    // A paused writer replaces the connection's last failure, since it explains the missing frames
    // more directly: the camera may well have sent some that could not be written.
    if (const RecordingState state = recorder.writer().state(); !state.recording) {
        last = "recording paused: " + state.error;
    }
    // An interrupt puts the last failure, if there is one, in parentheses. An end by --seconds
    // alone takes the form below, which names the failure or says that the camera sent nothing.
    if (interrupted) {
        return recorder.camera().label + ": no frame recorded before the interrupt" +
               (last.empty() ? "" : " (" + last + ")");
    }
    return recorder.camera().label +
           ": no frame recorded: " + (last.empty() ? "the camera sent none" : last);
}

// record --config without --device: every camera of the file, each on a
// thread of its own into DIR/ID, so that one camera's failures (a refused
// login, a camera that never answers) never hold up another. The exit
// status is 1 when any camera's recording failed or holds nothing.
int recordAll(std::vector<FileCamera> cameras, const RecordSettings& common) {
    // One copy per camera, since only the directory differs. The vector keeps its size from here
    // on, because each PauseLog holds a reference to its element.
    std::vector<RecordSettings> settings(cameras.size(), common);
    // All folders are prepared before any recorder exists, so an exception from one of them ends
    // the command before a camera is contacted. For DIR "rec" and the id "cam1" the folder is
    // rec/cam1.
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        settings[i].directory = (fs::path(common.directory) / cameras[i].id).string();
        prepareFolder(settings[i].directory);
    }
    // The setting holds for the whole process, so doing it once before the threads start covers
    // every camera.
    std::signal(SIGXFSZ, SIG_IGN);
    const Interrupts interrupts("mxpeg record", common.quiet, true);
    const auto started = Clock::now();
    // Shared by all the threads through a reference. It captures locals of this function, which
    // stay valid because every thread is joined before the return. With seconds at 0 there is no
    // time limit, only the interrupt.
    const std::function<bool()> stop = [&] {
        return interrupts.requested() ||
               (common.seconds > 0 &&
                Clock::now() - started >= std::chrono::duration<double>(common.seconds));
    };
    std::mutex logMutex;
    // Everything one camera's thread works with. Members are destroyed in reverse order, so the
    // recorder goes before the log, the drops and the pause log that it was given. The error is
    // written by the thread and read by this function only after the join.
    struct Job {
        std::unique_ptr<RecordLog> log;
        std::unique_ptr<DropCounts> drops;
        std::unique_ptr<PauseLog> pauses;
        std::unique_ptr<CameraRecorder> recorder;
        std::string error;
        std::thread thread;
    };
    // Sized once and not grown afterwards: the threads keep references to the elements, which a
    // reallocation would leave dangling.
    std::vector<Job> jobs(cameras.size());
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        Job& job = jobs[i];
        const std::string& label = cameras[i].camera.label;
        // No progress line here, as several cameras would overwrite one another's count.
        job.log = std::make_unique<RecordLog>(label, common.quiet, logMutex, nullptr);
        job.drops = std::make_unique<DropCounts>(label, common.quiet);
        job.recorder =
            std::make_unique<CameraRecorder>(cameras[i].camera, settings[i], *job.drops, *job.log);
        // Closes the circle: the recorder was built with this log, and the log now reads its frame
        // count from the recorder.
        job.log->recorder = job.recorder.get();
        job.pauses = std::make_unique<PauseLog>(label, settings[i], logMutex, nullptr);
        // Registered before the thread starts, so the first pause is reported too. The raw pointer
        // is good for as long as the job, which owns both sides.
        job.recorder->onStateChange(
            [pauses = job.pauses.get()](const RecordingState& now) { pauses->changed(now); });
    }
    // A loop of its own, after all recorders are built: were a constructor to throw with threads
    // already running, destroying a joinable std::thread would terminate the process.
    for (Job& job : jobs) {
        job.thread = std::thread([&job, &stop] {
            // An exception that leaves a thread's function ends the whole process, and with it the
            // other cameras' recordings. It is kept as text and reported after the join.
            try {
                job.recorder->run(stop);
            } catch (const std::exception& failure) {
                job.error = failure.what();
            }
        });
    }
    int status = kExitSuccess;
    // All threads are joined before anything is printed, so the summaries stand together in the
    // order of the cameras. A camera that fails early therefore has its error reported only when
    // the last one has ended.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].thread.join();
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Job& job = jobs[i];
        printSummary(*job.recorder, *job.drops, settings[i], started, interrupts.requested());
        // An exception's text goes before the check for an empty recording, so a camera gets one
        // error line and the more specific one.
        if (job.error.empty()) {
            job.error = emptyRecording(*job.recorder, interrupts.requested());
        }
        if (!job.error.empty()) {
            // Printed under quiet too, unlike the summary above.
            std::cerr << "mxpeg: " << job.error << std::endl;
            status = kExitRuntimeError;
        }
    }
    return status;
}

} // namespace

// Built at the first call and kept until the program ends, so the reference stays valid. runRecord
// and its helpers ask for the options by these names as strings: renaming one here without
// changing it there compiles, but the option is no longer found.
const CommandDefinition& recordDefinition() {
    static const CommandDefinition definition{
        "record",
        "(URL | --ip HOST [--port P] [--channel NAME] [--fps N] [--user NAME --password-file "
        "FILE]\n"
        "       | --config FILE|DIR [--device ID]) -o DIR [--segment 10m] [--keep 24h|10GB|N]\n"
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
        "stream kind and login, as the plug-in takes them; without --device every\n"
        "camera of the file is recorded, each into DIR/ID on a thread of its own, so\n"
        "that one camera's failures never hold up another. A recording that ends\n"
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
            {"device", 0, true, "ID",
             "... with this id (without it: every camera of the file, each into DIR/ID)"},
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

// Goes from options to settings, then to a camera from one of three sources (URL, --ip or camera
// file), then to the login, and only then to the folder and the recording. The usage errors thrown
// here all come before the folder is touched, so a wrong command line leaves the disk as it was.
int runRecord(const Arguments& arguments) {
    const std::optional<vdm::http::CameraUrl> url = cameraUrlOperand(arguments);
    const bool byAddress = arguments.cameraByAddress();
    RecordSettings settings;
    const auto directory = arguments.value("output");
    // An empty value is refused like a missing one: joined with a camera's id it would give a
    // folder in the current directory.
    if (!directory || directory->empty()) {
        throw UsageError("no output directory: -o DIR is required");
    }
    settings.directory = *directory;
    if (const auto segment = arguments.value("segment")) {
        // The upper limit goes into the parser, so a length beyond it gives no value and ends in
        // the same message as text that is no duration. Without the option the default of
        // RecordSettings stands.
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
    // 0 stands for no limit; the stop functions compare the time only when the value is greater.
    settings.seconds = secondsOption(arguments, "seconds", 0.0);
    settings.quiet = arguments.quiet();

    Camera camera;
    if (url) {
        camera.ip = url->host;
        camera.port = url->port;
        camera.channel = url->camera.value_or("right");
        camera.fps = url->fps.value_or(20);
        // True only when the URL states the choice and it is false. A URL that says nothing about
        // it leaves this false, the same as one that asks for MxPEG.
        camera.full = url->mxpeg.has_value() && !*url->mxpeg;
        camera.user = url->user;
        camera.tls = url->tls;
        // With a URL the scheme alone decides about TLS, so a second statement is refused instead
        // of being weighed against it.
        if (arguments.has("tls")) {
            throw UsageError("--tls beside a camera URL: https:// says it");
        }
        // Refused rather than ignored: without TLS there is no certificate that the option could
        // check.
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
        // Read before the port, whose default depends on it: 443 with TLS, 80 without. An explicit
        // --port replaces either.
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
        // Neither a URL nor an address was given, so the camera has to come from a file; --device
        // alone does not say which.
        if (!arguments.has("config")) {
            throw UsageError("--device ID goes with --config FILE|DIR");
        }
        // The camera file supplies these values, so giving one here is an error and not an
        // override. The first one found, in the order of this list, is named in the message.
        for (const char* option :
             {"port", "channel", "fps", "user", "password-file", "tls", "tls-verify"}) {
            if (arguments.has(option)) {
                throw UsageError(std::string("--") + option +
                                 " goes with --ip; with --config the camera file says it");
            }
        }
        const CameraFile file(*arguments.value("config"));
        const hostapp::PluginHost host(file.directory());
        std::vector<FileCamera> cameras = fileCameras(file, host);
        if (const auto id = arguments.value("device")) {
            // Filters the list down to the id asked for. Should several entries share it, the
            // first of them is recorded.
            std::erase_if(cameras, [&](const FileCamera& c) { return c.id != *id; });
            if (cameras.empty()) {
                throw RuntimeError(file.file() + ": no camera with the id '" + *id + "'");
            }
            camera = cameras.front().camera;
        } else {
            // Has to be caught here: recordAll with no cameras would start no thread, find no
            // error and return success.
            if (cameras.empty()) {
                throw RuntimeError(file.file() +
                                   ": no camera in it (no [Camera] section with an Ip)");
            }
            // Ends the function here. The output directory becomes the parent of the cameras'
            // folders, and recordAll does its own preparation, signal handling and summaries, so
            // none of the steps below apply.
            return recordAll(std::move(cameras), settings);
        }
    }
    // A URL's user (decoded, already free of control characters) logs in as
    // --user does.
    const std::optional<std::string> user =
        url && !url->user.empty() ? std::optional<std::string>(url->user) : arguments.value("user");
    // For a camera given on the command line, a user in the URL goes before --user. With --config
    // both login options were already refused above, so nothing given is silently lost.
    if (!byAddress) {
        // The camera file gave the login, if any.
    } else if (user) {
        // Reached by --user with an empty value. A URL with an empty user does not count as having
        // one and falls back to --user.
        if (user->empty()) {
            throw UsageError("--user wants a name");
        }
        // The name can end up in an HTTP header line, which a line break inside it would cut
        // short.
        if (vdm::http::hasControlCharacters(*user)) {
            throw UsageError("--user: the user name contains control characters");
        }
        camera.user = *user;
        camera.password = passwordOption(arguments, *user, camera.label);
    } else if (arguments.has("password-file")) {
        // A password without a name cannot log in, so this is refused instead of recording without
        // a login.
        throw UsageError("--password-file goes with --user");
    }
    // Segments of an earlier recording stay: a recording continues beside them.
    prepareFolder(settings.directory);
    // A file size limit (ulimit -f) makes a write fail with EFBIG like a
    // full disk, instead of killing the recording with its segment open.
    std::signal(SIGXFSZ, SIG_IGN);
    // SIGHUP too: a recording whose terminal closes ends as at Ctrl-C.
    const Interrupts interrupts("mxpeg record", settings.quiet, true);
    // Taken after the folder is ready, so the time spent on finishing leftovers counts neither
    // against --seconds nor in the summary.
    const auto started = Clock::now();
    // One function for every wait: the connection asks it at each poll step.
    const std::function<bool()> stop = [&] {
        return interrupts.requested() ||
               (settings.seconds > 0 &&
                Clock::now() - started >= std::chrono::duration<double>(settings.seconds));
    };
    Progress progress("record", settings.quiet);
    std::mutex logMutex;
    // The log and the drops are declared before the recorder that takes them in its constructor,
    // so they also outlive it.
    RecordLog log(camera.label, settings.quiet, logMutex, &progress);
    DropCounts drops(camera.label, settings.quiet);
    CameraRecorder recorder(camera, settings, drops, log);
    log.recorder = &recorder;
    PauseLog pauses(camera.label, settings, logMutex, &progress);
    // Set before run, so that a write failing on the very first segment is reported as well.
    recorder.onStateChange([&pauses](const RecordingState& now) { pauses.changed(now); });
    try {
        // Stays in here until stop answers true or an exception leaves it. An exception other than
        // a refused login goes straight to the caller, without a summary.
        recorder.run(stop);
    } catch (const LoginRefused&) {
        // Asking again would be refused again: the recording ends.
        progress.finish();
        throw;
    }
    progress.finish();
    // Printed before the check for an empty recording, so that a failed run still shows its
    // connections and dropped frames, which help to explain why nothing was recorded.
    printSummary(recorder, drops, settings, started, interrupts.requested());
    // A recording that holds nothing is a failure, not an empty success: a
    // script that records for an hour must learn that the camera never sent.
    const std::string empty = emptyRecording(recorder, interrupts.requested());
    if (!empty.empty()) {
        // A single camera's failure is thrown for the caller to report, where recordAll prints it
        // and goes on to the next camera.
        throw RuntimeError(empty);
    }
    return kExitSuccess;
}

} // namespace mxpegcli
