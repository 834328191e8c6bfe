// mxpeg decode: decodes a stream file with the pipeline a capture uses and
// writes every decoded frame as a picture file.

#include <cstdint>
#include <deque>
#include <iostream>
#include <memory>
#include <utility>

#include <mxpeg/IMemoryWriter.h>
#include <mxpeg/IRecyclesSegments.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>
#include <mxpeg/SegmentPool.h>

#include "Commands.h"
#include "Interrupt.h"
#include "OutputFolder.h"
#include "Pictures.h"
#include "Pipeline.h"
#include "Progress.h"

namespace mxpegcli {

namespace {

// Quality of JPEG output: the decoded picture is already lossy, and 90 keeps
// a second generation's loss below what the eye sees.
constexpr int kJpegQuality = 90;

// The end of the chain for --null, where nothing reads the pixels: each
// segment keeps its geometry, its text and a buffer of its size, but the
// dumper's rows are not copied into it (the buffer's bytes are undefined).
// Buffers given back are handed out again, so a run allocates only the few
// that are in flight at once.
class DiscardingWriter final : public mxmObject,
                               public virtual mx::IMemoryWriter,
                               public virtual mx::IRecyclesSegments {
public:
    // ISupportsMemorySpecification: there is no memory to specify.
    void setMemory(unsigned char* block, std::uint64_t) override { delete[] block; }
    // No block is kept, so the caller gets a null pointer and size 0, and there is nothing for it
    // to free.
    void getMemory(unsigned char*& block, std::uint64_t& size) override {
        block = nullptr;
        size = 0;
    }
    void appendMemoryChunk(const unsigned char*, std::uint64_t) override {}
    // Answers true with no data on each call, the same answer fetchSegment gives when its queue is
    // empty.
    bool takeMemoryChunk(unsigned char*& data, std::uint64_t& size) override {
        data = nullptr;
        size = 0;
        return true;
    }
    void setQueueMode(bool) override {}
    void setNonBlockingTake(bool, int) override {}

    // ISegmentedStreamReceiver: counts the bytes instead of keeping them.
    void receiveBytes(const unsigned char* data, int count) override {
        // The count is signed: a negative one cast to 64 bits would become a huge size, so only
        // positive counts with real data are added.
        if (data != nullptr && count > 0) {
            m_bytes += static_cast<std::uint64_t>(count);
        }
    }
    // Turns the bytes counted since the last call into one queue entry. The text is swapped out
    // before the size test, so the text of an empty segment is dropped instead of ending up on the
    // next picture. A 640x480 picture in rows of 1920 bytes arrives as 921600 bytes and is queued
    // as {921600, 640, 480, 1920, text}; then the count starts again at 0.
    void segmentComplete(int width, int height, int bytesPerRow) override {
        std::string text;
        text.swap(m_text);
        if (m_bytes == 0) {
            return;
        }
        m_done.push_back(Done{m_bytes, width, height, bytesPerRow, std::move(text)});
        m_bytes = 0;
    }
    // Held until the next segmentComplete; a second call before that replaces the first text.
    void setSegmentText(const std::string& text) override { m_text = text; }
    void shutDown() override {}
    bool errorState() override { return false; }
    void setErrorState() override {}

    // IMemoryWriter
    bool fetchSegment(Segment& segment) override {
        // Reset first, because the overload with separate arguments copies these fields out even
        // when no segment is waiting.
        segment = Segment{};
        if (m_done.empty()) {
            return true;
        }
        // A reference into the queue, valid only until pop_front below; the text has to be moved
        // out before that.
        Done& done = m_done.front();
        std::uint64_t capacity = 0;
        mx::PictureBuffer buffer = m_pool->take(capacity);
        // A reused buffer may come from a smaller picture. If the pool gave 921600 bytes and
        // 1280x720 in rows of 3840 needs 2764800, a new buffer of the exact size takes its place.
        // The for_overwrite form skips clearing memory nobody reads.
        if (!buffer || capacity < done.size) {
            buffer = std::make_unique_for_overwrite<unsigned char[]>(
                static_cast<std::size_t>(done.size));
        }
        // Ownership passes to the caller as a raw pointer; recycleSegment is the way back into the
        // pool.
        segment.data = buffer.release();
        // The size received, not the buffer's capacity, which can be larger. runDecode tests this
        // number against the rows and height.
        segment.size = done.size;
        segment.width = static_cast<std::uint32_t>(done.width);
        segment.height = static_cast<std::uint32_t>(done.height);
        segment.bytesPerRow = static_cast<std::uint32_t>(done.bytesPerRow);
        segment.text = std::move(done.text);
        m_done.pop_front();
        return false;
    }
    bool fetchSegment(unsigned char*& data, std::uint64_t& size, std::uint32_t& width,
                      std::uint32_t& height, std::uint32_t& bytesPerRow) override {
        // Same fetch for callers that want no text; the text of the segment is lost here.
        Segment segment;
        const bool none = fetchSegment(segment);
        data = segment.data;
        size = segment.size;
        width = segment.width;
        height = segment.height;
        bytesPerRow = segment.bytesPerRow;
        return none;
    }

    // IRecyclesSegments
    void recycleSegment(unsigned char* data, std::uint64_t size) override {
        m_pool->give(data, size);
    }
    // Shared ownership: whoever holds this pointer keeps the pool alive even after the writer is
    // destroyed.
    std::shared_ptr<mx::SegmentPool> segmentPool() override { return m_pool; }

private:
    // What a finished picture needs until it is fetched. The pixel buffer is taken only in
    // fetchSegment, so a waiting entry costs no picture memory.
    struct Done {
        std::uint64_t size;
        int width, height, bytesPerRow;
        std::string text;
    };
    std::uint64_t m_bytes = 0; // of the segment being written
    std::string m_text;
    // First in, first out, so pictures leave in the order they were completed. No lock guards the
    // queue: calls to the writer must not overlap.
    std::deque<Done> m_done;
    std::shared_ptr<mx::SegmentPool> m_pool = std::make_shared<mx::SegmentPool>(2);
};

} // namespace

const CommandDefinition& decodeDefinition() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const CommandDefinition definition{
        "decode",
        "INPUT [-o DIR [--overwrite|--append]] [--format ppm|png|jpeg] [--null]\n"
        "       [--colour camera|jfif] [--from TIME] [--to TIME]",
        "decode a stream file into picture files",
        "Decodes an MxPEG stream file (INPUT '-' reads standard input; an HTTP response\n"
        "head before the first frame is skipped) with the pipeline a capture uses, and\n"
        "writes every decoded frame, the last one included, as DIR/frame-NNNNNN.EXT.\n"
        "NNNNNN is the frame's position in the stream (every start-of-image marker\n"
        "counts), so a frame that cannot be decoded leaves a gap in the numbers. JPEG\n"
        "files are written by libjpeg-turbo at quality 90, PNG files at zlib level 1\n"
        "(--png-level).\n"
        "Prints one summary line: frames, resolution, milliseconds, megapixels per\n"
        "second. Frames without a picture are listed on standard error, and the exit\n"
        "status is then 1. A DIR that holds pictures of an earlier run is refused\n"
        "unless --overwrite or --append says what to do with them. Each file is\n"
        "written as NAME.part and renamed when complete; Ctrl-C stops after the\n"
        "frame in progress, prints the summary and exits 130." +
            std::string(kSegmentFolderHelp),
        {
            {"output", 'o', true, "DIR", "directory for the pictures (default: current)"},
            {"from", 0, true, "TIME", kFromHelp},
            {"to", 0, true, "TIME", kToHelp},
            {"format", 0, true, "ppm|png|jpeg", "picture file format (default ppm)"},
            {"png-level", 0, true, "N", "zlib level of PNG files 0..9 (default 1)"},
            {"null", 0, false, "", "decode and discard: no files"},
            {"colour", 0, true, "camera|jfif", kColourHelp},
            {"overwrite", 0, false, "", kOverwriteHelp},
            {"append", 0, false, "", kAppendHelp},
        }};
    return definition;
}

int runDecode(const Arguments& arguments) {
    if (arguments.operands().size() != 1) {
        throw UsageError(arguments.operands().empty() ? "no INPUT given"
                                                      : "only one INPUT may be given");
    }
    // Only the options about files clash with --null. --colour, --from and --to remain allowed,
    // since they affect what is decoded and not where it goes.
    const bool discard = arguments.has("null");
    if (discard &&
        (arguments.has("output") || arguments.has("format") || arguments.has("png-level") ||
         arguments.has("overwrite") || arguments.has("append"))) {
        throw UsageError("--null writes no files; it does not go with -o or --format");
    }
    const PictureFormat format = parsePictureFormat(arguments.value("format").value_or("ppm"));
    const std::string directory = arguments.value("output").value_or(".");

    const ExistingPictures rule = existingPicturesOption(arguments);
    Input input(arguments.operands()[0], timeRangeOptions(arguments));
    // Comes after the Input is constructed, so an input that throws there leaves the folder
    // untouched; with --null the folder is never looked at. The offset is added to each frame
    // number: with an offset of 120, frame 7 is written as number 127.
    const long offset = discard ? 0 : prepareOutputFolder(directory, rule);
    const Interrupts interrupts("mxpeg decode", arguments.quiet());
    PictureWriter pictures(format, kJpegQuality, pngLevelOption(arguments));
    // Declared before the chain, and so destroyed after it: the chain's components must not
    // outlive the framework.
    const ComponentFramework framework;
    ParsingChain chain = decodingChain(
        colourOption(arguments) == "jfif" ? mx::ColourFormula::Jfif : mx::ColourFormula::Camera,
        discard ? std::make_unique<DiscardingWriter>() : nullptr);
    // Works on the objects the chain owns, so the chain has to stay alive for as long as the run
    // does.
    SegmentRun run(input, *chain.source, *chain.parser, *chain.finish, *chain.writer, "decode",
                   arguments.quiet());
    run.stopRequested = [&] { return interrupts.requested(); };
    if (Progress::wouldShow(arguments.quiet())) {
        // The total serves only the progress line, so a quiet run skips the count. A time range
        // already has its frames listed; otherwise countFrames goes over the input by name.
        run.totalFrames = input.ranged() ? static_cast<long>(input.rangeFrames().size())
                                         : countFrames(arguments.operands()[0]);
    }
    RunSummary summary;
    // Must be set before run.run(), which delivers the pictures. The lambda captures by reference,
    // so the summary, writer and input have to outlive the run.
    run.onSegment = [&](const SegmentRun::Segment& segment) {
        const int width = static_cast<int>(segment.width);
        const int height = static_cast<int>(segment.height);
        // The dumper closes every segment with its picture's geometry; a
        // segment that does not hold it whole is not written.
        if (width < 1 || height < 1 || segment.bytesPerRow < 3 * segment.width ||
            segment.size < static_cast<std::uint64_t>(segment.bytesPerRow) * segment.height) {
            // Stops the whole run, not just this frame. Rows hold three bytes per pixel and may be
            // longer: a width of 640 needs at least 1920 bytes, and 480 such rows need 921600. The
            // 64-bit cast keeps that product from wrapping. With --null the size is the number of
            // bytes the writer received, so the test still shows that the picture came through
            // whole.
            throw RuntimeError(input.name() + ": frame " + std::to_string(segment.frame) +
                               ": the decoder delivered a picture of the wrong size");
        }
        // Counted with --null as well, so the summary covers decoded pictures whether or not files
        // are written.
        summary.add(width, height);
        if (!discard) {
            const std::string path = frameFileName(
                directory, offset + static_cast<long>(segment.frame), extensionOf(format));
            // The picture has to go to the partial name handed in, not to path, so that a write
            // cut short leaves nothing under the final name.
            writeWhole(path, [&](const std::string& partial) {
                pictures.write(partial,
                               PictureView{segment.bytes, width, height, segment.bytesPerRow});
            });
        }
    };
    run.run();
    // Reads the run's outcome for the exit code, so it can only follow run.run().
    return summary.finish(input, run, arguments.quiet(), "picture");
}

} // namespace mxpegcli
