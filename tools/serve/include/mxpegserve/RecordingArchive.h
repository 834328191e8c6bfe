#pragma once

// Recordings as the live server plays them back: what a camera recorded
// between two times, the picture of a moment, and the frames from a moment
// on. The server knows nothing of how they are stored or decoded: an
// implementation over the folders `mxpeg record` writes lives with the
// program (tools/mxpeg/Archive.h). Every member may be called from several
// worker threads at once, never from the server's poll loop, and may take
// as long as decoding takes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mxpegserve {

// Milliseconds since the epoch, UTC: the index lines' times.
using RecordingTime = std::int64_t;

// A request the archive cannot answer, with its reason in words and the
// kind of answer it deserves.
class ArchiveError : public std::runtime_error {
public:
    enum class Kind {
        NotFound, // no such camera, or no frame at or before the time asked
        Damaged,  // the recording cannot give the picture (a clear error, 422)
    };
    ArchiveError(Kind kind, const std::string& what) : std::runtime_error(what), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// One segment file of a camera's recording, as far as its whole frames go.
struct RecordedSegment {
    std::string file; // its name in the camera's folder
    RecordingTime first = 0;
    RecordingTime last = 0;
    std::uint64_t frames = 0; // whole frames (of a .part: those written so far)
    bool writing = false;     // a .part: being written, or left by a recording that was killed
    std::string damaged;      // why frames of it are left out; "" when none are
};

// Frames without a gap between them longer than the archive's gap time.
struct RecordedSpan {
    RecordingTime first = 0;
    RecordingTime last = 0;
    std::uint64_t frames = 0;
};

// Activity over equal parts of the time asked: the frames in each and the
// coded tiles of those frames whose index line gives them.
struct ActivityBucket {
    std::uint64_t frames = 0;
    std::uint64_t tiles = 0;
    std::uint64_t framesWithTiles = 0; // frames whose tiles are known
};

struct RecordedFrame {
    RecordingTime time = 0;
    std::optional<std::uint32_t> tiles; // unknown when the index line does not say
};

struct RecordingsQuery {
    RecordingTime from = 0; // frames at or after
    RecordingTime to = 0;   // and before
    int buckets = 0;        // parts of [from, to) for the activity; 0: none
    int frames = 0;         // at most this many frames listed from `from` on
};

struct Recordings {
    std::vector<RecordedSpan> spans;       // in time order, cut to [from, to)
    std::vector<RecordedSegment> segments; // those with a frame in [from, to), whole
    std::uint64_t frames = 0;              // in [from, to)
    std::vector<ActivityBucket> activity;  // RecordingsQuery::buckets of them
    std::vector<RecordedFrame> listed;     // the first RecordingsQuery::frames frames
    bool moreFrames = false;               // frames beyond those listed
    RecordingTime gap = 0;                 // the gap time that separates spans
};

// A decoded picture of a recording: RGB rows as the decoding chain gave them.
struct RecordedPicture {
    RecordingTime time = 0;  // of its frame's index line
    std::uint64_t frame = 0; // its 1-based line in its segment's index
    std::string segment;     // the segment's file name
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> rgb;
};

// The frames of a recording one after another from a time on.
class RecordingReader {
public:
    virtual ~RecordingReader() = default;
    // The next frame's index time without decoding it; nullopt at the end.
    virtual std::optional<RecordingTime> peek() = 0;
    // Decodes up to the next frame and, with `wanted`, gives its picture
    // (else it is decoded for the tiles it leaves to later frames only).
    // False at the end. A frame that gives no picture (damaged) is passed
    // over: the next one that does is given. Of frames with the same
    // time only the last is given (the others are decoded for their tiles).
    virtual bool next(bool wanted, RecordedPicture& picture) = 0;
};

class RecordingArchive {
public:
    virtual ~RecordingArchive() = default;

    // The cameras that have a recording now (the set may grow while the
    // server runs), in a stable order.
    virtual std::vector<std::string> cameras() = 0;
    // ArchiveError(NotFound) for a camera without a recording.
    virtual Recordings recordings(const std::string& camera, const RecordingsQuery& query) = 0;
    // The picture of the last frame at or before `time` that gives one,
    // exactly as decoding the recording gives it. A time in a gap gives the
    // frame before the gap (its time tells); a time before the first frame
    // is ArchiveError(NotFound).
    virtual RecordedPicture pictureAt(const std::string& camera, RecordingTime time) = 0;
    // The frames at `from` or after, in order (the frames before them in
    // their segment are decoded for their tiles when the first is read).
    virtual std::unique_ptr<RecordingReader> read(const std::string& camera,
                                                  RecordingTime from) = 0;
    // Where a clip's bytes go while it is made; false when their receiver
    // has gone, which ends the export.
    using ClipWriter = std::function<bool(const std::uint8_t* bytes, std::size_t size)>;
    // The frames with index times in [from, to) as one clip, `format` "mkv"
    // (Matroska, MJPEG), "zip" (JPEG files and an index) or "mxg" (MxPEG
    // beginning with a whole picture), handed to `write` piece by piece.
    // ArchiveError before the first byte: NotFound for a camera without a
    // recording or a range without a frame, Damaged when the range cannot
    // be read; a failure after it ends the clip where it is.
    virtual void exportClip(const std::string& camera, RecordingTime from, RecordingTime to,
                            const std::string& format, const ClipWriter& write) = 0;
};

} // namespace mxpegserve
