#pragma once

// Reading a folder that `mxpeg record` wrote: its segments NAME.mxg (NAME the
// UTC time of the first frame) with their index files NAME.jsonl (one line
// per frame: byte offset, length, host time of arrival), and which bytes of
// which segments a time range needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mxpegcli {

class Arguments;

// Milliseconds since the epoch, UTC.
using UtcMillis = std::int64_t;

// "2026-12-25T03:00:00Z", "2026-12-25T03:00:00.123Z" (one to three digits
// after the point), "2026-12-25T03:00Z", or the file name form
// "2026-12-25T03-00-00Z"; nullopt for anything else, also for a day its
// month does not have (2026-02-30) and for a 60th second (23:59:60).
std::optional<UtcMillis> parseUtcTime(std::string_view text);
// "2026-12-25T03:00:00.123Z" (net::isoTime, the text of the index lines'
// times and of every log line).
std::string utcTimeText(UtcMillis time);
// "2026-12-25T03-00-00Z": the name of a segment whose first frame arrived at
// `t` (to the second), which parseUtcTime reads back.
std::string utcName(std::chrono::system_clock::time_point t);

// A part of a recording: the frames that arrived at `from` or later and
// before `to`. An unset end is open.
struct TimeRange {
    std::optional<UtcMillis> from;
    std::optional<UtcMillis> to;
    bool empty() const { return !from && !to; }
    bool holds(UtcMillis t) const { return (!from || t >= *from) && (!to || t < *to); }
};
// --from TIME and --to TIME; UsageError for a time that does not parse or a
// --to that is not after --from.
TimeRange timeRangeOptions(const Arguments& arguments);
extern const char* const kFromHelp;
extern const char* const kToHelp;
// The paragraph of decode's, tojpeg's and info's help on segment folders.
extern const char* const kSegmentFolderHelp;

// One line of an index file.
struct IndexLine {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    UtcMillis time = 0;
    // A full frame the recorder made to begin the segment ("made":
    // "recorder"): the picture of the frame before it, no frame of the
    // camera's.
    bool made = false;
};

// The lines of an index file that describes a segment of `segmentBytes`
// bytes. RuntimeError naming the file (and the line) when it is missing,
// unreadable or damaged: a line that does not parse, is longer than any
// index line can be, names bytes beyond the segment or overlaps the line
// before.
std::vector<IndexLine> readSegmentIndex(const std::string& indexPath, std::uint64_t segmentBytes);

// The segments of a folder, in time order (by name): NAME.mxg, and with
// `withParts` NAME.mxg.part too (a segment being written, or one that a
// recording left when it was killed).
struct SegmentFile {
    std::string path;              // FOLDER/NAME.mxg or FOLDER/NAME.mxg.part
    UtcMillis start{};             // from NAME, to the second
    bool part = false;             // NAME.mxg.part
    std::string indexPath() const; // NAME.jsonl or NAME.jsonl.part
};
std::vector<SegmentFile> listSegments(const std::string& folder, bool withParts = false);

// The length of the frame the recorder made to begin `segment`, by the first
// line of its index; 0 when it begins with a frame of the camera's, and when
// the index is missing or its first line does not read (folders of older
// recorders have no made frames).
std::uint64_t madeFrameLength(const SegmentFile& segment);

// What of a NAME.mxg.part is whole: its index lines from the first up to
// the first that is cut short, does not parse, names bytes beyond the data
// or before the frame ahead of it, or names bytes that are not one frame
// (start- to end-of-image marker). Never throws for what the files hold: a
// killed recorder leaves anything.
struct WholeFrames {
    std::vector<IndexLine> lines; // the lines of whole frames
    std::uint64_t bytes = 0;      // where the last of them ends in the data (0: none)
    std::uint64_t indexBytes = 0; // where its line ends in the index
    std::uint64_t dataBytes = 0;  // the size of the data
    std::size_t indexLines = 0;   // lines in the index, a cut last one counted
    std::string stop;             // why the line after them does not count; "" for none
    // The camera's frames among them (a made frame not counted).
    std::size_t cameraFrames() const {
        return lines.size() - (!lines.empty() && lines.front().made ? 1 : 0);
    }
};
WholeFrames wholeFramesOf(const std::string& segmentPath, const std::string& indexPath);

// What a time range needs of a folder: each segment that holds a frame in
// the range, read from its start (its first frame carries the tables and
// all tiles, the camera's or one the recorder made; the frames before the
// range fill in the tiles a partial frame leaves out) up to the end of its
// last frame in the range; and where the frames of the range lie in those
// bytes read one after the other. A made frame is never a frame of the
// range, and is skipped in every segment but the first read.
struct RangePlan {
    struct Part {
        std::string path;
        std::uint64_t bytes = 0; // read up to here
        // Bytes at its start not read: the made frame that begins a segment
        // read after the one before it, which left the picture it shows.
        std::uint64_t start = 0;
    };
    struct Frame {
        std::uint64_t offset = 0; // in the parts read one after the other
        std::uint64_t length = 0;
        std::size_t part = 0;
        std::uint64_t segmentOffset = 0;
        std::size_t line = 0; // 1-based line of the segment's index
        UtcMillis time = 0;
    };
    std::vector<Part> parts;
    std::vector<Frame> frames; // in stream order
};

// RuntimeError when an index the range needs is missing or damaged, or when
// it names a frame whose bytes are not one (no start-of-image marker at its
// offset, no end-of-image marker at its end); "FOLDER: no frame in the time
// range ..." when no frame lies in it. `segments` is not empty.
// `name` is how the folder is called in messages.
RangePlan planRange(const std::string& name, const std::vector<SegmentFile>& segments,
                    const TimeRange& range);

} // namespace mxpegcli
