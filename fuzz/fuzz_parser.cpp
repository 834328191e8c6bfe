// libFuzzer harness for the MxPEG parsing state machine.
//
// Input: two control bytes, then the stream. Control byte 0 picks the
// prefetch capacity (small ones reach the overflow path with short inputs),
// control byte 1 seeds the portion sizes, so that the fuzzer also explores
// where portions split segments, markers and scans.
//
// The receiver touches every byte it is handed (so ASan and MSan see reads
// past the data or of uninitialised memory) and checks that every range lies
// inside the bytes the prefetch buffer holds: a range beyond the fill level
// but inside the 4 MiB allocation would be invisible to ASan.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <mxpeg/MxPEGParserCore.h>

namespace {

class TouchingReceiver : public virtual mx::IUndecodedMxPEGFrameReceiver {
public:
    explicit TouchingReceiver(const mx::MxPEGParserCore& core) : m_core(core) {}

    void setQuantizationTable(int tableId, const std::uint8_t* entries) override {
        require(tableId >= 0 && tableId <= 3);
        touch(entries, 64);
    }
    void setHuffmanTable(const mxmHuffmanTableId& tableId,
                         const std::uint8_t* countsAndSymbols) override {
        require(tableId.tableClass() <= 1 && tableId.tableId() <= 3);
        touch(countsAndSymbols, 16);
        std::size_t symbols = 0;
        for (int i = 0; i < 16; ++i) {
            symbols += countsAndSymbols[i];
        }
        touch(countsAndSymbols + 16, symbols);
    }
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
        require(frame.width() >= 1 && frame.height() >= 1);
        require(frame.componentCount() >= 0 && frame.componentCount() <= 3);
        require(frame.samplingMode() <= 1);
        touch(frame.frameData(), frame.frameLength());
        touch(frame.scanData(), frame.scanLength());
        touch(frame.tileBitmask(), frame.tileBitmaskLength());
        if (frame.scanData() != nullptr && frame.scanLength() >= 2) {
            // A complete scan ends with its end-of-image marker.
            require(frame.scanData()[frame.scanLength() - 2] == 0xFF);
            require(frame.scanData()[frame.scanLength() - 1] == 0xD9);
        }
    }
    void processAudioBlock(const mxmAudioBlockInfo& info, const std::uint8_t* data) override {
        touch(data, info.size());
    }
    bool errorState() override { return m_error; }
    void setErrorState() override { m_error = true; }

    std::uint32_t sum = 0;

private:
    static void require(bool condition) {
        if (!condition) {
            std::abort();
        }
    }
    void touch(const std::uint8_t* data, std::size_t count) {
        if (count == 0) {
            return;
        }
        require(data != nullptr);
        const std::uint8_t* start = m_core.bufferStart();
        require(data >= start && data + count <= start + m_core.fillLevel());
        for (std::size_t i = 0; i < count; ++i) {
            sum += data[i];
        }
    }

    const mx::MxPEGParserCore& m_core;
    bool m_error = false;
};

class CountingSink : public mx::MxPEGParserCore::CtxTextSink {
public:
    void replaceCtxText(std::string text) override { length += text.size(); }
    std::size_t length = 0;
};

// Checks what the observer promises: frames numbered 1, 2, 3, ... as they
// start; each one that started ends or is dropped exactly once before the
// next starts (a last one may stay open: a bare start-of-image marker at
// the end); offsets never go back and never pass the bytes read.
class CheckingObserver : public mx::MxPEGParserCore::Observer {
public:
    explicit CheckingObserver(const mx::MxPEGParserCore& core) : m_core(core) {}
    void frameStarted(std::uint64_t number, std::uint64_t offset) override {
        check(!m_open && number == m_number + 1);
        at(offset);
        m_number = number;
        m_open = true;
    }
    void frameEnded(std::uint64_t number, std::uint64_t end) override {
        check(m_open && number == m_number);
        at(end);
        m_open = false;
    }
    void frameDropped(std::uint64_t number, mx::MxPEGParserCore::DropReason,
                      std::uint64_t offset) override {
        check(m_open && number == m_number);
        check(offset <= m_core.bytesRead());
        m_open = false;
    }
    void unknownMarker(std::uint8_t, std::uint64_t offset) override { at(offset); }

private:
    static void check(bool condition) {
        if (!condition) {
            __builtin_trap();
        }
    }
    void at(std::uint64_t offset) {
        check(offset <= m_core.bytesRead());
        check(offset + 2 >= m_last || m_last == 0);
        m_last = offset;
    }
    const mx::MxPEGParserCore& m_core;
    std::uint64_t m_number = 0;
    std::uint64_t m_last = 0;
    bool m_open = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > (1u << 20)) {
        return 0;
    }
    // 256 bytes to 16 KiB, or the real 4 MiB for one input in eight; in
    // half the inputs the buffer grows to four times that.
    const std::uint32_t capacity =
        (data[0] & 7) == 7 ? mx::MxPEGParserCore::kInitialCapacity : 256u << (data[0] & 7);
    const std::uint32_t maxCapacity = (data[0] & 8) != 0 ? 4 * capacity : capacity;
    std::uint32_t random = 0x9E3779B9u * (data[1] + 1u);
    const std::uint8_t* stream = data + 2;
    std::size_t left = size - 2;

    mx::MxPEGParserCore core(capacity, maxCapacity);
    TouchingReceiver receiver(core);
    CountingSink sink;
    CheckingObserver observer(core);
    core.setReceiver(&receiver);
    core.setCtxTextSink(&sink);
    core.setObserver(&observer);
    while (left > 0) {
        random = random * 1664525u + 1013904223u;
        // Mostly short portions, where splits happen; now and then long ones.
        const std::size_t want =
            (random >> 28) < 12 ? 1 + (random >> 8) % 16 : 1 + (random >> 8) % 3000;
        const std::size_t n = want < left ? want : left;
        core.feed(stream, static_cast<int>(n));
        stream += n;
        left -= n;
    }
    core.finishStream();
    return 0;
}
