#pragma once

// Running a whole stream file through the component pipeline: the input
// reader, the framework of the process, the chains the subcommands wire, and
// the feeder that drives the parser the way a capture's decoding thread
// does, while keeping track of which frame each delivery belongs to.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mx/Framework.h>
#include <mxm/mxm.h>
#include <mxpeg/IMemoryWriter.h>
#include <mxpeg/IMxPEGParser.h>
#include <mxpeg/IUndecodedMxPEGFrameReceiver.h>
#include <mxpeg/MxPEGParser.h>
#include <mxpeg/MxPEGParserCore.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>
#include <mxpeg/StreamInterfaces.h>

#include "SegmentFolder.h"

namespace mxpegcli {

// A stream file, standard input ("-"), or a folder of segments that `mxpeg
// record` wrote (NAME.mxg, NAME the UTC time of its first frame), read in
// blocks, never all at once. A folder is read as one stream: its segments in
// time order (each starts with a frame and its tables, so the concatenation
// is a stream too). With a time range only the segments that hold a frame
// of the range are read, each from its start to its last frame in the
// range, and the frames of the range are known by their offsets
// (rangeFrame): the frames before them are decoded for their tiles but are
// no frames of the run. A frame the recorder made to begin a segment (its
// index line says so) is read only where it begins what is read (the first
// segment of the folder or of a range), for its tiles, and is no frame of
// the run either; elsewhere its bytes are skipped, as the frames before it
// left the same picture.
class Input {
public:
    // RuntimeError naming the input when it cannot be opened (or a folder
    // holds no segment, or no frame in the range, or an index the range
    // needs is missing or damaged); a range with a file is a UsageError.
    explicit Input(const std::string& path, const TimeRange& range = {});
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Up to `capacity` bytes; 0 at the end. RuntimeError on a read error.
    std::size_t read(std::uint8_t* buffer, std::size_t capacity);
    // How the input is called in messages.
    const std::string& name() const { return m_name; }

    // Whether a time range chooses the frames of the run.
    bool ranged() const { return m_ranged; }
    // With a range: the 1-based position among the range's frames of the
    // frame whose start-of-image marker is at `offset` of the bytes read,
    // 0 for a frame outside the range. Without a range: 0.
    std::uint64_t rangeFrame(std::uint64_t offset) const;
    // The number in the run of the frame the parser numbered `number` (its
    // start-of-image marker at `offset` of the bytes read); 0 for a frame
    // outside the run: outside the range, or the made frame read first.
    std::uint64_t runFrame(std::uint64_t number, std::uint64_t offset) const;
    // Bytes of a made frame read first, which belong to no frame of the run.
    std::uint64_t leadInBytes() const { return m_leadIn; }
    // With a range: its frames, where they are and what they hold.
    const std::vector<RangePlan::Frame>& rangeFrames() const { return m_plan.frames; }
    // "rec/2026-12-25T03-00-00Z.mxg, index line 7" for the range's frame
    // `number` (1-based).
    std::string describeRangeFrame(std::uint64_t number) const;
    // The bytes of the range's frames.
    std::uint64_t rangeBytes() const;
    // The file of the range's frames in part `part` (RangePlan::Frame::part).
    const std::string& partPath(std::size_t part) const { return m_plan.parts.at(part).path; }
    // Where the bytes read of part `part` begin: after the made frame of a
    // segment read after the one before it, else 0.
    std::uint64_t partStart(std::size_t part) const { return m_plan.parts.at(part).start; }

private:
    bool openPart(std::size_t part);

    std::FILE* m_file; // owned unless it is stdin
    bool m_ownsFile;
    std::string m_name;
    bool m_ranged = false;
    RangePlan m_plan;           // a folder's parts (whole segments without a range)
    std::size_t m_nextPart = 0; // the part to open when the open one is read
    std::uint64_t m_partLeft{}; // bytes still to read of the open part
    std::uint64_t m_leadIn = 0; // without a range: a made frame that begins the read
};

// The one framework of the process, built from the built-in component list.
// Only one may exist at a time; a subcommand makes it first and keeps it
// until its components are gone.
class ComponentFramework {
public:
    ComponentFramework();
    ~ComponentFramework();
    ComponentFramework(const ComponentFramework&) = delete;
    ComponentFramework& operator=(const ComponentFramework&) = delete;

    // A new component by capability, cast to the interface the caller asked
    // for; the caller owns it. RuntimeError when none is delivered.
    template <class Interface>
    static Interface* create(const char* capability) {
        mx::IComponent* component = mx::Framework::newComponent(capability, "", 0);
        auto* result = dynamic_cast<Interface*>(component);
        if (result == nullptr) {
            delete component;
            failNoComponent(capability);
        }
        return result;
    }

    // The framework of a process whose parts (live cameras, playback,
    // export) each need one: made by the first that asks, ended with the
    // last holder. Never beside a ComponentFramework made directly.
    static std::shared_ptr<ComponentFramework> shared();
    // The framework builds and destroys chains for one thread at a time;
    // every thread that does either holds this lock meanwhile (the chains
    // then run on their own threads side by side).
    static std::mutex& chainLock();

    // The parser, as a capture holds it: through a handle that joins the
    // group of the framework's handle. Destroying the handle destroys the
    // parser and everything wired behind it.
    static mxm::smart<mx::IMxPEGParser> parser();

private:
    [[noreturn]] static void failNoComponent(const char* capability);
    std::unique_ptr<mx::Framework> m_framework;
};

// Memory stream source -> parser -> `receiver` -> ... -> memory writer, the
// chain decode and tojpeg run. The parser owns the source and the receiver
// (so `parser` owns all), the receiver's chain the writer. The source and the
// receiver are held by their unique_ptrs until the parser takes them, so that
// a failed request frees the ones made before it.
struct ParsingChain {
    mxm::smart<mx::IMxPEGParser> parser;
    mx::IStreamSourceMemory* source = nullptr; // owned by the parser
    mx::IMemoryWriter* writer = nullptr;       // owned by the receiver's chain
    mx::MxPEGParser* finish = nullptr;         // the parser itself

    ParsingChain(std::unique_ptr<mx::IStreamSourceMemory> ownSource,
                 std::unique_ptr<mx::IUndecodedMxPEGFrameReceiver> receiver,
                 mx::IMemoryWriter* memoryWriter);
};

// The capture pipeline: memory stream source -> parser -> scan decoder ->
// raw frame dumper -> memory writer, requested and configured as a capture
// does (decode, and the Python package's decode). Each component owns the
// one it is wired to, so `parser` owns all. `writer` ends the chain instead
// of the framework's memory writer when given. Components are made through
// the process's one framework, which is not made for several threads: a
// caller with threads builds and destroys chains under a lock of its own.
ParsingChain decodingChain(mx::ColourFormula colour,
                           std::unique_ptr<mx::IMemoryWriter> writer = nullptr);

// Memory stream source -> parser -> MxPEG-to-JPEG converter -> memory
// writer, the chain tojpeg and export run: one whole JPEG image per frame.
ParsingChain conversionChain();

// What became of one frame of the stream, as the parser reported it.
struct FrameOutcome {
    std::uint64_t number = 0;                 // 1-based, by start-of-image markers
    std::uint64_t offset = 0;                 // of the 0xFF of its start-of-image marker
    bool ended = false;                       // handed on at its end-of-image marker
    std::uint64_t end = 0;                    // just after its end-of-image marker, when ended
    mx::MxPEGParserCore::DropReason reason{}; // when not ended
    std::uint64_t reasonOffset = 0;           // where the reason was found
    std::uint8_t markerCode = 0;              // the unknown marker's code
};

// Feeds a stream to a parser through the pipeline's memory stream source and
// calls processStream(2048) again and again, as a capture's decoding thread
// does, in a single thread. The source never waits while it holds unread
// bytes, so the feeder appends each block and parses until the parser has
// read all of it; then it calls the parser's end-of-input flush.
//
// The parser's observer tells the feeder where each frame starts, ends or is
// dropped, so every delivery and every loss is known by frame number and
// byte offset. Pictures of the frames handed on in one call are drained
// (the `drain` hook) before the next frame is handed on and after every
// call, so each belongs to currentFrame().
class StreamFeeder : private mx::MxPEGParserCore::Observer {
public:
    // None is owned: the source and the parser belong to the chain, `finish`
    // is the same parser as its class (for the flush and the observer).
    StreamFeeder(Input& input, mx::IStreamSourceMemory& source, mx::IMxPEGParser& parser,
                 mx::MxPEGParser& finish);
    ~StreamFeeder() override;
    StreamFeeder(const StreamFeeder&) = delete;
    StreamFeeder& operator=(const StreamFeeder&) = delete;

    // Called before a frame is handed on, after it is dropped and after
    // every processStream call: takes what the frames handed on so far gave.
    std::function<void()> drain;
    // Called after every processStream call and after the flush.
    std::function<void()> afterCall;
    // Called once per frame, after its pictures were drained.
    std::function<void(const FrameOutcome& frame)> frameSettled;
    // An unknown marker between frames (inside a frame, the frame's outcome
    // says so).
    std::function<void(std::uint8_t code, std::uint64_t offset)> strayMarker;

    // Reads the whole input. RuntimeError when the input cannot be read or
    // the parser stops taking bytes.
    void run();

    // The frame handed on last: the one a picture drained now belongs to
    // (0: none yet, or a frame outside the input's time range), and where
    // it starts. With a time range frames are numbered among its frames,
    // and only they are settled, found and ended.
    std::uint64_t currentFrame() const { return m_current; }
    std::uint64_t currentFrameOffset() const { return m_currentOffset; }
    // Frames handed on or dropped (a bare start-of-image marker that ends
    // the input is no frame).
    std::uint64_t framesFound() const { return m_ended + m_dropped; }
    std::uint64_t framesEnded() const { return m_ended; }
    // After run(), with a time range: the frames of the range the parser
    // found no frame at (the index names bytes that are not one).
    std::vector<std::uint64_t> rangeFramesNotFound() const;
    std::uint64_t bytesRead() const { return m_appended; }
    // Bytes before the first frame (all of them while there is none), and
    // whether they begin like an HTTP response head.
    std::uint64_t bytesBeforeFirstFrame() const {
        return m_found > 0 ? m_firstFrameOffset : m_appended;
    }
    bool startsWithHttpHead() const { return m_httpHead; }

private:
    void frameStarted(std::uint64_t number, std::uint64_t offset) override;
    void frameEnded(std::uint64_t number, std::uint64_t end) override;
    void frameDropped(std::uint64_t number, mx::MxPEGParserCore::DropReason reason,
                      std::uint64_t offset) override;
    void unknownMarker(std::uint8_t code, std::uint64_t offset) override;
    // Drains, then settles the frame handed on last, if not yet settled.
    void settlePending();

    Input& m_input;
    mx::IStreamSourceMemory& m_source;
    mx::IMxPEGParser& m_parser;
    mx::MxPEGParser& m_finish;
    std::uint64_t m_appended = 0; // input bytes queued in the source
    std::uint64_t m_parsed = 0;   // bytes the parser has read
    std::uint64_t m_found = 0;
    std::uint64_t m_ended = 0;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_firstFrameOffset = 0;
    std::uint64_t m_current = 0;
    std::uint64_t m_currentOffset = 0;
    FrameOutcome m_open;    // the frame begun last
    bool m_isOpen = false;  // it has been neither handed on nor dropped
    FrameOutcome m_pending; // handed on, not yet settled
    bool m_hasPending = false;
    std::uint8_t m_lastMarkerCode = 0;
    bool m_httpHead = false;
    std::vector<bool> m_rangeSeen; // per frame of the input's time range
};

// The size of a baseline JPEG image from its SOF0 segment; false when it
// has none within `size` bytes.
bool jpegSize(const std::uint8_t* bytes, std::size_t size, int& width, int& height);

// Why a frame yielded no picture: "damaged scan data at byte 1234",
// "incomplete: the input ends inside it", ...
std::string reasonWithoutPicture(const FrameOutcome& frame);
// "unknown marker 0xE1 at byte 1234".
std::string describeMarker(std::uint8_t code, std::uint64_t offset);

// The frames of one run that yielded no picture, as messages naming the
// input. The first few are kept word for word, the rest only counted.
class FrameFailures {
public:
    explicit FrameFailures(std::string input) : m_input(std::move(input)) {}
    void add(const std::string& message);
    std::uint64_t count() const { return m_count; }
    // One line each, "INPUT: frame 5 at byte 1234: ...", to standard error.
    void print() const;
    const std::string& first() const { return m_first; }

private:
    std::string m_input;
    std::vector<std::string> m_kept;
    std::string m_first;
    std::uint64_t m_count = 0;
};

// The loop shared by decode and tojpeg: feeds the stream through a chain
// that ends in a memory writer, hands every fetched segment to `onSegment`
// with the number of its frame, and keeps the frames that gave none.
class SegmentRun {
public:
    struct Segment {
        std::uint64_t frame = 0; // 1-based position in the stream
        const std::uint8_t* bytes = nullptr;
        std::uint64_t size = 0;
        std::uint32_t width = 0, height = 0, bytesPerRow = 0; // as the sender closed it
        std::string text; // the CTX text of the segment's frame ("" for none)
    };

    // None is owned; all belong to the chain behind `parser` (and `input` to
    // the caller).
    SegmentRun(Input& input, mx::IStreamSourceMemory& source, mx::IMxPEGParser& parser,
               mx::MxPEGParser& finish, mx::IMemoryWriter& writer, std::string label, bool quiet);

    // Called for each segment; the bytes are valid during the call only.
    std::function<void(const Segment& segment)> onSegment;
    // Asked between parser calls, after the segments of the call were
    // handed on; true stops the run there (interrupted() then tells).
    std::function<bool()> stopRequested;
    // The number of frames of the input when the caller knows it (for the
    // progress line), else 0.
    long totalFrames = 0;

    // Runs the whole input. RuntimeError "INPUT: no MxPEG frame found" when
    // the input holds no complete frame, or "none of the N frames could be
    // decoded" when no frame gave a segment.
    void run();

    std::uint64_t segments() const { return m_segments; }
    std::uint64_t framesFound() const { return m_framesFound; }
    const FrameFailures& failures() const { return m_failures; }
    double milliseconds() const { return m_milliseconds; }
    bool interrupted() const { return m_interrupted; }

private:
    Input& m_input;
    mx::IStreamSourceMemory& m_source;
    mx::IMxPEGParser& m_parser;
    mx::MxPEGParser& m_finish;
    mx::IMemoryWriter& m_writer;
    std::string m_label;
    bool m_quiet;
    FrameFailures m_failures;
    std::uint64_t m_segments = 0;
    std::uint64_t m_framesFound = 0;
    bool m_interrupted = false;
    double m_milliseconds = 0;
};

// The number of frames (start-of-image markers) of a stream file, read once
// with the frame locator; 0 for standard input or a file that cannot be read.
long countFrames(const std::string& path);

// "640x480", or "640x480, 1280x960" for a stream whose size changes (at most
// three listed).
std::string describeSizes(const std::vector<std::pair<int, int>>& sizes);

// The picture sizes and megapixels of a run, and its end: the summary line
// "INPUT: N frames, SIZES, MS ms, RATE megapixels/s" (unless quiet, with
// " (F of M frames without a NOUN)" when frames gave nothing), then the
// failures on standard error. finish() gives the exit status.
class RunSummary {
public:
    void add(int width, int height);
    int finish(const Input& input, const SegmentRun& run, bool quiet, const char* noun) const;

private:
    std::vector<std::pair<int, int>> m_sizes;
    double m_megapixels = 0;
};

} // namespace mxpegcli
