// Decoding speed of the MxPEG pipeline against libjpeg-turbo, single thread,
// on the stream writer's textured scenes in Y22U11V11 (4:2:0) at quality 80.
//
//   ScanDecoder/...      full frames decoded by the scan decoder into the raw
//                        frame dumper's frame buffer (parsing done beforehand)
//   ScanDecoderRgb/...   the same, and each picture dumped as RGB rows into a
//                        picture buffer
//   Pipeline/...         parser + scan decoder + dumper to RGB rows, from bytes
//   PartialFrames/...    frames coding about 10 % of the tiles, decoded into
//                        the frame buffer
//   CoefficientStore/... the same full frames kept by mxpeg record's
//                        coefficient store and read at once (complete()),
//                        as a partial frame after them makes it: entropy
//                        decoding only
//   MadeFrame/...        the store's whole picture written as one full frame,
//                        as the recorder begins a segment with
//   Libjpeg/...          libjpeg-turbo decoding the same full frames (each a
//                        JPEG file with its own tables) to RGB, JDCT_ISLOW,
//                        no fancy upsampling
//
// One iteration is one frame, so Time is the time per frame; the MP/s
// counter is picture area per second (width x height per frame).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <jpeglib.h>

#include <mxpeg/MxPEGCoefficientStore.h>
#include <mxpeg/MxPEGParserCore.h>
#include <mxpeg/MxPEGRawFrameDumper.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kFrames = 8;
constexpr int kQuality = 80;
// About 10 % of the tiles of each partial frame are coded.
constexpr double kPartialShare = 0.10;

// One frame as the parser delivered it, with its scan and bitmask copied so
// that it can be handed to the decoder again and again.
struct CapturedFrame {
    mxmUndecodedMxPEGFrameDescriptor descriptor;
    Bytes scan;
    Bytes bitmask;
};

// Forwards tables to the decoder and keeps copies of the frames.
class FrameCapture : public mxmObject, public virtual mx::IUndecodedMxPEGFrameReceiver {
public:
    explicit FrameCapture(mx::MxPEGScanDecoderSoftwareOnly& decoder) : m_decoder(decoder) {}
    void setQuantizationTable(int id, const unsigned char* entries) override {
        m_decoder.setQuantizationTable(id, entries);
    }
    void setHuffmanTable(const mxmHuffmanTableId& id, const unsigned char* table) override {
        m_decoder.setHuffmanTable(id, table);
    }
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
        auto captured = std::make_unique<CapturedFrame>();
        captured->descriptor = frame;
        captured->scan.assign(frame.scanData(), frame.scanData() + frame.scanLength());
        if (frame.tileBitmask() != nullptr)
            captured->bitmask.assign(frame.tileBitmask(),
                                     frame.tileBitmask() + frame.tileBitmaskLength());
        frames.push_back(std::move(captured));
    }
    void processAudioBlock(const mxmAudioBlockInfo&, const unsigned char*) override {}
    bool errorState() override { return false; }
    void setErrorState() override {}

    std::vector<std::unique_ptr<CapturedFrame>> frames;

private:
    mx::MxPEGScanDecoderSoftwareOnly& m_decoder;
};

// Copies each dumped row into one picture buffer, as a consumer of the RGB
// rows would; allocates only when the picture size changes.
class PictureSink : public mxmObject, public virtual mx::ISegmentedStreamReceiver {
public:
    void receiveBytes(const unsigned char* data, int count) override {
        if (m_used + static_cast<std::size_t>(count) > m_picture.size())
            m_picture.resize(m_used + static_cast<std::size_t>(count));
        std::memcpy(m_picture.data() + m_used, data, static_cast<std::size_t>(count));
        m_used += static_cast<std::size_t>(count);
    }
    void segmentComplete(int, int, int) override {
        benchmark::DoNotOptimize(m_picture.data());
        m_used = 0;
    }
    void shutDown() override {}
    bool errorState() override { return false; }
    void setErrorState() override {}

private:
    Bytes m_picture;
    std::size_t m_used = 0;
};

struct Fixture {
    int width = 0, height = 0;
    std::vector<Bytes> fullFrames;    // each a complete JPEG file
    std::vector<Bytes> partialFrames; // frame 0 full, then about 10 % of the tiles
    double partialTileShare = 0;      // measured over frames 1..
};

const Fixture& fixture(int width, int height) {
    static std::map<std::pair<int, int>, Fixture> fixtures;
    auto found = fixtures.find({width, height});
    if (found != fixtures.end())
        return found->second;
    Fixture& f = fixtures[{width, height}];
    f.width = width;
    f.height = height;
    mxpegwriter::SceneGenerator scene(width, height, 2026);

    mxpegwriter::WriterConfig config;
    config.width = width;
    config.height = height;
    config.quality = kQuality;
    config.partial = false;
    config.tablesInEveryFrame = true;
    mxpegwriter::StreamWriter full(config);
    for (int i = 0; i < kFrames; ++i)
        f.fullFrames.push_back(full.encodeFrame(scene.frame(i)));

    config.partial = true;
    mxpegwriter::StreamWriter partial(config);
    const int tiles = partial.tilesX() * partial.tilesY();
    std::mt19937 rng(7);
    long coded = 0;
    for (int i = 0; i <= kFrames; ++i) {
        mxpegwriter::FrameExtras extras;
        if (i > 0) {
            std::vector<int> chosen;
            std::bernoulli_distribution pick(kPartialShare);
            for (int t = 0; t < tiles; ++t)
                if (pick(rng))
                    chosen.push_back(t);
            coded += static_cast<long>(chosen.size());
            extras.tiles = chosen;
        }
        f.partialFrames.push_back(partial.encodeFrame(scene.frame(i), extras));
    }
    f.partialTileShare = static_cast<double>(coded) / (static_cast<double>(tiles) * kFrames);
    return f;
}

// Decoder, dumper and the frames of `stream`, parsed once.
struct PreparedDecoder {
    mx::MxPEGScanDecoderSoftwareOnly decoder;
    mx::MxPEGRawFrameDumper* dumper = new mx::MxPEGRawFrameDumper(); // owned by decoder
    std::vector<std::unique_ptr<CapturedFrame>> frames;

    PreparedDecoder(const std::vector<Bytes>& stream, bool dumpRgb) {
        dumper->setSegmentedStreamReceiver(new PictureSink());
        dumper->setManualDumping(!dumpRgb);
        decoder.setTileReceiver(dumper);
        FrameCapture capture(decoder);
        mx::MxPEGParserCore parser;
        parser.setReceiver(&capture);
        for (const Bytes& frame : stream)
            parser.feed(frame.data(), static_cast<int>(frame.size()));
        parser.finishStream();
        frames = std::move(capture.frames);
        for (auto& frame : frames) {
            frame->descriptor.setScanData(frame->scan.data());
            frame->descriptor.setTileBitmask(frame->bitmask.empty() ? nullptr
                                                                    : frame->bitmask.data());
        }
    }
};

void setCounters(benchmark::State& state, int width, int height) {
    const double pixels = static_cast<double>(width) * height;
    state.counters["MP/s"] = benchmark::Counter(
        pixels * 1e-6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void ScanDecoder(benchmark::State& state, bool dumpRgb) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    PreparedDecoder prepared(f.fullFrames, dumpRgb);
    std::size_t next = 0;
    for (auto _ : state) {
        prepared.decoder.processFrame(prepared.frames[next]->descriptor);
        next = (next + 1) % prepared.frames.size();
    }
    if (prepared.decoder.errorState())
        state.SkipWithError("decoding failed");
    setCounters(state, f.width, f.height);
}

void BM_ScanDecoder(benchmark::State& state) {
    ScanDecoder(state, false);
}
void BM_ScanDecoderRgb(benchmark::State& state) {
    ScanDecoder(state, true);
}

void BM_PartialFrames(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    PreparedDecoder prepared(f.partialFrames, false);
    // Frame 0 is full: decode it once so the frame buffer holds a picture,
    // then cycle through the partial frames.
    prepared.decoder.processFrame(prepared.frames[0]->descriptor);
    std::size_t next = 1;
    for (auto _ : state) {
        prepared.decoder.processFrame(prepared.frames[next]->descriptor);
        next = next + 1 < prepared.frames.size() ? next + 1 : 1;
    }
    if (prepared.decoder.errorState())
        state.SkipWithError("decoding failed");
    setCounters(state, f.width, f.height);
    state.counters["coded tiles %"] = 100.0 * f.partialTileShare;
}

void BM_Pipeline(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    mx::MxPEGParserCore parser;
    mx::MxPEGScanDecoderSoftwareOnly decoder;
    auto* dumper = new mx::MxPEGRawFrameDumper();
    dumper->setSegmentedStreamReceiver(new PictureSink());
    decoder.setTileReceiver(dumper);
    parser.setReceiver(&decoder);
    std::size_t next = 0;
    // A frame is handed on when the next one begins: each iteration feeds
    // one frame and so decodes the one before it.
    for (auto _ : state) {
        const Bytes& frame = f.fullFrames[next];
        parser.feed(frame.data(), static_cast<int>(frame.size()));
        next = (next + 1) % f.fullFrames.size();
    }
    if (decoder.errorState())
        state.SkipWithError("decoding failed");
    setCounters(state, f.width, f.height);
}

// The prepared frames, their tables handed to a coefficient store.
struct PreparedStore {
    mx::MxPEGCoefficientStore store;
    std::vector<std::unique_ptr<CapturedFrame>> frames;

    explicit PreparedStore(const std::vector<Bytes>& stream) {
        class Tables : public mxmObject, public virtual mx::IUndecodedMxPEGFrameReceiver {
        public:
            Tables(mx::MxPEGCoefficientStore& into,
                   std::vector<std::unique_ptr<CapturedFrame>>& kept)
                : m_store(into), m_frames(kept) {}
            void setQuantizationTable(int id, const unsigned char* entries) override {
                m_store.setQuantizationTable(id, entries);
            }
            void setHuffmanTable(const mxmHuffmanTableId& id, const unsigned char* table) override {
                m_store.setHuffmanTable(id, table);
            }
            void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
                auto captured = std::make_unique<CapturedFrame>();
                captured->descriptor = frame;
                captured->scan.assign(frame.scanData(), frame.scanData() + frame.scanLength());
                captured->descriptor.setScanData(captured->scan.data());
                m_frames.push_back(std::move(captured));
            }
            void processAudioBlock(const mxmAudioBlockInfo&, const unsigned char*) override {}
            bool errorState() override { return false; }
            void setErrorState() override {}

        private:
            mx::MxPEGCoefficientStore& m_store;
            std::vector<std::unique_ptr<CapturedFrame>>& m_frames;
        } tables(store, frames);
        mx::MxPEGParserCore parser;
        parser.setReceiver(&tables);
        for (const Bytes& frame : stream)
            parser.feed(frame.data(), static_cast<int>(frame.size()));
        parser.finishStream();
    }
};

void BM_CoefficientStore(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    PreparedStore prepared(f.fullFrames);
    std::size_t next = 0;
    bool stored = true;
    for (auto _ : state) {
        stored &= prepared.store.store(prepared.frames[next]->descriptor);
        // Kept unread otherwise: the read is what this measures.
        stored &= prepared.store.complete();
        next = (next + 1) % prepared.frames.size();
    }
    if (!stored)
        state.SkipWithError("a frame was not stored");
    setCounters(state, f.width, f.height);
}

void BM_MadeFrame(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    PreparedStore prepared(f.fullFrames);
    prepared.store.store(prepared.frames[0]->descriptor);
    Bytes made;
    bool written = true;
    for (auto _ : state) {
        made.clear();
        written &= prepared.store.writeFullFrame(made);
        benchmark::DoNotOptimize(made.data());
    }
    if (!written)
        state.SkipWithError("no frame was made");
    setCounters(state, f.width, f.height);
}

void BM_Libjpeg(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Bytes picture(static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * 3);
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    std::size_t next = 0;
    for (auto _ : state) {
        const Bytes& jpeg = f.fullFrames[next];
        jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&info, TRUE);
        info.out_color_space = JCS_RGB;
        info.dct_method = JDCT_ISLOW;
        info.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&info);
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = picture.data() + static_cast<std::size_t>(info.output_scanline) *
                                                static_cast<std::size_t>(f.width) * 3;
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
        benchmark::DoNotOptimize(picture.data());
        next = (next + 1) % f.fullFrames.size();
    }
    jpeg_destroy_decompress(&info);
    setCounters(state, f.width, f.height);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1280, 960})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_ScanDecoder)->Apply(sizes);
BENCHMARK(BM_ScanDecoderRgb)->Apply(sizes);
BENCHMARK(BM_Pipeline)->Apply(sizes);
BENCHMARK(BM_PartialFrames)->Apply(sizes);
BENCHMARK(BM_CoefficientStore)->Apply(sizes);
BENCHMARK(BM_MadeFrame)->Apply(sizes);
BENCHMARK(BM_Libjpeg)->Apply(sizes);

BENCHMARK_MAIN();
