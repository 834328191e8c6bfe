#include "ClipExport.h"

#include <stdlib.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include <ebml/EbmlHead.h>
#include <ebml/EbmlSubHead.h>
#include <ebml/EbmlVoid.h>
#include <ebml/IOCallback.h>
#include <matroska/KaxBlock.h>
#include <matroska/KaxCluster.h>
#include <matroska/KaxCues.h>
#include <matroska/KaxCuesData.h>
#include <matroska/KaxInfo.h>
#include <matroska/KaxSeekHead.h>
#include <matroska/KaxSegment.h>
#include <matroska/KaxSemantic.h>
#include <matroska/KaxTracks.h>
#include <mxpeg/MxPEGParserCore.h>
#include <net/Json.h>

#include "Cli.h"
#include "RecordStream.h"

namespace mxpegcli {

namespace fs = std::filesystem;

std::optional<ClipFormat> clipFormatNamed(std::string_view name) {
    if (name == "mkv") {
        return ClipFormat::Mkv;
    }
    if (name == "zip") {
        return ClipFormat::Zip;
    }
    if (name == "mxg") {
        return ClipFormat::Mxg;
    }
    return std::nullopt;
}

std::optional<ClipFormat> clipFormatOfPath(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return std::nullopt;
    }
    return clipFormatNamed(path.substr(dot + 1));
}

const char* clipFormatName(ClipFormat format) {
    switch (format) {
    case ClipFormat::Mkv:
        return "mkv";
    case ClipFormat::Zip:
        return "zip";
    case ClipFormat::Mxg:
        break;
    }
    return "mxg";
}

const char* clipContentType(ClipFormat format) {
    switch (format) {
    case ClipFormat::Mkv:
        return "video/x-matroska";
    case ClipFormat::Zip:
        return "application/zip";
    case ClipFormat::Mxg:
        break;
    }
    return "video/x-mxpeg";
}

std::string clipFileName(UtcMillis time) {
    std::string name = utcTimeText(time);
    std::replace(name.begin(), name.end(), ':', '-');
    return name + ".jpg";
}

void ByteSink::rewrite(std::uint64_t, const std::uint8_t*, std::size_t) {
    throw RuntimeError("the clip's output cannot be written again where it was written");
}

void FileSink::write(const std::uint8_t* bytes, std::size_t size) {
    if (size > 0 && std::fwrite(bytes, 1, size, m_file) != size) {
        throw RuntimeError(m_name + ": cannot write: " + std::strerror(errno));
    }
    m_bytes += size;
}

void FileSink::rewrite(std::uint64_t offset, const std::uint8_t* bytes, std::size_t size) {
    if (!m_seekable || offset + size > m_bytes) {
        ByteSink::rewrite(offset, bytes, size);
    }
    if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fwrite(bytes, 1, size, m_file) != size || fseeko(m_file, 0, SEEK_END) != 0) {
        throw RuntimeError(m_name + ": cannot write: " + std::strerror(errno));
    }
}

namespace {

// Bytes copied from a segment at a time.
constexpr std::size_t kCopyBlock = 64 * 1024;

// ------------------------------------------------------------------ Matroska

// libebml's output over a sink: writes at the end go on, a seek back (to
// fill in a size) is a rewrite, which only a sink that can do it allows;
// while the clip's first bytes are held (hold() up to release()) they may be
// written again on any sink.
class SinkIo final : public libebml::IOCallback {
public:
    explicit SinkIo(ByteSink& sink) : m_sink(sink) {}
    std::uint32_t read(void*, std::size_t) override {
        throw RuntimeError("the clip's output cannot be read");
    }
    void setFilePointer(std::int64_t offset, libebml::seek_mode mode) override {
        const std::int64_t base = mode == libebml::seek_beginning ? 0
                                  : mode == libebml::seek_current
                                      ? static_cast<std::int64_t>(m_position)
                                      : static_cast<std::int64_t>(m_end);
        const std::int64_t target = base + offset;
        if (target < 0 || static_cast<std::uint64_t>(target) > m_end ||
            (static_cast<std::uint64_t>(target) < m_end - m_held.size() && !m_sink.canRewrite())) {
            throw RuntimeError("the clip's output cannot be written again where it was written");
        }
        m_position = static_cast<std::uint64_t>(target);
    }
    std::size_t write(const void* buffer, std::size_t size) override {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        std::size_t done = 0;
        const std::uint64_t heldFrom = m_end - m_held.size();
        if (m_position < heldFrom) {
            done = static_cast<std::size_t>(std::min<std::uint64_t>(size, heldFrom - m_position));
            m_sink.rewrite(m_position, bytes, done);
        }
        if (done < size && m_position + done < m_end) {
            const auto at = static_cast<std::size_t>(m_position + done - heldFrom);
            const std::size_t n = std::min(size - done, m_held.size() - at);
            std::copy(bytes + done, bytes + done + n, m_held.begin() + static_cast<long>(at));
            done += n;
        }
        if (done < size) {
            if (m_holding) {
                m_held.insert(m_held.end(), bytes + done, bytes + size);
            } else {
                m_sink.write(bytes + done, size - done);
            }
            m_end += size - done;
        }
        m_position += size;
        return size;
    }
    std::uint64_t getFilePointer() override { return m_position; }
    void close() override {}
    std::uint64_t end() const { return m_end; }
    bool canRewrite() const { return m_sink.canRewrite(); }
    void hold() { m_holding = true; }
    void release() {
        m_holding = false;
        m_sink.write(m_held.data(), m_held.size());
        m_held.clear();
    }

private:
    ByteSink& m_sink;
    std::uint64_t m_position = 0;
    std::uint64_t m_end = 0;
    bool m_holding = false;
    std::vector<std::uint8_t> m_held; // the last bytes up to m_end, not yet in the sink
};

// One MJPEG video track, a millisecond timecode scale, block times from the
// index (relative to the clip's first frame), a cluster per second of
// frames (or per 8 MiB, so that one cluster is all that is held) and a cue
// per cluster. On a sink that can rewrite, the segment gets its size and a
// seek index (info, tracks, cues) in room kept for it after its head.
class MatroskaClip {
public:
    explicit MatroskaClip(ByteSink& sink) : m_io(sink) {}
    ~MatroskaClip() {
        if (m_cluster) {
            m_cluster->ReleaseFrames();
        }
    }
    MatroskaClip(const MatroskaClip&) = delete;
    MatroskaClip& operator=(const MatroskaClip&) = delete;

    bool begun() const { return m_begun; }

    void begin(int width, int height, double durationMillis) {
        using namespace libebml;
        using namespace libmatroska;
        EbmlHead head;
        GetChild<EDocType>(head).SetValue("matroska");
        GetChild<EDocTypeVersion>(head).SetValue(2); // SimpleBlock
        GetChild<EDocTypeReadVersion>(head).SetValue(2);
        m_io.hold();
        head.Render(m_io, true);

        m_segment.SetSizeInfinite(true);
        m_segment.WriteHead(m_io, 8);
        if (m_io.canRewrite()) {
            m_seekRoom.SetSize(kSeekRoom);
            m_seekRoom.Render(m_io);
        } else {
            // libebml writes a size of 0 for one not yet known; the size
            // field says "unknown" instead (all ones after the length bit),
            // so that readers take the segment to the end of the stream.
            static const std::uint8_t kUnknown[8] = {0x01, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0xFF};
            const std::uint64_t end = m_io.getFilePointer();
            m_io.setFilePointer(static_cast<std::int64_t>(end - 8), libebml::seek_beginning);
            m_io.write(kUnknown, sizeof kUnknown);
        }
        m_io.release();

        auto& info = GetChild<KaxInfo>(m_segment);
        GetChild<KaxTimecodeScale>(info).SetValue(kTimecodeScale);
        GetChild<KaxDuration>(info).SetValue(durationMillis);
        GetChild<KaxMuxingApp>(info).SetValue(UTFstring(L"mxpeg export"));
        GetChild<KaxWritingApp>(info).SetValue(UTFstring(L"mxpeg export"));
        info.Render(m_io);

        auto& tracks = GetChild<KaxTracks>(m_segment);
        m_track = &GetChild<KaxTrackEntry>(tracks);
        m_track->SetGlobalTimecodeScale(kTimecodeScale);
        GetChild<KaxTrackNumber>(*m_track).SetValue(1);
        GetChild<KaxTrackUID>(*m_track).SetValue(1);
        GetChild<KaxTrackType>(*m_track).SetValue(1); // video
        GetChild<KaxCodecID>(*m_track).SetValue("V_MJPEG");
        GetChild<KaxTrackFlagLacing>(*m_track).SetValue(0);
        auto& video = GetChild<KaxTrackVideo>(*m_track);
        GetChild<KaxVideoPixelWidth>(video).SetValue(static_cast<std::uint64_t>(width));
        GetChild<KaxVideoPixelHeight>(video).SetValue(static_cast<std::uint64_t>(height));
        tracks.Render(m_io);

        m_cues = &GetChild<KaxCues>(m_segment);
        m_cues->SetGlobalTimecodeScale(kTimecodeScale);
        m_begun = true;
    }

    // `millis` since the clip's first frame.
    void frame(const std::uint8_t* jpeg, std::size_t size, std::int64_t millis) {
        using namespace libmatroska;
        // A clock set back while recording gives an earlier time: the block
        // keeps the time of the one before, as blocks never go back.
        millis = std::max(millis, m_lastMillis);
        m_lastMillis = millis;
        if (m_cluster &&
            (millis - m_clusterStart >= kClusterMillis || m_clusterBytes + size > kClusterBytes)) {
            flush();
        }
        const bool first = !m_cluster;
        if (first) {
            m_cluster = std::make_unique<KaxCluster>();
            m_cluster->SetParent(m_segment);
            m_cluster->InitTimecode(static_cast<std::uint64_t>(millis), kTimecodeScale);
            m_clusterStart = millis;
            m_clusterBytes = 0;
        }
        // The block owns its buffer, a copy of the bytes; the cluster owns
        // the block (libmatroska's block blobs would leave theirs behind).
        auto* data = new DataBuffer(const_cast<binary*>(jpeg), static_cast<std::uint32_t>(size),
                                    nullptr, true);
        auto& block = AddNewChild<KaxSimpleBlock>(*m_cluster);
        block.SetParent(*m_cluster);
        block.AddFrame(*m_track, static_cast<std::uint64_t>(millis) * kTimecodeScale, *data,
                       LACING_NONE);
        block.SetKeyframe(true);
        m_clusterBytes += size;
    }

    void finish() {
        using namespace libmatroska;
        flush();
        m_cues->Render(m_io);
        if (!m_io.canRewrite()) {
            return;
        }
        KaxSeekHead seekHead;
        seekHead.IndexThis(GetChild<KaxInfo>(m_segment), m_segment);
        seekHead.IndexThis(GetChild<KaxTracks>(m_segment), m_segment);
        seekHead.IndexThis(*m_cues, m_segment);
        m_seekRoom.ReplaceWith(seekHead, m_io, true);
        const std::uint64_t dataStart = m_segment.GetElementPosition() + m_segment.HeadSize();
        // Forcing a size makes the unknown one known, in the same 8 bytes.
        if (!m_segment.ForceSize(m_io.end() - dataStart)) {
            throw RuntimeError("the clip's segment size does not fit its head");
        }
        m_segment.OverwriteHead(m_io);
        m_io.setFilePointer(0, libebml::seek_end);
    }

private:
    static constexpr std::uint64_t kTimecodeScale = 1'000'000; // ns per tick: milliseconds
    static constexpr std::int64_t kClusterMillis = 1000;
    static constexpr std::size_t kClusterBytes = 8u << 20;
    static constexpr std::uint64_t kSeekRoom = 128;

    // Renders the cluster and gives it a cue. The cue is made here, not
    // by libmatroska's block references: those must all be rendered before
    // the cues go, which a clip that stops (Ctrl-C, a failed write) before
    // its cluster is written would break.
    void flush() {
        using namespace libmatroska;
        if (!m_cluster) {
            return;
        }
        KaxCues none;
        none.SetGlobalTimecodeScale(kTimecodeScale);
        m_cluster->Render(m_io, none);
        auto& point = AddNewChild<KaxCuePoint>(*m_cues);
        GetChild<KaxCueTime>(point).SetValue(static_cast<std::uint64_t>(m_clusterStart));
        auto& positions = GetChild<KaxCueTrackPositions>(point);
        GetChild<KaxCueTrack>(positions).SetValue(1);
        GetChild<KaxCueClusterPosition>(positions).SetValue(
            m_segment.GetRelativePosition(*m_cluster));
        m_cluster->ReleaseFrames();
        m_cluster.reset();
    }

    SinkIo m_io;
    libmatroska::KaxSegment m_segment;
    libebml::EbmlVoid m_seekRoom;
    libmatroska::KaxTrackEntry* m_track = nullptr; // a child of the segment
    libmatroska::KaxCues* m_cues = nullptr;        // a child of the segment
    std::unique_ptr<libmatroska::KaxCluster> m_cluster;
    std::int64_t m_clusterStart = 0;
    std::int64_t m_lastMillis = 0;
    std::size_t m_clusterBytes = 0;
    bool m_begun = false;
};

// ----------------------------------------------------------------------- zip

// JPEG files stored (they do not deflate) under names made from their
// times, and index.json, put together in a scratch folder: libzip reads
// each file when it writes the archive, and the archive then goes to the
// sink.
class ZipClip {
public:
    ZipClip(const std::string& scratchFolder, std::string folderName)
        : m_folderName(std::move(folderName)) {
        std::error_code error;
        const fs::path base =
            scratchFolder.empty() ? fs::temp_directory_path(error) : fs::path(scratchFolder);
        std::string pattern = (base / ".mxpeg-export-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw RuntimeError(base.string() + ": cannot make a scratch folder for the zip: " +
                               std::strerror(errno));
        }
        m_scratch = pattern;
        int code = 0;
        m_zip = zip_open((m_scratch / "clip.zip").c_str(), ZIP_CREATE | ZIP_EXCL, &code);
        if (m_zip == nullptr) {
            zip_error_t zipError;
            zip_error_init_with_code(&zipError, code);
            const std::string text = zip_error_strerror(&zipError);
            zip_error_fini(&zipError);
            throw RuntimeError((m_scratch / "clip.zip").string() + ": " + text);
        }
        m_index = "{\"folder\": " + net::jsonString(m_folderName) + ", \"frames\": [";
    }
    ~ZipClip() {
        if (m_zip != nullptr) {
            zip_discard(m_zip);
        }
        std::error_code error;
        fs::remove_all(m_scratch, error);
    }
    ZipClip(const ZipClip&) = delete;
    ZipClip& operator=(const ZipClip&) = delete;

    void add(const std::uint8_t* jpeg, std::size_t size, UtcMillis time, std::uint64_t sequence,
             const std::string& ctx) {
        std::string name = clipFileName(time);
        for (int n = 1; !m_names.insert(name).second; ++n) {
            name = clipFileName(time);
            name.insert(name.size() - 4, "-" + std::to_string(n));
        }
        const fs::path file = m_scratch / (std::to_string(m_files) + ".jpg");
        ++m_files;
        std::FILE* out = std::fopen(file.c_str(), "wb");
        const bool written = out != nullptr && std::fwrite(jpeg, 1, size, out) == size;
        if (out == nullptr || std::fclose(out) != 0 || !written) {
            throw RuntimeError(file.string() + ": cannot write: " + std::strerror(errno));
        }
        zip_source_t* source = zip_source_file(m_zip, file.c_str(), 0, -1);
        const zip_int64_t entry =
            source == nullptr ? -1 : zip_file_add(m_zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (entry < 0) {
            if (source != nullptr) {
                zip_source_free(source);
            }
            fail();
        }
        if (zip_set_file_compression(m_zip, static_cast<zip_uint64_t>(entry), ZIP_CM_STORE, 0) !=
            0) {
            fail();
        }
        m_index += std::string(m_files > 1 ? ",\n" : "\n") +
                   "  {\"file\": " + net::jsonString(name) + ", \"time\": \"" + utcTimeText(time) +
                   "\", \"sequence\": " + std::to_string(sequence) +
                   ", \"ctx\": " + net::jsonString(ctx) + "}";
    }

    // The archive, whole, into the sink.
    void finish(ByteSink& sink) {
        m_index += "\n]}\n";
        zip_source_t* source = zip_source_buffer(m_zip, m_index.data(), m_index.size(), 0);
        if (source == nullptr || zip_file_add(m_zip, "index.json", source, ZIP_FL_ENC_UTF_8) < 0) {
            if (source != nullptr) {
                zip_source_free(source);
            }
            fail();
        }
        if (zip_close(m_zip) != 0) {
            fail();
        }
        m_zip = nullptr;
        std::FILE* in = std::fopen((m_scratch / "clip.zip").c_str(), "rb");
        if (in == nullptr) {
            throw RuntimeError((m_scratch / "clip.zip").string() +
                               ": cannot open: " + std::strerror(errno));
        }
        std::vector<std::uint8_t> block(kCopyBlock);
        std::size_t got = 0;
        while ((got = std::fread(block.data(), 1, block.size(), in)) > 0) {
            sink.write(block.data(), got);
        }
        const bool failed = std::ferror(in) != 0;
        std::fclose(in);
        if (failed) {
            throw RuntimeError((m_scratch / "clip.zip").string() + ": cannot read");
        }
    }

private:
    [[noreturn]] void fail() {
        throw RuntimeError((m_scratch / "clip.zip").string() + ": " + zip_strerror(m_zip));
    }

    std::string m_folderName;
    fs::path m_scratch;
    zip_t* m_zip = nullptr;
    std::string m_index;
    std::set<std::string> m_names;
    std::uint64_t m_files = 0;
};

// ----------------------------------------------------------------------- mxg

// The tables in force where a frame of a segment begins, the tables the
// frame brings itself and whether it is full: the segment's bytes read up
// to the frame's end by the parser alone.
struct FrameTables {
    TableStore before;
    std::uint32_t own = 0; // TableStore keys, as bits
    bool full = false;
    bool found = false;
};

class TableReader final : private mx::MxPEGParserCore::Observer,
                          private mx::IUndecodedMxPEGFrameReceiver {
public:
    FrameTables read(const std::string& path, std::uint64_t offset, std::uint64_t end) {
        m_target = offset;
        mx::MxPEGParserCore core;
        core.setObserver(this);
        core.setReceiver(this);
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            throw RuntimeError(path + ": cannot open: " + std::strerror(errno));
        }
        std::vector<std::uint8_t> block(kCopyBlock);
        std::uint64_t left = end;
        while (left > 0) {
            const std::size_t got = std::fread(
                block.data(), 1,
                static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBlock)), file);
            if (got == 0) {
                break;
            }
            core.feed(block.data(), static_cast<int>(got));
            left -= got;
        }
        std::fclose(file);
        core.finishStream();
        return m_result;
    }

private:
    void frameStarted(std::uint64_t, std::uint64_t offset) override {
        m_inTarget = offset == m_target;
        if (m_inTarget) {
            m_result.before = m_tables;
            m_result.own = 0;
        }
    }
    void frameEnded(std::uint64_t, std::uint64_t) override {}
    void frameDropped(std::uint64_t, mx::MxPEGParserCore::DropReason, std::uint64_t) override {
        m_inTarget = false;
    }
    void unknownMarker(std::uint8_t, std::uint64_t) override {}
    void setQuantizationTable(int tableId, const std::uint8_t* entries) override {
        m_tables.quantization(tableId, entries);
        if (m_inTarget) {
            m_result.own |= 1u << TableStore::quantizationKey(tableId);
        }
    }
    void setHuffmanTable(const mxmHuffmanTableId& tableId,
                         const std::uint8_t* countsAndSymbols) override {
        m_tables.huffman(tableId, countsAndSymbols);
        if (m_inTarget) {
            m_result.own |= 1u << TableStore::huffmanKey(tableId);
        }
    }
    void processFrame(const mxmUndecodedMxPEGFrameDescriptor& frame) override {
        if (m_inTarget) {
            m_result.full = frame.tileBitmask() == nullptr;
            m_result.found = true;
            m_inTarget = false;
        }
    }
    void processAudioBlock(const mxmAudioBlockInfo&, const std::uint8_t*) override {}
    bool errorState() override { return false; }
    void setErrorState() override {}

    std::uint64_t m_target = 0;
    bool m_inTarget = false;
    TableStore m_tables;
    FrameTables m_result;
};

// Where the start-of-image marker and the APPn and COM segments after it
// end; tables put in there come before the frame's own (so its own count)
// and leave an APP0 right after the marker.
std::size_t headerEnd(const std::vector<std::uint8_t>& frame) {
    std::size_t at = 2;
    while (at + 4 <= frame.size() && frame[at] == 0xFF &&
           ((frame[at + 1] >= 0xE0 && frame[at + 1] <= 0xEF) || frame[at + 1] == 0xFE)) {
        const std::size_t segment =
            2 + (static_cast<std::size_t>(frame[at + 2]) << 8 | frame[at + 3]);
        if (segment < 4 || at + segment > frame.size()) {
            break;
        }
        at += segment;
    }
    return at;
}

std::vector<std::uint8_t> readBytes(const std::string& path, std::uint64_t offset,
                                    std::uint64_t length) {
    if (length > kMaxPending) {
        throw RuntimeError(path + ": a frame of " + std::to_string(length) +
                           " bytes, more than any frame is");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    const bool good = file != nullptr && fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                      std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const int code = errno;
    if (file != nullptr) {
        std::fclose(file);
    }
    if (!good) {
        throw RuntimeError(path + ": cannot read: " + std::strerror(code));
    }
    return bytes;
}

// The MxPEG bytes of the range. The first frame that gives a picture
// starts the clip whole: a full frame as it was recorded with the tables it
// relies on put in, a partial one as the converter's JPEG of its picture.
// Then the recording's bytes follow frame by frame as they were (between
// frames too, where a frame that did not parse may have left tables), a
// damaged frame of the range left out; the frame after a converted one
// gets the stream's tables again, since the JPEG set others.
class MxpegClip {
public:
    MxpegClip(const Input& input, ByteSink& sink) : m_input(input), m_sink(sink) {}

    // The range's frame `number` (1-based) gave `jpeg`; the frames before
    // it that gave none are left out.
    void frame(std::uint64_t number, const std::uint8_t* jpeg, std::size_t size) {
        const auto& frames = m_input.rangeFrames();
        const RangePlan::Frame& frame = frames[number - 1];
        const std::string& path = m_input.partPath(frame.part);
        if (!m_started) {
            m_started = true;
            const FrameTables tables =
                TableReader().read(path, frame.segmentOffset, frame.segmentOffset + frame.length);
            if (tables.full) {
                writeWithTables(path, frame, tables);
            } else {
                write(jpeg, size);
                m_restoreTables = true;
            }
            m_part = frame.part;
            m_cursor = frame.segmentOffset + frame.length;
            m_copied = number;
            return;
        }
        for (std::uint64_t n = m_copied + 1; n <= number; ++n) {
            const RangePlan::Frame& next = frames[n - 1];
            const std::string& nextPath = m_input.partPath(next.part);
            if (next.part != m_part) {
                m_part = next.part;
                // Not the made frame a later segment begins with: the frames
                // before left its picture.
                m_cursor = m_input.partStart(next.part);
            }
            copy(nextPath, m_cursor, next.segmentOffset);
            m_cursor = next.segmentOffset + next.length;
            if (n != number) {
                continue; // no picture: damaged
            }
            if (m_restoreTables) {
                m_restoreTables = false;
                writeWithTables(nextPath, next,
                                TableReader().read(nextPath, next.segmentOffset,
                                                   next.segmentOffset + next.length));
            } else {
                copy(nextPath, next.segmentOffset, next.segmentOffset + next.length);
            }
        }
        m_copied = number;
    }

    std::uint64_t bytes() const { return m_bytes; }

private:
    void write(const std::uint8_t* bytes, std::size_t size) {
        m_sink.write(bytes, size);
        m_bytes += size;
    }
    void writeWithTables(const std::string& path, const RangePlan::Frame& frame,
                         const FrameTables& tables) {
        const std::vector<std::uint8_t> bytes = readBytes(path, frame.segmentOffset, frame.length);
        const std::vector<std::uint8_t> missing = tables.before.segments(tables.own);
        const std::size_t at = headerEnd(bytes);
        write(bytes.data(), at);
        write(missing.data(), missing.size());
        write(bytes.data() + at, bytes.size() - at);
    }
    void copy(const std::string& path, std::uint64_t from, std::uint64_t to) {
        if (to <= from) {
            return;
        }
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr || fseeko(file, static_cast<off_t>(from), SEEK_SET) != 0) {
            const int code = errno;
            if (file != nullptr) {
                std::fclose(file);
            }
            throw RuntimeError(path + ": cannot read: " + std::strerror(code));
        }
        std::vector<std::uint8_t> block(kCopyBlock);
        std::uint64_t left = to - from;
        while (left > 0) {
            const std::size_t got = std::fread(
                block.data(), 1,
                static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBlock)), file);
            if (got == 0) {
                std::fclose(file);
                throw RuntimeError(path + ": cannot read: it ends before its index says");
            }
            write(block.data(), got);
            left -= got;
        }
        std::fclose(file);
    }

    const Input& m_input;
    ByteSink& m_sink;
    bool m_started = false;
    bool m_restoreTables = false;
    std::size_t m_part = 0;
    std::uint64_t m_cursor = 0; // in the part m_part: what is copied before it
    std::uint64_t m_copied = 0; // the range's frames dealt with
    std::uint64_t m_bytes = 0;
};

} // namespace

ExportResult exportRange(const std::string& folder, const TimeRange& range, ClipFormat format,
                         ByteSink& sink, const ExportOptions& options) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw RuntimeError(folder + (fs::exists(folder, error)
                                         ? ": not a segment folder (export reads the folder of "
                                           "mxpeg record)"
                                         : ": no such folder"));
    }
    // Every frame needs its index time, so the whole recording is a range
    // too: from the epoch on.
    TimeRange chosen = range;
    if (chosen.empty()) {
        chosen.from = 0;
    }
    Input input(folder, chosen);
    struct Counted final : ByteSink {
        explicit Counted(ByteSink& to) : sink(to) {}
        void write(const std::uint8_t* data, std::size_t size) override {
            sink.write(data, size);
            bytes += size;
        }
        bool canRewrite() const override { return sink.canRewrite(); }
        void rewrite(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
            sink.rewrite(offset, data, size);
        }
        ByteSink& sink;
        std::uint64_t bytes = 0;
    } counted(sink);
    const auto& frames = input.rangeFrames();
    ExportResult result;
    result.rangeFrames = frames.size();

    const std::shared_ptr<ComponentFramework> framework = ComponentFramework::shared();
    // The framework builds and destroys chains for one thread at a time (a
    // server exports beside its cameras' decoders).
    struct LockedChain {
        std::optional<ParsingChain> chain;
        LockedChain() {
            const std::lock_guard lock(ComponentFramework::chainLock());
            chain.emplace(conversionChain());
        }
        ~LockedChain() {
            const std::lock_guard lock(ComponentFramework::chainLock());
            chain.reset();
        }
        LockedChain(const LockedChain&) = delete;
        LockedChain& operator=(const LockedChain&) = delete;
    } locked;
    ParsingChain& chain = *locked.chain;
    SegmentRun run(input, *chain.source, *chain.parser, *chain.finish, *chain.writer, "export",
                   !options.progress);
    run.totalFrames = static_cast<long>(frames.size());
    run.stopRequested = options.stopRequested;

    std::optional<MatroskaClip> mkv;
    std::optional<ZipClip> zip;
    std::optional<MxpegClip> mxg;
    switch (format) {
    case ClipFormat::Mkv:
        mkv.emplace(counted);
        break;
    case ClipFormat::Zip:
        zip.emplace(options.scratchFolder, input.name());
        break;
    case ClipFormat::Mxg:
        mxg.emplace(input, counted);
        break;
    }
    std::vector<bool> delivered(frames.size(), false);
    run.onSegment = [&](const SegmentRun::Segment& segment) {
        const RangePlan::Frame& frame = frames[segment.frame - 1];
        if (result.frames == 0) {
            jpegSize(segment.bytes, static_cast<std::size_t>(segment.size), result.width,
                     result.height);
            result.first = frame.time;
        }
        result.last = frame.time;
        ++result.frames;
        delivered[segment.frame - 1] = true;
        const auto size = static_cast<std::size_t>(segment.size);
        if (mkv) {
            if (!mkv->begun()) {
                mkv->begin(result.width, result.height,
                           static_cast<double>(frames.back().time - frame.time) +
                               (frames.size() > 1 ? static_cast<double>(frames.back().time -
                                                                        frames.front().time) /
                                                        static_cast<double>(frames.size() - 1)
                                                  : 0.0));
            }
            mkv->frame(segment.bytes, size, frame.time - result.first);
        } else if (zip) {
            zip->add(segment.bytes, size, frame.time, segment.frame, segment.text);
        } else {
            mxg->frame(segment.frame, segment.bytes, size);
        }
    };
    run.run();
    result.interrupted = run.interrupted();
    result.failures = run.failures();
    if (!result.interrupted) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (!delivered[i]) {
                ++result.damagedPerSegment[input.partPath(frames[i].part)];
            }
        }
        if (mkv) {
            mkv->finish();
        } else if (zip) {
            zip->finish(counted);
        }
    }
    result.bytes = counted.bytes;
    return result;
}

} // namespace mxpegcli
