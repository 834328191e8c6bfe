// mxpeg info: what is in a stream file, from the parser and the diagnostics
// tile receiver: frames, sizes and sampling modes, tiles coded per frame,
// audio blocks, MXF values, CTX texts, and errors with their byte offsets.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>

#include <mxpeg/DiagnosticsMxPEGTileReceiver.h>
#include <mxpeg/IMxPEGScanDecoder.h>

#include "Commands.h"
#include "Pipeline.h"
#include "Progress.h"

#include "net/Json.h"

namespace mxpegcli {

namespace {

// Per-frame records kept for --json. Beyond this many frames only the
// totals grow, so that a stream of millions of tiny frames cannot exhaust
// memory; 100000 frames are an hour at 25 frames per second.
constexpr std::size_t kFramesListed = 100000;
// Errors kept word for word; the rest are counted.
constexpr std::size_t kErrorsListed = 1000;
// CTX text kept per frame record: a camera's few context lines fit many
// times over, and 100000 records then stay below 52 MB however long the
// stream's comments are.
constexpr std::size_t kCtxKept = 512;

struct FrameRecord {
    std::uint64_t number = 0; // 1-based position in the stream
    std::uint64_t offset = 0;
    std::uint32_t length = 0; // start-of-image to end-of-image marker
    int width = 0;
    int height = 0;
    std::uint32_t mode = 0;
    bool full = true;   // no tile bitmask
    int tilesNamed = 0; // bits set in the bitmask (all tiles when full)
    bool decoded = false;
    int tilesDecoded = 0; // from the diagnostics receiver, when decoded
    std::optional<std::uint64_t> mxfStamp;
    std::optional<std::uint32_t> mxfNumber;
    std::string ctx;
};

struct ErrorRecord {
    std::uint64_t offset = 0;
    std::uint64_t frame = 0; // 0: not one frame's
    std::string message;
};

struct SizeRecord {
    int width = 0;
    int height = 0;
    std::uint32_t mode = 0;
    std::uint64_t frames = 0;
    std::uint64_t firstFrame = 0;
    std::uint64_t lastFrame = 0;
};

struct StreamStats {
    std::vector<FrameRecord> frames; // at most kFramesListed
    std::uint64_t framesDelivered = 0;
    std::uint64_t lastDeliveredFrame = 0; // number of the frame handed on last
    std::uint64_t framesDecoded = 0;
    std::vector<SizeRecord> sizes;
    std::uint64_t fullFrames = 0;
    std::uint64_t partialFrames = 0;
    int tilesMin = std::numeric_limits<int>::max();
    int tilesMax = 0;
    double tilesSum = 0;
    std::uint64_t audioBlocks = 0;
    std::uint64_t audioBytes = 0;
    std::uint64_t mxfFrames = 0;
    std::optional<FrameRecord> firstMxf, lastMxf;
    std::uint64_t ctxFrames = 0;
    std::string firstCtx, lastCtx;
    std::vector<ErrorRecord> errors;
    std::uint64_t errorCount = 0;

    void addError(std::uint64_t offset, std::uint64_t frame, std::string message) {
        ++errorCount;
        if (errors.size() < kErrorsListed) {
            errors.push_back({offset, frame, std::move(message)});
        }
    }
};

const char* modeName(std::uint32_t mode) {
    return mode == mxmUndecodedMxPEGFrameDescriptor::kSamplingY22U11V11 ? "Y22U11V11" : "Y21U11V11";
}

const char* modeSampling(std::uint32_t mode) {
    return mode == mxmUndecodedMxPEGFrameDescriptor::kSamplingY22U11V11 ? "4:2:0" : "4:2:2";
}

// Tiles named by the frame's bitmask; bits beyond the tile count are not
// tiles. A bitmask shorter than the tile count needs names what it has.
int tilesInBitmask(const mxmUndecodedMxPEGFrameDescriptor& frame) {
    const long tiles = static_cast<long>(frame.tilesX()) * frame.tilesY();
    const std::uint8_t* mask = frame.tileBitmask();
    long count = 0;
    for (long tile = 0; tile < tiles && tile / 8 < static_cast<long>(frame.tileBitmaskLength());
         tile += 8) {
        std::uint8_t byte = mask[tile / 8];
        if (tiles - tile < 8) {
            byte = static_cast<std::uint8_t>(byte & (0xFF << (8 - (tiles - tile))));
        }
        count += std::popcount(byte);
    }
    return static_cast<int>(count);
}

// Between the decoder and the diagnostics receiver: forwards every call and
// notes how the current frame ended and how many tiles it had. Owns the
// diagnostics receiver.
class TileTap : public mxmObject, public virtual mx::IMxPEGTileReceiver {
public:
    explicit TileTap(mx::DiagnosticsMxPEGTileReceiver* diagnostics) : m_diagnostics(diagnostics) {}

    // The receiver resets its tile count only at endFrame, so after a frame
    // that failed it still holds that frame's tiles: the count of a frame is
    // what it adds.
    void startFrame() {
        ended = false;
        failed = false;
        tiles = 0;
        m_tilesBefore = m_diagnostics->tilesInFrame();
    }

    void beginFrame(const mxmFrameInfo& info) override { m_diagnostics->beginFrame(info); }
    void resolutionChanged(int width, int height) override {
        m_diagnostics->resolutionChanged(width, height);
    }
    void endFrame() override {
        // Read before the receiver's endFrame resets its count.
        tiles = m_diagnostics->tilesInFrame() - m_tilesBefore;
        ended = true;
        m_diagnostics->endFrame();
    }
    void provideTileBuffer(int column, int row, unsigned char*& pixels, int& rowStep) override {
        m_diagnostics->provideTileBuffer(column, row, pixels, rowStep);
    }
    void tileDone() override { m_diagnostics->tileDone(); }
    int framesCompleted() override { return m_diagnostics->framesCompleted(); }
    unsigned char* provideAudioBuffer(const mxmAudioBlockInfo& info,
                                      const unsigned char* data) override {
        return m_diagnostics->provideAudioBuffer(info, data);
    }
    void audioBlockDone() override { m_diagnostics->audioBlockDone(); }
    bool errorState() override { return m_diagnostics->errorState(); }
    void setErrorState() override {
        failed = true;
        m_diagnostics->setErrorState();
    }

    int audioBlocks() const { return m_diagnostics->audioBlocks(); }

    bool ended = false;
    bool failed = false;
    int tiles = 0;

private:
    std::unique_ptr<mx::DiagnosticsMxPEGTileReceiver> m_diagnostics;
    int m_tilesBefore = 0;
};

// Between the parser and the scan decoder: records each frame as the parser
// hands it on, then lets the decoder decode it. Owns the decoder; knows the
// parser (for its CTX text) and the feeder (for the frame's position)
// without owning them.
class FrameTap : public mxmObject, public virtual mx::IUndecodedMxPEGFrameReceiver {
public:
    FrameTap(mx::IMxPEGScanDecoder* decoder, TileTap& tiles, StreamStats& stats)
        : m_decoder(decoder), m_tiles(tiles), m_stats(stats) {}

    void attach(const StreamFeeder* feeder) { m_feeder = feeder; }

    void setQuantizationTable(int tableId, const std::uint8_t* entries) override {
        m_decoder->setQuantizationTable(tableId, entries);
    }
    void setHuffmanTable(const mxmHuffmanTableId& tableId, const std::uint8_t* table) override {
        m_decoder->setHuffmanTable(tableId, table);
    }
    void processAudioBlock(const mxmAudioBlockInfo& info, const std::uint8_t* data) override {
        m_stats.audioBytes += info.size();
        m_decoder->processAudioBlock(info, data);
    }
    bool errorState() override { return m_decoder->errorState(); }
    void setErrorState() override { m_decoder->setErrorState(); }

    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override;

private:
    std::unique_ptr<mx::IMxPEGScanDecoder> m_decoder;
    TileTap& m_tiles; // owned by the decoder's chain
    StreamStats& m_stats;
    const StreamFeeder* m_feeder = nullptr;
};

void FrameTap::processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) {
    if (m_feeder != nullptr && m_feeder->currentFrame() == 0) {
        // Before the time range: decoded for the tiles it leaves to the
        // frames of the range, not reported.
        m_tiles.startFrame();
        m_decoder->processFrame(frame);
        return;
    }
    FrameRecord record;
    record.number = m_feeder != nullptr ? m_feeder->currentFrame() : 0;
    record.offset = m_feeder != nullptr ? m_feeder->currentFrameOffset() : 0;
    record.length = frame.frameLength();
    record.width = frame.width();
    record.height = frame.height();
    record.mode = frame.samplingMode();
    record.full = frame.tileBitmask() == nullptr;
    record.tilesNamed = record.full ? frame.tilesX() * frame.tilesY() : tilesInBitmask(frame);
    if (frame.mxfStampValid()) {
        record.mxfStamp = frame.mxfStamp();
    }
    if (frame.mxfNumberValid()) {
        record.mxfNumber = frame.mxfNumber();
    }
    record.ctx = frame.ctxText(); // the frame's own, empty when it has none

    m_tiles.startFrame();
    m_decoder->processFrame(frame);
    record.decoded = m_tiles.ended && !m_tiles.failed;
    record.tilesDecoded = m_tiles.tiles;

    StreamStats& s = m_stats;
    ++s.framesDelivered;
    s.lastDeliveredFrame = record.number;
    if (record.decoded) {
        ++s.framesDecoded;
        s.tilesMin = std::min(s.tilesMin, record.tilesDecoded);
        s.tilesMax = std::max(s.tilesMax, record.tilesDecoded);
        s.tilesSum += record.tilesDecoded;
        (record.full ? s.fullFrames : s.partialFrames)++;
        auto size = std::find_if(s.sizes.begin(), s.sizes.end(), [&](const SizeRecord& r) {
            return r.width == record.width && r.height == record.height && r.mode == record.mode;
        });
        if (size == s.sizes.end()) {
            s.sizes.push_back({record.width, record.height, record.mode, 0, record.number, 0});
            size = s.sizes.end() - 1;
        }
        ++size->frames;
        size->lastFrame = record.number;
    } else {
        s.addError(record.offset, record.number,
                   "not decodable (" + std::to_string(record.width) + "x" +
                       std::to_string(record.height) + " " + modeName(record.mode) +
                       (record.full ? "" : ", partial") +
                       "; its header, tables or scan data "
                       "are refused)");
    }
    if (record.mxfStamp || record.mxfNumber) {
        ++s.mxfFrames;
        if (!s.firstMxf) {
            s.firstMxf = record;
        }
        s.lastMxf = record;
    }
    if (!record.ctx.empty()) {
        if (s.ctxFrames == 0) {
            s.firstCtx = record.ctx;
        }
        ++s.ctxFrames;
        s.lastCtx = record.ctx;
    }
    if (s.frames.size() < kFramesListed) {
        if (record.ctx.size() > kCtxKept) {
            record.ctx.resize(kCtxKept);
        }
        s.frames.push_back(std::move(record));
    }
}

using net::jsonString;

// A CTX text for one line of the text report: its lines joined by " | ".
std::string ctxForLine(const std::string& ctx) {
    std::string text = ctx;
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? std::string(" | ") : std::string(1, c);
    }
    return jsonString(out);
}

std::string decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

void printText(const std::string& name, std::uint64_t bytes, const StreamFeeder& locator,
               const StreamStats& s) {
    std::ostream& out = std::cout;
    out << name << ": " << bytes << " bytes";
    if (locator.bytesBeforeFirstFrame() > 0) {
        out << ", " << locator.bytesBeforeFirstFrame() << " bytes before the first frame"
            << (locator.startsWithHttpHead() ? " (HTTP response head)" : "");
    }
    out << "\n";
    out << "frames: " << locator.framesFound() << " found, " << s.framesDecoded << " decoded\n";
    for (const SizeRecord& size : s.sizes) {
        out << "resolution: " << size.width << "x" << size.height << " " << modeName(size.mode)
            << " (" << modeSampling(size.mode) << "), " << size.frames << " frames, "
            << size.firstFrame << " to " << size.lastFrame << "\n";
    }
    if (s.framesDecoded > 0) {
        out << "tiles per frame: min " << s.tilesMin << ", mean "
            << decimal(s.tilesSum / static_cast<double>(s.framesDecoded)) << ", max " << s.tilesMax;
        if (s.sizes.size() == 1) {
            const SizeRecord& size = s.sizes[0];
            out << " (of " << ((size.width + 15) / 16) * ((size.height + 15) / 16) << ")";
        }
        out << "; " << s.fullFrames << " full, " << s.partialFrames << " partial\n";
    }
    out << "audio blocks: " << s.audioBlocks << " (" << s.audioBytes << " bytes)\n";
    out << "MXF values: " << s.mxfFrames << " frames";
    if (s.firstMxf) {
        auto show = [&](const FrameRecord& r) {
            return "stamp " + (r.mxfStamp ? std::to_string(*r.mxfStamp) : std::string("-")) +
                   " number " + (r.mxfNumber ? std::to_string(*r.mxfNumber) : std::string("-"));
        };
        out << "; first " << show(*s.firstMxf) << ", last " << show(*s.lastMxf);
    }
    out << "\n";
    out << "CTX texts: " << s.ctxFrames << " frames";
    if (s.ctxFrames > 0) {
        out << "; first " << ctxForLine(s.firstCtx) << ", last " << ctxForLine(s.lastCtx);
    }
    out << "\n";
    out << "errors: " << (s.errorCount == 0 ? std::string("none") : std::to_string(s.errorCount))
        << "\n";
    for (const ErrorRecord& error : s.errors) {
        out << "  byte " << error.offset << ": ";
        if (error.frame > 0) {
            out << "frame " << error.frame << ": ";
        }
        out << error.message << "\n";
    }
    if (s.errorCount > s.errors.size()) {
        out << "  ... and " << s.errorCount - s.errors.size() << " more\n";
    }
}

void printJson(const std::string& name, std::uint64_t bytes, const StreamFeeder& locator,
               const StreamStats& s) {
    std::ostringstream out;
    out << "{\n  \"input\": " << jsonString(name) << ",\n  \"bytes\": " << bytes
        << ",\n  \"bytes_before_first_frame\": " << locator.bytesBeforeFirstFrame()
        << ",\n  \"http_head\": " << (locator.startsWithHttpHead() ? "true" : "false")
        << ",\n  \"frames_found\": " << locator.framesFound()
        << ",\n  \"frames_decoded\": " << s.framesDecoded << ",\n  \"resolutions\": [";
    for (std::size_t i = 0; i < s.sizes.size(); ++i) {
        const SizeRecord& size = s.sizes[i];
        out << (i ? ", " : "") << "{\"width\": " << size.width << ", \"height\": " << size.height
            << ", \"mode\": \"" << modeName(size.mode) << "\", \"frames\": " << size.frames
            << ", \"first_frame\": " << size.firstFrame << ", \"last_frame\": " << size.lastFrame
            << "}";
    }
    out << "],\n  \"tiles_per_frame\": ";
    if (s.framesDecoded > 0) {
        out << "{\"min\": " << s.tilesMin
            << ", \"mean\": " << decimal(s.tilesSum / static_cast<double>(s.framesDecoded))
            << ", \"max\": " << s.tilesMax << "}";
    } else {
        out << "null";
    }
    out << ",\n  \"full_frames\": " << s.fullFrames
        << ",\n  \"partial_frames\": " << s.partialFrames
        << ",\n  \"audio_blocks\": " << s.audioBlocks << ",\n  \"audio_bytes\": " << s.audioBytes
        << ",\n  \"mxf_frames\": " << s.mxfFrames << ",\n  \"ctx_frames\": " << s.ctxFrames
        << ",\n  \"error_count\": " << s.errorCount << ",\n  \"errors\": [";
    for (std::size_t i = 0; i < s.errors.size(); ++i) {
        const ErrorRecord& error = s.errors[i];
        out << (i ? "," : "") << "\n    {\"offset\": " << error.offset
            << ", \"frame\": " << error.frame << ", \"message\": " << jsonString(error.message)
            << "}";
    }
    out << (s.errors.empty() ? "" : "\n  ") << "],\n  \"frames_listed\": " << s.frames.size()
        << ",\n  \"frames\": [";
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
        const FrameRecord& r = s.frames[i];
        out << (i ? "," : "") << "\n    {\"frame\": " << r.number << ", \"offset\": " << r.offset
            << ", \"bytes\": " << r.length << ", \"width\": " << r.width
            << ", \"height\": " << r.height << ", \"mode\": \"" << modeName(r.mode)
            << "\", \"full\": " << (r.full ? "true" : "false")
            << ", \"tiles_named\": " << r.tilesNamed
            << ", \"decoded\": " << (r.decoded ? "true" : "false")
            << ", \"tiles\": " << r.tilesDecoded
            << ", \"mxf_stamp\": " << (r.mxfStamp ? std::to_string(*r.mxfStamp) : "null")
            << ", \"mxf_number\": " << (r.mxfNumber ? std::to_string(*r.mxfNumber) : "null")
            << ", \"ctx\": " << jsonString(r.ctx) << "}";
    }
    out << (s.frames.empty() ? "" : "\n  ") << "]\n}\n";
    std::cout << out.str();
}

} // namespace

const CommandDefinition& infoDefinition() {
    static const CommandDefinition definition{
        "info",
        "INPUT [--json] [--from TIME] [--to TIME]",
        "show what is in a stream file",
        "Reads an MxPEG stream file (INPUT '-' reads standard input) with the parser,\n"
        "the scan decoder and the diagnostics tile receiver, and reports its frames,\n"
        "resolutions and sampling modes, tiles coded per frame (min, mean, max), audio\n"
        "blocks, MXF values, CTX texts, and errors with their byte offsets. Errors in\n"
        "the stream are reported, not failed on; an input without any MxPEG frame\n"
        "exits 1." +
            std::string(kSegmentFolderHelp),
        {
            {"json", 0, false, "", "one JSON object, with a record per frame"},
            {"from", 0, true, "TIME", kFromHelp},
            {"to", 0, true, "TIME", kToHelp},
        }};
    return definition;
}

int runInfo(const Arguments& arguments) {
    if (arguments.operands().size() != 1) {
        throw UsageError(arguments.operands().empty() ? "no INPUT given"
                                                      : "only one INPUT may be given");
    }
    Input input(arguments.operands()[0], timeRangeOptions(arguments));
    const ComponentFramework framework;
    StreamStats stats;

    // Memory stream source -> parser -> frame tap -> scan decoder -> tile
    // tap -> diagnostics receiver; each owns the next, the parser all.
    std::unique_ptr<mx::IStreamSourceMemory> ownSource(
        ComponentFramework::create<mx::IStreamSourceMemory>("IStreamSourceMemory"));
    std::unique_ptr<mx::DiagnosticsMxPEGTileReceiver> ownDiagnostics(
        ComponentFramework::create<mx::DiagnosticsMxPEGTileReceiver>(
            "DiagnosticsMxPEGTileReceiver"));
    std::unique_ptr<mx::IMxPEGScanDecoder> ownDecoder(
        ComponentFramework::create<mx::IMxPEGScanDecoder>("IMxPEGScanDecoder"));
    auto ownTiles = std::make_unique<TileTap>(ownDiagnostics.release());
    TileTap& tiles = *ownTiles;
    ownDecoder->setTileReceiver(ownTiles.release());
    auto ownFrames = std::make_unique<FrameTap>(ownDecoder.release(), tiles, stats);
    FrameTap& frames = *ownFrames;
    mxm::smart<mx::IMxPEGParser> parser = ComponentFramework::parser();
    mx::IStreamSourceMemory& source = *ownSource;
    parser->setStreamSource(ownSource.release());
    parser->setFrameReceiver(ownFrames.release());
    source.setQueueMode(true);
    auto* finish = dynamic_cast<mx::MxPEGParser*>(parser.get());
    if (finish == nullptr) {
        throw RuntimeError("the component framework delivered a parser without an "
                           "end-of-input flush");
    }

    StreamFeeder feeder(input, source, *parser, *finish);
    frames.attach(&feeder);
    Progress progress("info", arguments.quiet());
    feeder.afterCall = [&] { progress.update(static_cast<long>(stats.framesDelivered)); };
    feeder.frameSettled = [&](const FrameOutcome& frame) {
        // A frame the parser handed on has its record (and, if it failed,
        // its error) already; one it dropped is reported here.
        if (frame.ended) {
            return;
        }
        stats.addError(frame.reason == mx::MxPEGParserCore::DropReason::EndOfInput
                           ? frame.offset
                           : frame.reasonOffset,
                       frame.number, reasonWithoutPicture(frame));
    };
    feeder.strayMarker = [&](std::uint8_t code, std::uint64_t offset) {
        stats.addError(offset, 0, describeMarker(code, offset) + "; skipped to the next frame");
    };
    feeder.run();
    progress.finish();
    stats.audioBlocks = static_cast<std::uint64_t>(tiles.audioBlocks());

    for (const std::uint64_t frame : feeder.rangeFramesNotFound()) {
        stats.addError(input.rangeFrames()[frame - 1].offset, frame,
                       input.describeRangeFrame(frame) +
                           ": no frame begins where the index puts it");
    }
    std::sort(stats.errors.begin(), stats.errors.end(),
              [](const ErrorRecord& a, const ErrorRecord& b) { return a.offset < b.offset; });
    if (stats.framesDecoded == 0 && feeder.framesEnded() == 0) {
        throw RuntimeError(input.name() + ": no MxPEG frame found");
    }
    // With a time range: the bytes of its frames, not of the frames before
    // them that were read for their tiles.
    const std::uint64_t bytes =
        input.ranged() ? input.rangeBytes() : feeder.bytesRead() - input.leadInBytes();
    if (arguments.has("json")) {
        printJson(input.name(), bytes, feeder, stats);
    } else {
        printText(input.name(), bytes, feeder, stats);
    }
    return kExitSuccess;
}

} // namespace mxpegcli
