// libFuzzer harness for what mxpeg record does with a camera's bytes: the
// parser feed that cuts segments where frames begin (StreamRecorder) and the
// table store that starts every segment with the camera's tables, writing
// into memory instead of files.
//
// Input: two control bytes, then the stream. Byte 0 picks when a segment is
// due (low two bits): never after the first, at every frame, or overdue but
// within the grace for a full frame (cut at full frames only); byte 1 seeds
// the sizes of the portions the stream arrives in (mostly 1 to 64 bytes,
// now and then up to 5000).
//
// Checked, beyond ASan and UBSan: every segment starts with a frame (what
// follows its last one is what came between frames, audio for one); its
// index lines name, in order and without overlap, bytes that
// start with a start-of-image and end with an end-of-image marker; a fresh
// parser reads from each segment alone exactly the frames its index names,
// at the offsets named, and by the end of its first frame it holds every
// table (by key) that the camera's stream had given by then, each as the
// camera last sent it, so that the segment decodes on its own (by the end
// of its first camera frame when the recorder made the frame before it).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <RecordStream.h>

namespace {

using mxpegcli::StreamRecorder;
using mxpegcli::TableStore;

// The line of a failed check goes to standard error before the abort, so
// that a finding says which promise it broke.
void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
#define require(condition) ((condition) ? void() : fail(__LINE__))

struct Line {
    std::uint64_t offset;
    std::uint64_t length;
    bool made; // a full frame the recorder made, not one of the camera's
};
struct Segment {
    std::vector<std::uint8_t> bytes;
    std::vector<Line> lines;
};

class MemorySink final : public mxpegcli::SegmentSink {
public:
    enum class Due { Never, Always, InGrace };
    explicit MemorySink(Due due) : m_due(due) {}
    bool open() const override { return !segments.empty(); }
    std::chrono::steady_clock::time_point openedAt() const override {
        const auto now = std::chrono::steady_clock::now();
        switch (m_due) {
        case Due::Never:
            return now;
        case Due::Always:
            return now - std::chrono::hours(1);
        case Due::InGrace:
            break;
        }
        return now - kSegment - std::chrono::seconds(1); // due; the grace is 5 s
    }
    void start(std::chrono::system_clock::time_point) override { segments.emplace_back(); }
    void write(const std::uint8_t* bytes, std::size_t size) override {
        require(open());
        segments.back().bytes.insert(segments.back().bytes.end(), bytes, bytes + size);
    }
    std::uint64_t bytes() const override { return open() ? segments.back().bytes.size() : 0; }
    void index(const mxpegcli::FrameEntry& entry) override {
        require(open());
        // Only a segment's first frame is ever made.
        require(!entry.made || segments.back().lines.empty());
        segments.back().lines.push_back({entry.offset, entry.length, entry.made});
    }

    static constexpr std::chrono::seconds kSegment{60};
    std::vector<Segment> segments;

private:
    Due m_due;
};

// A parser's view of a stream: each frame handed on (start, end), and the
// table keys known when it was handed on.
class FrameLog final : private mx::MxPEGParserCore::Observer,
                       private mx::IUndecodedMxPEGFrameReceiver {
public:
    struct Frame {
        std::uint64_t start;
        std::uint64_t end;
        std::map<unsigned, std::vector<std::uint8_t>> tables; // the latest of each key
    };
    FrameLog() {
        m_core.setObserver(this);
        m_core.setReceiver(this);
    }
    void feed(const std::uint8_t* bytes, std::size_t size) {
        m_core.feed(bytes, static_cast<int>(size));
    }
    std::vector<Frame> frames;

private:
    void frameStarted(std::uint64_t, std::uint64_t offset) override { m_start = offset; }
    void frameEnded(std::uint64_t, std::uint64_t end) override { m_end = end; }
    void frameDropped(std::uint64_t, mx::MxPEGParserCore::DropReason, std::uint64_t) override {}
    void unknownMarker(std::uint8_t, std::uint64_t) override {}
    void setQuantizationTable(int id, const std::uint8_t* entries) override {
        m_tables[TableStore::quantizationKey(id)].assign(entries, entries + 64);
    }
    void setHuffmanTable(const mxmHuffmanTableId& id, const std::uint8_t* table) override {
        std::size_t symbols = 0;
        for (int i = 0; i < 16; ++i) {
            symbols += table[i];
        }
        m_tables[TableStore::huffmanKey(id)].assign(table, table + 16 + symbols);
    }
    void processAudioBlock(const mxmAudioBlockInfo&, const std::uint8_t*) override {}
    bool errorState() override { return false; }
    void setErrorState() override {}
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor&) override {
        frames.push_back({m_start, m_end, m_tables});
    }

    mx::MxPEGParserCore m_core;
    std::uint64_t m_start = 0;
    std::uint64_t m_end = 0;
    std::map<unsigned, std::vector<std::uint8_t>> m_tables;
};

// The recorder's drops, counted only: what the segments hold is checked
// against the camera's frames as a parser of their own finds them.
class CountedDrops final : public mxpegcli::FrameDrops {
public:
    void count(Reason, std::uint64_t, long) override { ++m_count; }

private:
    long m_count = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    static const MemorySink::Due dues[] = {MemorySink::Due::Never, MemorySink::Due::Always,
                                           MemorySink::Due::InGrace, MemorySink::Due::Always};
    MemorySink sink(dues[data[0] & 3]);
    TableStore tables;
    FrameLog camera; // the frames and tables of the stream as the camera sent it
    {
        const mxpegcli::SegmentTiming timing{MemorySink::kSegment};
        CountedDrops drops;
        StreamRecorder recorder(sink, tables, timing, drops, 1);
        std::uint32_t seed = data[1];
        std::size_t at = 2;
        while (at < size) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t step =
                (seed >> 16) % 16 == 0 ? 1 + (seed >> 4) % 5000 : 1 + (seed >> 4) % 64;
            const std::size_t n = std::min(step, size - at);
            recorder.feed(data + at, n);
            camera.feed(data + at, n);
            at += n;
        }
    }

    std::size_t frame = 0; // the camera's frame that begins the segment
    for (const Segment& segment : sink.segments) {
        require(!segment.lines.empty() && segment.lines.front().offset == 0);
        std::uint64_t previousEnd = 0;
        for (const Line& line : segment.lines) {
            require(line.offset >= previousEnd && line.length >= 4 &&
                    line.length <= segment.bytes.size() - line.offset);
            const std::uint8_t* b = segment.bytes.data() + line.offset;
            require(b[0] == 0xFF && b[1] == 0xD8 && b[line.length - 2] == 0xFF &&
                    b[line.length - 1] == 0xD9);
            previousEnd = line.offset + line.length;
        }

        FrameLog alone;
        alone.feed(segment.bytes.data(), segment.bytes.size());
        require(alone.frames.size() == segment.lines.size());
        for (std::size_t i = 0; i < segment.lines.size(); ++i) {
            require(alone.frames[i].start == segment.lines[i].offset);
            require(alone.frames[i].end == segment.lines[i].offset + segment.lines[i].length);
        }
        // A made frame is followed by a camera frame, which then brings
        // the tables.
        const std::size_t first = segment.lines.front().made ? 1 : 0;
        require(first < segment.lines.size() && frame < camera.frames.size());
        for (const auto& [key, table] : camera.frames[frame].tables) {
            const auto found = alone.frames[first].tables.find(key);
            require(found != alone.frames[first].tables.end() && found->second == table);
        }
        frame += segment.lines.size() - first;
    }
    // Every frame the camera's stream holds is in a segment.
    require(frame == camera.frames.size());
    return 0;
}
