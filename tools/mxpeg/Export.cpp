// mxpeg export: a time range of a recording folder as one clip file
// (Matroska, zip of JPEG files, or MxPEG), made by ClipExport.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "ClipExport.h"
#include "Commands.h"
#include "Interrupt.h"
#include "OutputFolder.h"
#include "Progress.h"

namespace mxpegcli {

// Exports a time range of a recording folder as one clip. runExport settles the format and the
// range first, then opens a ClipFile, wraps its stream in a FileSink and hands that to
// exportRange. Output to a named file goes to a .part file that takes its final name in commit;
// leaving the function without commit, by interruption or exception, discards it. Damaged frames
// do not prevent the commit, but they change the exit status.
const CommandDefinition& exportDefinition() {
    static const CommandDefinition definition{
        "export",
        "FOLDER [--from TIME] [--to TIME] -o CLIP.mkv|CLIP.zip|CLIP.mxg [--format mkv|zip|mxg]",
        "a time range of a recording folder as one clip file",
        "Writes the frames of a folder of mxpeg record that arrived from --from\n"
        "(included) up to --to (not included) as one clip, in the format of CLIP's\n"
        "extension or --format (which -o - for standard output needs):\n"
        "  mkv  Matroska, MJPEG video: each frame's JPEG from the coefficient-domain\n"
        "       converter (as tojpeg writes it), its time from the index line\n"
        "       (milliseconds from the clip's first frame; gaps stay gaps), cues to seek\n"
        "  zip  the JPEG files, stored, named by time (2026-12-25T03-00-00.670Z.jpg;\n"
        "       -1, -2, ... for a time taken twice) and index.json (file, time,\n"
        "       sequence: the frame's number in the range, ctx)\n"
        "  mxg  the MxPEG bytes of the range, beginning with the tables and a whole\n"
        "       picture (a partial first frame becomes the converter's JPEG of it)\n"
        "Frames before the range in their segment are read for their tiles only; a\n"
        "segment still being written (NAME.mxg.part) gives its whole frames. A damaged\n"
        "frame is left out and named, and the exit status is then 1. A range without\n"
        "a frame exits 1 and writes nothing. CLIP is written as CLIP.part and renamed\n"
        "when complete; Ctrl-C stops, removes CLIP.part and exits 130.",
        {
            {"output", 'o', true, "CLIP", "the clip file to write, '-' for standard output"},
            {"format", 0, true, "mkv|zip|mxg", "the clip's format (default: CLIP's extension)"},
            {"from", 0, true, "TIME", kFromHelp},
            {"to", 0, true, "TIME", kToHelp},
        }};
    return definition;
}

namespace {

// The clip file: CLIP.part until it is complete, removed unless committed.
class ClipFile {
public:
    // The part file is opened for reading as well as writing, and one left by an earlier run is
    // emptied. With "-" the stream is the process's own standard output, which this class never
    // closes.
    explicit ClipFile(const std::string& path)
        : m_path(path), m_toFile(path != "-"),
          m_file(m_toFile ? std::fopen((path + ".part").c_str(), "w+b") : stdout) {
        // If opening fails the constructor throws, so the destructor does not run and no part file
        // is discarded.
        if (m_file == nullptr) {
            throw RuntimeError(path + ": cannot write: " + std::strerror(errno));
        }
    }
    // Handles three endings: after a successful commit there is nothing left to do, after a failed
    // one the stream is already closed but the part file must go, and without a commit the stream
    // is closed first and then the part file is discarded.
    ~ClipFile() {
        if (m_toFile) {
            if (m_file != nullptr) {
                std::fclose(m_file);
            }
            if (!m_committed) {
                discardPart(m_path);
            }
        }
    }
    ClipFile(const ClipFile&) = delete;
    ClipFile& operator=(const ClipFile&) = delete;

    std::FILE* file() const { return m_file; }
    // Standard output is rewritable only when it is a regular file written
    // from its start.
    bool seekable() const {
        // For standard output the tests run from left to right: a pipe or terminal fails the
        // regular-file test, and a file that already holds output from this process fails the
        // position test.
        struct stat status {};
        // Appending writes go to the end whatever the position: no rewrite.
        return m_toFile ||
               (fstat(fileno(m_file), &status) == 0 && S_ISREG(status.st_mode) &&
                std::ftell(m_file) == 0 && (fcntl(fileno(m_file), F_GETFL) & O_APPEND) == 0);
    }
    // Call this once, after the last write. Buffered bytes may reach the disk only at this close
    // or flush, so a full disk can show up here, and the part file must not get its final name
    // before that result is known.
    void commit() {
        const bool good = m_toFile ? std::fclose(m_file) == 0 : std::fflush(m_file) == 0;
        // Cleared before the throw below, because fclose ends the stream even when it reports an
        // error and the destructor would otherwise close it a second time.
        m_file = m_toFile ? nullptr : m_file;
        if (!good) {
            throw RuntimeError(m_path + ": cannot write: " + std::strerror(errno));
        }
        if (m_toFile) {
            commitPart(m_path);
            // Set after commitPart returns, so that if it throws, the destructor still discards
            // the part file.
            m_committed = true;
        }
    }

private:
    std::string m_path;
    bool m_toFile;
    bool m_committed = false;
    // Must stay declared after m_toFile: members are initialized in declaration order, and the
    // choice between opening a file and using standard output reads m_toFile.
    std::FILE* m_file;
};

} // namespace

int runExport(const Arguments& arguments) {
    if (arguments.operands().size() != 1) {
        throw UsageError(arguments.operands().empty() ? "no FOLDER given"
                                                      : "only one FOLDER may be given");
    }
    const auto output = arguments.value("output");
    if (!output || output->empty()) {
        throw UsageError("no clip file: -o CLIP is required");
    }
    std::optional<ClipFormat> format;
    if (const auto named = arguments.value("format")) {
        format = clipFormatNamed(*named);
        if (!format) {
            throw UsageError("--format " + *named + ": the formats are mkv, zip and mxg");
        }
        // A name with a known extension must agree with --format: clip.mkv with --format zip is
        // refused, while a name whose extension says nothing is accepted with any of the formats.
        const auto byName = clipFormatOfPath(*output);
        if (byName && *byName != *format) {
            throw UsageError(*output + " is named as a " + clipFormatName(*byName) +
                             " clip, but --format is " + *named);
        }
    } else if (*output == "-") {
        throw UsageError("-o - (standard output) needs --format mkv|zip|mxg");
    } else {
        format = clipFormatOfPath(*output);
        if (!format) {
            throw UsageError(*output + ": the clip's name ends in .mkv, .zip or .mxg, or "
                                       "--format says which it is");
        }
    }
    const TimeRange range = timeRangeOptions(arguments);
    const std::string& folder = arguments.operands()[0];
    const std::string shown = *output == "-" ? std::string("standard output") : *output;

    const Interrupts interrupts("mxpeg export", arguments.quiet());
    // Opened after the option checks above, so a usage error found there leaves no part file
    // behind. The sink below borrows this stream, so the clip has to outlive it.
    ClipFile clip(*output);
    FileSink sink(clip.file(), shown, clip.seekable());
    ExportOptions options;
    // The callback refers to the local interrupts object, so the options must not be used after
    // this function returns.
    options.stopRequested = [&] { return interrupts.requested(); };
    options.progress = Progress::wouldShow(arguments.quiet());
    if (*output != "-") {
        // The zip is put together beside the clip, on the disk it goes to.
        const std::filesystem::path parent = std::filesystem::path(*output).parent_path();
        // A bare name such as clip.zip has an empty parent path and means the current folder;
        // out/clip.zip gives out.
        options.scratchFolder = parent.empty() ? "." : parent.string();
    }
    const ExportResult result = exportRange(folder, range, *format, sink, options);
    // When the clip itself goes to standard output, the summary moves to standard error so that
    // its text does not end up among the clip's bytes.
    std::ostream& out = *output == "-" ? std::cerr : std::cout;
    if (result.interrupted) {
        if (!arguments.quiet()) {
            std::cerr << "mxpeg: export: interrupted after " << result.frames << " of "
                      << result.rangeFrames << " frames; " << shown
                      << (*output == "-" ? " ends inside the clip\n" : " not written\n");
        }
        // Returning without commit lets the clip's destructor discard the part file. Bytes already
        // sent to standard output cannot be taken back, hence the different message above.
        return kExitInterrupted;
    }
    // Committed before the summary is printed, so a failed close or rename is never preceded by a
    // line reporting the clip as written.
    clip.commit();
    if (!arguments.quiet()) {
        out << shown << ": " << result.frames << " frames, " << result.width << "x" << result.height
            << ", " << utcTimeText(result.first) << " to " << utcTimeText(result.last) << ", "
            << result.bytes << " bytes, " << clipFormatName(*format);
        if (result.failures.count() > 0) {
            out << " (" << result.failures.count() << " of " << result.rangeFrames
                << " frames damaged, left out)";
        }
        out << "\n";
    }
    // The clip is already committed here and is kept; the error status tells a calling script that
    // frames are absent from it, and quiet mode does not silence these messages.
    if (result.failures.count() > 0) {
        result.failures.print();
        for (const auto& [segment, count] : result.damagedPerSegment) {
            std::cerr << "mxpeg: " << segment << ": " << count
                      << (count == 1 ? " frame" : " frames")
                      << " of the range damaged; the clip holds the frames that are whole\n";
        }
        return kExitRuntimeError;
    }
    return kExitSuccess;
}

} // namespace mxpegcli
