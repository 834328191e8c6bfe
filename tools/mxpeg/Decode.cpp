// mxpeg decode: decodes a stream file with the pipeline a capture uses and
// writes every decoded frame as a picture file.

#include <algorithm>
#include <iostream>
#include <memory>
#include <utility>

#include <mxpeg/IMxPEGRawFrameDumper.h>
#include <mxpeg/IMxPEGScanDecoder.h>

#include "Commands.h"
#include "Pictures.h"
#include "Pipeline.h"

namespace mxpegcli {

namespace {

// Quality of JPEG output: the decoded picture is already lossy, and 90 keeps
// a second generation's loss below what the eye sees.
constexpr int kJpegQuality = 90;

// The capture pipeline: memory stream source -> parser -> scan decoder ->
// raw frame dumper -> memory writer, requested and configured as a capture
// does. Each component owns the one it is wired to, so `parser` owns all.
struct DecodingChain {
    mxm::smart<mx::IMxPEGParser> parser;
    mx::IStreamSourceMemory* source = nullptr; // owned by the parser
    mx::IMemoryWriter* writer = nullptr;       // owned by the dumper
    mx::MxPEGParser* finish = nullptr;         // the parser itself

    DecodingChain() {
        // Until the parser owns them, the components are held here, so that
        // a failed request frees the ones made before it.
        std::unique_ptr<mx::IStreamSourceMemory> ownSource(
            ComponentFramework::create<mx::IStreamSourceMemory>("IStreamSourceMemory"));
        std::unique_ptr<mx::IMemoryWriter> ownWriter(
            ComponentFramework::create<mx::IMemoryWriter>("IMemoryWriter"));
        std::unique_ptr<mx::IMxPEGRawFrameDumper> ownDumper(
            ComponentFramework::create<mx::IMxPEGRawFrameDumper>("IMxPEGRawFrameDumper"));
        mx::IMemoryWriter* memoryWriter = ownWriter.get();
        ownDumper->setSegmentedStreamReceiver(ownWriter.release());
        std::unique_ptr<mx::IMxPEGScanDecoder> ownDecoder(
            ComponentFramework::create<mx::IMxPEGScanDecoder>("IMxPEGScanDecoder"));
        mx::IMxPEGRawFrameDumper* dumper = ownDumper.get();
        ownDecoder->setTileReceiver(ownDumper.release());
        parser = ComponentFramework::parser();
        source = ownSource.get();
        parser->setStreamSource(ownSource.release());
        parser->setFrameReceiver(ownDecoder.release());
        dumper->setYuvOutput(false);
        source->setQueueMode(true);
        memoryWriter->setQueueMode(true);
        memoryWriter->setNonBlockingTake(true, 1);
        writer = memoryWriter;
        finish = dynamic_cast<mx::MxPEGParser*>(parser.get());
        if (finish == nullptr) {
            throw RuntimeError("the component framework delivered a parser without an "
                               "end-of-input flush");
        }
    }
};

} // namespace

const CommandDefinition& decodeDefinition() {
    static const CommandDefinition definition{
        "decode",
        "INPUT [-o DIR] [--format ppm|png|jpeg] [--null]",
        "decode a stream file into picture files",
        "Decodes an MxPEG stream file (INPUT '-' reads standard input; an HTTP response\n"
        "head before the first frame is skipped) with the pipeline a capture uses, and\n"
        "writes every decoded frame, the last one included, as DIR/frame-NNNNNN.EXT.\n"
        "NNNNNN is the frame's position in the stream (every start-of-image marker\n"
        "counts), so a frame that cannot be decoded leaves a gap in the numbers. JPEG\n"
        "files are written by the project's stream writer at quality 90.\n"
        "Prints one summary line: frames, resolution, milliseconds, megapixels per\n"
        "second. Frames without a picture are listed on standard error, and the exit\n"
        "status is then 1.",
        {
            {"output", 'o', true, "DIR", "directory for the pictures (default: current)"},
            {"format", 0, true, "ppm|png|jpeg", "picture file format (default ppm)"},
            {"null", 0, false, "", "decode and discard: no files"},
        }};
    return definition;
}

int runDecode(const Arguments& arguments) {
    if (arguments.operands().size() != 1) {
        throw UsageError(arguments.operands().empty() ? "no INPUT given"
                                                      : "only one INPUT may be given");
    }
    const bool discard = arguments.has("null");
    if (discard && (arguments.has("output") || arguments.has("format"))) {
        throw UsageError("--null writes no files; it does not go with -o or --format");
    }
    const PictureFormat format = parsePictureFormat(arguments.value("format").value_or("ppm"));
    const std::string directory = arguments.value("output").value_or(".");

    Input input(arguments.operands()[0]);
    if (!discard) {
        ensureDirectory(directory);
    }
    PictureWriter pictures(format, kJpegQuality);
    const ComponentFramework framework;
    DecodingChain chain;
    SegmentRun run(input, *chain.source, *chain.parser, *chain.finish, *chain.writer, "decode",
                   arguments.quiet());
    std::vector<std::pair<int, int>> sizes;
    double megapixels = 0;
    run.onSegment = [&](const SegmentRun::Segment& segment) {
        const int width = static_cast<int>(segment.width);
        const int height = static_cast<int>(segment.height);
        // The dumper closes every segment with its picture's geometry; a
        // segment that does not hold it whole is not written.
        if (width < 1 || height < 1 || segment.bytesPerRow < 3 * segment.width ||
            segment.size < static_cast<std::uint64_t>(segment.bytesPerRow) * segment.height) {
            throw RuntimeError(input.name() + ": frame " + std::to_string(segment.frame) +
                               ": the decoder delivered a picture of the wrong size");
        }
        if (std::find(sizes.begin(), sizes.end(), std::make_pair(width, height)) == sizes.end()) {
            sizes.emplace_back(width, height);
        }
        megapixels += static_cast<double>(width) * height / 1e6;
        if (!discard) {
            pictures.write(
                frameFileName(directory, static_cast<long>(segment.frame), extensionOf(format)),
                PictureView{segment.bytes, width, height, segment.bytesPerRow});
        }
    };
    run.run();
    if (!arguments.quiet()) {
        const double seconds = run.milliseconds() / 1000.0;
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? megapixels / seconds : 0.0);
        std::cout << input.name() << ": " << run.segments() << " frames, " << describeSizes(sizes)
                  << ", " << static_cast<long long>(run.milliseconds()) << " ms, " << rate
                  << " megapixels/s";
        if (run.failures().count() > 0) {
            std::cout << " (" << run.failures().count() << " of " << run.framesFound()
                      << " frames without a picture)";
        }
        std::cout << "\n";
    }
    if (run.failures().count() > 0) {
        run.failures().print();
        return kExitRuntimeError;
    }
    return kExitSuccess;
}

} // namespace mxpegcli
