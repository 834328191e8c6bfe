/*
 * Saves the pictures of a running capture session as numbered files, and turns command-line
 * options into the camera parameters for such a capture. writePictures reads and writes on the
 * calling thread while a Watcher thread follows the clock and the interrupt flag; the watcher
 * first records why it fired in an atomic, then wakes the reader through the session's
 * interrupt(). The option functions fill one CameraParameters step by step, and their order
 * matters: urlTlsOptions reads the TLS flag that applyCameraUrl stores, and loginOptions reads the
 * user, host and port that the earlier steps left.
 */
#include "PictureLoop.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <net/Json.h>

#include "TlsClient.h"

#include "Cli.h"
#include "Interrupt.h"
#include "OutputFolder.h"
#include "Progress.h"

namespace mxpegcli {

// 50 frames in 2 s give 25.0. An elapsed time of zero, as in a result that was never filled in,
// gives 0.0 instead of a division by zero.
double PictureLoopResult::framesPerSecond() const {
    const double s = elapsed.count();
    return s > 0 ? static_cast<double>(frames) / s : 0.0;
}

std::string PictureLoopResult::endText() const {
    switch (end) {
    case End::Count:
        return "";
    case End::Time:
        return "time up";
    case End::Interrupted:
        return "interrupted";
    case End::StreamEnded:
        return "the camera ended the stream";
    case End::Failed:
        return "failed";
    }
    return "";
}

// from_chars ignores the locale and skips no leading blanks, so the decimal sign is a point
// everywhere and " 5" is refused.
double secondsOption(const Arguments& arguments, const std::string& name, double fallback) {
    const auto value = arguments.value(name);
    if (!value) {
        return fallback;
    }
    double seconds = 0;
    const char* begin = value->data();
    const char* end = begin + value->size();
    const auto [last, error] = std::from_chars(begin, end, seconds);
    // The whole text has to be used up: "1.5" passes, while "10s" leaves last before end and is
    // refused. Writing !(seconds > 0) instead of seconds <= 0 also turns away NaN, which
    // from_chars can read; infinity fails the upper bound.
    if (error != std::errc() || last != end || !(seconds > 0) || seconds > 1e6) {
        throw UsageError("--" + name + " wants a number of seconds above 0 and at most 1000000, " +
                         "not '" + *value + "'");
    }
    return seconds;
}

// "a\r\nb\n" becomes "a; b". An empty line in the middle keeps its separator, so "a\n\nb" becomes
// "a; ; b".
std::string oneLine(const std::string& ctx) {
    std::string line;
    for (std::size_t i = 0; i < ctx.size(); ++i) {
        const char c = ctx[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < ctx.size() && ctx[i + 1] == '\n') {
                // Skips the second half of a CR LF pair, which would otherwise count as another
                // line end.
                ++i;
            }
            if (i + 1 < ctx.size()) {
                line += "; ";
            }
        } else {
            // The cast matters where char is signed: the bytes of a UTF-8 character are 0x80 and
            // up, would compare as negative and would all turn into question marks.
            line += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return line;
}

namespace {

// Ends the capture at the deadline or at Ctrl-C, whatever the camera does:
// the session's interrupt() wakes a ReadFrame that waits for a picture, so
// the reading loop sees the end at once. It looks at the interrupt flag
// every 50 ms (the flag has no wait of its own); its end is a notify.
class Watcher {
public:
    Watcher(hostapp::CaptureSession& session, const PictureLoopOptions& options,
            std::chrono::steady_clock::time_point started)
        : m_session(session), m_options(options), m_started(started),
          m_thread([this] { watch(); }) {}
    // m_done is set under the mutex, so it cannot slip in between the loop's test of it and the
    // wait, where the notify would be lost. The join keeps the members and the referenced session
    // and options in use only while they exist.
    ~Watcher() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    // Why the watcher ended the capture, if it did.
    std::optional<PictureLoopResult::End> fired() const {
        const int f = m_fired.load();
        if (f == 0) {
            return std::nullopt;
        }
        return f == 1 ? PictureLoopResult::End::Time : PictureLoopResult::End::Interrupted;
    }

private:
    void watch() {
        using Clock = std::chrono::steady_clock;
        // Counted from the moment the capture was asked to start, not from the start of this
        // thread. With the 1000000 s that secondsOption allows at most, the value is 1e15 ns,
        // which fits easily in 64 bits. Without a limit the deadline is computed but not used.
        const auto deadline = m_started + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(m_options.seconds));
        std::unique_lock lock(m_mutex);
        while (!m_done) {
            // Time is tested before the interrupt flag, so when both are due in the same pass the
            // capture ends as "time up".
            if (m_options.seconds > 0 && Clock::now() >= deadline) {
                m_fired.store(1);
                break;
            }
            if (m_options.interrupts != nullptr && m_options.interrupts->requested()) {
                m_fired.store(2);
                break;
            }
            // The wait is cut short at the deadline: with 20 ms left it lasts 20 ms, not 50, so a
            // time limit is not overrun by a polling interval.
            auto until = Clock::now() + std::chrono::milliseconds(50);
            if (m_options.seconds > 0 && deadline < until) {
                until = deadline;
            }
            m_wake.wait_until(lock, until);
        }
        // The session is called with the mutex released. m_fired is already set by then, so a read
        // that returns because of interrupt() finds the reason in fired(). When the loop ended
        // through m_done instead, m_fired is still 0 and the session is left alone.
        lock.unlock();
        if (m_fired.load() != 0) {
            m_session.interrupt();
        }
    }

    hostapp::CaptureSession& m_session;
    const PictureLoopOptions& m_options;
    std::chrono::steady_clock::time_point m_started;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Guarded by m_mutex, unlike m_fired, which the reading thread loads without a lock and which
    // is therefore atomic.
    bool m_done = false;
    std::atomic<int> m_fired{0}; // 1: time up, 2: interrupted
    std::thread m_thread;        // last: starts when the rest is ready
};

} // namespace

// The JSON is put together by hand. Only the file name and the CTX text can hold characters that
// need escaping, so only they go through appendJsonString; the rest is digits and fixed text.
std::string sidecarLine(const std::string& file, const hostapp::CapturedPicture& picture,
                        long readNumber) {
    using namespace std::chrono;
    const auto since = picture.wallTime().time_since_epoch();
    // floor rounds down for times before 1970 too, which keeps the milliseconds between 0 and 999:
    // 1.25 s splits into 1 and 250, and -0.25 s into -1 and 750.
    const auto secondsSince = floor<seconds>(since);
    const auto millis = duration_cast<milliseconds>(since - secondsSince).count();
    const std::time_t whole = static_cast<std::time_t>(secondsSince.count());
    std::tm utc{};
    // gmtime_r fills the caller's struct instead of a shared static one, so other threads cannot
    // disturb it. Its years count from 1900 and its months from 0: tm_year 126 with tm_mon 11
    // prints as 2026-12.
    gmtime_r(&whole, &utc);
    char time[64];
    std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    const auto sequence = picture.sequence().value_or(static_cast<std::uint64_t>(readNumber));
    std::string line = "{\"file\": ";
    net::appendJsonString(line, file);
    line += ", \"sequence\": " + std::to_string(sequence);
    if (const auto dropped = picture.picturesDropped()) {
        line += ", \"dropped\": " + std::to_string(*dropped);
    }
    line += std::string(", \"time\": \"") + time +
            "\", \"width\": " + std::to_string(picture.width()) +
            ", \"height\": " + std::to_string(picture.height()) + ", \"ctx\": ";
    net::appendJsonString(line, picture.ctx());
    line += "}";
    return line;
}

// The session has to be running already. Each way out of the loop sets result.end first, except
// for a file that cannot be written, which leaves as an exception.
PictureLoopResult writePictures(hostapp::CaptureSession& session, const PictureLoopOptions& options,
                                std::chrono::steady_clock::time_point started) {
    using Clock = std::chrono::steady_clock;
    PictureLoopResult result;
    std::ofstream sidecar;
    // Opened before the first read, so a path that cannot be written is reported before any
    // picture is taken.
    if (!options.sidecar.empty()) {
        sidecar.open(options.sidecar, options.appendSidecar ? std::ios::app : std::ios::trunc);
        if (!sidecar) {
            throw RuntimeError(options.sidecar + ": cannot write: " + std::strerror(errno));
        }
    }
    PictureWriter writer(options.format, 90, options.pngLevel);
    Progress progress(options.label, options.quiet);
    progress.setTotal(options.frames);
    hostapp::CapturedPicture picture;
    {
        // The watcher lives only in this block. Leaving it, by break or by exception, joins the
        // thread, so interrupt() can no longer arrive when session.stop() runs below.
        const Watcher watcher(session, options, started);
        for (;;) {
            // Tested before the watcher's verdict: when the last wanted picture is written just as
            // the time runs out, the capture still ends as complete.
            if (options.frames > 0 && result.frames >= options.frames) {
                result.end = PictureLoopResult::End::Count;
                break;
            }
            // Asked before each read as well, so a session that has a picture ready every time
            // still stops at the limit.
            if (const auto fired = watcher.fired()) {
                result.end = *fired;
                break;
            }
            bool got = false;
            try {
                got = session.next(picture);
            } catch (const hostapp::HostError& error) {
                // An error that was pending when the watcher stopped the
                // capture is still the capture's end: reported, not hidden
                // behind "time up".
                result.end = PictureLoopResult::End::Failed;
                result.failure = error.what();
                break;
            }
            if (!got) {
                // A read without a picture means either that the watcher woke it or that the
                // stream is over; fired() tells the two apart.
                const auto fired = watcher.fired();
                result.end = fired ? *fired : PictureLoopResult::End::StreamEnded;
                break;
            }
            // result.frames is still the count before this picture, so with firstNumber 8 the
            // first file is number 8 and the next one 9.
            const std::string path =
                frameFileName(options.directory, options.firstNumber + result.frames,
                              extensionOf(options.format));
            // The view only points into picture, so the file has to be finished before the next
            // session.next() reuses that object.
            writeWhole(path, [&](const std::string& partial) {
                writer.write(partial, PictureView{picture.rgb(), picture.width(), picture.height(),
                                                  picture.bytesPerRow()});
            });
            // Raised before the sidecar line, which takes it as the 1-based read number. That
            // number starts at 1 in each capture, even where --append lets the file numbers go on
            // from 8.
            ++result.frames;
            if (sidecar.is_open()) {
                // One whole line per picture, on disk before the next read.
                sidecar << sidecarLine(std::filesystem::path(path).filename().string(), picture,
                                       result.frames)
                        << "\n"
                        << std::flush;
                // Tested after the flush, so that a full disk shows here, at the picture
                // concerned, and not when the stream is closed.
                if (!sidecar) {
                    throw RuntimeError(options.sidecar + ": cannot write");
                }
            }
            result.width = picture.width();
            result.height = picture.height();
            // A picture without a count keeps the last known one instead of setting it back to 0.
            result.dropped = picture.picturesDropped().value_or(result.dropped);
            if (!picture.ctx().empty()) {
                ++result.ctxPictures;
                result.latestCtx = picture.ctx();
            }
            progress.update(result.frames);
        }
    }
    progress.finish();
    session.stop();
    // Taken after stop(), so the rate covers connecting and stopping as well as reading.
    result.elapsed = Clock::now() - started;
    return result;
}

// The names have to match those that loginOptions looks up, and the defaults in the help text are
// written out by hand.
std::vector<OptionDefinition> withLoginOptions(std::vector<OptionDefinition> options) {
    options.push_back({"user", 0, true, "NAME", "the camera's login: user name"});
    options.push_back({"password-file", 0, true, "FILE",
                       "the login's password: the first line of FILE (kept out of the "
                       "process list and the shell history)"});
    options.push_back({"first-picture-timeout", 0, true, "S",
                       "seconds to wait for the camera's first picture (default 10; 0: no "
                       "limit)"});
    return options;
}

// The checks run from the number of operands to the parse and then to the conflicting options, so
// the user hears first about the operand itself. An empty result means no operand was given, never
// a bad one.
std::optional<vdm::http::CameraUrl> cameraUrlOperand(const Arguments& arguments) {
    const std::vector<std::string>& operands = arguments.operands();
    if (operands.empty()) {
        return std::nullopt;
    }
    if (operands.size() > 1) {
        throw UsageError("unexpected operand '" + operands[1] + "': one camera URL at most");
    }
    // Beside --ip or --config an operand that is no URL at all is just one
    // too many.
    if ((arguments.has("ip") || arguments.has("config")) &&
        operands[0].find("://") == std::string::npos) {
        throw UsageError("unexpected operand '" + operands[0] + "'");
    }
    std::string error;
    std::optional<vdm::http::CameraUrl> url = vdm::http::parseCameraUrl(operands[0], &error);
    if (!url) {
        throw UsageError("camera URL: " + error);
    }
    struct Excluded {
        const char* option;
        const char* instead;
    };
    static constexpr Excluded kExcluded[] = {
        {"ip", "the URL names the camera"},
        {"port", "the port goes in the URL: http://HOST:PORT/"},
        {"channel", "the camera name goes in the URL: ?camera=NAME"},
        {"full", "the stream kind goes in the URL: ?stream=full"},
        {"fps", "the frame rate goes in the URL: ?fps=N"},
        {"config", "a URL and a camera file exclude each other"},
        {"device", "a URL and a camera file exclude each other"},
    };
    // The first conflict in table order is the one reported, with the hint that says where the
    // setting goes instead.
    for (const Excluded& e : kExcluded) {
        if (arguments.has(e.option)) {
            throw UsageError(std::string("--") + e.option + " beside a camera URL: " + e.instead);
        }
    }
    // A URL without a user may still have --user beside it; loginOptions then takes the name from
    // the option.
    if (!url->user.empty() && arguments.has("user")) {
        throw UsageError("--user beside a camera URL that names its user: give the user once");
    }
    return url;
}

void applyCameraUrl(const vdm::http::CameraUrl& url, hostapp::CameraParameters& camera) {
    camera.ip = url.host;
    camera.port = url.port;
    camera.channel = url.camera.value_or("");
    // mxpeg has three states. Only a URL that explicitly asks for the full stream gives true here;
    // one that does not mention the stream kind leaves full off.
    camera.full = url.mxpeg.has_value() && !*url.mxpeg;
    camera.fps = url.fps;
    camera.user = url.user;
    camera.tls = url.tls;
}

std::vector<OptionDefinition> withTlsOptions(std::vector<OptionDefinition> options) {
    options.push_back(
        {"tls", 0, false, "", "TLS to the camera (TLS 1.2 or later; port 443 unless --port)"});
    options.push_back({"tls-verify", 0, true, "MODE",
                       "how the camera's certificate is checked: system (the system's CA "
                       "store, the default), a CA file, sha256:FINGERPRINT (a pinned "
                       "certificate) or off (warned at each connection)"});
    return options;
}

std::string tlsVerifyOption(const Arguments& arguments) {
    const auto value = arguments.value("tls-verify");
    if (!value) {
        return "system";
    }
    std::string error;
    // Only the verdict of the parse is used; the text itself is passed on as the user typed it.
    if (!vdm::tls::parseVerify(*value, &error)) {
        throw UsageError("--tls-verify: " + error);
    }
    return *value;
}

void tlsOptions(const Arguments& arguments, hostapp::CameraParameters& camera) {
    if (!arguments.has("tls")) {
        if (arguments.has("tls-verify")) {
            throw UsageError("--tls-verify goes with --tls");
        }
        return;
    }
    camera.tls = true;
    camera.tlsVerify = tlsVerifyOption(arguments);
    // An explicit --port is not touched here, whatever the order of the two options on the command
    // line.
    if (!arguments.has("port")) {
        camera.port = 443;
    }
}

// Call it after applyCameraUrl, which sets camera.tls from the scheme. No default port is set
// here, since the port came with the URL.
void urlTlsOptions(const Arguments& arguments, hostapp::CameraParameters& camera) {
    if (arguments.has("tls")) {
        throw UsageError("--tls beside a camera URL: https:// says it");
    }
    if (arguments.has("tls-verify")) {
        if (!camera.tls) {
            throw UsageError("--tls-verify goes with an https:// camera URL");
        }
        camera.tlsVerify = tlsVerifyOption(arguments);
    }
}

// --user is looked at first, then the user of a camera URL; cameraUrlOperand refuses the two
// together, so no choice between different names arises.
void loginOptions(const Arguments& arguments, hostapp::CameraParameters& camera) {
    std::optional<std::string> user = arguments.value("user");
    if (!user && !camera.user.empty()) {
        user = camera.user; // named by a camera URL
    }
    if (user) {
        if (user->empty()) {
            throw UsageError("--user wants a name");
        }
        camera.user = *user;
        // The last argument describes the camera to passwordOption. It takes the port from
        // camera.port, or 80 when there is none, so the URL and TLS steps have to come before this
        // one.
        camera.password = passwordOption(
            arguments, *user,
            camera.ip.empty()
                ? std::string("the simulated camera")
                : "camera " + hostapp::joinAddress(camera.ip, camera.port.value_or(80)));
    } else if (arguments.has("password-file")) {
        throw UsageError("--password-file goes with --user");
    }
    // Set only when given, so that otherwise the parameter keeps the value it already has. 0 is
    // accepted, and the upper bound of 86400 s is one day.
    if (arguments.has("first-picture-timeout")) {
        camera.firstPictureTimeout =
            static_cast<int>(arguments.integer("first-picture-timeout", 10, 0, 86400));
    }
}

} // namespace mxpegcli
