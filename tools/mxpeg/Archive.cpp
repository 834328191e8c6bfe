#include "Archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <mxpeg/IRecyclesSegments.h>

#include "Cli.h"
#include "ClipExport.h"
#include "Pipeline.h"
#include "SegmentFolder.h"

namespace mxpegcli {

using mxpegserve::ArchiveError;
using mxpegserve::RecordedPicture;
using mxpegserve::RecordingTime;

namespace {

// What a camera's list of cameras is reused for: the page asks for it with
// every load and every status poll.
constexpr auto kCamerasFresh = std::chrono::seconds(1);
// Bytes read from a segment at a time.
constexpr std::size_t kReadBlock = 64 * 1024;
// What a capture's decoding thread asks of the parser per call.
constexpr int kProcessBytes = 2048;

// One segment as far as its whole frames go, with the coded tiles of each
// frame where its index line gives them.
struct Segment {
    std::string path;
    std::string file;
    bool part = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    std::vector<IndexLine> lines;
    std::vector<std::optional<std::uint32_t>> tiles; // per line
    std::string damaged;
};
using Segments = std::vector<std::shared_ptr<const Segment>>;

// The value of "tiles" in an index line, when it has one.
std::optional<std::uint32_t> tilesOf(const std::string& line) {
    const std::size_t key = line.find("\"tiles\"");
    if (key == std::string::npos) {
        return std::nullopt;
    }
    std::size_t at = key + 7;
    while (at < line.size() && (line[at] == ' ' || line[at] == ':')) {
        ++at;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 9) {
        value = value * 10 + static_cast<std::uint64_t>(line[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The tiles of the first `count` lines of an index whose lines were read
// and checked before (so each is of bounded length).
std::vector<std::optional<std::uint32_t>> tilesOfIndex(const std::string& path, std::size_t count) {
    std::vector<std::optional<std::uint32_t>> tiles;
    tiles.reserve(count);
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (tiles.size() < count && std::getline(in, line)) {
        tiles.push_back(tilesOf(line));
    }
    tiles.resize(count);
    return tiles;
}

std::shared_ptr<const Segment> readSegment(const SegmentFile& file, std::uintmax_t size,
                                           std::filesystem::file_time_type modified) {
    auto segment = std::make_shared<Segment>();
    segment->path = file.path;
    segment->file = std::filesystem::path(file.path).filename().string();
    segment->part = file.part;
    segment->size = size;
    segment->modified = modified;
    bool whole = false;
    if (!file.part) {
        try {
            segment->lines = readSegmentIndex(file.indexPath(), size);
            whole = true;
        } catch (const std::exception& error) {
            segment->damaged = error.what();
        }
    }
    if (!whole) {
        // A segment being written, or one whose index is damaged: its
        // whole frames, each checked to be one.
        WholeFrames frames = wholeFramesOf(file.path, file.indexPath());
        segment->lines = std::move(frames.lines);
        if (!file.part && segment->damaged.empty()) {
            segment->damaged = frames.stop;
        } else if (!file.part && !frames.stop.empty()) {
            segment->damaged += "; " + frames.stop;
        }
    }
    segment->tiles = tilesOfIndex(file.indexPath(), segment->lines.size());
    return segment;
}

// A decoding chain over one segment, fed from its start as far as a frame
// asked for, that keeps the picture of the last frame that gave one.
class SegmentDecoder final : private mx::MxPEGParserCore::Observer {
public:
    explicit SegmentDecoder(std::shared_ptr<const Segment> segment)
        : m_segment(std::move(segment)) {
        m_file = std::fopen(m_segment->path.c_str(), "rb");
        if (m_file == nullptr) {
            throw ArchiveError(ArchiveError::Kind::Damaged,
                               m_segment->path + ": cannot open: " + std::strerror(errno));
        }
        std::lock_guard lock(ComponentFramework::chainLock());
        m_chain = std::make_unique<ParsingChain>(decodingChain(mx::ColourFormula::Camera));
        m_chain->finish->setObserver(this);
    }
    ~SegmentDecoder() override {
        std::fclose(m_file);
        m_chain->finish->setObserver(nullptr);
        std::lock_guard lock(ComponentFramework::chainLock());
        m_chain.reset();
    }
    SegmentDecoder(const SegmentDecoder&) = delete;
    SegmentDecoder& operator=(const SegmentDecoder&) = delete;

    const Segment& segment() const { return *m_segment; }
    // The same file seen again (a .part that grew): its longer index.
    void update(std::shared_ptr<const Segment> segment) {
        if (segment->path == m_segment->path && segment->lines.size() >= m_segment->lines.size()) {
            m_segment = std::move(segment);
        }
    }
    // The next line of the index to decode (0-based).
    std::size_t next() const { return m_next; }
    // Decodes up to and including line `line`; false when no frame up to
    // it has given a picture.
    bool decodeThrough(std::size_t line) {
        const IndexLine& target = m_segment->lines.at(line);
        const std::uint64_t end = target.offset + target.length;
        std::vector<std::uint8_t> block(kReadBlock);
        while (m_fed < end) {
            const std::size_t wanted =
                static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - m_fed));
            if (std::fseek(m_file, static_cast<long>(m_fed), SEEK_SET) != 0) {
                throw ArchiveError(ArchiveError::Kind::Damaged,
                                   m_segment->path + ": cannot seek: " + std::strerror(errno));
            }
            const std::size_t got = std::fread(block.data(), 1, wanted, m_file);
            if (got == 0) {
                throw ArchiveError(ArchiveError::Kind::Damaged,
                                   m_segment->path + ": ends before its index says (byte " +
                                       std::to_string(m_fed) + ")");
            }
            m_chain->source->appendMemoryChunk(block.data(), got);
            m_fed += got;
            while (m_parsed < m_fed) {
                const int read = m_chain->parser->processStream(kProcessBytes);
                if (read <= 0) {
                    throw ArchiveError(ArchiveError::Kind::Damaged,
                                       m_segment->path +
                                           ": the parser took no more bytes at byte " +
                                           std::to_string(m_parsed));
                }
                m_parsed += static_cast<std::uint64_t>(read);
                drain();
            }
        }
        drain();
        m_next = std::max(m_next, line + 1);
        return m_hasPicture;
    }
    // The picture of the last frame that gave one, and its line.
    bool hasPicture() const { return m_hasPicture; }
    std::size_t pictureLine() const { return m_pictureLine; }
    void copyPicture(RecordedPicture& out) const {
        const IndexLine& line = m_segment->lines.at(m_pictureLine);
        out.time = line.time;
        out.frame = m_pictureLine + 1;
        out.segment = m_segment->file;
        out.width = m_width;
        out.height = m_height;
        out.bytesPerRow = m_bytesPerRow;
        out.rgb = m_picture;
    }

private:
    // Pictures drained now belong to the frame handed on last.
    void frameStarted(std::uint64_t, std::uint64_t offset) override { m_openOffset = offset; }
    void frameEnded(std::uint64_t, std::uint64_t) override {
        drain();
        m_handedOffset = m_openOffset;
        m_handed = true;
    }
    void frameDropped(std::uint64_t, mx::MxPEGParserCore::DropReason, std::uint64_t) override {
        drain();
    }
    void unknownMarker(std::uint8_t, std::uint64_t) override {}

    void drain() {
        auto* recycler = dynamic_cast<mx::IRecyclesSegments*>(m_chain->writer);
        mx::IMemoryWriter::Segment fetched;
        while (!m_chain->writer->fetchSegment(fetched)) {
            const std::uint64_t rows =
                static_cast<std::uint64_t>(fetched.bytesPerRow) * fetched.height;
            if (m_handed && fetched.data != nullptr && fetched.width > 0 && fetched.height > 0 &&
                fetched.bytesPerRow >= 3 * fetched.width && fetched.size >= rows) {
                const auto& lines = m_segment->lines;
                const auto at = std::lower_bound(
                    lines.begin(), lines.end(), m_handedOffset,
                    [](const IndexLine& l, std::uint64_t offset) { return l.offset < offset; });
                if (at != lines.end() && at->offset == m_handedOffset) {
                    m_picture.assign(fetched.data, fetched.data + rows);
                    m_width = static_cast<int>(fetched.width);
                    m_height = static_cast<int>(fetched.height);
                    m_bytesPerRow = fetched.bytesPerRow;
                    m_pictureLine = static_cast<std::size_t>(at - lines.begin());
                    m_hasPicture = true;
                }
            }
            if (recycler != nullptr) {
                recycler->recycleSegment(fetched.data, fetched.size);
            } else {
                delete[] fetched.data;
            }
        }
    }

    std::shared_ptr<const Segment> m_segment;
    std::FILE* m_file = nullptr;
    std::unique_ptr<ParsingChain> m_chain;
    std::uint64_t m_fed = 0;
    std::uint64_t m_parsed = 0;
    std::size_t m_next = 0;
    std::uint64_t m_openOffset = 0;
    std::uint64_t m_handedOffset = 0;
    bool m_handed = false;
    bool m_hasPicture = false;
    std::size_t m_pictureLine = 0;
    std::vector<std::uint8_t> m_picture;
    int m_width = 0;
    int m_height = 0;
    std::size_t m_bytesPerRow = 0;
};

} // namespace

struct FolderArchive::Impl {
    std::string root;
    RecordingTime gap;
    std::shared_ptr<ComponentFramework> framework = ComponentFramework::shared();

    std::mutex mutex; // guards everything below
    std::vector<std::string> cameraList;
    std::chrono::steady_clock::time_point listedAt{};
    std::map<std::string, Segments> segments;                    // per camera, as last read
    std::map<std::string, std::unique_ptr<SegmentDecoder>> kept; // per camera: the last picture's

    // A camera id as a folder of the root; NotFound for anything else.
    std::string folderOf(const std::string& camera) {
        if (camera.empty() || camera == "." || camera == ".." ||
            camera.find('/') != std::string::npos || camera.find('\0') != std::string::npos) {
            throw ArchiveError(ArchiveError::Kind::NotFound, "no recording of camera " + camera);
        }
        const std::string folder = root + "/" + camera;
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) {
            throw ArchiveError(ArchiveError::Kind::NotFound, "no recording of camera " + camera);
        }
        return folder;
    }

    // The camera's segments now, reading again only those that changed.
    Segments segmentsOf(const std::string& camera) {
        const std::string folder = folderOf(camera);
        Segments before;
        {
            std::lock_guard lock(mutex);
            before = segments[camera];
        }
        Segments now;
        for (const SegmentFile& file : listSegments(folder, true)) {
            std::error_code error;
            const std::uintmax_t size = std::filesystem::file_size(file.path, error);
            if (error) {
                continue; // renamed or removed meanwhile
            }
            const auto modified = std::filesystem::last_write_time(file.path, error);
            const auto same = std::find_if(before.begin(), before.end(), [&](const auto& s) {
                return s->path == file.path && s->size == size && s->modified == modified;
            });
            std::shared_ptr<const Segment> segment =
                same != before.end() ? *same : readSegment(file, size, modified);
            if (!segment->lines.empty()) {
                now.push_back(std::move(segment));
            }
        }
        std::lock_guard lock(mutex);
        segments[camera] = now;
        return now;
    }
};

FolderArchive::FolderArchive(std::string root, RecordingTime gapMillis)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->root = std::move(root);
    m_impl->gap = gapMillis;
}

FolderArchive::~FolderArchive() {
    m_impl->kept.clear(); // their chains go before the framework
}

std::vector<std::string> FolderArchive::cameras() {
    std::lock_guard lock(m_impl->mutex);
    const auto now = std::chrono::steady_clock::now();
    if (m_impl->listedAt != std::chrono::steady_clock::time_point{} &&
        now - m_impl->listedAt < kCamerasFresh) {
        return m_impl->cameraList;
    }
    std::vector<std::string> ids;
    std::error_code error;
    for (std::filesystem::directory_iterator it(m_impl->root, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kind;
        if (it->is_directory(kind)) {
            ids.push_back(it->path().filename().string());
        }
    }
    std::sort(ids.begin(), ids.end());
    m_impl->cameraList = ids;
    m_impl->listedAt = now;
    return ids;
}

mxpegserve::Recordings FolderArchive::recordings(const std::string& camera,
                                                 const mxpegserve::RecordingsQuery& query) {
    const Segments segments = m_impl->segmentsOf(camera);
    mxpegserve::Recordings out;
    out.gap = m_impl->gap;
    out.activity.resize(static_cast<std::size_t>(std::max(0, query.buckets)));
    const RecordingTime length = std::max<RecordingTime>(1, query.to - query.from);
    std::optional<RecordingTime> previous;
    for (const auto& segment : segments) {
        const auto& lines = segment->lines;
        if (lines.back().time < query.from || lines.front().time >= query.to) {
            continue;
        }
        mxpegserve::RecordedSegment listed;
        listed.file = segment->file;
        listed.first = lines.front().time;
        listed.last = lines.back().time;
        listed.frames = lines.size();
        listed.writing = segment->part;
        listed.damaged = segment->damaged;
        out.segments.push_back(listed);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const RecordingTime t = lines[i].time;
            if (t < query.from || t >= query.to) {
                continue;
            }
            ++out.frames;
            if (!previous || t - *previous > m_impl->gap || out.spans.empty()) {
                out.spans.push_back({t, t, 0});
            }
            out.spans.back().last = t;
            out.spans.back().frames += 1;
            previous = t;
            const std::optional<std::uint32_t> tiles = segment->tiles[i];
            if (!out.activity.empty()) {
                const auto bucket = static_cast<std::size_t>(
                    (t - query.from) * static_cast<RecordingTime>(out.activity.size()) / length);
                auto& b = out.activity[std::min(bucket, out.activity.size() - 1)];
                b.frames += 1;
                if (tiles) {
                    b.tiles += *tiles;
                    b.framesWithTiles += 1;
                }
            }
            if (out.listed.size() < static_cast<std::size_t>(std::max(0, query.frames))) {
                out.listed.push_back({t, tiles});
            } else if (query.frames > 0) {
                out.moreFrames = true;
            }
        }
    }
    return out;
}

RecordedPicture FolderArchive::pictureAt(const std::string& camera, RecordingTime time) {
    const Segments segments = m_impl->segmentsOf(camera);
    // The last segment with a frame at or before the time, and that frame.
    std::size_t s = segments.size();
    std::size_t line = 0;
    for (std::size_t i = segments.size(); i-- > 0;) {
        const auto& lines = segments[i]->lines;
        const auto after =
            std::upper_bound(lines.begin(), lines.end(), time,
                             [](RecordingTime t, const IndexLine& l) { return t < l.time; });
        if (after != lines.begin()) {
            s = i;
            line = static_cast<std::size_t>(after - lines.begin()) - 1;
            break;
        }
    }
    if (s == segments.size()) {
        throw ArchiveError(ArchiveError::Kind::NotFound,
                           "camera " + camera + " has no frame at or before " + utcTimeText(time));
    }
    // The decoder kept from the camera's last picture, when it can go on
    // to this frame; else one from the segment's start.
    std::unique_ptr<SegmentDecoder> decoder;
    {
        std::lock_guard lock(m_impl->mutex);
        auto kept = m_impl->kept.find(camera);
        if (kept != m_impl->kept.end() && kept->second &&
            kept->second->segment().path == segments[s]->path &&
            (kept->second->next() <= line ||
             (kept->second->hasPicture() && kept->second->pictureLine() == line))) {
            decoder = std::move(kept->second);
        }
    }
    if (decoder) {
        decoder->update(segments[s]);
    } else {
        decoder = std::make_unique<SegmentDecoder>(segments[s]);
    }
    if (decoder->next() <= line) {
        decoder->decodeThrough(line);
    }
    if (!decoder->hasPicture()) {
        throw ArchiveError(ArchiveError::Kind::Damaged,
                           segments[s]->file + ": no frame up to index line " +
                               std::to_string(line + 1) + " gives a picture");
    }
    RecordedPicture picture;
    decoder->copyPicture(picture);
    std::lock_guard lock(m_impl->mutex);
    m_impl->kept[camera] = std::move(decoder);
    return picture;
}

namespace {

class FolderReader final : public mxpegserve::RecordingReader {
public:
    FolderReader(FolderArchive::Impl& archive, std::string camera, RecordingTime from)
        : m_archive(archive), m_camera(std::move(camera)), m_from(from) {}

    std::optional<RecordingTime> peek() override {
        if (!position()) {
            return std::nullopt;
        }
        return m_segments[m_segment]->lines[m_line].time;
    }

    bool next(bool wanted, RecordedPicture& picture) override {
        while (position()) {
            const auto& segment = m_segments[m_segment];
            if (!m_decoder || &m_decoder->segment() != segment.get()) {
                if (!m_decoder || m_decoder->segment().path != segment->path) {
                    m_decoder.reset();
                    m_decoder = std::make_unique<SegmentDecoder>(segment);
                } else {
                    m_decoder->update(segment);
                }
            }
            const std::size_t line = m_line;
            ++m_line;
            m_last = segment->lines[line].time;
            m_started = true;
            const bool decoded = m_decoder->decodeThrough(line) && m_decoder->pictureLine() == line;
            // Of frames with one time (the whole picture a recorder makes at
            // a segment's start, then the camera's frame of that moment; two
            // frames that arrived within a millisecond, also the last of one
            // segment and the first of the next) the last is the picture of
            // that time, as at.jpg gives it. peek() may move on to the next
            // segment: `segment` is not used after it.
            if (const std::optional<RecordingTime> following = peek();
                following && *following == m_last) {
                continue;
            }
            if (decoded) {
                if (wanted) {
                    m_decoder->copyPicture(picture);
                } else {
                    picture.time = m_last;
                }
                return true;
            }
            // A frame without a picture (damaged): the next one.
        }
        return false;
    }

private:
    // Points m_segment and m_line at the next frame; false at the end of
    // what is recorded now (the list is read again there once per call,
    // for a segment still being written).
    bool position() {
        if (m_segments.empty() && !m_listed) {
            refresh();
        }
        for (int pass = 0; pass < 2; ++pass) {
            while (m_segment < m_segments.size()) {
                const auto& lines = m_segments[m_segment]->lines;
                if (m_line < lines.size()) {
                    return true;
                }
                ++m_segment;
                m_line = 0;
            }
            if (pass == 0) {
                refresh();
            }
        }
        return false;
    }
    // The list again, positioned after the last frame given (or at m_from).
    void refresh() {
        m_listed = true;
        m_segments = m_archive.segmentsOf(m_camera);
        const RecordingTime after = m_started ? m_last : m_from;
        m_segment = m_segments.size();
        for (std::size_t i = 0; i < m_segments.size(); ++i) {
            const auto& lines = m_segments[i]->lines;
            const auto at = m_started ? std::upper_bound(lines.begin(), lines.end(), after,
                                                         [](RecordingTime t, const IndexLine& l) {
                                                             return t < l.time;
                                                         })
                                      : std::lower_bound(lines.begin(), lines.end(), after,
                                                         [](const IndexLine& l, RecordingTime t) {
                                                             return l.time < t;
                                                         });
            if (at != lines.end()) {
                m_segment = i;
                m_line = static_cast<std::size_t>(at - lines.begin());
                return;
            }
        }
    }

    FolderArchive::Impl& m_archive;
    std::string m_camera;
    RecordingTime m_from;
    Segments m_segments;
    bool m_listed = false;
    std::size_t m_segment = 0;
    std::size_t m_line = 0;
    bool m_started = false;
    RecordingTime m_last = 0;
    std::unique_ptr<SegmentDecoder> m_decoder;
};

} // namespace

std::unique_ptr<mxpegserve::RecordingReader> FolderArchive::read(const std::string& camera,
                                                                 RecordingTime from) {
    m_impl->folderOf(camera); // NotFound now, not at the first frame
    return std::make_unique<FolderReader>(*m_impl, camera, from);
}

namespace {

// An export's receiver, which may go away (the client left).
class WriterSink final : public ByteSink {
public:
    struct Gone {};
    explicit WriterSink(const mxpegserve::RecordingArchive::ClipWriter& write) : m_write(write) {}
    void write(const std::uint8_t* bytes, std::size_t size) override {
        m_bytes += size;
        if (!m_write(bytes, size)) {
            throw Gone{};
        }
    }
    std::uint64_t bytes() const { return m_bytes; }

private:
    const mxpegserve::RecordingArchive::ClipWriter& m_write;
    std::uint64_t m_bytes = 0;
};

} // namespace

void FolderArchive::exportClip(const std::string& camera, RecordingTime from, RecordingTime to,
                               const std::string& format, const ClipWriter& write) {
    const std::string folder = m_impl->folderOf(camera);
    const std::optional<ClipFormat> kind = clipFormatNamed(format);
    if (!kind) {
        throw ArchiveError(ArchiveError::Kind::NotFound, "no clip format " + format);
    }
    WriterSink sink(write);
    TimeRange range;
    range.from = from;
    range.to = to;
    try {
        exportRange(folder, range, *kind, sink);
    } catch (const WriterSink::Gone&) {
        // The client left: the clip ends with it.
    } catch (const RuntimeError& error) {
        if (sink.bytes() > 0) {
            throw;
        }
        const std::string what = error.what();
        throw ArchiveError(what.find("no frame in the time range") != std::string::npos
                               ? ArchiveError::Kind::NotFound
                               : ArchiveError::Kind::Damaged,
                           what);
    }
}

} // namespace mxpegcli
