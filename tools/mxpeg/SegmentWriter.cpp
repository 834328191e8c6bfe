#include "SegmentWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <utility>
#include <vector>

#include <net/Json.h>
#include <net/UtcTime.h>

#include "SegmentFolder.h"

namespace mxpegcli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Writes all of `bytes` to `fd`; false with errno set when it cannot.
bool writeAll(int fd, const void* bytes, std::size_t size) {
    const auto* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// "NAME.mxg.part": the name of a segment file beside `base` (".mxg").
std::string withExtension(const fs::path& folder, const std::string& base, const char* extension) {
    return (folder / (base + extension)).string();
}

} // namespace

std::optional<std::chrono::seconds> parseDuration(const std::string& text,
                                                  std::chrono::seconds longest) {
    if (text.size() < 2) {
        return std::nullopt;
    }
    long long n = 0;
    const char* begin = text.data();
    const char* end = begin + text.size() - 1;
    const auto [last, error] = std::from_chars(begin, end, n);
    if (error != std::errc() || last != end || n <= 0 || n > longest.count()) {
        return std::nullopt;
    }
    long long unit = 0;
    switch (text.back()) {
    case 's':
        unit = 1;
        break;
    case 'm':
        unit = 60;
        break;
    case 'h':
        unit = 3600;
        break;
    case 'd':
        unit = 86400;
        break;
    default:
        return std::nullopt;
    }
    if (n > longest.count() / unit) {
        return std::nullopt;
    }
    return std::chrono::seconds(n * unit);
}

Retention parseKeep(const std::string& text) {
    Retention keep;
    if (const auto age = parseDuration(text, kMaxKeepAge)) {
        keep.age = *age;
        return keep;
    }
    if (!text.empty() && std::strchr("smhd", text.back()) != nullptr &&
        std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
        throw UsageError("--keep: an age is at most 3650d (ten years), not '" + text + "'");
    }
    static const std::pair<const char*, std::uint64_t> units[] = {
        {"GB", 1000ull * 1000 * 1000}, {"MB", 1000ull * 1000}, {"KB", 1000ull}, {"B", 1ull}};
    for (const auto& [unit, factor] : units) {
        const std::size_t u = std::strlen(unit);
        if (text.size() > u && text.compare(text.size() - u, u, unit) == 0) {
            std::uint64_t n = 0;
            const char* begin = text.data();
            const char* end = begin + text.size() - u;
            const auto [last, error] = std::from_chars(begin, end, n);
            if (error == std::errc() && last == end && n > 0 && n < (1ull << 50)) {
                keep.bytes = n * factor;
                return keep;
            }
        }
    }
    std::size_t n = 0;
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error == std::errc() && last == text.data() + text.size() && n > 0) {
        keep.count = n;
        return keep;
    }
    throw UsageError("--keep wants an age (24h, 90m, 7d), a size (10GB, 500MB) or a number of "
                     "segments, not '" +
                     text + "'");
}

void prepareRecordingFolder(const std::string& directory) {
    std::error_code error;
    if (fs::exists(directory, error) && !fs::is_directory(directory, error)) {
        throw RuntimeError(directory + ": not a directory");
    }
    if (!fs::create_directories(directory, error) && error) {
        throw RuntimeError(directory + ": cannot create the folder: " + error.message());
    }
    if (!fs::is_directory(directory, error)) {
        throw RuntimeError(directory + ": not a directory");
    }
    // A file made and removed at once, as a segment's would be: access(2)
    // misses a read-only mount's options and ACLs, this does not. An
    // unnamed file leaves nothing behind even if the process is killed.
    int probe = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    int e = errno;
    std::string named;
    if (probe < 0 && (e == EOPNOTSUPP || e == EISDIR || e == EINVAL)) {
        // A file system without unnamed files.
        named = (fs::path(directory) / (".mxpeg-record-" + std::to_string(::getpid()))).string();
        probe = ::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        e = errno;
    }
    if (probe >= 0) {
        ::close(probe);
        if (!named.empty()) {
            ::unlink(named.c_str());
        }
        return;
    }
    // A full disk (no inode left, an inode quota) is no fault of the folder:
    // the recording starts paused and resumes when space returns.
    if (e != ENOSPC && e != EDQUOT) {
        throw RuntimeError(directory + ": cannot write into the folder: " + std::strerror(e));
    }
}

SegmentWriter::SegmentWriter(const RecordSettings& settings) : m_settings(settings) {
    m_state.since = std::chrono::system_clock::now();
}

SegmentWriter::~SegmentWriter() {
    try {
        close();
    } catch (const std::exception&) {
        // The recording ends with an error already; close() reports
        // its own when it is called by the recording.
    }
}

RecordingState SegmentWriter::state() const {
    const std::lock_guard lock(m_stateLock);
    return m_state;
}

bool SegmentWriter::mayStart(bool wholePicture) {
    if (!m_paused) {
        return true;
    }
    const auto now = Clock::now();
    if (now >= m_nextTry && m_pauseError == ENOSPC && !spaceToResume()) {
        m_nextTry = now + m_settings.retry;
    }
    if (now >= m_nextTry && (wholePicture || now - m_nextTry >= m_settings.grace())) {
        return true;
    }
    frameMissed();
    return false;
}

// A full disk frees a few blocks at a time (the cut of the segment that
// failed, another program's file): a try on each would leave one segment
// of a frame or two after another, and a --keep count takes every one for
// a segment of history. kResumeSpace is a few seconds of a large camera.
bool SegmentWriter::spaceToResume() const {
    struct statvfs disk {};
    if (::statvfs(m_settings.directory.c_str(), &disk) != 0) {
        return true; // the try will tell
    }
    return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize >= kResumeSpace;
}

void SegmentWriter::start(std::chrono::system_clock::time_point firstFrame) {
    if (m_stream >= 0) {
        std::string what;
        if (const int e = finish(what)) {
            pause(e, what);
            return;
        }
    }
    if (m_paused && Clock::now() < m_nextTry) {
        // A write failed within this frame, before its segment could begin.
        return;
    }
    const std::string name = utcName(firstFrame);
    std::string base = name;
    auto taken = [&](const std::string& b) {
        std::error_code error;
        for (const char* extension : {".mxg", ".mxg.part", ".jsonl", ".jsonl.part"}) {
            if (fs::exists(path(b, extension), error)) {
                return true;
            }
        }
        return false;
    };
    for (int n = 1; taken(base); ++n) {
        base = name + "-" + std::to_string(n);
    }
    m_base = base;
    m_failed = false;
    m_bytes = 0;
    m_indexedBytes = 0;
    m_indexBytes = 0;
    const std::string stream = path(base, ".mxg.part");
    const std::string index = path(base, ".jsonl.part");
    m_stream = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_stream < 0) {
        pause(errno);
        return;
    }
    m_index = ::open(index.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_index < 0) {
        const int e = errno;
        ::close(m_stream);
        m_stream = -1;
        ::unlink(stream.c_str());
        pause(e);
        return;
    }
    // Held while the segment is written: another record into the folder
    // leaves it alone rather than finish it as a leftover. The lock goes
    // with the process, also when it is killed.
    ::flock(m_stream, LOCK_EX | LOCK_NB);
    m_openedAt = Clock::now();
    ++m_segments;
}

void SegmentWriter::write(const std::uint8_t* bytes, std::size_t size) {
    if (m_stream < 0) {
        return; // a write of this frame failed: the rest of it is missed too
    }
    if (!writeAll(m_stream, bytes, size)) {
        pause(errno);
        return;
    }
    m_bytes += size;
    m_totalBytes += size;
}

void SegmentWriter::index(const FrameEntry& entry) {
    if (m_stream < 0) {
        if (!entry.made) {
            frameMissed();
        }
        return;
    }
    std::string line = "{\"offset\": " + std::to_string(entry.offset) +
                       ", \"length\": " + std::to_string(entry.length) + ", \"time\": \"" +
                       net::isoTime(entry.arrived) +
                       "\", \"full\": " + (entry.full ? "true" : "false") +
                       ", \"tiles\": " + std::to_string(entry.tiles);
    if (entry.made) {
        line += ", \"made\": \"recorder\", \"requantized\": " + std::to_string(entry.requantized);
    }
    line += ", \"ctx\": ";
    net::appendJsonString(line, entry.ctx);
    line += "}\n";
    // The frame's bytes are in the stream file (write() returned), then
    // its line: a reader of the open segment (or what a killed recorder
    // leaves) never finds a line for bytes that are not in the file.
    if (!writeAll(m_index, line.data(), line.size())) {
        pause(errno);
        frameMissed();
        return;
    }
    m_indexedBytes = entry.offset + entry.length;
    m_indexBytes += line.size();
    m_totalFrames += entry.made ? 0 : 1;
    if (m_paused) {
        m_paused = false;
        RecordingState now;
        {
            const std::lock_guard lock(m_stateLock);
            m_state.recording = true;
            m_state.error.clear();
            m_state.since = std::chrono::system_clock::now();
            now = m_state;
        }
        if (m_changed) {
            m_changed(now);
        }
    }
}

void SegmentWriter::close() {
    std::string what;
    if (finish(what) != 0) {
        throw RuntimeError(what);
    }
}

// After a failed write the segment ends with its last indexed frame and the
// index with that frame's line: what a failed write left of a frame or a
// line is cut off first.
int SegmentWriter::finish(std::string& what) {
    if (m_stream < 0) {
        return 0;
    }
    int failure = 0;
    auto failed = [&](const std::string& text) {
        if (failure == 0) {
            failure = errno != 0 ? errno : EIO;
            what = path(m_base, ".mxg") + ": " + text + ": " + std::strerror(failure);
        }
    };
    if (m_failed) {
        if (::ftruncate(m_stream, static_cast<off_t>(m_indexedBytes)) != 0 ||
            ::ftruncate(m_index, static_cast<off_t>(m_indexBytes)) != 0) {
            failed("cannot cut it after its last whole frame");
        }
        m_totalBytes -= m_bytes - std::min(m_bytes, m_indexedBytes);
    }
    if (::close(m_index) != 0) {
        failed("cannot write its index");
    }
    // The lock goes with the stream file's descriptor.
    if (::close(m_stream) != 0) {
        failed("cannot write");
    }
    m_stream = -1;
    m_index = -1;
    std::error_code error;
    if (failure == 0 && m_indexBytes == 0) {
        fs::remove(path(m_base, ".jsonl.part"), error);
        fs::remove(path(m_base, ".mxg.part"), error);
        --m_segments;
        return 0;
    }
    if (failure == 0) {
        // The index first: a reader that finds NAME.mxg finds its index too.
        fs::rename(path(m_base, ".jsonl.part"), path(m_base, ".jsonl"), error);
        if (!error) {
            fs::rename(path(m_base, ".mxg.part"), path(m_base, ".mxg"), error);
        }
        if (error) {
            failure = error.value();
            what = path(m_base, ".mxg.part") + ": cannot rename it: " + error.message();
        }
    }
    if (failure != 0) {
        // What stays as .part is read up to its last whole frame, and
        // finished as a leftover by the next recording into the folder.
        return failure;
    }
    m_last = m_base;
    applyRetention();
    return 0;
}

std::string SegmentWriter::path(const std::string& base, const char* extension) const {
    return (fs::path(m_settings.directory) / (base + extension)).string();
}

void SegmentWriter::pause(int error, std::string closing) {
    m_failed = true;
    std::string what;
    if (finish(what) != 0) {
        closing = what;
    }
    if (!closing.empty()) {
        // Rare (a disk that fails as it is cut), and said once: the next
        // recording into the folder finishes what stays as .part.
        closing = "; " + closing;
    }
    const char* words = "a segment cannot be written";
    switch (error) {
    case ENOSPC:
        words = "the disk is full";
        break;
    case EDQUOT:
        words = "the disk quota is used up";
        break;
    case EFBIG:
        words = "a segment reached the file size limit";
        break;
    case EIO:
        words = "the disk failed to write";
        break;
    case EROFS:
        words = "the file system is read-only";
        break;
    case EACCES:
    case EPERM:
        words = "the folder may not be written";
        break;
    case ENOENT:
        // Not made again: a disk that is not mounted leaves its mount
        // point, and a folder made there would fill the disk beneath it.
        words = "the folder is gone";
        break;
    default:
        break;
    }
    // The folder, not the file: the text stays the same from one try to
    // the next, so that a status shows one reason and the log one line.
    std::string reason = std::string(words) + ": " + std::strerror(error) + " (" +
                         m_settings.directory + ")" + closing;
    m_nextTry = Clock::now() + m_settings.retry;
    m_pauseError = error;
    const bool wasRecording = !m_paused;
    m_paused = true;
    RecordingState now;
    {
        const std::lock_guard lock(m_stateLock);
        if (!wasRecording && m_state.error == reason) {
            return;
        }
        m_state.recording = false;
        m_state.error = reason;
        if (wasRecording) {
            m_state.since = std::chrono::system_clock::now();
        }
        now = m_state;
    }
    if (m_changed) {
        m_changed(now);
    }
}

void SegmentWriter::frameMissed() {
    const std::lock_guard lock(m_stateLock);
    ++m_state.framesMissed;
}

// Oldest first (names are times), never the newest: a segment larger
// than the size limit is still kept until the next one is complete.
void SegmentWriter::applyRetention() {
    // In time order as the readers take them: a name taken in the same
    // second ("…Z-1") is the later segment, although it sorts first as
    // text; files not named like a segment are not the recording's, nor
    // are those named more than a day after the clock's time (a file
    // from elsewhere, or one a clock far ahead named): taken as the
    // newest they would leave the segment just written to be deleted.
    const UtcMillis now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    constexpr UtcMillis kFutureMargin = 86400 * 1000;
    std::vector<std::pair<std::string, std::uint64_t>> complete;
    std::error_code error;
    for (const SegmentFile& segment : listSegments(m_settings.directory)) { // no .part
        const fs::path file(segment.path);
        if (segment.start > now + kFutureMargin) {
            if (m_future.insert(file.filename().string()).second && !m_settings.quiet) {
                std::cerr << "mxpeg: " << segment.path
                          << ": named after a time more than a day ahead of the clock; --keep "
                             "leaves it alone"
                          << std::endl;
            }
            continue;
        }
        const std::uint64_t size = fs::file_size(file, error);
        if (!error) {
            complete.emplace_back(file.stem().string(), size);
        }
    }
    std::uint64_t total = 0;
    for (const auto& segment : complete) {
        total += segment.second;
    }
    std::size_t kept = complete.size();
    const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::now().time_since_epoch());
    for (std::size_t i = 0; i + 1 < complete.size(); ++i) {
        if (complete[i].first == m_last) {
            continue; // just written: never the one deleted (a clock set back)
        }
        bool drop = false;
        if (m_settings.keep.count && kept > *m_settings.keep.count) {
            drop = true;
        }
        if (m_settings.keep.bytes && total > *m_settings.keep.bytes) {
            drop = true;
        }
        if (m_settings.keep.age) {
            // A segment's frames are all older than the next one's start.
            // In seconds, so that no file time overflows the difference.
            const auto written = fs::last_write_time(path(complete[i].first, ".mxg"), error);
            const auto age = nowSeconds - std::chrono::duration_cast<std::chrono::seconds>(
                                              written.time_since_epoch());
            drop = drop || (!error && age > *m_settings.keep.age);
        }
        if (!drop) {
            break;
        }
        fs::remove(path(complete[i].first, ".mxg"), error);
        fs::remove(path(complete[i].first, ".jsonl"), error);
        total -= complete[i].second;
        --kept;
    }
}

// Segments a recording left when it was killed: each NAME.mxg.part is cut
// after its last whole frame, its index NAME.jsonl.part trimmed to the
// lines of those frames, and both renamed as a closed segment is (the index
// first); one without a whole frame is removed. One line on standard error
// for each, so that nothing goes unsaid. A segment another recording is
// still writing (it holds its lock) is left as it is.
void finishLeftovers(const std::string& directory) {
    const fs::path folder(directory);
    std::error_code error;
    for (const SegmentFile& segment : listSegments(directory, true)) {
        if (!segment.part) {
            continue;
        }
        const int lock = ::open(segment.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);
            std::cerr << "mxpeg: " << segment.path
                      << ": being written by another recording; left as it is" << std::endl;
            continue;
        }
        const std::string name = fs::path(segment.path).filename().string();
        const std::string base = name.substr(0, name.size() - 9);
        // Closing renames the index first: killed before the second rename,
        // a segment has its final index beside its .part data.
        std::string indexPath = segment.indexPath();
        const std::string renamedIndex = withExtension(folder, base, ".jsonl");
        bool indexRenamed = false;
        if (!fs::exists(indexPath, error) && fs::exists(renamedIndex, error) &&
            !fs::exists(withExtension(folder, base, ".mxg"), error)) {
            indexPath = renamedIndex;
            indexRenamed = true;
        }
        const WholeFrames whole = wholeFramesOf(segment.path, indexPath);
        std::string message;
        if (whole.lines.empty()) {
            fs::remove(indexPath, error);
            fs::remove(segment.path, error);
            message = "removed: no whole frame in it (" + std::to_string(whole.dataBytes) +
                      " bytes" + (whole.stop.empty() ? "" : "; " + whole.stop) + ")";
        } else {
            if (whole.dataBytes > whole.bytes) {
                fs::resize_file(segment.path, whole.bytes, error);
            }
            const std::uint64_t indexSize = fs::file_size(indexPath, error);
            if (!error && indexSize > whole.indexBytes) {
                fs::resize_file(indexPath, whole.indexBytes, error);
            }
            std::string finalBase = base;
            for (int n = 1;
                 !indexRenamed && (fs::exists(withExtension(folder, finalBase, ".mxg")) ||
                                   fs::exists(withExtension(folder, finalBase, ".jsonl")));
                 ++n) {
                finalBase = base + "-" + std::to_string(n);
            }
            if (!error && !indexRenamed) {
                fs::rename(indexPath, withExtension(folder, finalBase, ".jsonl"), error);
            }
            if (!error) {
                fs::rename(segment.path, withExtension(folder, finalBase, ".mxg"), error);
            }
            if (error) {
                if (lock >= 0) {
                    ::close(lock);
                }
                throw RuntimeError(segment.path + ": cannot finish it: " + error.message());
            }
            message = "finished, left by a recording that did not end: " +
                      std::to_string(whole.cameraFrames()) + " frames, " +
                      std::to_string(whole.bytes) + " bytes";
            const std::uint64_t bytesDropped = whole.dataBytes - whole.bytes;
            const std::size_t linesDropped = whole.indexLines - whole.lines.size();
            if (bytesDropped > 0 || linesDropped > 0) {
                std::string dropped;
                if (bytesDropped > 0) {
                    dropped = std::to_string(bytesDropped) + " bytes";
                }
                if (linesDropped > 0) {
                    dropped += (dropped.empty() ? "" : " and ") + std::to_string(linesDropped) +
                               (linesDropped == 1 ? " index line" : " index lines");
                }
                message += "; cut after the last whole frame (" + dropped + " dropped" +
                           (whole.stop.empty() ? "" : ": " + whole.stop) + ")";
            }
            if (finalBase != base) {
                message += "; named " + finalBase + ".mxg";
            }
        }
        if (lock >= 0) {
            ::close(lock);
        }
        std::cerr << "mxpeg: " << segment.path << ": " << message << std::endl;
    }
}

} // namespace mxpegcli
