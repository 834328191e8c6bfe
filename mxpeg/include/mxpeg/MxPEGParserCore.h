#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <mxm/mxmLocalEndian.h>
#include <mxm/mxmMediaDescriptors.h>
#include <mxpeg/IUndecodedMxPEGFrameReceiver.h>

namespace mx {

// The MxPEG parsing state machine and the prefetch buffer it works in.
//
// Stream bytes are read straight into the prefetch buffer and parsed where
// they lie: every position kept between portions (the segment payload, the
// frame, the scan, the bitmask) points into the buffer, so a segment or a
// scan may be split over any number of portions. The only copy is made when a
// frame is handed on: the bytes of the new frame read so far move to the
// buffer start, so the buffer always begins with the frame being parsed.
//
// Tables, audio blocks and frames go to the frame receiver; the CTX text of
// each "#:M1IMG" comment goes to the CTX text sink. Everything runs on the
// thread that feeds the bytes; the sink decides how to share the text.
//
// Damaged input never stops the stream for good, except an unknown marker
// (which is final, see State::Error):
// - a segment too short for the fields read from it is ignored;
// - a damaged scan (0xFF followed by neither 0x00 nor 0xD9) drops its frame
//   and the parser skips to the next start- or end-of-image marker;
// - more than the buffer's capacity from one start-of-image marker to the
//   next discards the buffered bytes and resynchronises at the next
//   start-of-image marker.
class MxPEGParserCore {
public:
    // Receives the text of the CTX lines of each "#:M1IMG" comment.
    class CtxTextSink {
    public:
        virtual ~CtxTextSink() = default;
        // Replaces the stored text with `text`: one line per "CTX=" line of
        // the latest comment, each ended by "\n"; empty when it had none.
        virtual void replaceCtxText(std::string text) = 0;
    };

    // 4 MiB = 4 x 1024 x 1024 = 4194304 bytes. A whole frame must fit, from
    // its start-of-image marker to the next one: a 2048 x 1536 picture at 8
    // bits per pixel, about the most a baseline JPEG encoder spends even at
    // its highest quality, is 3145728 bytes; the next power of two leaves a
    // quarter of the buffer for tables, comments, audio and the portion that
    // carries the next marker.
    static constexpr std::uint32_t kDefaultCapacity = 4u * 1024u * 1024u;

    // Allocates the prefetch buffer once; `capacity` must be at least 2 (room
    // for the start-of-image marker that a frame delivery keeps). Tests use
    // small capacities to reach the overflow path.
    explicit MxPEGParserCore(std::uint32_t capacity = kDefaultCapacity);
    ~MxPEGParserCore() = default;
    MxPEGParserCore(const MxPEGParserCore&) = delete;
    MxPEGParserCore& operator=(const MxPEGParserCore&) = delete;

    // Neither is owned; both must outlive every parsing call. A null
    // receiver or sink drops what would go to it.
    void setReceiver(IUndecodedMxPEGFrameReceiver* receiver) { m_receiver = receiver; }
    void setCtxTextSink(CtxTextSink* sink) { m_ctxSink = sink; }

    // Reads and parses up to `maxBytes` bytes: `read(destination, count)`
    // fills at most `count` bytes at `destination` (inside the prefetch
    // buffer) and returns how many it wrote, 0 meaning that nothing more can
    // be read now. Returns the number of bytes read. When the buffer is full
    // before reading, "prefetch buffer overflow!" is reported, the buffered
    // bytes are discarded and the parser resynchronises at the next
    // start-of-image marker; reading then goes on in the same call.
    template <class Read>
    int readAndParse(int maxBytes, Read&& read);

    // Copies the `count` bytes at `bytes` (not kept) behind the buffered ones
    // and parses them, as readAndParse does with a source that holds them:
    // one portion when they fit into the free space, else as many as it
    // takes. For tests and tools that hold the stream in memory.
    void feed(const std::uint8_t* bytes, int count);

    // End of input for tools that parse a file: hands on the last frame when
    // its scan is complete (its end-of-image marker has been parsed) and it
    // has not been dropped. A capture never calls this: there a frame is
    // handed on only when the next one begins.
    void finishStream();

    // The error flag: set by setErrorState, never cleared.
    bool errorState() const { return m_errorFlag; }
    // Sets the error flag and tells the receiver.
    void setErrorState();

    // The prefetch buffer: capacity and the number of stream bytes held.
    std::uint32_t capacity() const { return m_capacity; }
    std::uint32_t fillLevel() const { return m_fillLevel; }
    const std::uint8_t* bufferStart() const { return m_buffer.get(); }

private:
    // Named states of the parsing state machine. The states marked "no
    // input" consume no byte; like all states, they run only while the
    // current portion has bytes left, which is harmless because every
    // position they use stays valid in the buffer until the next frame.
    enum class State : std::uint8_t {
        SeekMarker,         // pass bytes up to 0xFF and dispatch on the marker code
        StartOfImage,       // no input: hand on the previous frame, keep the new one
        FrameStart,         // no input: record where the new frame begins
        SkipSegment,        // DRI and APP0: read the segment and ignore it
        Comment,            // COM: read the segment and tell the comment kind
        TextComment,        // no input: extract the CTX lines of a "#:M1IMG" comment
        MxfComment,         // no input: take the frame values of an "MXF" comment
        MxmComment,         // no input: take the tile bitmask of an "MXM" comment
        QuantizationTables, // DQT: read the segment, hand on each 65-byte table
        HuffmanTables,      // DHT: read the segment, hand on each complete table
        FrameHeader,        // SOF0: read the segment, set geometry and sampling mode
        ScanHeader,         // SOS: read the segment, record tables and scan start
        ScanData,           // pass entropy-coded bytes up to the end-of-image marker
        AudioBlock,         // APP13: read the segment, hand on the audio block
        SkipDamagedScan,    // a damaged scan: pass bytes up to 0xFF 0xD8 or 0xFF 0xD9
        Resynchronise,      // after an overflow: pass bytes up to 0xFF 0xD8
        Error,              // an unknown marker: final, all further input is discarded
    };

    // Sub-states of the segment reader, which all segment states share.
    enum class SegmentStep : std::uint8_t {
        ReadLength,          // at the first of the two length bytes
        HaveFirstLengthByte, // the portion ended between the two length bytes
        ReadPayload,         // passing the payload
    };

    // Parses the `count` bytes at `data`, which lie in the buffer directly
    // behind the previous portion and end at the fill level. On return the
    // whole portion has been consumed, whatever the state.
    void parseBytes(std::uint8_t* data, int count);
    // Runs the work of the current state once.
    void step();
    // Whether the current state consumes no input.
    bool isNoInputState() const;
    // Runs the work of the no-input states that waited for a further
    // portion; the current position is then the end of the buffered bytes.
    void runPendingWork();

    // Passes `n` bytes of the current portion (n <= m_remaining).
    void pass(std::uint32_t n) {
        m_position += n;
        m_remaining -= n;
    }
    // True when the whole segment has been passed (its payload then lies
    // complete at m_payload); false when the portion ran out first, all of it
    // consumed.
    bool readSegment();
    void beginPayload(std::uint32_t segmentLength);

    void seekMarker();
    void startOfImage();
    void comment();
    void textComment();
    void mxfComment();
    void mxmComment();
    void quantizationTables();
    void huffmanTables();
    void frameHeader();
    void scanHeader();
    void scanData();
    void endOfScan();
    void invalidScanTermination();
    void audioBlock();
    void skipDamagedScan();
    void resynchronise();
    void discardAfterError();

    // Reports the overflow, discards every buffered byte and waits for the
    // next start-of-image marker (in Error, which stays final, it only
    // discards).
    void discardAndResynchronise();

    // Reads a little-endian value of the stream into host order.
    std::uint64_t readValue(const std::uint8_t* bytes, int count);

    // Owned by the component around the core (or the test); see setters.
    IUndecodedMxPEGFrameReceiver* m_receiver = nullptr;
    CtxTextSink* m_ctxSink = nullptr;

    // The prefetch buffer, owned. Invariant: bytes [0, m_fillLevel) are
    // stream bytes in stream order; once a frame has begun they start with
    // that frame's start-of-image marker (unless it was dropped).
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::uint32_t m_capacity;
    std::uint32_t m_fillLevel = 0;

    State m_state = State::SeekMarker;
    // The portion being parsed. Invariant during parseBytes:
    // m_position + m_remaining == buffer start + m_fillLevel.
    std::uint8_t* m_position = nullptr;
    std::uint32_t m_remaining = 0;

    // The previous portion ended right after a 0xFF while seeking a marker.
    bool m_markerSplit = false;
    // The previous portion ended right after a 0xFF inside scan data.
    bool m_scanSplit = false;
    // SkipDamagedScan and Resynchronise: the byte before the current
    // position was a 0xFF whose successor has not been looked at yet.
    bool m_pendingFF = false;

    // Segment reader.
    SegmentStep m_segmentStep = SegmentStep::ReadLength;
    std::uint8_t m_firstLengthByte = 0;
    std::uint32_t m_payloadLength = 0;
    std::uint32_t m_payloadToPass = 0;
    std::uint8_t* m_payload = nullptr;

    // No start-of-image marker has been parsed yet.
    bool m_firstFrame = true;
    // The frame being parsed is not handed on at the next start-of-image
    // marker: it was dropped (damaged scan, resynchronisation) or already
    // handed on by finishStream.
    bool m_frameSuppressed = false;
    // The current frame's end-of-image marker has been parsed.
    bool m_scanComplete = false;
    // Where the current frame and its scan begin (null: not yet).
    std::uint8_t* m_frameStart = nullptr;
    std::uint8_t* m_scanStart = nullptr;

    // The one descriptor handed to every processFrame call.
    mxmUndecodedMxPEGFrameDescriptor m_descriptor;
    mxmLocalEndian m_endian;
    bool m_errorFlag = false;
};

template <class Read>
int MxPEGParserCore::readAndParse(int maxBytes, Read&& read) {
    if (maxBytes < 1) {
        return 0;
    }
    if (m_fillLevel >= m_capacity) {
        // A start-of-image marker at the very end of the buffer hands on its
        // frame and frees the space without losing anything.
        runPendingWork();
    }
    if (m_fillLevel >= m_capacity) {
        discardAndResynchronise();
    }
    // Invariant: n <= capacity - fill level. Each portion raises the fill
    // level by what it brought and lowers n by as much; a frame delivery only
    // lowers the fill level.
    const std::int64_t space = static_cast<std::int64_t>(m_capacity) - m_fillLevel;
    int n = static_cast<int>(space < maxBytes ? space : maxBytes);
    int total = 0;
    while (n > 0) {
        std::uint8_t* destination = m_buffer.get() + m_fillLevel;
        const int got = read(destination, n);
        if (got <= 0) {
            break;
        }
        const int portion = got < n ? got : n; // a source never returns more than asked
        m_fillLevel += static_cast<std::uint32_t>(portion);
        parseBytes(destination, portion);
        n -= portion;
        total += portion;
    }
    return total;
}

} // namespace mx
