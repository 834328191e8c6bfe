// Test doubles and helpers shared by the pipeline tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include <mxm/mxmObject.h>
#include <mxpeg/StreamInterfaces.h>

namespace pipeline_test {

// A segmented stream receiver that records everything it is given.
class RecordingSegmentReceiver : public mxmObject, public virtual mx::ISegmentedStreamReceiver {
public:
    struct Segment {
        std::vector<unsigned char> bytes;
        std::vector<int> callSizes; // one entry per receiveBytes call
        int width = 0, height = 0, bytesPerRow = 0;
    };

    // `destroyed` (may be null, not owned) is set when the receiver dies.
    explicit RecordingSegmentReceiver(bool* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~RecordingSegmentReceiver() override {
        if (m_destroyed != nullptr)
            *m_destroyed = true;
    }

    void receiveBytes(const unsigned char* data, int count) override {
        m_current.bytes.insert(m_current.bytes.end(), data, data + count);
        m_current.callSizes.push_back(count);
    }
    void segmentComplete(int width, int height, int bytesPerRow) override {
        m_current.width = width;
        m_current.height = height;
        m_current.bytesPerRow = bytesPerRow;
        segments.push_back(std::move(m_current));
        m_current = Segment{};
    }
    void shutDown() override {}
    bool errorState() override { return errorCalls > 0; }
    void setErrorState() override { ++errorCalls; }

    std::vector<Segment> segments;
    int errorCalls = 0;

private:
    Segment m_current;
    bool* m_destroyed;
};

} // namespace pipeline_test

#include <memory>
#include <string>

#include <mxpeg/MxPEGParserCore.h>
#include <mxpeg/MxPEGRawFrameDumper.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>

namespace pipeline_test {

// Parser core -> scan decoder -> raw frame dumper -> recording receiver, fed
// from memory. The decoder owns the dumper, the dumper the receiver.
struct DecodingChain {
    mx::MxPEGParserCore parser;
    std::unique_ptr<mx::MxPEGScanDecoderSoftwareOnly> decoder =
        std::make_unique<mx::MxPEGScanDecoderSoftwareOnly>();
    mx::MxPEGRawFrameDumper* dumper = new mx::MxPEGRawFrameDumper();
    RecordingSegmentReceiver* receiver = new RecordingSegmentReceiver();

    DecodingChain() {
        dumper->setSegmentedStreamReceiver(receiver);
        decoder->setTileReceiver(dumper);
        parser.setReceiver(decoder.get());
    }
    void feed(const std::vector<std::uint8_t>& bytes) {
        parser.feed(bytes.data(), static_cast<int>(bytes.size()));
    }
    // Hands on the last frame, whose end the stream does not mark.
    void finish() { parser.finishStream(); }
};

// Records the calls a tile sender makes, as text, and gives every tile the
// same contiguous 768-byte area (row step 0).
class RecordingTileReceiver : public mxmObject, public virtual mx::IMxPEGTileReceiver {
public:
    explicit RecordingTileReceiver(unsigned char fill = 0) {
        std::fill(std::begin(tile), std::end(tile), fill);
    }

    void beginFrame(const mxmFrameInfo& info) override {
        events.push_back("begin");
        lastInfo = std::make_unique<mxmFrameInfo>(info);
    }
    void resolutionChanged(int width, int height) override {
        events.push_back("resolution " + std::to_string(width) + "x" + std::to_string(height));
    }
    void endFrame() override { events.push_back("end"); }
    void provideTileBuffer(int column, int row, unsigned char*& pixels, int& rowStep) override {
        events.push_back("tile " + std::to_string(column) + "," + std::to_string(row));
        pixels = tile;
        rowStep = 0;
    }
    void tileDone() override { events.push_back("done"); }
    int framesCompleted() override { return 0; }
    unsigned char* provideAudioBuffer(const mxmAudioBlockInfo& info,
                                      const unsigned char*) override {
        events.push_back("audio " + std::to_string(info.size()));
        if (!acceptAudio)
            return nullptr;
        audio.assign(info.size(), 0);
        return audio.data();
    }
    void audioBlockDone() override { events.push_back("audio done"); }
    bool errorState() override { return error; }
    void setErrorState() override {
        events.push_back("error");
        error = true;
    }

    // Events of the kind given (e.g. "tile"), in order.
    std::vector<std::string> eventsStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind(prefix, 0) == 0)
                out.push_back(e);
        return out;
    }

    std::vector<std::string> events;
    std::unique_ptr<mxmFrameInfo> lastInfo;
    unsigned char tile[768];
    bool acceptAudio = false;
    std::vector<unsigned char> audio;
    bool error = false;
};

// Forwards everything to a decoder; processFrame goes through `adjust`,
// which may change a copy of the descriptor (or the decoder) first.
template <class Adjust>
class FrameInterceptor : public mxmObject, public virtual mx::IUndecodedMxPEGFrameReceiver {
public:
    FrameInterceptor(mx::MxPEGScanDecoderSoftwareOnly& decoder, Adjust adjust)
        : m_decoder(decoder), m_adjust(adjust) {}
    void setQuantizationTable(int id, const unsigned char* entries) override {
        m_decoder.setQuantizationTable(id, entries);
    }
    void setHuffmanTable(const mxmHuffmanTableId& id, const unsigned char* table) override {
        m_decoder.setHuffmanTable(id, table);
    }
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
        mxmUndecodedMxPEGFrameDescriptor copy(frame);
        m_adjust(copy, m_decoder, frames++);
        m_decoder.processFrame(copy);
    }
    void processAudioBlock(const mxmAudioBlockInfo& info, const unsigned char* data) override {
        m_decoder.processAudioBlock(info, data);
    }
    bool errorState() override { return m_decoder.errorState(); }
    void setErrorState() override { m_decoder.setErrorState(); }
    int frames = 0;

private:
    mx::MxPEGScanDecoderSoftwareOnly& m_decoder;
    Adjust m_adjust;
};

} // namespace pipeline_test
