// MxPEG-to-JPEG conversion of the writer's 1280 x 960 streams, full and
// partial, against libjpeg-turbo's coefficient-domain transcode of the same
// full frames (jpeg_read_coefficients + jpeg_write_coefficients), in the same
// run. Single thread; megapixels per second of picture area.
//
// The streams are parsed once up front and each frame's scan copied, so that
// the converter cases time conversion alone (decode of the scan, the
// coefficient buffer, re-encoding or reusing the scan, the header bytes) and
// libjpeg-turbo times its transcode alone.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include <mxm/mxm.h>
#include <mxpeg/MxPEGParserCore.h>
#include <mxpeg/MxPEGScanToJPEGConverterSoftwareOnly.h>
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = 1280;
constexpr int kHeight = 960;
constexpr int kFrames = 12;

// Keeps each segment's bytes in one reused buffer (what a caller writing
// files would have to hold anyway), or only counts them.
class CollectingReceiver : public mxmObject, public virtual mx::ISegmentedStreamReceiver {
public:
    void receiveBytes(const unsigned char* data, int count) override {
        if (keep) {
            current.insert(current.end(), data, data + count);
        }
        bytes += static_cast<std::size_t>(count);
    }
    void segmentComplete(int, int, int) override {
        if (keep) {
            images.push_back(current);
        }
        current.clear();
        ++segments;
    }
    void shutDown() override {}
    bool errorState() override { return false; }
    void setErrorState() override { failed = true; }

    bool keep = false;
    Bytes current;
    std::vector<Bytes> images;
    std::size_t bytes = 0;
    std::size_t segments = 0;
    bool failed = false;
};

// A parsed frame whose scan and bitmask live in memory of their own.
struct RecordedFrame {
    mxmUndecodedMxPEGFrameDescriptor descriptor;
    Bytes scan;
    Bytes bitmask;
};

// Records what the parser hands on: the tables (once; the writer's tables
// never change) and every frame with copies of its bytes.
class Recorder : public mxmObject, public virtual mx::IUndecodedMxPEGFrameReceiver {
public:
    void setQuantizationTable(int id, const unsigned char* entries) override {
        quant[id & 3].assign(entries, entries + 64);
    }
    void setHuffmanTable(const mxmHuffmanTableId& id, const unsigned char* table) override {
        std::size_t total = 16;
        for (int i = 0; i < 16; ++i) {
            total += table[i];
        }
        huffman[id.tableClass() * 4 + id.tableId()].assign(table, table + total);
    }
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
        RecordedFrame r;
        r.descriptor = frame;
        r.scan.assign(frame.scanData(), frame.scanData() + frame.scanLength());
        if (frame.tileBitmask() != nullptr) {
            r.bitmask.assign(frame.tileBitmask(), frame.tileBitmask() + frame.tileBitmaskLength());
        }
        frames.push_back(std::move(r));
    }
    void processAudioBlock(const mxmAudioBlockInfo&, const unsigned char*) override {}
    bool errorState() override { return false; }
    void setErrorState() override {}

    Bytes quant[4];
    Bytes huffman[8];
    std::vector<RecordedFrame> frames;
};

struct Fixture {
    Recorder full;
    Recorder partial;
    std::vector<Bytes> fullJpegs; // the converter's images of the full frames
    double partialCodedShare = 0;
};

void record(Recorder& recorder, bool partial, double* codedShare) {
    mxpegwriter::WriterConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.quality = 80;
    config.partial = partial;
    mxpegwriter::StreamWriter writer(config);
    mxpegwriter::SceneGenerator scene(kWidth, kHeight, 2024);
    Bytes stream;
    std::size_t coded = 0;
    for (int i = 0; i < kFrames; ++i) {
        const Bytes frame = writer.encodeFrame(scene.frame(i));
        if (i > 0) {
            coded += writer.lastCodedTiles().size();
        }
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    if (codedShare != nullptr) {
        *codedShare = static_cast<double>(coded) /
                      (static_cast<double>(writer.tilesX() * writer.tilesY()) * (kFrames - 1));
    }
    mx::MxPEGParserCore parser;
    parser.setReceiver(&recorder);
    parser.feed(stream.data(), static_cast<int>(stream.size()));
    parser.finishStream();
    for (RecordedFrame& r : recorder.frames) {
        r.descriptor.setScanData(r.scan.data());
        r.descriptor.setTileBitmask(r.bitmask.empty() ? nullptr : r.bitmask.data());
    }
}

void sendTables(const Recorder& recorder, mx::MxPEGScanToJPEGConverterSoftwareOnly& converter) {
    for (int q = 0; q < 4; ++q) {
        if (!recorder.quant[q].empty()) {
            converter.setQuantizationTable(q, recorder.quant[q].data());
        }
    }
    for (int slot = 0; slot < 8; ++slot) {
        if (!recorder.huffman[slot].empty()) {
            converter.setHuffmanTable(mxmHuffmanTableId(slot / 4, slot % 4),
                                      recorder.huffman[slot].data());
        }
    }
}

Fixture& fixture() {
    static Fixture* f = [] {
        auto* made = new Fixture();
        record(made->full, false, nullptr);
        record(made->partial, true, &made->partialCodedShare);
        mx::MxPEGScanToJPEGConverterSoftwareOnly converter;
        auto* receiver = new CollectingReceiver();
        receiver->keep = true;
        converter.setSegmentedStreamReceiver(receiver);
        sendTables(made->full, converter);
        for (const RecordedFrame& r : made->full.frames) {
            converter.processFrame(r.descriptor);
        }
        made->fullJpegs = receiver->images;
        return made;
    }();
    return *f;
}

void convert(benchmark::State& state, const Recorder& recorder, bool reuseScans = true) {
    mx::MxPEGScanToJPEGConverterSoftwareOnly converter;
    converter.setReuse(reuseScans);
    auto* receiver = new CollectingReceiver();
    converter.setSegmentedStreamReceiver(receiver);
    sendTables(recorder, converter);
    // One untimed pass sizes the coefficient buffer and the output area.
    for (const RecordedFrame& r : recorder.frames) {
        converter.processFrame(r.descriptor);
    }
    std::size_t frames = 0;
    for (auto _ : state) {
        for (const RecordedFrame& r : recorder.frames) {
            converter.processFrame(r.descriptor);
        }
        frames += recorder.frames.size();
    }
    if (receiver->failed || receiver->segments != frames + recorder.frames.size()) {
        state.SkipWithError("a frame failed to convert");
    }
    state.counters["MP/s"] = benchmark::Counter(
        static_cast<double>(frames) * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
    state.counters["frames"] = static_cast<double>(recorder.frames.size());
}

void BM_ConvertFull(benchmark::State& state) {
    convert(state, fixture().full);
}

// The same with every image coded from the coefficient buffer, as partial
// frames always are: decoding plus re-encoding.
void BM_ConvertFullRecoded(benchmark::State& state) {
    convert(state, fixture().full, false);
}

void BM_ConvertPartial(benchmark::State& state) {
    convert(state, fixture().partial);
    state.counters["coded_share"] = fixture().partialCodedShare;
}

// libjpeg-turbo's lossless transcode of the same full frames: Huffman
// decoding to coefficients and encoding them again with its default (Annex
// K) tables. Both structs live across iterations, as a converter's would,
// and the output goes to a buffer big enough never to be reallocated.
void BM_LibjpegTranscodeFull(benchmark::State& state) {
    const std::vector<Bytes>& jpegs = fixture().fullJpegs;
    jpeg_decompress_struct in;
    jpeg_compress_struct out;
    jpeg_error_mgr inErrors, outErrors;
    in.err = jpeg_std_error(&inErrors);
    out.err = jpeg_std_error(&outErrors);
    jpeg_create_decompress(&in);
    jpeg_create_compress(&out);
    unsigned long capacity = 8ul << 20;
    auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
    std::size_t frames = 0;
    std::size_t produced = 0;
    for (auto _ : state) {
        for (const Bytes& jpeg : jpegs) {
            jpeg_mem_src(&in, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
            jpeg_read_header(&in, TRUE);
            jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
            jpeg_copy_critical_parameters(&in, &out);
            unsigned char* target = buffer;
            unsigned long size = capacity;
            jpeg_mem_dest(&out, &target, &size);
            jpeg_write_coefficients(&out, coefficients);
            jpeg_finish_compress(&out);
            jpeg_finish_decompress(&in);
            produced += size;
            if (target != buffer) {
                std::free(target); // grown by libjpeg: never expected
            }
        }
        frames += jpegs.size();
    }
    benchmark::DoNotOptimize(produced);
    std::free(buffer);
    jpeg_destroy_compress(&out);
    jpeg_destroy_decompress(&in);
    state.counters["MP/s"] = benchmark::Counter(
        static_cast<double>(frames) * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ConvertFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertFullRecoded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertPartial)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegTranscodeFull)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
