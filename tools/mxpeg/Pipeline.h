#pragma once

// Running a whole stream file through the component pipeline: the input
// reader, the framework of the process, the chains the subcommands wire, and
// the feeder that drives the parser the way a capture's decoding thread
// does, while keeping track of which frame each delivery belongs to.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <mx/Framework.h>
#include <mxm/mxm.h>
#include <mxpeg/IMemoryWriter.h>
#include <mxpeg/IMxPEGParser.h>
#include <mxpeg/IUndecodedMxPEGFrameReceiver.h>
#include <mxpeg/MxPEGParser.h>
#include <mxpeg/StreamInterfaces.h>

#include "FrameLocator.h"

namespace mxpegcli {

// A stream file or standard input ("-"), read in blocks; never all at once.
class Input {
public:
    // RuntimeError naming the input when it cannot be opened.
    explicit Input(const std::string& path);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Up to `capacity` bytes; 0 at the end. RuntimeError on a read error.
    std::size_t read(std::uint8_t* buffer, std::size_t capacity);
    // How the input is called in messages.
    const std::string& name() const { return m_name; }

private:
    std::FILE* m_file; // owned unless it is stdin
    bool m_ownsFile;
    std::string m_name;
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

// Feeds a stream to a parser through the pipeline's memory stream source and
// calls processStream(2048) again and again, as a capture's decoding thread
// does, but in a single thread and without losing the end of the stream:
//
// - A capture's source blocks until the next chunk arrives and drops the
//   unread bytes when it takes the end-of-stream marker. The feeder appends
//   each block before parsing it, never asks for more bytes than are queued
//   beyond the one it must leave unread (so a read never waits), appends one
//   padding byte after the input so that the last real byte can be read, and
//   never appends the marker at all. Then it calls the parser's end-of-input
//   flush, which hands on the last frame when its scan is complete.
//
// - A frame is handed on when the parser has passed the start-of-image
//   marker of the next frame and one byte more. With s(k) the offset of
//   frame k's marker, the feeder never lets one processStream call cross an
//   offset s(k) + 3, so every delivery (a picture, a failure) during the
//   bytes [s(k) + 3, s(k + 1) + 3) belongs to frame k, and one at the flush to
//   the frame whose range the input ends in. currentFrame() tells it, and at
//   most one frame is handed on per call, so a memory writer that keeps three
//   pictures never drops one.
class StreamFeeder {
public:
    // None is owned: the source and the parser belong to the chain, `finish`
    // is the same parser as its class (for the flush).
    StreamFeeder(Input& input, mx::IStreamSourceMemory& source, mx::IMxPEGParser& parser,
                 mx::MxPEGParser& finish);

    // Called after every processStream call and after the flush.
    std::function<void()> afterCall;
    // Called once per frame when nothing can be handed on for it any more,
    // with its record; the record is dropped afterwards.
    std::function<void(std::uint64_t number, const FrameLocator::Frame& frame)> frameSettled;

    // Reads the whole input. RuntimeError when the input cannot be read or
    // the parser stops taking bytes.
    void run();

    // The frame a delivery in the running call belongs to (0: none yet).
    std::uint64_t currentFrame() const { return m_range; }
    const FrameLocator& locator() const { return m_locator; }
    std::uint64_t bytesRead() const { return m_appended; }

private:
    void parseUpTo(std::uint64_t limit);
    void advanceRange();
    void settleUpTo(std::uint64_t lastFrame);

    Input& m_input;
    mx::IStreamSourceMemory& m_source;
    mx::IMxPEGParser& m_parser;
    mx::MxPEGParser& m_finish;
    FrameLocator m_locator;
    std::uint64_t m_appended = 0; // input bytes queued in the source
    std::uint64_t m_parsed = 0;   // bytes the parser has read
    std::uint64_t m_range = 0;    // frames whose boundary s(k) + 3 <= m_parsed
    std::uint64_t m_settled = 0;  // frames 1..m_settled have been reported settled
};

// The size of a baseline JPEG image from its SOF0 segment; false when it
// has none within `size` bytes.
bool jpegSize(const std::uint8_t* bytes, std::size_t size, int& width, int& height);

// Why a frame yielded no picture, from its record: "damaged scan data at
// byte 1234", "no scan data", "incomplete: the input ends inside it", ...
std::string reasonWithoutPicture(const FrameLocator& locator, std::uint64_t number,
                                 const FrameLocator::Frame& frame);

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
    };

    // None is owned; all belong to the chain behind `parser` (and `input` to
    // the caller).
    SegmentRun(Input& input, mx::IStreamSourceMemory& source, mx::IMxPEGParser& parser,
               mx::MxPEGParser& finish, mx::IMemoryWriter& writer, std::string label, bool quiet);

    // Called for each segment; the bytes are valid during the call only.
    std::function<void(const Segment& segment)> onSegment;

    // Runs the whole input. RuntimeError "INPUT: no MxPEG frame found" when
    // the input holds no complete frame, or "none of the N frames could be
    // decoded" when no frame gave a segment.
    void run();

    std::uint64_t segments() const { return m_segments; }
    std::uint64_t framesFound() const { return m_framesFound; }
    const FrameFailures& failures() const { return m_failures; }
    double milliseconds() const { return m_milliseconds; }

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
    std::uint64_t m_lastSegmentFrame = 0;
    std::uint64_t m_framesFound = 0;
    bool m_anyComplete = false;
    double m_milliseconds = 0;
};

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
