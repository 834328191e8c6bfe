#pragma once

// The part of mxpeg record that reads the camera's bytes: the parser feed
// that finds where frames start and end and cuts segments only there, and
// the store of the camera's tables that starts every segment. The files
// themselves are written behind SegmentSink (SegmentWriter in SegmentWriter.h),
// so that the feed can be driven without a camera or a folder.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <mxpeg/MxPEGCoefficientStore.h>
#include <mxpeg/MxPEGParserCore.h>

namespace mxpegcli {

// Bytes of one frame kept before it is complete; the parser drops a larger
// one, and so does the recorder.
constexpr std::size_t kMaxPending = mx::MxPEGParserCore::kMaxCapacity;
// The store keeps any full frame the parser hands on unread.
static_assert(mx::MxPEGCoefficientStore::kMaxUnreadScan == mx::MxPEGParserCore::kMaxCapacity);

// The tables the camera sent last, kept to start every segment with them.
// Tables are known by a key: a quantization table by its id (0..3), a
// Huffman table by 4 + class * 4 + id (4..11).
class TableStore {
public:
    void quantization(int id, const std::uint8_t* entries) {
        m_quant[id].assign(entries, entries + 64);
    }
    void huffman(const mxmHuffmanTableId& id, const std::uint8_t* countsAndSymbols) {
        std::size_t symbols = 0;
        for (int i = 0; i < 16; ++i) {
            symbols += countsAndSymbols[i];
        }
        m_huffman[static_cast<int>(id.tableClass() * 4 + id.tableId())].assign(
            countsAndSymbols, countsAndSymbols + 16 + symbols);
    }
    static unsigned quantizationKey(int id) { return static_cast<unsigned>(id & 3); }
    static unsigned huffmanKey(const mxmHuffmanTableId& id) {
        return 4 + static_cast<unsigned>((id.tableClass() & 1) * 4 + (id.tableId() & 3));
    }
    // One DQT and one DHT segment holding every table whose key is not in
    // `present` (bit 1 << key): those a frame brings itself are not repeated.
    std::vector<std::uint8_t> segments(std::uint32_t present) const {
        std::vector<std::uint8_t> out;
        auto segment = [&](std::uint8_t code, const std::vector<std::uint8_t>& payload) {
            if (payload.empty()) {
                return;
            }
            const std::size_t length = payload.size() + 2;
            out.insert(out.end(), {0xFF, code, static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length & 0xFF)});
            out.insert(out.end(), payload.begin(), payload.end());
        };
        std::vector<std::uint8_t> dqt;
        for (const auto& [id, entries] : m_quant) {
            if ((present >> quantizationKey(id) & 1u) != 0) {
                continue;
            }
            dqt.push_back(static_cast<std::uint8_t>(id));
            dqt.insert(dqt.end(), entries.begin(), entries.end());
        }
        std::vector<std::uint8_t> dht;
        for (const auto& [key, table] : m_huffman) {
            if ((present >> (4 + key) & 1u) != 0) {
                continue;
            }
            dht.push_back(static_cast<std::uint8_t>(((key / 4) << 4) | (key % 4)));
            dht.insert(dht.end(), table.begin(), table.end());
        }
        segment(0xDB, dqt);
        segment(0xC4, dht);
        return out;
    }

private:
    std::map<int, std::vector<std::uint8_t>> m_quant;
    std::map<int, std::vector<std::uint8_t>> m_huffman;
};

// When a segment is due: after `segment`, at the next full frame (or any
// frame a few seconds later). RecordSettings (SegmentWriter.h) extends it.
struct SegmentTiming {
    std::chrono::seconds segment{600};
    // How long a segment that is due waits for a full frame to begin the
    // next one before any frame does.
    std::chrono::seconds grace() const {
        return std::min<std::chrono::seconds>(std::chrono::seconds(5), segment / 4);
    }
};

// What the index line of a frame says.
struct FrameEntry {
    std::uint64_t offset = 0; // in the segment
    std::uint64_t length = 0;
    std::chrono::system_clock::time_point arrived;
    bool full = false;       // codes every tile
    std::uint64_t tiles = 0; // tiles the frame codes
    // Made by the recorder from the coefficients it keeps, to begin a
    // segment with a whole picture when the camera sent no full frame in
    // time; `requantized` of its tiles were coded under other quantization
    // tables than the camera's current ones.
    bool made = false;
    std::uint64_t requantized = 0;
    std::string_view ctx; // valid during the index call
};

// Where the recorded bytes go: one segment after another, each with an
// index line per frame.
class SegmentSink {
public:
    virtual ~SegmentSink() = default;
    virtual bool open() const = 0;
    virtual std::chrono::steady_clock::time_point openedAt() const = 0;
    // Whether a segment may begin at a frame that is (or is not) a whole
    // picture on its own, asked when none is open. A sink that a failed
    // write paused says no until it is time to try again; a frame it
    // refuses is missed (counted by the sink, its bytes dropped).
    virtual bool mayStart(bool wholePicture) {
        static_cast<void>(wholePicture);
        return true;
    }
    // Closes the open segment (if any) and begins the next.
    virtual void start(std::chrono::system_clock::time_point firstFrame) = 0;
    virtual void write(const std::uint8_t* bytes, std::size_t size) = 0;
    // Bytes of the open segment.
    virtual std::uint64_t bytes() const = 0;
    // The index line of a frame just written at [entry.offset,
    // entry.offset + entry.length).
    virtual void index(const FrameEntry& entry) = 0;
};

// Where the recorder reports a frame it cannot keep (the parser dropped it,
// or it outgrew what is held): counted and named by DropCounts in
// Recorder.cpp.
class FrameDrops {
public:
    using Reason = mx::MxPEGParserCore::DropReason;
    virtual ~FrameDrops() = default;
    virtual void count(Reason reason, std::uint64_t offset, long connection) = 0;
};

// A frame the recorder keeps, as it is handed on before it is written: its
// bytes from start-of-image to end-of-image as the camera sent them (valid
// during the call only), when it arrived, whether it is full, the tables it
// brought itself (bit 1 << TableStore key) and its CTX text. A live view
// decodes from these without parsing the stream a second time; `before`
// holds the coefficients of the picture the frames before this one left
// (a full frame of it: writeFullFrame, which may read a full frame the
// store keeps unread), on the recorder's thread only.
struct ParsedFrame {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::chrono::system_clock::time_point arrived;
    bool full = false;
    std::uint32_t tables = 0;
    std::string ctx;
    mx::MxPEGCoefficientStore* before = nullptr;
};

// One connection's bytes through the parser: where frames start and end
// (the observer), their tables and kind (the receiver), and the bytes into
// the segments, cut only where a frame begins. Every frame written is also
// handed to a coefficient store (entropy decoding only, no IDCT, and of a
// full frame only once something needs its coefficients), so that a segment
// that must begin while the camera sends no full frame begins with one
// made from the store: the picture of the frame before, which our decoder
// shows exactly (tiles coded under older quantization tables requantized
// to the current ones).
class StreamRecorder final : private mx::MxPEGParserCore::Observer,
                             private mx::IUndecodedMxPEGFrameReceiver {
    using Clock = std::chrono::steady_clock;

public:
    StreamRecorder(SegmentSink& writer, TableStore& tables, const SegmentTiming& settings,
                   FrameDrops& drops, long connection)
        : m_writer(writer), m_tables(tables), m_settings(settings), m_drops(drops),
          m_connection(connection) {
        m_core.setObserver(this);
        m_core.setReceiver(this);
    }

    void feed(const std::uint8_t* bytes, std::size_t size) {
        m_pending.insert(m_pending.end(), bytes, bytes + size);
        m_core.feed(bytes, static_cast<int>(size));
        if (m_pending.size() > kMaxPending && m_open) {
            // Bytes before the frame being read belong to no frame: they go
            // first, so that a frame the parser still holds stays whole.
            dropBefore(m_frameStart);
        }
        if (m_pending.size() > kMaxPending) {
            // A frame larger than any the parser holds, which drops it too
            // (and says why): nothing of it is kept.
            m_pendingStart += m_pending.size();
            m_pending.clear();
        }
    }
    long framesThisConnection() const { return m_frames; }
    // Called with every frame kept, before its bytes go to the segment.
    std::function<void(const ParsedFrame& frame)> onFrame;
    // Frames made by the recorder to begin a segment.
    long framesMade() const { return m_made; }
    // The coefficients of the picture the frames so far left (for a JPEG
    // of it without decoding: MxPEGCoefficientStore::writeJpeg).
    mx::MxPEGCoefficientStore& coefficients() { return m_store; }

private:
    // Observer
    void frameStarted(std::uint64_t, std::uint64_t offset) override {
        m_frameStart = offset;
        m_frameTables = 0;
        m_open = true;
        if (!m_writer.open()) {
            // Bytes before the first frame of a connection are no frame.
            dropBefore(offset);
        }
    }
    void frameEnded(std::uint64_t number, std::uint64_t end) override {
        m_ended = number;
        m_endOffset = end;
        m_open = false;
    }
    // A dropped frame's bytes stay in the stream as the camera sent them
    // (its tables count for the frames after it), but it gets no index line.
    void frameDropped(std::uint64_t, mx::MxPEGParserCore::DropReason reason,
                      std::uint64_t offset) override {
        m_open = false;
        m_drops.count(reason, offset, m_connection);
    }
    void unknownMarker(std::uint8_t, std::uint64_t) override {}

    // Receiver
    void setQuantizationTable(int tableId, const std::uint8_t* entries) override {
        m_store.setQuantizationTable(tableId, entries);
        m_tables.quantization(tableId, entries);
        m_frameTables |= 1u << TableStore::quantizationKey(tableId);
    }
    void setHuffmanTable(const mxmHuffmanTableId& tableId,
                         const std::uint8_t* countsAndSymbols) override {
        m_store.setHuffmanTable(tableId, countsAndSymbols);
        m_tables.huffman(tableId, countsAndSymbols);
        m_frameTables |= 1u << TableStore::huffmanKey(tableId);
    }
    void processAudioBlock(const mxmAudioBlockInfo&, const std::uint8_t*) override {}
    bool errorState() override { return false; }
    void setErrorState() override {}

    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
        const auto arrived = std::chrono::system_clock::now();
        const bool full = frame.tileBitmask() == nullptr;
        const std::uint64_t start = m_frameStart;
        const std::uint64_t end = m_endOffset;
        if (start < m_pendingStart) {
            // Its first bytes went with more than the pending bound before
            // it: the parser held it, the recording cannot.
            m_drops.count(mx::MxPEGParserCore::DropReason::Overflow, start, m_connection);
            return;
        }
        ++m_frames;
        if (onFrame) {
            ParsedFrame parsed;
            parsed.bytes = m_pending.data() + (start - m_pendingStart);
            parsed.size = static_cast<std::size_t>(
                std::min<std::uint64_t>(end - start, m_pending.size() - (start - m_pendingStart)));
            parsed.arrived = arrived;
            parsed.full = full;
            parsed.tables = m_frameTables;
            parsed.ctx = frame.ctxText();
            parsed.before = &m_store;
            onFrame(parsed);
        }
        // A paused writer (a full disk) starts again only with a whole
        // picture: a full frame, or one made from the coefficients kept.
        const bool wasOpen = m_writer.open();
        if (!wasOpen && !m_writer.mayStart(full || m_store.complete())) {
            dropBefore(end);
            return;
        }
        FrameEntry entry;
        entry.arrived = arrived;
        entry.full = full;
        entry.tiles = codedTiles(frame);
        entry.ctx = frame.ctxText();
        const bool due = !wasOpen || Clock::now() - m_writer.openedAt() >= m_settings.segment;
        // Past its time a segment waits a little for a full frame to start
        // the next one; after that any frame does, behind a full frame made
        // from the coefficients kept (the tables are repeated at every
        // segment's start anyway).
        const auto grace = m_settings.grace();
        const bool late =
            wasOpen && Clock::now() - m_writer.openedAt() >= m_settings.segment + grace;
        const bool cut = !wasOpen || (due && (full || late));
        if (cut) {
            // Everything before this frame belongs to the segment that ends.
            if (m_writer.open()) {
                writeUpTo(start);
            }
            dropBefore(start);
            // The store holds the picture of the frame before this one: made
            // before this frame is stored.
            mx::MxPEGCoefficientStore::Written written;
            m_madeFrame.clear();
            const bool made =
                (late || !wasOpen) && !full && m_store.writeFullFrame(m_madeFrame, &written);
            m_writer.start(arrived);
            if (made) {
                ++m_made;
                m_writer.write(m_madeFrame.data(), m_madeFrame.size());
                FrameEntry madeEntry;
                madeEntry.length = m_madeFrame.size();
                madeEntry.arrived = arrived;
                madeEntry.full = true;
                madeEntry.tiles = static_cast<std::uint64_t>(m_store.tilesX()) *
                                  static_cast<std::uint64_t>(m_store.tilesY());
                madeEntry.made = true;
                madeEntry.requantized = written.requantizedTiles;
                m_writer.index(madeEntry);
            }
            entry.offset = m_writer.bytes();
            // The tables of earlier frames that this one does not bring
            // itself, after its APPn and COM segments (so that an APP0 stays
            // right after SOI) and before its frame header: a frame that
            // carries all its tables is written as the camera sent it.
            const std::vector<std::uint8_t> tables = m_tables.segments(m_frameTables);
            if (!tables.empty()) {
                writeUpTo(start + headerEnd(end - start));
                m_writer.write(tables.data(), tables.size());
            }
            writeUpTo(end);
        } else {
            writeUpTo(start);
            entry.offset = m_writer.bytes();
            writeUpTo(end);
        }
        entry.length = m_writer.bytes() - entry.offset;
        m_writer.index(entry);
        // Entropy decoding only (a full frame is kept unread until needed);
        // a frame it cannot take leaves the store incomplete until frames
        // have coded every tile again.
        m_store.store(frame);
    }

    // The tiles a frame codes: all of a full frame, else those its bitmask
    // names within the grid.
    static std::uint64_t codedTiles(const mxmUndecodedMxPEGFrameDescriptor& frame) {
        const std::uint64_t grid = static_cast<std::uint64_t>(std::max(frame.tilesX(), 0)) *
                                   static_cast<std::uint64_t>(std::max(frame.tilesY(), 0));
        const std::uint8_t* bitmask = frame.tileBitmask();
        if (bitmask == nullptr) {
            return grid;
        }
        const std::uint64_t bytes =
            std::min<std::uint64_t>(frame.tileBitmaskLength(), (grid + 7) / 8);
        std::uint64_t tiles = 0;
        for (std::uint64_t i = 0; i < bytes; ++i) {
            unsigned byte = bitmask[i];
            if (i == grid / 8) {
                byte &= 0xFFu << (8 - grid % 8); // bits beyond the grid
            }
            tiles += static_cast<std::uint64_t>(std::popcount(byte & 0xFFu));
        }
        return tiles;
    }

    // Where the SOI and the APPn/COM segments after it end in the frame
    // that begins m_pending (`length` bytes); 2 when the walk finds
    // anything else first.
    std::size_t headerEnd(std::uint64_t length) const {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, m_pending.size()));
        std::size_t at = 2;
        while (at + 4 <= size && m_pending[at] == 0xFF &&
               ((m_pending[at + 1] >= 0xE0 && m_pending[at + 1] <= 0xEF) ||
                m_pending[at + 1] == 0xFE)) {
            const std::size_t segment =
                2 + (static_cast<std::size_t>(m_pending[at + 2]) << 8 | m_pending[at + 3]);
            if (segment < 4 || at + segment > size) {
                break;
            }
            at += segment;
        }
        return at;
    }

    void writeUpTo(std::uint64_t offset) {
        if (offset <= m_pendingStart) {
            return;
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(offset - m_pendingStart, m_pending.size()));
        m_writer.write(m_pending.data(), n);
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
        m_pendingStart += n;
    }
    void dropBefore(std::uint64_t offset) {
        if (offset <= m_pendingStart) {
            return;
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(offset - m_pendingStart, m_pending.size()));
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
        m_pendingStart += n;
    }

    SegmentSink& m_writer;
    TableStore& m_tables;
    const SegmentTiming& m_settings;
    FrameDrops& m_drops;
    long m_connection;
    mx::MxPEGParserCore m_core;
    bool m_open = false;                 // a frame has started and has not ended or been dropped
    std::vector<std::uint8_t> m_pending; // stream bytes from m_pendingStart on
    std::uint64_t m_pendingStart = 0;
    std::uint64_t m_frameStart = 0;  // of the frame begun last
    std::uint32_t m_frameTables = 0; // the tables it brought (TableStore keys)
    std::uint64_t m_ended = 0;
    std::uint64_t m_endOffset = 0;
    long m_frames = 0;
    long m_made = 0;
    mx::MxPEGCoefficientStore m_store;
    std::vector<std::uint8_t> m_madeFrame; // kept: its room is reused
};

} // namespace mxpegcli
