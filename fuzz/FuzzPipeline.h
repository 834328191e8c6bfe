// Pieces shared by the pipeline harnesses (fuzz_decoder, fuzz_converter):
// the input layout, the size gate in front of the component under test, and
// the loop that runs a stream through a real MxPEGParser on a StreamMemory.
//
// Input: two control bytes, then the stream.
// - byte 0: option bits, read by each harness (bit 7: queue mode of the
//   stream source, the chunks appended before parsing as a camera thread
//   would; otherwise one memory block);
// - byte 1: seeds the sizes of the chunks and of the processStream calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <mxm/mxmMediaDescriptors.h>
#include <mxpeg/IMxPEGTileReceiver.h>
#include <mxpeg/IUndecodedMxPEGFrameReceiver.h>
#include <mxpeg/MxPEGParser.h>
#include <mxpeg/StreamMemory.h>

namespace fuzzpipeline {

// Aborts (a finding) when an expectation of the harness fails.
inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Every output byte is added into this, so that no read can be optimised
// away and a sanitizer sees each byte read.
inline volatile std::uint32_t g_touchSum = 0;

inline void touch(const unsigned char* data, std::size_t count) {
    if (count == 0) {
        return;
    }
    require(data != nullptr);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += data[i];
    }
    g_touchSum = g_touchSum + sum;
}

// Pictures of at most this many 16 x 16 tiles (1024 x 1024 pixels) reach the
// component under test, which keeps the memory per input at a few MiB: the
// components accept up to 8192 x 8192, and a forged frame header of that
// size would cost hundreds of MiB per input (frame buffer, dumped picture).
inline constexpr std::int64_t kMaxFuzzTiles = 64 * 64;

// The size of the frame last handed to the component under test.
struct FrameSize {
    int width = 0;
    int height = 0;
};

// Sits between the parser and the component under test and passes on
// everything except frames whose picture is above kMaxFuzzTiles tiles, unless
// `refused(width, height)` says that the component refuses them before it
// allocates anything (those do reach it: that refusal is worth fuzzing).
// Records the size of each frame it passes on in `passed`, if given.
template <class Refused>
class SizeGate : public virtual mx::IUndecodedMxPEGFrameReceiver {
public:
    SizeGate(mx::IUndecodedMxPEGFrameReceiver* next, Refused refused, FrameSize* passed = nullptr)
        : m_next(next), m_refused(refused), m_passed(passed) {}

    void setQuantizationTable(int tableId, const std::uint8_t* entries) override {
        m_next->setQuantizationTable(tableId, entries);
    }
    void setHuffmanTable(const mxmHuffmanTableId& tableId,
                         const std::uint8_t* countsAndSymbols) override {
        m_next->setHuffmanTable(tableId, countsAndSymbols);
    }
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
        const std::int64_t width = frame.width();
        const std::int64_t height = frame.height();
        const std::int64_t tiles = ((width + 15) / 16) * ((height + 15) / 16);
        if (width >= 1 && height >= 1 && tiles > kMaxFuzzTiles &&
            !m_refused(frame.width(), frame.height())) {
            return;
        }
        if (m_passed != nullptr) {
            *m_passed = {frame.width(), frame.height()};
        }
        m_next->processFrame(frame);
    }
    void processAudioBlock(const mxmAudioBlockInfo& info, const std::uint8_t* data) override {
        m_next->processAudioBlock(info, data);
    }
    bool errorState() override { return m_next->errorState(); }
    void setErrorState() override { m_next->setErrorState(); }

private:
    std::unique_ptr<mx::IUndecodedMxPEGFrameReceiver> m_next; // owned
    Refused m_refused;
    FrameSize* m_passed; // not owned, may be null
};

// A small deterministic generator for chunk and call sizes.
class Sizes {
public:
    explicit Sizes(std::uint8_t seed) : m_state(0x9E3779B9u * (seed + 1u)) {}
    // Mostly short sizes, where splits happen; now and then long ones.
    int next() {
        m_state = m_state * 1664525u + 1013904223u;
        return static_cast<int>((m_state >> 28) < 10 ? 1 + (m_state >> 8) % 64
                                                     : 1 + (m_state >> 8) % 5000);
    }

private:
    std::uint32_t m_state;
};

// Runs `size` stream bytes through a real MxPEGParser reading from a
// StreamMemory, which hands them to `receiver` (owned by the parser from
// then on). `afterCall` runs after every processStream call. Ends with the
// end-of-input flush, then destroys the chain.
template <class AfterCall>
void runStream(const std::uint8_t* control, const std::uint8_t* stream, std::size_t size,
               mx::IUndecodedMxPEGFrameReceiver* receiver, AfterCall afterCall) {
    Sizes sizes(control[1]);
    auto* source = new mx::StreamMemory();
    if ((control[0] & 0x80) != 0) {
        source->setQueueMode(true);
        source->setNonBlockingTake(false, 1);
        std::size_t offset = 0;
        while (offset < size) {
            const std::size_t n =
                std::min<std::size_t>(static_cast<std::size_t>(sizes.next()), size - offset);
            source->appendMemoryChunk(stream + offset, n);
            offset += n;
        }
        source->appendMemoryChunk(nullptr, 0);
    } else {
        auto* block = new unsigned char[size];
        std::memcpy(block, stream, size);
        source->setMemory(block, size);
    }

    mx::MxPEGParser parser;
    parser.setStreamSource(source);
    parser.setFrameReceiver(receiver);
    // Each call reads at least one byte until the end, so this ends.
    while (parser.processStream(sizes.next()) > 0) {
        afterCall();
    }
    parser.finishStream();
    afterCall();
    const std::string ctx = parser.takeCtxText();
    touch(reinterpret_cast<const unsigned char*>(ctx.data()), ctx.size());
}

} // namespace fuzzpipeline
