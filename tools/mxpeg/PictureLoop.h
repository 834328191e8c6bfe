#pragma once

// The loop of demo and capture: pictures of a running capture into numbered
// files until a count, a time, the end of the stream or Ctrl-C. The capture
// itself is the host-application layer's (tools/hostapp).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <hostapp/CaptureSession.h>
#include <hostapp/PluginHost.h>

#include <CameraUrl.h>

#include "Cli.h"
#include "Pictures.h"

namespace mxpegcli {

class Arguments;
class Interrupts;

// How demo and capture write what they read.
struct PictureLoopOptions {
    std::string directory;
    long firstNumber = 1; // of the first file (--append continues a sequence)
    PictureFormat format = PictureFormat::Jpeg;
    int pngLevel = mximaging::kDefaultPngLevel;
    long frames = 0;      // stop after this many; 0: no limit
    double seconds = 0.0; // stop after this long; 0: no limit
    bool quiet = false;
    std::string label; // of the progress line, e.g. "capture"
    const Interrupts* interrupts = nullptr;
    // A JSON-lines file with one object per picture ("" for none), begun
    // afresh unless appendSidecar.
    std::string sidecar;
    bool appendSidecar = false;
};

struct PictureLoopResult {
    enum class End { Count, Time, Interrupted, StreamEnded, Failed };
    End end = End::Count;
    std::string failure; // End::Failed: the message
    long frames = 0;     // pictures read and written, files firstNumber.. on
    std::chrono::duration<double> elapsed{0};
    long ctxPictures = 0;  // pictures with a non-empty CTX text
    std::string latestCtx; // the last non-empty one
    int width = 0;         // of the last picture
    int height = 0;
    // Pictures lost before the last one read, as the plug-in counts them:
    // dropped by its frame queue while the host read too slowly, and frames
    // it dropped as damaged (0 when the images carry no count).
    std::uint64_t dropped = 0;

    double framesPerSecond() const;
    // "camera ended the stream", "interrupted", ... ("" for End::Count).
    std::string endText() const;
};

// The sidecar line of one picture, without its line end: {"file":
// "frame-000001.jpg", "sequence": 1, "dropped": 0, "time":
// "2026-12-25T03:00:00.123Z", "width": 640, "height": 480, "ctx":
// "camera=right\nframe=10\n"}. The sequence is the plug-in's number of the
// picture (it skips what was dropped), or `readNumber` when the image
// carries none; dropped is the plug-in's count of pictures lost so far
// (left out when the image carries none); the time is the host's clock,
// UTC, when ReadFrame returned.
std::string sidecarLine(const std::string& file, const hostapp::CapturedPicture& picture,
                        long readNumber);

// Reads pictures of the running capture into DIR/frame-NNNNNN.EXT (1-based,
// in the order ReadFrame returned them) until a limit of the options, the end
// of the stream, a failure or an interrupt. Each file is written under a
// temporary name and renamed when complete, so the directory never shows a
// partial picture. A file that cannot be written is a RuntimeError; a
// failure of the capture ends the loop with End::Failed. `started` is when
// the capture was asked to start: the time and rate count from there.
PictureLoopResult writePictures(hostapp::CaptureSession& session, const PictureLoopOptions& options,
                                std::chrono::steady_clock::time_point started);

// The value of a --seconds option: a number of seconds above 0 and at most
// a million (fractions allowed), or `fallback` when the option is absent;
// UsageError otherwise.
double secondsOption(const Arguments& arguments, const std::string& name, double fallback);

// --user NAME (or the user a camera URL already put into camera.user),
// --password-file FILE (its first line) and --first-picture-timeout S into
// the camera's parameters; UsageError for a password file without a user.
void loginOptions(const Arguments& arguments, hostapp::CameraParameters& camera);

// The camera URL operand of capture, serve and record
// (http(s)://[user@]host[:port]/[?camera=NAME&fps=N&stream=MxPEG|full]);
// nullopt without an operand. UsageError for a second operand, a URL that
// does not parse (with the reason, never its password), and for the
// options the URL stands for beside it (--ip, --port, --channel, --full,
// --fps, --config, --device; --user when the URL names a user).
std::optional<vdm::http::CameraUrl> cameraUrlOperand(const Arguments& arguments);

// The URL's camera as Connect parameters: the host, its port (the scheme's
// when none was given), and what the query and the user name.
void applyCameraUrl(const vdm::http::CameraUrl& url, hostapp::CameraParameters& camera);

// `options` with the three options above appended.
std::vector<OptionDefinition> withLoginOptions(std::vector<OptionDefinition> options);

// --tls and --tls-verify MODE into the camera's parameters (--tls without
// --port: port 443); UsageError for --tls-verify without --tls or a MODE
// that does not parse.
void tlsOptions(const Arguments& arguments, hostapp::CameraParameters& camera);
// The same beside a camera URL, whose scheme says whether TLS is used:
// --tls-verify only with an https URL, --tls not at all.
void urlTlsOptions(const Arguments& arguments, hostapp::CameraParameters& camera);
// `options` with --tls and --tls-verify appended.
std::vector<OptionDefinition> withTlsOptions(std::vector<OptionDefinition> options);
// The value of --tls-verify as the plug-in takes it ("system" when absent);
// UsageError for one that does not parse.
std::string tlsVerifyOption(const Arguments& arguments);

// A CTX text on one line: line ends become "; ", a trailing one is dropped.
std::string oneLine(const std::string& ctx);

} // namespace mxpegcli
