// mxpeg tojpeg: converts every frame of a stream file into a JPEG file with
// the MxPEG-to-JPEG converter, in the coefficient domain (no decoding).

#include <algorithm>
#include <iostream>
#include <memory>
#include <utility>

#include <mxpeg/IMxPEGScanToJPEGConverter.h>

#include "Commands.h"
#include "Pictures.h"
#include "Pipeline.h"

namespace mxpegcli {

namespace {

// Memory stream source -> parser -> converter -> memory writer. The parser
// owns the source and the converter, the converter the writer.
struct ConversionChain {
    mxm::smart<mx::IMxPEGParser> parser;
    mx::IStreamSourceMemory* source = nullptr; // owned by the parser
    mx::IMemoryWriter* writer = nullptr;       // owned by the converter
    mx::MxPEGParser* finish = nullptr;         // the parser itself

    ConversionChain() {
        std::unique_ptr<mx::IStreamSourceMemory> ownSource(
            ComponentFramework::create<mx::IStreamSourceMemory>("IStreamSourceMemory"));
        std::unique_ptr<mx::IMemoryWriter> ownWriter(
            ComponentFramework::create<mx::IMemoryWriter>("IMemoryWriter"));
        std::unique_ptr<mx::IMxPEGScanToJPEGConverter> ownConverter(
            ComponentFramework::create<mx::IMxPEGScanToJPEGConverter>("IMxPEGScanToJPEGConverter"));
        mx::IMemoryWriter* memoryWriter = ownWriter.get();
        ownConverter->setSegmentedStreamReceiver(ownWriter.release());
        parser = ComponentFramework::parser();
        source = ownSource.get();
        parser->setStreamSource(ownSource.release());
        parser->setFrameReceiver(ownConverter.release());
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

const CommandDefinition& toJpegDefinition() {
    static const CommandDefinition definition{
        "tojpeg",
        "INPUT -o DIR",
        "convert every frame of a stream file into a JPEG file",
        "Converts every frame of an MxPEG stream file (INPUT '-' reads standard input)\n"
        "into a complete baseline JPEG file, DIR/frame-NNNNNN.jpg, numbered as decode\n"
        "numbers them. The converter works on the coded coefficients: a partial frame\n"
        "yields a whole picture in which the tiles it does not code keep their earlier\n"
        "content. Prints one summary line; frames without a file are listed on\n"
        "standard error, and the exit status is then 1.",
        {
            {"output", 'o', true, "DIR", "directory for the JPEG files (required)"},
        }};
    return definition;
}

int runToJpeg(const Arguments& arguments) {
    if (arguments.operands().size() != 1) {
        throw UsageError(arguments.operands().empty() ? "no INPUT given"
                                                      : "only one INPUT may be given");
    }
    const auto directory = arguments.value("output");
    if (!directory || directory->empty()) {
        throw UsageError("no output directory: -o DIR is required");
    }
    Input input(arguments.operands()[0]);
    ensureDirectory(*directory);
    const ComponentFramework framework;
    ConversionChain chain;
    SegmentRun run(input, *chain.source, *chain.parser, *chain.finish, *chain.writer, "tojpeg",
                   arguments.quiet());
    std::vector<std::pair<int, int>> sizes;
    double megapixels = 0;
    run.onSegment = [&](const SegmentRun::Segment& segment) {
        // Each segment is one whole JPEG image; the converter closes it
        // without geometry, so the size comes from its frame header.
        int width = 0;
        int height = 0;
        if (jpegSize(segment.bytes, static_cast<std::size_t>(segment.size), width, height)) {
            if (std::find(sizes.begin(), sizes.end(), std::make_pair(width, height)) ==
                sizes.end()) {
                sizes.emplace_back(width, height);
            }
            megapixels += static_cast<double>(width) * height / 1e6;
        }
        const std::string path = frameFileName(*directory, static_cast<long>(segment.frame), "jpg");
        writeFile(path, segment.bytes, static_cast<std::size_t>(segment.size));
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
                      << " frames without a file)";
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
