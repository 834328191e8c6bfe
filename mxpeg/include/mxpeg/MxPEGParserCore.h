#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <mxm/mxmLocalEndian.h>
#include <mxm/mxmMediaDescriptors.h>
#include <mxpeg/IUndecodedMxPEGFrameReceiver.h>
#include <mxpeg/LargeBuffer.h>

namespace mx {

// The MxPEG parsing state machine and the prefetch buffer it works in.
//
// Stream bytes are read straight into the prefetch buffer and parsed where
// they lie: every position kept between portions (the segment payload, the
// frame, the scan, the bitmask) points into the buffer, so a segment or a
// scan may be split over any number of portions.
//
// A frame is handed on as soon as its end-of-image marker has been parsed:
// a camera that sends a frame and then falls quiet (or closes) has its frame
// decoded at once, not when the next one begins. The bytes before the next
// frame are then the only ones kept, so the buffer holds at most one frame
// and what lies between frames.
//
// Tables, audio blocks and frames go to the frame receiver; the CTX text of
// each "#:M1IMG" comment goes to the CTX text sink, and also travels with its
// frame in the descriptor (ctxText), so that a picture decoded later still
// carries its own text. Everything runs on the thread that feeds the bytes;
// the sink decides how to share the text.
//
// Damaged input costs at most the frame it is in; the parser always finds
// the next frame:
// - a segment too short for the fields read from it is ignored;
// - a damaged scan (0xFF followed by neither 0x00 nor 0xD9) drops its frame
//   and the parser skips to the next start- or end-of-image marker;
// - an unknown marker (a flipped byte, an APPn segment of another maker)
//   drops the frame it is in and the parser skips to the next start-of-image
//   marker;
// - a frame that outgrows the buffer, which grows on demand from
//   kInitialCapacity up to kMaxCapacity, is discarded with everything
//   buffered, and the parser resynchronises at the next start-of-image
//   marker.
// An observer, if set, hears where each frame starts and ends or why it was
// dropped, with stream offsets.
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

    // Why a frame was not handed on.
    enum class DropReason : std::uint8_t {
        DamagedScan,   // 0xFF followed by neither 0x00 nor 0xD9 in its scan
        BadScanHeader, // a scan header too short for its component entries
        UnknownMarker, // a marker code the stream format does not have
        NoEndOfImage,  // the next start-of-image marker came before its end
        Overflow,      // more bytes than the buffer may grow to
        EndOfInput,    // the input ended inside it (finishStream)
    };

    // Where frames start and end in the stream, for tools that number frames
    // and name byte offsets, and for a capture that counts what it loses.
    // Offsets count every byte the core has read since it was made. Frames
    // are numbered by their start-of-image markers, 1 for the first. Each
    // frame that starts gets exactly one frameEnded or frameDropped, except
    // a last one that ends with the input right after its start-of-image
    // marker: that is no frame at all and gets neither. Called on the
    // parsing thread, from inside the parsing calls; the observer must not
    // call back into the core.
    class Observer {
    public:
        virtual ~Observer() = default;
        // Frame `number` begins with the 0xFF at `offset`.
        virtual void frameStarted(std::uint64_t number, std::uint64_t offset) = 0;
        // Frame `number` is complete and is handed on right after this call;
        // `end` is the offset just after its end-of-image marker.
        virtual void frameEnded(std::uint64_t number, std::uint64_t end) = 0;
        // Frame `number` will not be handed on: `offset` is where the reason
        // was found (the 0xFF of the bad marker, the next start-of-image
        // marker, the end of the input, the byte that overflowed).
        virtual void frameDropped(std::uint64_t number, DropReason reason,
                                  std::uint64_t offset) = 0;
        // An unknown marker `code` at `offset` (of its 0xFF), inside a frame
        // or between frames; the parser goes on at the next start-of-image
        // marker.
        virtual void unknownMarker(std::uint8_t code, std::uint64_t offset) = 0;
    };

    // The buffer a parser starts with, and the most it grows to. A whole
    // frame must fit, from its start-of-image marker to its end-of-image
    // marker. 4 MiB = 4194304 bytes holds a 2048 x 1536 picture at 8 bits per
    // pixel, about the most a baseline encoder spends even at its highest
    // quality, and costs nothing worth saving on a machine that decodes
    // such pictures. 64 MiB = 67108864 bytes holds a 4096 x 4096 picture
    // (16.8 megapixels) at 32 bits per pixel, four times what quality 95
    // needs, and keeps a hostile stream that never ends its frame from
    // taking more.
    static constexpr std::uint32_t kInitialCapacity = 4u * 1024u * 1024u;
    static constexpr std::uint32_t kMaxCapacity = 64u * 1024u * 1024u;

    // A buffer of kInitialCapacity that grows up to kMaxCapacity.
    MxPEGParserCore();
    // A buffer of fixed `capacity` (at least 2 bytes, room for a
    // start-of-image marker); tests use small ones to reach the overflow.
    explicit MxPEGParserCore(std::uint32_t capacity);
    // A buffer of `initialCapacity` that grows up to `maxCapacity` (each at
    // least 2 bytes; the larger of the two is the maximum).
    MxPEGParserCore(std::uint32_t initialCapacity, std::uint32_t maxCapacity);
    ~MxPEGParserCore() = default;
    MxPEGParserCore(const MxPEGParserCore&) = delete;
    MxPEGParserCore& operator=(const MxPEGParserCore&) = delete;

    // None is owned; each must outlive every parsing call. A null receiver
    // or sink drops what would go to it; a null observer hears nothing.
    void setReceiver(IUndecodedMxPEGFrameReceiver* receiver) { m_receiver = receiver; }
    void setCtxTextSink(CtxTextSink* sink) { m_ctxSink = sink; }
    void setObserver(Observer* observer) { m_observer = observer; }

    // Reads one portion of at most `maxBytes` bytes and parses it:
    // `read(destination, count)` fills at most `count` bytes at
    // `destination` (inside the prefetch buffer) and returns how many it
    // wrote, 0 meaning that nothing more can be read now. Returns the number
    // of bytes read. One read per call: a source that blocks only while it
    // has nothing lets the caller act on every frame the portion completed
    // before it waits for more. When the buffer is full and may not grow,
    // "prefetch buffer overflow!" is reported, the buffered bytes are
    // discarded and the parser resynchronises at the next start-of-image
    // marker; reading then goes on in the same call.
    template <class Read>
    int readAndParse(int maxBytes, Read&& read);

    // Copies the `count` bytes at `bytes` (not kept) behind the buffered ones
    // and parses them, as readAndParse does with a source that holds them, in
    // as many portions as it takes. For tests and tools that hold the stream
    // in memory.
    void feed(const std::uint8_t* bytes, int count);

    // End of input for tools that parse a file: a frame still open is
    // dropped (EndOfInput), unless it is a bare start-of-image marker, which
    // is no frame. Frames are handed on at their end-of-image marker, so a
    // complete last frame has already gone.
    void finishStream();

    // The error flag: set by setErrorState, never cleared. Bad stream data
    // does not set it; it costs frames, which the observer hears of.
    bool errorState() const { return m_errorFlag; }
    // Sets the error flag and tells the receiver.
    void setErrorState();

    // The prefetch buffer: capacity now, the most it may grow to, and the
    // number of stream bytes held.
    std::uint32_t capacity() const { return m_capacity; }
    std::uint32_t maxCapacity() const { return m_maxCapacity; }
    std::uint32_t fillLevel() const { return m_fillLevel; }
    const std::uint8_t* bufferStart() const { return m_buffer.get(); }
    // Stream offset of the next byte to be read.
    std::uint64_t bytesRead() const { return m_bufferOffset + m_fillLevel; }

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
        Resynchronise,      // after an unknown marker or an overflow: up to 0xFF 0xD8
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
    void unknownMarker(std::uint8_t code);

    // Reports the overflow, discards every buffered byte and waits for the
    // next start-of-image marker.
    void discardAndResynchronise();
    // Makes room for `wanted` more bytes by growing the buffer (doubling, up
    // to the maximum); every kept position moves with the bytes.
    void growFor(std::uint32_t wanted);
    // Drops the first `count` buffered bytes (the kept ones move to the
    // start); positions into them must not be used afterwards.
    void dropFront(std::uint32_t count);

    // Hands the open frame on (its scan has just ended).
    void deliverFrame();
    // The open frame will not be handed on; `at` points at where the reason
    // was found (in the buffer, or at its end).
    void dropFrame(DropReason reason, const std::uint8_t* at);
    // Input is skipped up to the next frame: the open frame is dropped, and
    // a bitmask read between frames goes too. Its bytes leave the buffer
    // while skipping, sooner or later depending on where the portions end,
    // and the frame after the skip must not depend on that.
    void skipToNextFrame(DropReason reason, const std::uint8_t* at);
    // Stream offset of a position in the buffer.
    std::uint64_t offsetOf(const std::uint8_t* p) const {
        return m_bufferOffset + static_cast<std::uint64_t>(p - m_buffer.get());
    }

    // Reads a little-endian value of the stream into host order.
    std::uint64_t readValue(const std::uint8_t* bytes, int count);

    // Owned by the component around the core (or the test); see setters.
    IUndecodedMxPEGFrameReceiver* m_receiver = nullptr;
    CtxTextSink* m_ctxSink = nullptr;
    Observer* m_observer = nullptr;

    // The prefetch buffer, owned. Invariant: bytes [0, m_fillLevel) are
    // stream bytes in stream order; once a frame has begun they start with
    // that frame's start-of-image marker (unless it was dropped).
    LargeBuffer::Ptr m_buffer;
    std::uint32_t m_capacity;
    std::uint32_t m_maxCapacity;
    std::uint32_t m_fillLevel = 0;
    // Stream offset of the buffer's first byte: every byte dropped from the
    // front so far.
    std::uint64_t m_bufferOffset = 0;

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
    // A frame has begun and has been neither handed on nor dropped.
    bool m_frameOpen = false;
    // The last frame was handed on and no start-of-image marker followed
    // yet: what comes now (a CTX comment, say) belongs to the next frame.
    bool m_betweenFrames = false;
    // Start-of-image markers parsed: the number of the current frame.
    std::uint64_t m_frameNumber = 0;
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
    const auto wanted = static_cast<std::uint32_t>(maxBytes);
    if (m_capacity - m_fillLevel < wanted) {
        growFor(wanted);
    }
    if (m_fillLevel >= m_capacity) {
        discardAndResynchronise();
    }
    // Invariant: n <= capacity - fill level.
    const std::uint32_t space = m_capacity - m_fillLevel;
    const int n = static_cast<int>(space < wanted ? space : wanted);
    std::uint8_t* destination = m_buffer.get() + m_fillLevel;
    const int got = read(destination, n);
    if (got <= 0) {
        return 0;
    }
    const int portion = got < n ? got : n; // a source never returns more than asked
    m_fillLevel += static_cast<std::uint32_t>(portion);
    parseBytes(destination, portion);
    return portion;
}

} // namespace mx
