// mxpeg tojpeg: converts every frame of a stream file into a JPEG file with
// the MxPEG-to-JPEG converter, in the coefficient domain (no decoding).

#include <iostream>
#include <memory>
#include <utility>

#include "Commands.h"
#include "Interrupt.h"
#include "OutputFolder.h"
#include "Pictures.h"
#include "Pipeline.h"
#include "Progress.h"

namespace mxpegcli {

// Converts one stream into numbered JPEG files. runToJpeg checks the operands and options first,
// then readies the output folder and builds a SegmentRun over the input and the conversion chain.
// While run() works, its callbacks report a requested stop and write out each finished segment,
// and the summary they fill decides the exit status at the end. The option names in this
// definition are the ones the command looks up, as "output" is, so both have to change together.
const CommandDefinition& toJpegDefinition() {
    static const CommandDefinition definition{
        "tojpeg",
        "INPUT -o DIR [--overwrite|--append] [--from TIME] [--to TIME]",
        "convert every frame of a stream file into a JPEG file",
        "Converts every frame of an MxPEG stream file (INPUT '-' reads standard input)\n"
        "into a complete baseline JPEG file, DIR/frame-NNNNNN.jpg, numbered as decode\n"
        "numbers them. The converter works on the coded coefficients: a partial frame\n"
        "yields a whole picture in which the tiles it does not code keep their earlier\n"
        "content. Every file is 4:2:0: a 4:2:2 stream's chroma rows are averaged in\n"
        "pairs and quantized again, so its files differ more from decode's pictures.\n"
        "Prints one summary line; frames without a file are listed on\n"
        "standard error, and the exit status is then 1. Output folder, partial files\n"
        "and Ctrl-C as for decode." +
            std::string(kSegmentFolderHelp),
        {
            {"output", 'o', true, "DIR", "directory for the JPEG files (required)"},
            {"from", 0, true, "TIME", kFromHelp},
            {"to", 0, true, "TIME", kToHelp},
            {"overwrite", 0, false, "", kOverwriteHelp},
            {"append", 0, false, "", kAppendHelp},
        }};
    return definition;
}

int runToJpeg(const Arguments& arguments) {
    if (arguments.operands().size() != 1) {
        throw UsageError(arguments.operands().empty() ? "no INPUT given"
                                                      : "only one INPUT may be given");
    }
    // An empty value is refused like a missing option, so -o "" is a usage error and no folder is
    // prepared for it.
    const auto directory = arguments.value("output");
    if (!directory || directory->empty()) {
        throw UsageError("no output directory: -o DIR is required");
    }
    // The overwrite or append rule and the time range are read before prepareOutputFolder runs, so
    // an option they reject leaves the folder as it was.
    const ExistingPictures rule = existingPicturesOption(arguments);
    Input input(arguments.operands()[0], timeRangeOptions(arguments));
    const long offset = prepareOutputFolder(*directory, rule);
    const Interrupts interrupts("mxpeg tojpeg", arguments.quiet());
    const ComponentFramework framework;
    ParsingChain chain = conversionChain();
    SegmentRun run(input, *chain.source, *chain.parser, *chain.finish, *chain.writer, "tojpeg",
                   arguments.quiet());
    // These callbacks capture locals by reference, so interrupts, summary, directory and offset
    // must outlive run(), and both have to be set before it is called.
    run.stopRequested = [&] { return interrupts.requested(); };
    // The total is worked out only when progress will be shown. A time range already holds its
    // frame list; otherwise countFrames goes through the operand separately.
    if (Progress::wouldShow(arguments.quiet())) {
        run.totalFrames = input.ranged() ? static_cast<long>(input.rangeFrames().size())
                                         : countFrames(arguments.operands()[0]);
    }
    RunSummary summary;
    run.onSegment = [&](const SegmentRun::Segment& segment) {
        // Each segment is one whole JPEG image; the converter closes it
        // without geometry, so the size comes from its frame header.
        int width = 0;
        // A segment whose size cannot be read is left out of the summary's sizes, but its file is
        // still written below.
        int height = 0;
        if (jpegSize(segment.bytes, static_cast<std::size_t>(segment.size), width, height)) {
            summary.add(width, height);
        }
        // The offset shifts the stream's own frame numbers: with offset 100, segment frame 5 is
        // written as number 105.
        const std::string path =
            frameFileName(*directory, offset + static_cast<long>(segment.frame), "jpg");
        // The bytes go to the name writeWhole hands in, not to path itself, so the callback must
        // write to partial.
        writeWhole(path, [&](const std::string& partial) {
            writeFile(partial, segment.bytes, static_cast<std::size_t>(segment.size));
        });
    };
    run.run();
    return summary.finish(input, run, arguments.quiet(), "file");
}

} // namespace mxpegcli
