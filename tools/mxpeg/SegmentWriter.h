#pragma once

// The files of mxpeg record: the segment writer behind SegmentSink (NAME.mxg
// and NAME.jsonl written as .part, locked while written, renamed when
// complete), the retention that --keep asks for, and the finishing of the
// segments a killed recording left.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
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

// How long a recording paused by a write that failed waits before it tries
// a new segment: a full disk is not hammered with files that fail at once
// (each try creates two), and little is missed once space returns.
constexpr std::chrono::seconds kRetryAfterFailure{5};
// After a full disk, the free space (statvfs, what a user may take) a try
// waits for.
constexpr std::uint64_t kResumeSpace = 1 << 20;

// What a recording is asked for: the segment length, the folder, --keep,
// --seconds and -q; the writer reads the folder, --keep, -q and `retry`.
struct RecordSettings : SegmentTiming {
    std::string directory;
    Retention keep;
    double seconds = 0; // 0: until Ctrl-C
    bool quiet = false;
    std::chrono::milliseconds retry = kRetryAfterFailure;
};

// Makes the recording folder (and its parents) and checks that a file can
// be created in it, before anything is recorded: RuntimeError naming the
// folder when it is no folder, cannot be made or cannot be written (a
// read-only file system, no permission). A folder whose disk is full is
// not refused: the recording starts paused and resumes when space returns.
void prepareRecordingFolder(const std::string& directory);

// Whether a recording writes, as another thread (a status page) reads it.
// `recording` is false while a write that failed (a full disk, a quota, a
// file size limit, an I/O error) keeps the recording paused; the frames
// that arrive meanwhile are missed, not queued.
struct RecordingState {
    bool recording = true;
    // Why it is paused, in words, with the folder: "the disk is full: No
    // space left on device (rec/yard)"; "" while recording.
    std::string error;
    // When it paused, or when it began or last resumed.
    std::chrono::system_clock::time_point since;
    // Frames dropped while paused, over the whole recording.
    std::uint64_t framesMissed = 0;
};

// Segment files of one recording: NAME.mxg and NAME.jsonl, both written as
// NAME.*.part and renamed when the segment is closed. Each write goes to the
// file at once and is checked, so an index line is written only after its
// frame's bytes are in the stream file.
//
// A write that fails never ends the recording and never touches a finished
// segment: the open segment is closed at its last whole frame (what the
// write left of a frame or a line is cut off, and it is renamed as any
// closed segment is; one without a frame is removed) and the recording
// pauses. While paused every frame is missed (counted); `settings.retry`
// after the failure (after a full disk: once kResumeSpace is free) a new
// segment is tried at the next frame that is a whole picture (or at any
// frame once SegmentTiming::grace() has passed without one), and the
// first frame written whole resumes the recording.
// Every method but state() belongs to the one thread that records.
class SegmentWriter final : public SegmentSink {
public:
    explicit SegmentWriter(const RecordSettings& settings);
    ~SegmentWriter();
    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    bool open() const override { return m_stream >= 0; }
    std::chrono::steady_clock::time_point openedAt() const override { return m_openedAt; }

    bool mayStart(bool wholePicture) override;
    void start(std::chrono::system_clock::time_point firstFrame) override;
    void write(const std::uint8_t* bytes, std::size_t size) override;
    std::uint64_t bytes() const override { return m_bytes; }
    // {"offset": N, "length": N, "time": "…Z", "full": B, "tiles": N,
    // ["made": "recorder", "requantized": N,] "ctx": "…"}: the made frame's
    // keys before the CTX text, where a reader finds them in the line's
    // first bytes. While paused a camera frame's line is counted missed.
    void index(const FrameEntry& entry) override;
    // Closes and renames the open segment, then applies --keep; a segment
    // without a frame is removed. RuntimeError naming the segment when it
    // cannot be closed or renamed (the end of a recording: a pause is not
    // an answer then).
    void close();
    long segments() const { return m_segments; }
    // The camera's frames written (made ones not counted).
    long frames() const { return m_totalFrames; }
    std::uint64_t totalBytes() const { return m_totalBytes; }

    // A copy of the state; safe from any thread.
    RecordingState state() const;
    // Called on the recording thread when the recording pauses, when the
    // reason of a pause changes (a try failed otherwise) and when it
    // resumes, with the state after the change.
    void onStateChange(std::function<void(const RecordingState&)> changed) {
        m_changed = std::move(changed);
    }

private:
    std::string path(const std::string& base, const char* extension) const;
    // Closes the open segment as close() does: 0, or the errno of what
    // failed, with `what` the message ("…Z.mxg: cannot write: …").
    int finish(std::string& what);
    // A write or an open failed with `error` (or closing a segment did, as
    // `closing` says): the open segment is closed at its last whole frame
    // and the recording pauses until the next try.
    void pause(int error, std::string closing = "");
    void frameMissed();
    bool spaceToResume() const;
    // Oldest first (names are times), never the newest: a segment larger
    // than the size limit is still kept until the next one is complete.
    void applyRetention();

    const RecordSettings& m_settings;
    int m_stream = -1;     // NAME.mxg.part, holding the segment's lock
    int m_index = -1;      // NAME.jsonl.part
    bool m_failed = false; // a write to the open segment failed
    bool m_paused = false; // the recording thread's own copy of !state().recording
    std::chrono::steady_clock::time_point m_nextTry;
    int m_pauseError = 0; // the errno of the last failure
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
    mutable std::mutex m_stateLock; // guards m_state, which other threads read
    RecordingState m_state;
    std::function<void(const RecordingState&)> m_changed;
};

// Segments a recording left when it was killed: each NAME.mxg.part is cut
// after its last whole frame, its index NAME.jsonl.part trimmed to the
// lines of those frames, and both renamed as a closed segment is (the index
// first); one without a whole frame is removed. One line on standard error
// for each, so that nothing goes unsaid. A segment another recording is
// still writing (it holds its lock) is left as it is. One killed between
// the two renames has NAME.jsonl already: that is its index.
void finishLeftovers(const std::string& directory);

} // namespace mxpegcli
