#include <mxpeg/MxPEGParserCore.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <mxm/mxmException.h>
#include <mxm/mxmHexString.h>
#include <mxm/mxmStatusMessage.h>
#include <mxm/mxmString.h>

namespace mx {

namespace {

// Marker codes (the byte after 0xFF) that the parser dispatches on.
constexpr std::uint8_t kSOF0 = 0xC0;
constexpr std::uint8_t kDHT = 0xC4;
constexpr std::uint8_t kSOI = 0xD8;
constexpr std::uint8_t kEOI = 0xD9;
constexpr std::uint8_t kSOS = 0xDA;
constexpr std::uint8_t kDQT = 0xDB;
constexpr std::uint8_t kDRI = 0xDD;
constexpr std::uint8_t kAPP0 = 0xE0;
constexpr std::uint8_t kAPP13 = 0xED;
constexpr std::uint8_t kCOM = 0xFE;

// A DQT table: one id byte and 64 one-byte entries.
constexpr std::uint32_t kQuantizationTableBytes = 1 + 64;
// A DHT table header: one class/id byte and the 16 code counts.
constexpr std::uint32_t kHuffmanHeaderBytes = 1 + 16;
// SOF0: precision, height (2), width (2), component count; then 3 per entry.
constexpr std::uint32_t kFrameHeaderFixedBytes = 6;
constexpr std::uint32_t kFrameHeaderEntryBytes = 3;
// SOS: component count; then 2 per entry.
constexpr std::uint32_t kScanHeaderFixedBytes = 1;
constexpr std::uint32_t kScanHeaderEntryBytes = 2;
// "MXF": the 64-bit value at 8..15 and the 32-bit value at 20..23.
constexpr std::uint32_t kMxfStampOffset = 8;
constexpr std::uint32_t kMxfNumberOffset = 20;
constexpr std::uint32_t kMxfMinBytes = kMxfNumberOffset + 4;
// "MXM": the bitmask starts at byte 12.
constexpr std::uint32_t kMxmBitmaskOffset = 12;
// APP13 audio: the 32-bit value at 0..3, the 64-bit value at 4..11, data
// from 12 on.
constexpr std::uint32_t kAudioNumberOffset = 0;
constexpr std::uint32_t kAudioStampOffset = 4;
constexpr std::uint32_t kAudioHeaderBytes = 12;
// How many scan bytes the level-20 scan message shows at each end.
constexpr std::uint32_t kScanPeekBytes = 8;

constexpr char kTextCommentTag[] = "#:M1IMG";
constexpr char kMxfCommentTag[] = "MXF";
constexpr char kMxmCommentTag[] = "MXM";
constexpr char kCtxPrefix[] = "CTX=";

// Level of the parser's progress messages; composed only when wanted.
constexpr int kDetailLevel = 20;

bool payloadBeginsWith(const std::uint8_t* payload, std::uint32_t length, const char* tag,
                       std::uint32_t tagLength) {
    return length >= tagLength && std::memcmp(payload, tag, tagLength) == 0;
}

std::string hexDigits(std::uint8_t value) {
    const char* digits = "0123456789ABCDEF";
    return {digits[value >> 4], digits[value & 15]};
}

mxmString decimal(std::int64_t value) {
    // The values shown (sizes, ids, lengths) stay far below 2^31.
    return mxmString(static_cast<int>(value));
}

} // namespace

MxPEGParserCore::MxPEGParserCore()
    : m_buffer(LargeBuffer::allocate(kInitialCapacity, false)), m_capacity(kInitialCapacity),
      m_maxCapacity(kMaxCapacity) {}

MxPEGParserCore::MxPEGParserCore(std::uint32_t capacity)
    : m_buffer(LargeBuffer::allocate(std::max<std::uint32_t>(capacity, 2), false)),
      m_capacity(std::max<std::uint32_t>(capacity, 2)), m_maxCapacity(m_capacity) {}

MxPEGParserCore::MxPEGParserCore(std::uint32_t initialCapacity, std::uint32_t maxCapacity)
    : m_buffer(LargeBuffer::allocate(std::max<std::uint32_t>(initialCapacity, 2), false)),
      m_capacity(std::max<std::uint32_t>(initialCapacity, 2)),
      m_maxCapacity(std::max(m_capacity, maxCapacity)) {}

void MxPEGParserCore::setErrorState() {
    m_errorFlag = true;
    if (m_receiver != nullptr) {
        m_receiver->setErrorState();
    }
}

void MxPEGParserCore::feed(const std::uint8_t* bytes, int count) {
    int taken = 0;
    while (taken < count) {
        const int got = readAndParse(count - taken, [&](std::uint8_t* destination, int n) {
            std::memcpy(destination, bytes + taken, static_cast<std::size_t>(n));
            return n;
        });
        if (got < 1) {
            break; // cannot happen: after a discard the whole buffer is free
        }
        taken += got;
    }
}

void MxPEGParserCore::discardAndResynchronise() {
    mxmStatusMessage("prefetch buffer overflow!");
    skipToNextFrame(DropReason::Overflow, m_buffer.get() + m_fillLevel);
    dropFront(m_fillLevel);
    // Every position kept so far pointed at the discarded bytes.
    m_state = State::Resynchronise;
    m_markerSplit = false;
    m_scanSplit = false;
    m_pendingFF = false;
    m_segmentStep = SegmentStep::ReadLength;
    m_firstLengthByte = 0;
    m_payloadLength = 0;
    m_payloadToPass = 0;
    m_payload = nullptr;
    m_frameStart = nullptr;
    m_scanStart = nullptr;
    m_descriptor.clearFrameData();
}

void MxPEGParserCore::growFor(std::uint32_t wanted) {
    std::uint64_t capacity = m_capacity;
    while (capacity - m_fillLevel < wanted && capacity < m_maxCapacity) {
        capacity = std::min<std::uint64_t>(2 * capacity, m_maxCapacity);
    }
    if (capacity == m_capacity) {
        return;
    }
    const auto newCapacity = static_cast<std::uint32_t>(capacity);
    LargeBuffer::Ptr grown = LargeBuffer::allocate(newCapacity, false);
    std::memcpy(grown.get(), m_buffer.get(), m_fillLevel);
    std::uint8_t* const oldStart = m_buffer.get();
    const auto moved = [&](const std::uint8_t* p) -> std::uint8_t* {
        return p == nullptr ? nullptr : grown.get() + (p - oldStart);
    };
    m_position = moved(m_position);
    m_payload = moved(m_payload);
    m_frameStart = moved(m_frameStart);
    m_scanStart = moved(m_scanStart);
    m_descriptor.setFrameData(moved(m_descriptor.frameData()));
    m_descriptor.setScanData(moved(m_descriptor.scanData()));
    m_descriptor.setTileBitmask(moved(m_descriptor.tileBitmask()));
    m_buffer = std::move(grown);
    m_capacity = newCapacity;
}

void MxPEGParserCore::dropFront(std::uint32_t count) {
    if (count == 0) {
        return;
    }
    std::uint8_t* const start = m_buffer.get();
    std::memmove(start, start + count, m_fillLevel - count);
    m_fillLevel -= count;
    m_bufferOffset += count;
}

void MxPEGParserCore::parseBytes(std::uint8_t* data, int count) {
    if (count < 1) {
        return;
    }
    m_position = data;
    m_remaining = static_cast<std::uint32_t>(count);
    while (m_remaining > 0) {
        step();
    }
    // Work that needs no input is done now, not when the next portion comes:
    // a comment at the end of a portion belongs to its frame at once.
    runPendingWork();
    // States that keep nothing of what they passed drop it from the buffer at
    // once, so that skipping any amount of input never fills it. A trailing
    // 0xFF is kept: it may begin the start-of-image marker.
    if (m_state == State::Resynchronise) {
        dropFront(m_pendingFF ? m_fillLevel - 1 : m_fillLevel);
    } else if (m_state == State::SkipDamagedScan && !m_frameOpen) {
        dropFront(m_pendingFF ? m_fillLevel - 1 : m_fillLevel);
    }
}

bool MxPEGParserCore::isNoInputState() const {
    switch (m_state) {
    case State::StartOfImage:
    case State::FrameStart:
    case State::TextComment:
    case State::MxfComment:
    case State::MxmComment:
        return true;
    default:
        return false;
    }
}

void MxPEGParserCore::runPendingWork() {
    while (isNoInputState()) {
        step();
    }
}

void MxPEGParserCore::finishStream() {
    // Work that waited for a further portion belongs to the stream too.
    runPendingWork();
    if (!m_frameOpen) {
        return;
    }
    // A start-of-image marker with nothing after it is where a clean
    // recording stopped, not a damaged frame.
    if (m_frameStart != nullptr && m_buffer.get() + m_fillLevel - m_frameStart <= 2) {
        m_frameOpen = false;
        m_descriptor.clearFrameData();
        return;
    }
    dropFrame(DropReason::EndOfInput, m_buffer.get() + m_fillLevel);
}

void MxPEGParserCore::deliverFrame() {
    m_frameOpen = false;
    m_betweenFrames = true;
    if (m_observer != nullptr) {
        m_observer->frameEnded(m_frameNumber, offsetOf(m_position));
    }
    if (mxmStatusMessageWanted(kDetailLevel)) {
        mxmStatusMessage(mxmString("decoding scan, res=") + decimal(m_descriptor.width()) +
                         mxmString("x") + decimal(m_descriptor.height()) +
                         mxmString(", scan_bytes=") + decimal(m_descriptor.scanLength()));
    }
    if (m_receiver != nullptr) {
        m_receiver->processFrame(m_descriptor);
    }
    m_descriptor.clearFrameData();
    m_frameStart = nullptr;
    m_scanStart = nullptr;
    // The frame's bytes are no longer needed: keep only what follows it.
    const auto done = static_cast<std::uint32_t>(m_position - m_buffer.get());
    dropFront(done);
    m_position = m_buffer.get();
}

void MxPEGParserCore::dropFrame(DropReason reason, const std::uint8_t* at) {
    m_frameOpen = false;
    m_betweenFrames = true;
    if (m_observer != nullptr) {
        m_observer->frameDropped(m_frameNumber, reason, offsetOf(at));
    }
    m_descriptor.clearFrameData();
    m_frameStart = nullptr;
    m_scanStart = nullptr;
}

void MxPEGParserCore::skipToNextFrame(DropReason reason, const std::uint8_t* at) {
    if (m_frameOpen) {
        dropFrame(reason, at);
    }
    m_descriptor.setTileBitmask(nullptr);
    m_descriptor.setTileBitmaskLength(0);
}

void MxPEGParserCore::step() {
    switch (m_state) {
    case State::SeekMarker:
        seekMarker();
        break;
    case State::StartOfImage:
        startOfImage();
        break;
    case State::FrameStart:
        m_frameStart = m_position - 2;
        m_descriptor.setFrameData(m_frameStart);
        m_state = State::SeekMarker;
        break;
    case State::SkipSegment:
        if (readSegment()) {
            m_state = State::SeekMarker;
        }
        break;
    case State::Comment:
        comment();
        break;
    case State::TextComment:
        textComment();
        break;
    case State::MxfComment:
        mxfComment();
        break;
    case State::MxmComment:
        mxmComment();
        break;
    case State::QuantizationTables:
        quantizationTables();
        break;
    case State::HuffmanTables:
        huffmanTables();
        break;
    case State::FrameHeader:
        frameHeader();
        break;
    case State::ScanHeader:
        scanHeader();
        break;
    case State::ScanData:
        scanData();
        break;
    case State::AudioBlock:
        audioBlock();
        break;
    case State::SkipDamagedScan:
        skipDamagedScan();
        break;
    case State::Resynchronise:
        resynchronise();
        break;
    }
}

void MxPEGParserCore::seekMarker() {
    if (m_markerSplit) {
        m_markerSplit = false;
    } else {
        // Bytes between segments that are not 0xFF pass without effect.
        const void* ff = std::memchr(m_position, 0xFF, m_remaining);
        if (ff == nullptr) {
            pass(m_remaining);
            return;
        }
        pass(static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(ff) - m_position) + 1);
        if (m_remaining == 0) {
            m_markerSplit = true;
            return;
        }
    }
    const std::uint8_t code = *m_position;
    pass(1);
    switch (code) {
    case kSOF0:
        m_state = State::FrameHeader;
        break;
    case kDHT:
        m_state = State::HuffmanTables;
        break;
    case kSOI:
        m_state = State::StartOfImage;
        break;
    case kSOS:
        m_state = State::ScanHeader;
        break;
    case kDQT:
        m_state = State::QuantizationTables;
        break;
    case kDRI:
    case kAPP0:
        m_state = State::SkipSegment;
        break;
    case kAPP13:
        m_state = State::AudioBlock;
        break;
    case kCOM:
        m_state = State::Comment;
        break;
    default:
        // Fill bytes (0xFF 0xFF) and an end-of-image marker outside scan data
        // included: the parser cannot tell where it stands any more.
        unknownMarker(code);
        break;
    }
}

void MxPEGParserCore::beginPayload(std::uint32_t segmentLength) {
    // The length counts its own two bytes. A length of 0 or 1 cannot be
    // right; it is read as an empty payload, which every state ignores.
    m_payloadLength = segmentLength >= 2 ? segmentLength - 2 : 0;
    m_payloadToPass = m_payloadLength;
    m_payload = m_position;
    m_segmentStep = SegmentStep::ReadPayload;
}

bool MxPEGParserCore::readSegment() {
    if (m_segmentStep == SegmentStep::ReadLength) {
        if (m_remaining == 0) {
            return false;
        }
        if (m_remaining == 1) {
            m_firstLengthByte = *m_position;
            pass(1);
            m_segmentStep = SegmentStep::HaveFirstLengthByte;
            return false;
        }
        const std::uint32_t length = static_cast<std::uint32_t>(m_position[0]) << 8 | m_position[1];
        pass(2);
        beginPayload(length);
    } else if (m_segmentStep == SegmentStep::HaveFirstLengthByte) {
        if (m_remaining == 0) {
            return false;
        }
        const std::uint32_t length =
            static_cast<std::uint32_t>(m_firstLengthByte) << 8 | *m_position;
        pass(1);
        beginPayload(length);
    }
    if (m_remaining < m_payloadToPass) {
        m_payloadToPass -= m_remaining;
        pass(m_remaining);
        return false;
    }
    pass(m_payloadToPass);
    m_payloadToPass = 0;
    m_firstLengthByte = 0;
    m_segmentStep = SegmentStep::ReadLength;
    return true;
}

void MxPEGParserCore::startOfImage() {
    std::uint8_t* const marker = m_position - 2;
    if (m_frameOpen) {
        dropFrame(DropReason::NoEndOfImage, marker);
    }
    if (m_firstFrame) {
        // What was gathered before the first frame (an "MXF" value, a scan)
        // belongs to no frame; the bytes before it stay where they are.
        m_firstFrame = false;
        m_descriptor.clearFrameData();
    } else if (!m_betweenFrames) {
        m_descriptor.clearFrameData();
    }
    // After a frame that was handed on or dropped, what came between the
    // frames (a CTX comment, "MXF" values) belongs to this one and stays.
    m_betweenFrames = false;
    // Keep only the new frame, unless bytes between the frames are still
    // referred to (a bitmask): its start-of-image marker (the two bytes
    // before the current position, possibly from the previous portion) and
    // whatever of the portion is left behind it.
    if (m_descriptor.tileBitmask() == nullptr) {
        const auto before = static_cast<std::uint32_t>(marker - m_buffer.get());
        dropFront(before);
        m_position -= before;
    }
    ++m_frameNumber;
    m_frameOpen = true;
    m_scanStart = nullptr;
    if (m_observer != nullptr) {
        m_observer->frameStarted(m_frameNumber, offsetOf(m_position - 2));
    }
    m_state = State::FrameStart;
}

void MxPEGParserCore::comment() {
    if (!readSegment()) {
        return;
    }
    if (payloadBeginsWith(m_payload, m_payloadLength, kTextCommentTag,
                          sizeof kTextCommentTag - 1)) {
        m_state = State::TextComment;
    } else if (payloadBeginsWith(m_payload, m_payloadLength, kMxfCommentTag,
                                 sizeof kMxfCommentTag - 1)) {
        m_state = State::MxfComment;
    } else if (payloadBeginsWith(m_payload, m_payloadLength, kMxmCommentTag,
                                 sizeof kMxmCommentTag - 1)) {
        m_state = State::MxmComment;
    } else {
        m_state = State::SeekMarker;
    }
}

void MxPEGParserCore::textComment() {
    m_state = State::SeekMarker;
    const char* text = reinterpret_cast<const char*>(m_payload);
    const void* nul = std::memchr(text, 0, m_payloadLength);
    const std::size_t textLength =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text)
                       : m_payloadLength;
    // Built aside and handed over whole, so that the sink holds its lock
    // only for the exchange.
    std::string ctx;
    std::size_t lineStart = 0;
    while (lineStart < textLength) {
        const char* lineEnd =
            static_cast<const char*>(std::memchr(text + lineStart, '\n', textLength - lineStart));
        const std::size_t next =
            lineEnd != nullptr ? static_cast<std::size_t>(lineEnd - text) : textLength;
        std::size_t length = next - lineStart;
        if (length > 0 && text[lineStart + length - 1] == '\r') {
            --length;
        }
        constexpr std::size_t prefixLength = sizeof kCtxPrefix - 1;
        if (length >= prefixLength &&
            std::memcmp(text + lineStart, kCtxPrefix, prefixLength) == 0) {
            ctx.append(text + lineStart + prefixLength, length - prefixLength);
            ctx.push_back('\n');
        }
        lineStart = next + 1;
    }
    m_descriptor.setCtxText(ctx);
    if (m_ctxSink != nullptr) {
        m_ctxSink->replaceCtxText(std::move(ctx));
    }
}

std::uint64_t MxPEGParserCore::readValue(const std::uint8_t* bytes, int count) {
    // Converted in a copy: the stream bytes stay as received, since receivers
    // may pass the whole frame on.
    std::uint8_t copy[8] = {};
    std::memcpy(copy, bytes, static_cast<std::size_t>(count));
    m_endian.convert(copy, count);
    if (count == 8) {
        std::uint64_t value = 0;
        std::memcpy(&value, copy, 8);
        return value;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, copy, 4);
    return value;
}

void MxPEGParserCore::mxfComment() {
    m_state = State::SeekMarker;
    if (m_payloadLength < kMxfMinBytes) {
        return; // too short for its values: ignored
    }
    m_descriptor.setMxfStamp(readValue(m_payload + kMxfStampOffset, 8));
    m_descriptor.setMxfNumber(
        static_cast<std::uint32_t>(readValue(m_payload + kMxfNumberOffset, 4)));
}

void MxPEGParserCore::mxmComment() {
    m_state = State::SeekMarker;
    if (m_payloadLength < kMxmBitmaskOffset) {
        return; // too short to reach its bitmask: ignored
    }
    // The decoders compare this length with the tile count and refuse a
    // frame whose bitmask is too short, instead of reading past the comment.
    m_descriptor.setTileBitmask(m_payload + kMxmBitmaskOffset);
    m_descriptor.setTileBitmaskLength(m_payloadLength - kMxmBitmaskOffset);
}

void MxPEGParserCore::quantizationTables() {
    if (!readSegment()) {
        return;
    }
    m_state = State::SeekMarker;
    // Bytes after the last complete group of 65 are ignored.
    for (std::uint32_t offset = 0; offset + kQuantizationTableBytes <= m_payloadLength;
         offset += kQuantizationTableBytes) {
        const std::uint8_t* table = m_payload + offset;
        const int id = std::min(table[0] & 0x0F, 3);
        if (mxmStatusMessageWanted(kDetailLevel)) {
            mxmStatusMessage(mxmString("setting quantization table ") + decimal(id));
        }
        if (m_receiver != nullptr) {
            m_receiver->setQuantizationTable(id, table + 1);
        }
    }
}

void MxPEGParserCore::huffmanTables() {
    if (!readSegment()) {
        return;
    }
    m_state = State::SeekMarker;
    const std::uint8_t* table = m_payload;
    std::uint32_t left = m_payloadLength;
    while (left >= kHuffmanHeaderBytes) {
        const int tableClass = (table[0] & 0xF0) != 0 ? 1 : 0;
        const int id = std::min(table[0] & 0x0F, 3);
        std::uint32_t symbols = 0;
        for (int i = 1; i <= 16; ++i) {
            symbols += table[i];
        }
        if (left - kHuffmanHeaderBytes < symbols) {
            break; // cut short: this table and the rest of the segment are ignored
        }
        if (mxmStatusMessageWanted(kDetailLevel)) {
            mxmStatusMessage(mxmString("setting Huffman table, class=") + decimal(tableClass) +
                             mxmString(", target=") + decimal(id));
        }
        if (m_receiver != nullptr) {
            m_receiver->setHuffmanTable(mxmHuffmanTableId(tableClass, id), table + 1);
        }
        table += kHuffmanHeaderBytes + symbols;
        left -= kHuffmanHeaderBytes + symbols;
    }
}

void MxPEGParserCore::frameHeader() {
    if (!readSegment()) {
        return;
    }
    m_state = State::SeekMarker;
    const std::uint8_t* p = m_payload;
    if (m_payloadLength < kFrameHeaderFixedBytes ||
        m_payloadLength < kFrameHeaderFixedBytes + kFrameHeaderEntryBytes * p[5]) {
        return; // too short for its component entries: ignored as a whole
    }
    const int height = p[1] << 8 | p[2];
    const int width = p[3] << 8 | p[4];
    if (mxmStatusMessageWanted(kDetailLevel)) {
        mxmStatusMessage(mxmString("setting frame resolution to ") + decimal(width) +
                         mxmString("x") + decimal(height));
    }
    m_descriptor.setResolution(width, height);
    const std::uint32_t count = p[5];
    m_descriptor.setComponentCount(static_cast<int>(count));
    // Every entry is passed on; the descriptor ignores ids beyond its count.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = p + kFrameHeaderFixedBytes + kFrameHeaderEntryBytes * i;
        m_descriptor.setComponent(entry[0] - 1, entry[1] >> 4, entry[1] & 0x0F, entry[2]);
    }
    const auto& y = m_descriptor.component(0);
    const auto& u = m_descriptor.component(1);
    const auto& v = m_descriptor.component(2);
    if (m_descriptor.componentCount() == 3 && y.horizontalSampling == 2 &&
        y.verticalSampling == 2 && u.horizontalSampling == 1 && u.verticalSampling == 1 &&
        v.horizontalSampling == 1 && v.verticalSampling == 1) {
        m_descriptor.setSamplingMode(mxmUndecodedMxPEGFrameDescriptor::kSamplingY22U11V11);
        if (mxmStatusMessageWanted(kDetailLevel)) {
            mxmStatusMessage("using sampling mode Y22U11V11 (MX)");
        }
    } else {
        m_descriptor.setSamplingMode(mxmUndecodedMxPEGFrameDescriptor::kSamplingY21U11V11);
        if (mxmStatusMessageWanted(kDetailLevel)) {
            mxmStatusMessage("using sampling mode Y21U11V11 (Axis, ...)");
        }
    }
}

void MxPEGParserCore::scanHeader() {
    if (!readSegment()) {
        return;
    }
    const std::uint8_t* p = m_payload;
    if (m_payloadLength < kScanHeaderFixedBytes ||
        m_payloadLength < kScanHeaderFixedBytes + kScanHeaderEntryBytes * p[0]) {
        // The scan that follows cannot be assigned its tables, and what
        // follows the header is scan data all the same: drop the frame.
        skipToNextFrame(DropReason::BadScanHeader, m_payload);
        m_pendingFF = false;
        m_state = State::SkipDamagedScan;
        return;
    }
    m_scanStart = m_position;
    m_descriptor.setScanData(m_scanStart);
    const std::uint32_t count = p[0];
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = p + kScanHeaderFixedBytes + kScanHeaderEntryBytes * i;
        m_descriptor.setComponentHuffmanTables(entry[0] - 1, entry[1] >> 4, entry[1] & 0x0F);
    }
    m_state = State::ScanData;
}

void MxPEGParserCore::scanData() {
    // Inside scan data a 0xFF is followed by 0x00 (a stuffed data byte) or
    // 0xD9 (the end of the scan).
    if (m_scanSplit) {
        m_scanSplit = false;
        if (*m_position == 0x00) {
            pass(1);
        } else if (*m_position == kEOI) {
            pass(1);
            endOfScan();
            return;
        } else {
            invalidScanTermination();
            return;
        }
    }
    while (m_remaining > 0) {
        const void* ff = std::memchr(m_position, 0xFF, m_remaining);
        if (ff == nullptr) {
            pass(m_remaining);
            return;
        }
        pass(static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(ff) - m_position) + 1);
        if (m_remaining == 0) {
            m_scanSplit = true;
            return;
        }
        if (*m_position == 0x00) {
            pass(1);
        } else if (*m_position == kEOI) {
            pass(1);
            endOfScan();
            return;
        } else {
            invalidScanTermination();
            return;
        }
    }
}

void MxPEGParserCore::endOfScan() {
    m_state = State::SeekMarker;
    const auto scanLength = static_cast<std::uint32_t>(m_position - m_scanStart);
    if (mxmStatusMessageWanted(kDetailLevel)) {
        mxmString start;
        mxmString end;
        mxmHexString(start, m_scanStart, std::min(scanLength, kScanPeekBytes));
        mxmHexString(end, m_position, std::min(m_remaining, kScanPeekBytes));
        mxmStatusMessage(mxmString("scan start=0x") + start + mxmString(", end=0x") + end);
    }
    // Both lengths include the two bytes of the end-of-image marker.
    m_descriptor.setScanLength(scanLength);
    m_descriptor.setFrameLength(
        m_frameStart != nullptr ? static_cast<std::uint32_t>(m_position - m_frameStart) : 0);
    if (m_frameOpen) {
        deliverFrame();
    }
}

void MxPEGParserCore::invalidScanTermination() {
    mxmStatusMessage("!!! MxPEG decoder failure (invalid scan termination) !!!");
    // One damaged frame must not end the stream: drop it and look at the
    // byte after the 0xFF again, which may already be the next frame's
    // start-of-image marker.
    skipToNextFrame(DropReason::DamagedScan, m_position - 1);
    m_pendingFF = true;
    m_state = State::SkipDamagedScan;
}

void MxPEGParserCore::skipDamagedScan() {
    // Only the two image markers are looked for: the rest of a damaged scan
    // may hold anything, stuffed bytes and restart markers included.
    while (m_remaining > 0) {
        if (!m_pendingFF) {
            const void* ff = std::memchr(m_position, 0xFF, m_remaining);
            if (ff == nullptr) {
                pass(m_remaining);
                return;
            }
            pass(static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(ff) - m_position) + 1);
            m_pendingFF = true;
            continue;
        }
        const std::uint8_t code = *m_position;
        if (code == 0xFF) {
            pass(1); // still directly after a 0xFF
            continue;
        }
        m_pendingFF = false;
        pass(1);
        if (code == kSOI) {
            m_state = State::StartOfImage;
            return;
        }
        if (code == kEOI) {
            m_state = State::SeekMarker;
            return;
        }
    }
}

void MxPEGParserCore::resynchronise() {
    while (m_remaining > 0) {
        if (!m_pendingFF) {
            const void* ff = std::memchr(m_position, 0xFF, m_remaining);
            if (ff == nullptr) {
                pass(m_remaining);
                return;
            }
            pass(static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(ff) - m_position) + 1);
            m_pendingFF = true;
            continue;
        }
        const std::uint8_t code = *m_position;
        if (code == 0xFF) {
            pass(1);
            continue;
        }
        m_pendingFF = false;
        pass(1);
        if (code == kSOI) {
            m_state = State::StartOfImage; // begin afresh with this frame
            return;
        }
    }
}

void MxPEGParserCore::audioBlock() {
    if (!readSegment()) {
        return;
    }
    m_state = State::SeekMarker;
    if (m_payloadLength < kAudioHeaderBytes) {
        return; // too short for its header: ignored
    }
    if (mxmStatusMessageWanted(kDetailLevel)) {
        mxmStatusMessage("received audio block");
    }
    const auto number = readValue(m_payload + kAudioNumberOffset, 4);
    const auto stamp = readValue(m_payload + kAudioStampOffset, 8);
    if (m_receiver != nullptr) {
        m_receiver->processAudioBlock(
            mxmAudioBlockInfo(stamp, number, m_payloadLength - kAudioHeaderBytes),
            m_payload + kAudioHeaderBytes);
    }
}

void MxPEGParserCore::unknownMarker(std::uint8_t code) {
    // The 0xFF and the code are the two bytes before the current position.
    const std::uint64_t offset = offsetOf(m_position) - 2;
    mxmStatusMessage(mxmString("unknown marker 0x") + mxmString(hexDigits(code).c_str()) +
                     mxmString(" at byte ") + mxmString(std::to_string(offset).c_str()) +
                     mxmString(", skipping to the next frame"));
    if (m_observer != nullptr) {
        m_observer->unknownMarker(code, offset);
    }
    skipToNextFrame(DropReason::UnknownMarker, m_position - 2);
    // One bad segment must not cost more than its frame. A second 0xFF may
    // begin the next marker.
    m_state = State::Resynchronise;
    m_pendingFF = code == 0xFF;
}

} // namespace mx
