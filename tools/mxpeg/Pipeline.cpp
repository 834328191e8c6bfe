/*
 * Reads MxPEG from a file, standard input or a folder of segments, pushes it through a chain of
 * source, parser, decoder or JPEG converter and memory writer, and hands out each picture with the
 * number of its frame. Input joins the segments into one run of bytes, StreamFeeder feeds them to
 * the parser and observes the frames, SegmentRun fetches the pictures and collects failures, and
 * RunSummary prints the result and picks the exit code. A picture carries no frame number of its
 * own: it is credited to the frame that ended last, so the writer must be drained before the next
 * frame takes that place.
 */
#include "Pipeline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <vector>

#include <mxpeg/IMxPEGRawFrameDumper.h>
#include <mxpeg/IMxPEGScanDecoder.h>
#include <mxpeg/IMxPEGScanToJPEGConverter.h>
#include <mxpeg/IRecyclesSegments.h>
#include <mxpeg/MxPEGParserCore.h>
#include <mxpeg/StaticComponentList.h>

#include "Cli.h"
#include "Progress.h"

namespace mxpegcli {

namespace {

// Input block size: large enough that reading costs nothing next to
// decoding, small enough that memory stays small whatever the input's size.
constexpr std::size_t kInputBlock = 64 * 1024;

// What a capture's decoding thread asks of the parser per call.
constexpr int kProcessBytes = 2048;

// Failures listed word for word; a stream that is damaged throughout would
// otherwise bury the summary.
constexpr std::size_t kFailuresListed = 20;

// The high four bits pick the first digit and the low four the second: 0xA7 gives digits 10 and 7,
// so "0xA7".
std::string hexByte(std::uint8_t value) {
    const char* digits = "0123456789ABCDEF";
    return std::string("0x") + digits[value >> 4] + digits[value & 15];
}

} // namespace

// A folder fills m_plan.parts and opens its first part; a file or standard input leaves the plan
// empty, which is how read() tells the two apart.
Input::Input(const std::string& path, const TimeRange& range)
    : m_file(nullptr), m_ownsFile(path != "-"), m_name(inputName(path)) {
    // With the error code, a path that cannot be examined counts as no directory instead of
    // throwing; the fopen below then reports why it fails.
    std::error_code error;
    if (path != "-" && std::filesystem::is_directory(path, error)) {
        // A NAME.mxg.part is read up to its last whole frame: it is being
        // written, or a recording that was killed left it (the next record
        // into the folder finishes it).
        std::vector<SegmentFile> segments;
        std::map<std::string, std::uint64_t> partBytes; // a part's path: its bytes to read
        for (SegmentFile& segment : listSegments(path, true)) {
            if (!segment.part) {
                segments.push_back(std::move(segment));
                continue;
            }
            const WholeFrames whole = wholeFramesOf(segment.path, segment.indexPath());
            const std::string why = whole.stop.empty() ? "" : "; " + whole.stop;
            if (whole.lines.empty()) {
                std::cerr << "mxpeg: " << segment.path << ": skipped: no whole frame in it ("
                          << whole.dataBytes << " bytes" << why << ")\n";
                continue;
            }
            // Of 1000 bytes with whole frames up to byte 900, the read stops at 900 and the
            // message speaks of the 100 after it.
            if (whole.bytes < whole.dataBytes) {
                std::cerr << "mxpeg: " << segment.path << ": read up to its last whole frame ("
                          << whole.cameraFrames() << " frames); the "
                          << whole.dataBytes - whole.bytes
                          << " bytes after it are being written or were cut by a recording "
                             "that was killed\n";
            }
            segments.push_back(std::move(segment));
            // segment has been moved from on the line before, so the path is taken from the copy
            // now in the list.
            partBytes[segments.back().path] = whole.bytes;
        }
        if (segments.empty()) {
            throw RuntimeError(m_name + ": no segment (NAME.mxg files of mxpeg record)");
        }
        // Without a range all segments are read in full, one after the other; UINT64_MAX stands
        // for no byte limit, so such a part ends where its file ends.
        if (range.empty()) {
            for (const SegmentFile& segment : segments) {
                const auto part = partBytes.find(segment.path);
                // A made frame is read where it begins the read; after the
                // segment before, the picture it shows is there already.
                const std::uint64_t made = madeFrameLength(segment);
                const bool first = m_plan.parts.empty();
                m_plan.parts.push_back({segment.path,
                                        part == partBytes.end() ? UINT64_MAX : part->second,
                                        first ? 0 : made});
                if (first) {
                    // Remembers how many bytes at the front belong to the made frame, so that
                    // runFrame can leave it out of the numbering. It is 0 when the first segment
                    // has none.
                    m_leadIn = made;
                }
            }
        } else {
            m_plan = planRange(m_name, segments, range);
            m_ranged = true;
        }
        // Opened here so that a first segment that cannot be read fails in the constructor, before
        // any processing starts.
        openPart(0);
        return;
    }
    if (!range.empty()) {
        throw UsageError("--from and --to go with a segment folder, not a file");
    }
    if (m_ownsFile) {
        m_file = std::fopen(path.c_str(), "rb");
        if (m_file == nullptr) {
            throw RuntimeError(m_name + ": cannot open: " + std::strerror(errno));
        }
    } else {
        m_file = stdin;
    }
}

// Standard input is left open, as it was not opened here. A folder's path is never "-", so its
// current segment is closed.
Input::~Input() {
    if (m_ownsFile && m_file != nullptr) {
        std::fclose(m_file);
    }
}

// Returns false once the plan has no such part, which is how read() learns that a folder is used
// up.
bool Input::openPart(std::size_t part) {
    if (part >= m_plan.parts.size()) {
        return false;
    }
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    const RangePlan::Part& next = m_plan.parts[part];
    m_file = std::fopen(next.path.c_str(), "rb");
    if (m_file == nullptr) {
        throw RuntimeError(next.path + ": cannot open: " + std::strerror(errno));
    }
    if (next.start > 0 && std::fseek(m_file, static_cast<long>(next.start), SEEK_SET) != 0) {
        throw RuntimeError(next.path + ": cannot read: " + std::strerror(errno));
    }
    // bytes is an end position in the file, not a length from start: an end of 100 with a start of
    // 40 leaves 60 to read. The min keeps a start beyond the end at 0 left, where the unsigned
    // subtraction would wrap to a huge number.
    m_partLeft = next.bytes - std::min(next.bytes, next.start);
    m_nextPart = part + 1;
    return true;
}

// Returns 0 only when the whole input is used up. A block never spans two segments, so a result
// below capacity does not mean the end.
std::size_t Input::read(std::uint8_t* buffer, std::size_t capacity) {
    const bool folder = !m_plan.parts.empty();
    for (;;) {
        const std::size_t wanted =
            folder ? static_cast<std::size_t>(std::min<std::uint64_t>(capacity, m_partLeft))
                   : capacity;
        // When the part's limit is reached wanted is 0 and fread is skipped, so bytes behind the
        // last whole frame of a part are not read. got is then 0 and the loop moves on to the next
        // part.
        const std::size_t got = wanted > 0 ? std::fread(buffer, 1, wanted, m_file) : 0;
        if (got == 0 && std::ferror(m_file) != 0) {
            throw RuntimeError(m_name + ": cannot read: " + std::strerror(errno));
        }
        if (folder) {
            m_partLeft -= got;
        }
        // The next segment of a folder.
        if (got > 0 || !folder || !openPart(m_nextPart)) {
            return got;
        }
    }
}

// offset is a position in the joined stream, and the binary search needs the plan's frames sorted
// by it. With frames at 0, 500 and 900, offset 500 gives 2 and offset 600 gives 0, as no frame
// begins there.
std::uint64_t Input::rangeFrame(std::uint64_t offset) const {
    const auto& frames = m_plan.frames;
    const auto found = std::lower_bound(
        frames.begin(), frames.end(), offset,
        [](const RangePlan::Frame& frame, std::uint64_t at) { return frame.offset < at; });
    if (!m_ranged || found == frames.end() || found->offset != offset) {
        return 0;
    }
    return static_cast<std::uint64_t>(found - frames.begin()) + 1;
}

// Turns the parser's frame number into the one shown to the user, with 0 for a frame that is read
// but not counted. With a made frame of 300 bytes in front, the parser's frame 1 at byte 0 becomes
// 0 and its frame 2 at byte 300 becomes 1.
std::uint64_t Input::runFrame(std::uint64_t number, std::uint64_t offset) const {
    if (m_ranged) {
        return rangeFrame(offset);
    }
    if (m_leadIn == 0) {
        return number;
    }
    // The made frame is the read's first frame.
    return offset < m_leadIn || number < 2 ? 0 : number - 1;
}

// Takes the 1-based numbers that rangeFrame gives. For 0 or a number past the range it falls back
// to the input's name, so it can be used in a message without a check.
std::string Input::describeRangeFrame(std::uint64_t number) const {
    if (number == 0 || number > m_plan.frames.size()) {
        return m_name;
    }
    const RangePlan::Frame& frame = m_plan.frames[number - 1];
    return m_plan.parts[frame.part].path + ", index line " + std::to_string(frame.line);
}

// Counts only the range's own frames; what is read besides them for the decoder's sake is left
// out.
std::uint64_t Input::rangeBytes() const {
    std::uint64_t bytes = 0;
    for (const RangePlan::Frame& frame : m_plan.frames) {
        bytes += frame.length;
    }
    return bytes;
}

ComponentFramework::ComponentFramework()
    : m_framework(std::make_unique<mx::Framework>(mxStaticComponentList())) {}

ComponentFramework::~ComponentFramework() = default;

// Only a weak pointer is kept, so the framework lives as long as some caller holds it and is made
// anew by the first call after that. The mutex keeps two threads from each creating one.
std::shared_ptr<ComponentFramework> ComponentFramework::shared() {
    static std::mutex mutex;
    static std::weak_ptr<ComponentFramework> current;
    const std::lock_guard lock(mutex);
    std::shared_ptr<ComponentFramework> framework = current.lock();
    if (!framework) {
        framework = std::make_shared<ComponentFramework>();
        current = framework;
    }
    return framework;
}

std::mutex& ComponentFramework::chainLock() {
    static std::mutex lock;
    return lock;
}

// A missing component and one without the wanted interface both end as an empty handle, which
// failNoComponent turns into an exception, so a caller never receives an empty parser.
mxm::smart<mx::IMxPEGParser> ComponentFramework::parser() {
    mxm::smart<mx::IMxPEGParser> handle;
    {
        const mxm::smart<mx::IComponent> component =
            mx::Framework::getComponent("IMxPEGParser", "");
        handle = mxm::smart<mx::IMxPEGParser>(component);
    }
    if (!handle) {
        failNoComponent("IMxPEGParser");
    }
    return handle;
}

void ComponentFramework::failNoComponent(const char* capability) {
    throw RuntimeError(std::string("the component framework delivered no ") + capability);
}

// parser and finish have to be the same object, seen through two types. m_rangeSeen gets one flag
// per frame of the range and stays empty without one.
StreamFeeder::StreamFeeder(Input& input, mx::IStreamSourceMemory& source, mx::IMxPEGParser& parser,
                           mx::MxPEGParser& finish)
    : m_input(input), m_source(source), m_parser(parser), m_finish(finish),
      m_rangeSeen(input.ranged() ? input.rangeFrames().size() : 0, false) {
    m_finish.setObserver(this);
}

StreamFeeder::~StreamFeeder() {
    // The parser outlives the feeder and would otherwise go on calling a destroyed observer.
    m_finish.setObserver(nullptr);
}

void StreamFeeder::run() {
    std::vector<std::uint8_t> block(kInputBlock);
    bool first = true;
    for (;;) {
        const std::size_t got = m_input.read(block.data(), block.size());
        if (got == 0) {
            break;
        }
        if (first) {
            // Looks at the first block only; when that holds fewer than 5 bytes it counts as
            // having no HTTP head.
            m_httpHead = got >= 5 && std::memcmp(block.data(), "HTTP/", 5) == 0;
            first = false;
        }
        m_source.appendMemoryChunk(block.data(), got);
        m_appended += got;
        // The source serves what it holds without waiting, so every call
        // reads at least one byte until all of the block is parsed; a read
        // with nothing unread would wait for the next block.
        while (m_parsed < m_appended) {
            // Small steps keep the callbacks frequent: at 2048 bytes per call a full block of
            // 65536 takes at least 32 calls, and afterCall can stop the run after each of them.
            const int read = m_parser.processStream(kProcessBytes);
            // Without this check a parser that takes nothing would keep the loop running for good,
            // as m_parsed could never reach m_appended.
            if (read <= 0) {
                throw RuntimeError(m_input.name() + ": the parser took no more bytes at byte " +
                                   std::to_string(m_parsed));
            }
            m_parsed += static_cast<std::uint64_t>(read);
            settlePending();
            if (afterCall) {
                afterCall();
            }
        }
    }
    // The last frame may end or be dropped only now, when the parser learns that nothing follows,
    // so its pictures and its outcome need one more round.
    m_finish.finishStream();
    settlePending();
    if (afterCall) {
        afterCall();
    }
}

// The drain comes first: frameSettled judges a frame by whether a picture arrived, and before the
// drain that picture may still lie in the writer. The flag is cleared before the callback, so a
// frame is not reported twice.
void StreamFeeder::settlePending() {
    if (drain) {
        drain();
    }
    if (m_hasPending) {
        m_hasPending = false;
        if (frameSettled) {
            frameSettled(m_pending);
        }
    }
}

void StreamFeeder::frameStarted(std::uint64_t number, std::uint64_t offset) {
    if (m_found == 0) {
        m_firstFrameOffset = offset;
    }
    // Keeps the parser's own number, which also counts made frames and those outside the range,
    // while m_open.number below leaves them at 0.
    m_found = number;
    m_open = FrameOutcome{};
    // With a time range a frame is numbered among the range's frames; one
    // outside it (or a made frame that begins the read) is 0, read only for
    // what it leaves to the frames after it.
    m_open.number = m_input.runFrame(number, offset);
    m_open.offset = offset;
    m_isOpen = true;
    // Noted when the frame starts, not when it ends: a damaged frame was found all the same and
    // must not be listed again by rangeFramesNotFound.
    if (m_open.number != 0 && m_input.ranged()) {
        m_rangeSeen[m_open.number - 1] = true;
    }
}

void StreamFeeder::frameEnded(std::uint64_t /*number*/, std::uint64_t end) {
    // Pictures drained now are those of the frame handed on before.
    settlePending();
    m_open.ended = true;
    m_open.end = end;
    m_isOpen = false;
    // From here on drained pictures are credited to this frame. Set before the settlePending
    // above, it would give the previous frame's picture the wrong number. A frame numbered 0 is
    // stored too, so that its pictures are recognised and left out.
    m_current = m_open.number;
    m_currentOffset = m_open.offset;
    if (m_open.number == 0) {
        return;
    }
    ++m_ended;
    // The frame's picture comes only after this callback, so its outcome waits until the next
    // settlePending.
    m_pending = m_open;
    m_hasPending = true;
}

void StreamFeeder::frameDropped(std::uint64_t /*number*/, mx::MxPEGParserCore::DropReason reason,
                                std::uint64_t offset) {
    // Settles the frame before first, so that outcomes are reported in stream order. The dropped
    // frame itself needs no waiting, as no picture of it will follow.
    settlePending();
    m_open.reason = reason;
    m_open.reasonOffset = offset;
    // Left by the last unknownMarker call; it has a meaning only when the reason is UnknownMarker.
    m_open.markerCode = m_lastMarkerCode;
    m_isOpen = false;
    if (m_open.number == 0) {
        return;
    }
    ++m_dropped;
    if (frameSettled) {
        frameSettled(m_open);
    }
}

void StreamFeeder::unknownMarker(std::uint8_t code, std::uint64_t offset) {
    // Stored inside a frame as well, where no stray marker is reported, because a frameDropped
    // that follows reads it for its message.
    m_lastMarkerCode = code;
    // Between frames; with a time range such bytes belong to no frame of it.
    if (!m_isOpen && strayMarker && !m_input.ranged()) {
        strayMarker(code, offset);
    }
}

// Gives 1-based numbers, as frames are numbered elsewhere, and an empty list without a range. It
// tells something only after the whole input was read, since frames not yet reached look the same
// as missing ones.
std::vector<std::uint64_t> StreamFeeder::rangeFramesNotFound() const {
    std::vector<std::uint64_t> missing;
    for (std::size_t i = 0; i < m_rangeSeen.size(); ++i) {
        if (!m_rangeSeen[i]) {
            missing.push_back(i + 1);
        }
    }
    return missing;
}

// Finds the size without decoding. width and height are written only when the result is true; the
// two bytes of SOI are skipped, not checked.
bool jpegSize(const std::uint8_t* bytes, std::size_t size, int& width, int& height) {
    // Walk the segments after SOI up to SOF0 (0xFF 0xC0, length, precision,
    // height, width).
    std::size_t at = 2;
    // Nine bytes are needed from a marker up to the low byte of the width, so no read goes past
    // the end of the buffer.
    while (at + 9 <= size) {
        if (bytes[at] != 0xFF) {
            return false;
        }
        const std::uint8_t code = bytes[at + 1];
        const std::size_t length = static_cast<std::size_t>(bytes[at + 2]) << 8 | bytes[at + 3];
        if (code == 0xC0) {
            height = bytes[at + 5] << 8 | bytes[at + 6];
            width = bytes[at + 7] << 8 | bytes[at + 8];
            return true;
        }
        // Behind a start of scan comes picture data, not another header segment. A length below 2
        // cannot be right, as it includes its own two bytes.
        if (code == 0xDA || length < 2) {
            return false;
        }
        // The length leaves out the marker's two bytes: a segment at 2 with length 16 is followed
        // by the next one at 2 + 2 + 16 = 20.
        at += 2 + length;
    }
    return false;
}

std::string describeMarker(std::uint8_t code, std::uint64_t offset) {
    return "unknown marker " + hexByte(code) + " at byte " + std::to_string(offset);
}

std::string reasonWithoutPicture(const FrameOutcome& frame) {
    using Reason = mx::MxPEGParserCore::DropReason;
    // The parser accepted the frame but no picture came out, so the refusal lies with the decoder
    // or converter and the drop reason says nothing.
    if (frame.ended) {
        return "not decodable (its header, tables or scan data are refused)";
    }
    const std::string at = std::to_string(frame.reasonOffset);
    switch (frame.reason) {
    case Reason::DamagedScan:
        return "damaged scan data at byte " + at;
    case Reason::BadScanHeader:
        return "its scan header at byte " + at + " is too short";
    case Reason::UnknownMarker:
        return describeMarker(frame.markerCode, frame.reasonOffset) + "; skipped to the next frame";
    case Reason::NoEndOfImage:
        return "no end of image: the next frame begins at byte " + at;
    case Reason::Overflow:
        return "more than the parser's buffer of " +
               std::to_string(mx::MxPEGParserCore::kMaxCapacity) + " bytes";
    // Leaves the switch for the message below, which needs no byte position.
    case Reason::EndOfInput:
        break;
    }
    return "incomplete: the input ends inside it";
}

// Counts every failure but keeps the text of the first twenty, so memory stays bounded on a long
// damaged stream. With 25 failures, print lists 20 and adds "and 5 more".
void FrameFailures::add(const std::string& message) {
    if (m_count == 0) {
        m_first = message;
    }
    ++m_count;
    if (m_kept.size() < kFailuresListed) {
        m_kept.push_back(message);
    }
}

void FrameFailures::print() const {
    for (const std::string& message : m_kept) {
        std::cerr << "mxpeg: " << m_input << ": " << message << "\n";
    }
    if (m_count > m_kept.size()) {
        std::cerr << "mxpeg: " << m_input << ": ... and " << m_count - m_kept.size()
                  << " more frames without a picture\n";
    }
}

// Hands the source and the receiver over to the parser. The plain pointers source, writer and
// finish own nothing and are good only as long as the parser handle lives; the writer already
// belongs to the receiver's side of the chain.
ParsingChain::ParsingChain(std::unique_ptr<mx::IStreamSourceMemory> ownSource,
                           std::unique_ptr<mx::IUndecodedMxPEGFrameReceiver> receiver,
                           mx::IMemoryWriter* memoryWriter) {
    parser = ComponentFramework::parser();
    // Read before the release below, after which ownSource is empty.
    source = ownSource.get();
    parser->setStreamSource(ownSource.release());
    parser->setFrameReceiver(receiver.release());
    source->setQueueMode(true);
    memoryWriter->setQueueMode(true);
    // SegmentRun empties the writer on the same thread that feeds the parser. A take that waited
    // for a picture would hang there, as nobody else could supply the bytes for it.
    memoryWriter->setNonBlockingTake(true, 1);
    writer = memoryWriter;
    // The same object as parser, seen as its concrete class, because the observer and finishStream
    // are used through that class. Another implementation gives null and is refused, since the
    // last frame could not be flushed.
    finish = dynamic_cast<mx::MxPEGParser*>(parser.get());
    if (finish == nullptr) {
        throw RuntimeError("the component framework delivered a parser without an "
                           "end-of-input flush");
    }
}

// The chain is put together from its end backwards, so each part gets its receiver before it is
// handed on itself. Data then flows from source to parser, decoder, dumper and writer. A writer
// passed in replaces the framework's own.
ParsingChain decodingChain(mx::ColourFormula colour, std::unique_ptr<mx::IMemoryWriter> writer) {
    // Until their owners take them, the components are held here, so that a
    // failed request frees the ones made before it.
    std::unique_ptr<mx::IStreamSourceMemory> ownSource(
        ComponentFramework::create<mx::IStreamSourceMemory>("IStreamSourceMemory"));
    std::unique_ptr<mx::IMemoryWriter> ownWriter(
        writer ? std::move(writer)
               : std::unique_ptr<mx::IMemoryWriter>(
                     ComponentFramework::create<mx::IMemoryWriter>("IMemoryWriter")));
    std::unique_ptr<mx::IMxPEGRawFrameDumper> ownDumper(
        ComponentFramework::create<mx::IMxPEGRawFrameDumper>("IMxPEGRawFrameDumper"));
    // Taken before the release passes the writer to the dumper, because ParsingChain still needs
    // to reach it.
    mx::IMemoryWriter* memoryWriter = ownWriter.get();
    ownDumper->setSegmentedStreamReceiver(ownWriter.release());
    std::unique_ptr<mx::IMxPEGScanDecoder> ownDecoder(
        ComponentFramework::create<mx::IMxPEGScanDecoder>("IMxPEGScanDecoder"));
    ownDumper->setYuvOutput(false);
    // The colour formula can be set on the software decoder only; with any other decoder the
    // request has no effect.
    if (auto* software = dynamic_cast<mx::MxPEGScanDecoderSoftwareOnly*>(ownDecoder.get())) {
        software->setColourFormula(colour);
    }
    ownDecoder->setTileReceiver(ownDumper.release());
    return ParsingChain(std::move(ownSource), std::move(ownDecoder), memoryWriter);
}

// Like decodingChain but without a dumper: the converter receives the parser's frames and writes
// its JPEG files straight to the writer.
ParsingChain conversionChain() {
    std::unique_ptr<mx::IStreamSourceMemory> ownSource(
        ComponentFramework::create<mx::IStreamSourceMemory>("IStreamSourceMemory"));
    std::unique_ptr<mx::IMemoryWriter> ownWriter(
        ComponentFramework::create<mx::IMemoryWriter>("IMemoryWriter"));
    std::unique_ptr<mx::IMxPEGScanToJPEGConverter> ownConverter(
        ComponentFramework::create<mx::IMxPEGScanToJPEGConverter>("IMxPEGScanToJPEGConverter"));
    mx::IMemoryWriter* memoryWriter = ownWriter.get();
    ownConverter->setSegmentedStreamReceiver(ownWriter.release());
    return ParsingChain(std::move(ownSource), std::move(ownConverter), memoryWriter);
}

// Keeps references only, so the input and the whole parsing chain have to stay alive until run()
// has returned.
SegmentRun::SegmentRun(Input& input, mx::IStreamSourceMemory& source, mx::IMxPEGParser& parser,
                       mx::MxPEGParser& finish, mx::IMemoryWriter& writer, std::string label,
                       bool quiet)
    : m_input(input), m_source(source), m_parser(parser), m_finish(finish), m_writer(writer),
      m_label(std::move(label)), m_quiet(quiet), m_failures(input.name()) {}

// The callbacks set here capture local variables by reference, which is sound because the feeder
// that holds them is local too. A run that yields no picture at all ends in an exception, unless
// it was interrupted.
void SegmentRun::run() {
    const auto start = std::chrono::steady_clock::now();
    Progress progress(m_label, m_quiet);
    progress.setTotal(totalFrames);
    StreamFeeder feeder(m_input, m_source, m_parser, m_finish);
    std::uint64_t lastSegmentFrame = 0;
    // Thrown from afterCall and caught around feeder.run(): the way out of the feeder's loops when
    // a stop is asked for.
    struct Stop {};
    std::string firstFrameReason; // why frame 1 gave nothing, for the message below
    std::string firstStrayMarker;
    // Fetched buffers go back to the writer, which fills them with later
    // segments: a run allocates no picture buffer per frame.
    auto* const recycler = dynamic_cast<mx::IRecyclesSegments*>(&m_writer);
    const auto giveBack = [recycler](unsigned char* bytes, std::uint64_t count) {
        if (recycler != nullptr) {
            recycler->recycleSegment(bytes, count);
        } else {
            // Without a recycler the buffer is this code's to free, with delete[] as it is an
            // array.
            delete[] bytes;
        }
    };
    feeder.drain = [&] {
        mx::IMemoryWriter::Segment fetched;
        // The writer never waits (non-blocking takes); true means empty.
        while (!m_writer.fetchSegment(fetched)) {
            // Gives the buffer back at each way out of the pass: the continue, the normal end and
            // an exception from onSegment. segment.bytes is therefore valid only during the
            // onSegment call, and a callback that wants to keep the picture must copy it.
            struct GiveBack {
                const decltype(giveBack)& give;
                unsigned char* bytes;
                std::uint64_t count;
                ~GiveBack() { give(bytes, count); }
            } const owned{giveBack, fetched.data, fetched.size};
            // Frame 0 is a made frame or one outside the time range, decoded only for the frames
            // after it, so its picture is not passed on.
            if (fetched.data == nullptr || fetched.size == 0 || feeder.currentFrame() == 0) {
                continue;
            }
            Segment segment;
            segment.frame = feeder.currentFrame();
            segment.bytes = fetched.data;
            segment.size = fetched.size;
            segment.width = fetched.width;
            segment.height = fetched.height;
            segment.bytesPerRow = fetched.bytesPerRow;
            segment.text = std::move(fetched.text);
            ++m_segments;
            // frameSettled compares this with the frame it judges, which works because the feeder
            // drains before it settles.
            lastSegmentFrame = segment.frame;
            if (onSegment) {
                onSegment(segment);
            }
        }
    };
    // Runs after the drain of the same parser call, so pictures that are already finished still
    // reach onSegment before a stop takes effect.
    feeder.afterCall = [&] {
        progress.update(static_cast<long>(m_segments));
        if (stopRequested && stopRequested()) {
            throw Stop{};
        }
    };
    feeder.frameSettled = [&](const FrameOutcome& frame) {
        // A frame is fine when it ended and its picture was the last to arrive. A dropped frame
        // has ended false and is always listed as a failure.
        if (frame.ended && lastSegmentFrame == frame.number) {
            return;
        }
        if (frame.number == 1) {
            firstFrameReason = reasonWithoutPicture(frame);
        }
        m_failures.add("frame " + std::to_string(frame.number) + " at byte " +
                       std::to_string(frame.offset) + ": " + reasonWithoutPicture(frame));
    };
    feeder.strayMarker = [&](std::uint8_t code, std::uint64_t offset) {
        const std::string text = describeMarker(code, offset);
        if (firstStrayMarker.empty()) {
            firstStrayMarker = text;
        }
        // Counts as a failure like a frame without a picture, so stray bytes alone are enough to
        // make the exit code an error.
        m_failures.add(text + " between frames; skipped to the next frame");
    };
    try {
        feeder.run();
    } catch (const Stop&) {
        m_interrupted = true;
    }
    progress.finish();
    m_framesFound = feeder.framesFound();
    // After an interrupt the frames not reached yet would all look missing, so they are listed
    // only when the input was read to its end. Each one also raises the total, so that "N of M
    // frames" includes it.
    if (!m_interrupted) {
        for (const std::uint64_t frame : feeder.rangeFramesNotFound()) {
            ++m_framesFound;
            m_failures.add("frame " + std::to_string(frame) + " (" +
                           m_input.describeRangeFrame(frame) +
                           "): no frame begins where the index puts it");
        }
    }
    m_milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Two cases are told apart: no frame ever ended, so the input is probably not MxPEG and the
    // first reason goes into the message, or frames ended but none gave a picture.
    if (m_segments == 0 && !m_interrupted) {
        if (feeder.framesEnded() == 0) {
            std::string detail;
            if (!firstFrameReason.empty()) {
                detail = " (frame 1: " + firstFrameReason + ")";
            } else if (!firstStrayMarker.empty()) {
                detail = " (" + firstStrayMarker + ")";
            }
            throw RuntimeError(m_input.name() + ": no MxPEG frame found" + detail);
        }
        // Printed here because the exception skips RunSummary::finish, which otherwise prints the
        // list.
        m_failures.print();
        throw RuntimeError(m_input.name() + ": none of the " + std::to_string(m_framesFound) +
                           " frames could be decoded");
    }
}

// Runs the parser once over the whole file without decoding, to learn the total beforehand. 0
// means unknown, for standard input, a folder or a file that does not open, and is no error here.
long countFrames(const std::string& path) {
    // Only a regular file can be read twice; a pipe would be used up.
    std::error_code error;
    if (path == "-" || !std::filesystem::is_regular_file(path, error)) {
        return 0;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return 0;
    }
    // The parser alone (no receiver) tells where frames end or are dropped.
    struct Counter final : mx::MxPEGParserCore::Observer {
        long frames = 0;
        void frameStarted(std::uint64_t, std::uint64_t) override {}
        void frameEnded(std::uint64_t, std::uint64_t) override { ++frames; }
        // Dropped frames are counted too, as the real run comes across them as well.
        void frameDropped(std::uint64_t, mx::MxPEGParserCore::DropReason, std::uint64_t) override {
            ++frames;
        }
        void unknownMarker(std::uint8_t, std::uint64_t) override {}
    } counter;
    mx::MxPEGParserCore core;
    core.setObserver(&counter);
    std::vector<std::uint8_t> block(1u << 16);
    std::size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), file)) > 0) {
        core.feed(block.data(), static_cast<int>(n));
    }
    // Has to come before the count is read, since the last frame may be settled only here.
    core.finishStream();
    std::fclose(file);
    return counter.frames;
}

// Names three sizes at most: five of them read "640x480, 320x240, 160x120 and 2 more sizes".
std::string describeSizes(const std::vector<std::pair<int, int>>& sizes) {
    std::string text;
    for (std::size_t i = 0; i < sizes.size() && i < 3; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(sizes[i].first) + "x" + std::to_string(sizes[i].second);
    }
    if (sizes.size() > 3) {
        text += " and " + std::to_string(sizes.size() - 3) + " more sizes";
    }
    return text.empty() ? "no picture" : text;
}

// Each size is kept once, in the order of its first appearance, while every picture adds to the
// megapixels: 640 x 480 adds 0.3072. The product is formed in double, so large pictures cannot
// overflow an int.
void RunSummary::add(int width, int height) {
    if (std::find(m_sizes.begin(), m_sizes.end(), std::make_pair(width, height)) == m_sizes.end()) {
        m_sizes.emplace_back(width, height);
    }
    m_megapixels += static_cast<double>(width) * height / 1e6;
}

// quiet silences only the summary on standard output; failures still go to standard error and
// still decide the exit code.
int RunSummary::finish(const Input& input, const SegmentRun& run, bool quiet,
                       const char* noun) const {
    if (!quiet) {
        const double seconds = run.milliseconds() / 1000.0;
        char rate[32];
        // Thirty pictures of 640 x 480 make 9.216 megapixels, which in 0.5 s prints as 18.4. A run
        // too short to measure prints 0.0.
        std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? m_megapixels / seconds : 0.0);
        std::cout << input.name() << ": " << run.segments() << " frames, " << describeSizes(m_sizes)
                  << ", " << static_cast<long long>(run.milliseconds()) << " ms, " << rate
                  << " megapixels/s";
        if (run.failures().count() > 0) {
            std::cout << " (" << run.failures().count() << " of " << run.framesFound()
                      << " frames without a " << noun << ")";
        }
        if (run.interrupted()) {
            std::cout << " (interrupted)";
        }
        std::cout << "\n";
    }
    // Tested before the failures, so an interrupted run reports itself as interrupted even when
    // frames failed; their list is printed either way.
    if (run.interrupted()) {
        run.failures().print();
        return kExitInterrupted;
    }
    if (run.failures().count() > 0) {
        run.failures().print();
        return kExitRuntimeError;
    }
    return kExitSuccess;
}

} // namespace mxpegcli
