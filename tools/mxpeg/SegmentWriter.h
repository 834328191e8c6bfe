#pragma once

// The files of mxpeg record: the segment writer behind SegmentSink (NAME.mxg
// and NAME.jsonl written as .part, locked while written, renamed when
// complete), the retention that --keep asks for, and the finishing of the
// segments a killed recording left.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Cli.h"
#include "RecordStream.h"

namespace mxpegcli {

// The longest --segment and the oldest --keep age. Both are compared with
// clock differences in nanoseconds, which end near 292 years; these bounds
// keep every sum of them far from that.
constexpr std::chrono::seconds kMaxSegment{7 * 86400};
constexpr std::chrono::seconds kMaxKeepAge{3650 * 86400};

// How long a value of --segment or --keep means: "90s", "10m", "24h", "2d";
// nullopt for anything else or for more than `longest`.
std::optional<std::chrono::seconds> parseDuration(const std::string& text,
                                                  std::chrono::seconds longest);

// What --keep keeps: segments younger than an age, a total size, or a number
// of segments.
struct Retention {
    std::optional<std::chrono::seconds> age;
    std::optional<std::uint64_t> bytes;
    std::optional<std::size_t> count;
};

// The retention of a --keep value; UsageError for one that is none.
Retention parseKeep(const std::string& text);

// What a recording is asked for: the segment length, the folder, --keep,
// --seconds and -q; the writer reads the folder, --keep and -q.
struct RecordSettings : SegmentTiming {
    std::string directory;
    Retention keep;
    double seconds = 0; // 0: until Ctrl-C
    bool quiet = false;
};

// A segment file could not be written (a full disk, a file size limit): the
// recording ends, after the segment is closed at its last whole frame.
class WriteFailure : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Segment files of one recording: NAME.mxg and NAME.jsonl, both written as
// NAME.*.part and renamed when the segment is closed. Each write goes to the
// file at once and is checked, so an index line is written only after its
// frame's bytes are in the stream file, and the error of a write that fails
// is the system's own ("No space left on device").
class SegmentWriter final : public SegmentSink {
public:
    explicit SegmentWriter(const RecordSettings& settings) : m_settings(settings) {}
    ~SegmentWriter();
    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    bool open() const override { return m_stream >= 0; }
    std::chrono::steady_clock::time_point openedAt() const override { return m_openedAt; }

    void start(std::chrono::system_clock::time_point firstFrame) override;
    void write(const std::uint8_t* bytes, std::size_t size) override;
    std::uint64_t bytes() const override { return m_bytes; }
    void index(std::uint64_t offset, std::uint64_t length,
               std::chrono::system_clock::time_point arrived, bool full,
               const std::string& ctx) override;
    // Closes and renames the open segment, then applies --keep. After a
    // failed write the segment ends with its last indexed frame and the
    // index with that frame's line: what a failed write left of a frame or
    // a line is cut off first. A segment without a frame is removed.
    void close();
    long segments() const { return m_segments; }
    long frames() const { return m_totalFrames; }
    std::uint64_t totalBytes() const { return m_totalBytes; }

private:
    std::string path(const std::string& base, const char* extension) const;
    [[noreturn]] void fail(const char* extension);
    // Oldest first (names are times), never the newest: a segment larger
    // than the size limit is still kept until the next one is complete.
    void applyRetention();

    const RecordSettings& m_settings;
    int m_stream = -1; // NAME.mxg.part, holding the segment's lock
    int m_index = -1;  // NAME.jsonl.part
    bool m_failed = false;
    std::string m_base;
    std::string m_last;               // the segment closed last
    std::set<std::string> m_future;   // files --keep leaves alone, told once
    std::uint64_t m_bytes = 0;        // of the open segment
    std::uint64_t m_indexedBytes = 0; // where its last indexed frame ends
    std::uint64_t m_indexBytes = 0;   // of its index
    std::uint64_t m_totalBytes = 0;
    long m_segments = 0;
    long m_totalFrames = 0;
    std::chrono::steady_clock::time_point m_openedAt;
};

// Segments a recording left when it was killed: each NAME.mxg.part is cut
// after its last whole frame, its index NAME.jsonl.part trimmed to the
// lines of those frames, and both renamed as a closed segment is (the index
// first); one without a whole frame is removed. One line on standard error
// for each, so that nothing goes unsaid. A segment another recording is
// still writing (it holds its lock) is left as it is.
void finishLeftovers(const std::string& directory);

} // namespace mxpegcli
