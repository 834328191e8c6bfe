/*
 * Turns the pictures of a running capture into numbered files and reports how the run ended. The
 * loop takes one picture at a time from the session, writes it, and keeps counts, size and latest
 * CTX text in a RecordResult, whose small methods turn them into a rate and a phrase. Two text
 * helpers stand beside it: one checks a time limit given as an option, the other flattens a CTX
 * text.
 */
#include "Record.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "Cli.h"
#include "Interrupt.h"
#include "OutputFolder.h"
#include "Progress.h"

namespace mxpegcli {

double RecordResult::framesPerSecond() const {
    const double s = elapsed.count();
    // No elapsed time gives 0 instead of a division by zero; 100 frames in 5 s give 20.
    return s > 0 ? static_cast<double>(frames) / s : 0.0;
}

std::string RecordResult::endText() const {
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

double secondsOption(const Arguments& arguments, const std::string& name, double fallback) {
    const auto value = arguments.value(name);
    if (!value) {
        return fallback;
    }
    double seconds = 0;
    const char* begin = value->data();
    const char* end = begin + value->size();
    const auto [last, error] = std::from_chars(begin, end, seconds);
    // `last != end` refuses trailing text such as "10s". `!(seconds > 0)` also refuses NaN, which
    // `seconds <= 0` would let through.
    if (error != std::errc() || last != end || !(seconds > 0) || seconds > 1e6) {
        throw UsageError("--" + name + " wants a number of seconds above 0 and at most 1000000, " +
                         "not '" + *value + "'");
    }
    return seconds;
}

std::string oneLine(const std::string& ctx) {
    std::string line;
    for (std::size_t i = 0; i < ctx.size(); ++i) {
        const char c = ctx[i];
        if (c == '\r' || c == '\n') {
            // CR LF counts as one line end, so "a\r\nb\n" becomes "a; b".
            if (c == '\r' && i + 1 < ctx.size() && ctx[i + 1] == '\n') {
                ++i;
            }
            if (i + 1 < ctx.size()) {
                line += "; ";
            }
        } else {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would turn into '?'.
            line += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return line;
}

RecordResult recordPictures(hostapp::CaptureSession& session, const RecordOptions& options,
                            std::chrono::steady_clock::time_point started) {
    using Clock = std::chrono::steady_clock;
    RecordResult result;
    PictureWriter writer(options.format, 90, options.pngLevel);
    Progress progress(options.label, options.quiet);
    progress.setTotal(options.frames);
    hostapp::CapturedPicture picture;
    const auto limit = std::chrono::duration<double>(options.seconds);
    for (;;) {
        // The limits are tested before each read, so with 50 frames asked for, no 51st is fetched.
        // When several apply at once, the count wins over the time, and the time over an
        // interrupt.
        if (options.frames > 0 && result.frames >= options.frames) {
            result.end = RecordResult::End::Count;
            break;
        }
        if (options.seconds > 0 && Clock::now() - started >= limit) {
            result.end = RecordResult::End::Time;
            break;
        }
        if (options.interrupts != nullptr && options.interrupts->requested()) {
            result.end = RecordResult::End::Interrupted;
            break;
        }
        bool got = false;
        try {
            got = session.next(picture);
        } catch (const hostapp::HostError& error) {
            result.end = RecordResult::End::Failed;
            result.failure = error.what();
            break;
        }
        if (!got) {
            result.end = RecordResult::End::StreamEnded;
            break;
        }
        // `result.frames` still excludes this picture: with firstNumber 1, the first file gets
        // number 1.
        const std::string path = frameFileName(
            options.directory, options.firstNumber + result.frames, extensionOf(options.format));
        writeWhole(path, [&](const std::string& partial) {
            writer.write(partial, PictureView{picture.rgb(), picture.width(), picture.height(),
                                              picture.bytesPerRow()});
        });
        // Counted only after the write, which leaves the function by exception when it fails.
        ++result.frames;
        result.width = picture.width();
        result.height = picture.height();
        if (!picture.ctx().empty()) {
            ++result.ctxPictures;
            result.latestCtx = picture.ctx();
        }
        progress.update(result.frames);
    }
    progress.finish();
    session.stop();
    // Taken after stop(), so the time and the rate include the stopping.
    result.elapsed = Clock::now() - started;
    return result;
}

} // namespace mxpegcli
