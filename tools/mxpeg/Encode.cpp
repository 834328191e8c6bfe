// mxpeg encode: the project's stream writer as a command. Writes a synthetic
// moving scene, or a sequence of PPM pictures, into an MxPEG stream file.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include "Commands.h"
#include "Interrupt.h"
#include "OutputFolder.h"
#include "Pictures.h"
#include "Progress.h"

namespace mxpegcli {

namespace {

// A stream size is two 16-bit fields in SOF0, but the decoding pipeline
// takes at most 8192 x 8192; writing what it refuses helps nobody.
constexpr int kMaxSide = 8192;
// Ten million frames: many days at 25 frames per second.
constexpr std::int64_t kMaxFrames = 10'000'000;

// Writes the stream to a file or to standard output ("-"). A file is written
// as FILE.part and renamed by close(); until then nothing has the final name,
// and an output that is not closed (a failure, Ctrl-C) is removed.
class StreamOutput {
public:
    // Members are initialized in the order of their declaration, so m_toFile has to stay declared
    // before m_file, whose initializer reads it.
    explicit StreamOutput(const std::string& path)
        : m_path(path), m_toFile(path != "-"),
          m_file(m_toFile ? std::fopen((path + ".part").c_str(), "wb") : stdout) {
        // A constructor that throws gets no destructor call, so a failed open does not go on to
        // discardPart.
        if (m_file == nullptr) {
            throw RuntimeError(path + ": cannot write: " + std::strerror(errno));
        }
    }
    // The file is closed before its part is discarded, as some platforms refuse to remove an open
    // file. Standard output is left open. After close() m_file is null, so nothing is closed
    // twice.
    ~StreamOutput() {
        if (m_file != nullptr && m_toFile) {
            std::fclose(m_file);
        }
        if (m_toFile && !m_committed) {
            discardPart(m_path);
        }
    }
    StreamOutput(const StreamOutput&) = delete;
    StreamOutput& operator=(const StreamOutput&) = delete;

    // A short count is a failure, so m_bytes grows by whole buffers that were accepted. Buffered
    // data may still fail to reach the disk, which shows in close().
    void write(const std::vector<std::uint8_t>& bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size()) {
            throw RuntimeError(m_path + ": cannot write: " + std::strerror(errno));
        }
        m_bytes += bytes.size();
    }
    void close() {
        std::FILE* file = m_file;
        // Cleared before the call because a stream is gone after fclose even when fclose fails;
        // the destructor must not close it again.
        m_file = nullptr;
        // Closing or flushing pushes out the buffered rest, so a full disk may show up here first.
        // The result decides whether the part may take the final name.
        const bool good = m_toFile ? std::fclose(file) == 0 : std::fflush(file) == 0;
        if (!good) {
            throw RuntimeError(m_path + ": cannot write: " + std::strerror(errno));
        }
        if (m_toFile) {
            commitPart(m_path);
            // Set after the rename: if commitPart throws, the destructor still discards the part.
            m_committed = true;
        }
    }
    std::uint64_t bytes() const { return m_bytes; }

private:
    std::string m_path;
    bool m_toFile;
    bool m_committed = false;
    std::FILE* m_file;
    std::uint64_t m_bytes = 0;
};

} // namespace

const CommandDefinition& encodeDefinition() {
    static const CommandDefinition definition{
        "encode",
        "-o FILE [--size WxH] [--fps N] [--frames N] [--quality Q] [--partial] [--mode 420|422] "
        "[INPUT.ppm ...]",
        "write a synthetic scene or PPM pictures as an MxPEG stream",
        "Writes an MxPEG stream file with the project's stream writer: a synthetic\n"
        "moving scene, or, when PPM pictures are given, one frame per picture (all of\n"
        "one size). Every frame carries an \"MXF\" comment (stamp in microseconds at the\n"
        "given rate, frame number) and a text comment with the CTX line \"frame=N\".\n"
        "FILE '-' writes to standard output. FILE is written as FILE.part and renamed\n"
        "when complete: a failure leaves no file, and Ctrl-C stops, removes FILE.part\n"
        "and exits 130.",
        {
            {"output", 'o', true, "FILE", "the stream file to write (required)"},
            {"size", 0, true, "WxH", "picture size of the synthetic scene (default 640x480)"},
            {"fps", 0, true, "N", "frame rate for the MXF stamps (default 25)"},
            {"frames", 0, true, "N", "number of synthetic frames (default 100)"},
            {"quality", 0, true, "Q", "JPEG quality 1..100 (default 80)"},
            {"partial", 0, false, "", "code only changed tiles after the first frame (4:2:0)"},
            {"mode", 0, true, "420|422", "chroma sampling (default 420)"},
            {"seed", 0, true, "S", "seed of the synthetic scene (default 1)"},
            {"http", 0, false, "", "start with an HTTP response head, as a camera answers"},
        }};
    return definition;
}

int runEncode(const Arguments& arguments) {
    const auto output = arguments.value("output");
    if (!output || output->empty()) {
        throw UsageError("no output file: -o FILE is required");
    }
    const std::vector<std::string>& pictures = arguments.operands();
    // Tests whether the options were given, not their values: even --frames 100, equal to the
    // default, is refused beside pictures.
    if (!pictures.empty() && (arguments.has("size") || arguments.has("frames"))) {
        throw UsageError("--size and --frames are for the synthetic scene; with pictures the "
                         "pictures give both");
    }
    mxpegwriter::WriterConfig config;
    config.width = 640;
    config.height = 480;
    // Without --size the 640x480 set above stays; with it parseSize overwrites both sides.
    if (const auto size = arguments.value("size")) {
        parseSize(*size, "--size", kMaxSide, config.width, config.height);
    }
    // The lower bound of 1 also protects the stamp computation below, which divides by fps.
    const auto fps = arguments.integer("fps", 25, 1, 1000);
    // The upper bound keeps each frame number of a synthetic scene within the int that
    // scene->frame takes.
    const auto frames = arguments.integer("frames", 100, 1, kMaxFrames);
    config.quality = static_cast<int>(arguments.integer("quality", 80, 1, 100));
    config.partial = arguments.has("partial");
    const std::string mode = arguments.value("mode").value_or("420");
    if (mode != "420" && mode != "422") {
        throw UsageError("--mode wants 420 or 422, not '" + mode + "'");
    }
    config.mode =
        mode == "422" ? mxpegwriter::SamplingMode::Y21U11V11 : mxpegwriter::SamplingMode::Y22U11V11;
    // Zero as the lower bound keeps the later cast to an unsigned seed exact.
    const auto seed = arguments.integer("seed", 1, 0, INT64_MAX);

    // With pictures the first one fixes the stream's size.
    std::optional<mxpegwriter::RgbImage> first;
    // Read before the writer is built, which needs the size, and before the output is opened, so
    // an unreadable first picture leaves no part file behind. The pixels are kept for frame 0
    // instead of being read twice.
    if (!pictures.empty()) {
        first = readPpm(pictures[0], kMaxSide, kMaxSide);
        config.width = first->width;
        config.height = first->height;
    }
    mxpegwriter::StreamWriter writer(config);
    std::unique_ptr<mxpegwriter::SceneGenerator> scene;
    // With pictures the pointer stays null, and the frame loop takes that as the sign to read
    // files.
    if (pictures.empty()) {
        scene = std::make_unique<mxpegwriter::SceneGenerator>(config.width, config.height,
                                                              static_cast<std::uint64_t>(seed),
                                                              mxpegwriter::SceneOptions{});
    }

    // Set up before the output is opened, so that an interrupt during writing is noticed by the
    // loop, which can then leave through the destructors.
    const Interrupts interrupts("mxpeg encode", arguments.quiet());
    StreamOutput stream(*output);
    // The head has to precede the first frame, and its bytes count in the total of the summary.
    if (arguments.has("http")) {
        stream.write(writer.httpHead());
    }
    Progress progress("encode", arguments.quiet());
    // With pictures their number sets the length, and the default of 100 frames plays no part.
    const std::int64_t count =
        pictures.empty() ? frames : static_cast<std::int64_t>(pictures.size());
    progress.setTotal(static_cast<long>(count));
    std::int64_t fullFrames = 0;
    for (std::int64_t f = 0; f < count; ++f) {
        // Asked once per frame, between two writes, so what has gone to standard output ends with
        // a whole frame.
        if (interrupts.requested()) {
            progress.finish();
            if (!arguments.quiet()) {
                std::cerr << "mxpeg: encode: interrupted after " << f << " of " << count
                          << " frames; "
                          << (*output == "-" ? std::string("standard output") : *output)
                          << (*output == "-" ? " ends after the last whole frame\n"
                                             : " not written\n");
            }
            // Returns without close(): the StreamOutput destructor then removes the part file, and
            // the final name is not touched.
            return kExitInterrupted;
        }
        mxpegwriter::RgbImage picture;
        if (scene) {
            picture = scene->frame(static_cast<int>(f));
        } else if (f == 0) {
            // Moves the pixels out, so first must not be used again; the checks and the summary
            // take the size from config instead.
            picture = std::move(*first);
        } else {
            const std::string& path = pictures[static_cast<std::size_t>(f)];
            // Later pictures are read one at a time, so memory use does not grow with their
            // number. A bad one is found only when its turn comes, and the exception then discards
            // the frames already written to a part file.
            picture = readPpm(path, kMaxSide, kMaxSide);
            if (picture.width != config.width || picture.height != config.height) {
                throw RuntimeError(path + ": " + std::to_string(picture.width) + "x" +
                                   std::to_string(picture.height) + ", but the stream is " +
                                   std::to_string(config.width) + "x" +
                                   std::to_string(config.height));
            }
        }
        mxpegwriter::FrameExtras extras;
        extras.ctxLines = {"frame=" + std::to_string(f)};
        // Stamps in microseconds: frame f is shown f / fps seconds in.
        extras.mxf = mxpegwriter::MxfValues{static_cast<std::uint64_t>(f) * 1'000'000u /
                                                static_cast<std::uint64_t>(fps),
                                            static_cast<std::uint32_t>(f)};
        stream.write(writer.encodeFrame(picture, extras));
        // Refers to the frame just encoded, so it must be asked before the next encodeFrame. A
        // frame without a bitmask is counted as full; the summary takes the others as partial, so
        // 100 frames with 5 full ones give 95.
        if (!writer.lastFrameHadBitmask()) {
            ++fullFrames;
        }
        progress.update(static_cast<long>(f + 1));
    }
    // Closed before the summary is printed: if the last flush or the rename fails, the exception
    // prevents a report of success.
    stream.close();
    progress.finish();
    if (!arguments.quiet()) {
        // With the stream on standard output the summary must not mix into it.
        std::ostream& out = *output == "-" ? std::cerr : std::cout;
        out << (*output == "-" ? std::string("standard output") : *output) << ": " << count
            << " frames, " << config.width << "x" << config.height
            << (mode == "422" ? " 4:2:2" : " 4:2:0") << ", quality " << config.quality << ", "
            << fullFrames << " full and " << count - fullFrames << " partial, " << stream.bytes()
            << " bytes\n";
    }
    return kExitSuccess;
}

} // namespace mxpegcli
