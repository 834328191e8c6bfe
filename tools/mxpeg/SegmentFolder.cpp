/*
 * Turns a folder of recorded segments into the byte ranges a time range needs. listSegments finds
 * and orders the segments by the time in their names, and planRange reads the indexes that may
 * matter, checks the frames it picks against the data and lays them out as one continuous stream.
 * Indexes are read in two ways: readSegmentIndex throws at the first bad line of a finished
 * segment, while wholeFramesOf keeps the good beginning of an unfinished one and says why it
 * stopped. Both rest on parseIndexLine, which needs the exact spelling and order of the leading
 * keys.
 */
#include "SegmentFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <tuple>

#include <net/UtcTime.h>

#include "Cli.h"

namespace mxpegcli {

const char* const kFromHelp = "segment folder: the frames that arrived at TIME (UTC) or later";
const char* const kToHelp = "segment folder: ... and before TIME (a frame at TIME is not in)";
const char* const kSegmentFolderHelp =
    "\nINPUT may be a folder of mxpeg record, its segments read as one stream.\n"
    "--from and --to choose the frames that arrived from --from (included) up to\n"
    "--to (not included), by the times of the segments' index lines; the frames\n"
    "before them in their segment are read for their tiles, but not written or\n"
    "counted. A range without a frame, or a missing or damaged index that the\n"
    "range needs, exits 1.";

namespace {

namespace fs = std::filesystem;

// The leading part of an index line that is read; the rest of a line (its
// kind and CTX text, of any length) is only skipped.
constexpr std::size_t kIndexLineKept = 256;

// Reads `"key": ` followed by a whole number at `at`, moving past it.
bool numberField(std::string_view line, std::size_t& at, std::string_view key,
                 std::uint64_t& value) {
    // The comparison is exact, down to the one space after the colon, so JSON that means the same
    // but is spaced differently is refused.
    const std::string expected = "\"" + std::string(key) + "\": ";
    if (line.substr(at, expected.size()) != expected) {
        return false;
    }
    at += expected.size();
    const std::size_t begin = at;
    value = 0;
    // At most 19 digits are taken: the largest such number, 9999999999999999999, still fits 64
    // bits, so the multiplication cannot overflow.
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && at - begin < 19) {
        value = value * 10 + static_cast<std::uint64_t>(line[at] - '0');
        ++at;
    }
    // At least one digit is needed, and a digit still standing here means the number had 20 or
    // more, which fails instead of yielding its first 19 digits.
    return at > begin && (at >= line.size() || line[at] < '0' || line[at] > '9');
}

// `{"offset": N, "length": N, "time": "2026-12-25T03:00:00.123Z", ` as the
// recorder writes it; what follows is not needed here.
bool parseIndexLine(std::string_view line, IndexLine& out) {
    std::size_t at = 0;
    if (line.substr(0, 1) != "{") {
        return false;
    }
    at = 1;
    // The && chain fixes the order: `at` steps over the ", " only once that has been matched, and
    // the length is then read from there. On failure `out` may be partly filled, so callers use it
    // only after true.
    if (!numberField(line, at, "offset", out.offset) || line.substr(at, 2) != ", " ||
        !numberField(line, (at += 2), "length", out.length) || line.substr(at, 2) != ", ") {
        return false;
    }
    at += 2;
    const std::string_view key = "\"time\": \"";
    if (line.substr(at, key.size()) != key) {
        return false;
    }
    at += key.size();
    const std::size_t close = line.find('"', at);
    if (close == std::string_view::npos) {
        return false;
    }
    const auto time = parseUtcTime(line.substr(at, close - at));
    if (!time) {
        return false;
    }
    out.time = *time;
    // The recorder writes "made" before the CTX text, whose own quotes are
    // escaped: only the keys before "ctx" are looked at.
    const std::string_view keys = line.substr(close, line.find("\"ctx\": ", close) - close);
    out.made = keys.find(", \"made\": \"recorder\"") != std::string_view::npos;
    return true;
}

// The index lines of a segment a range may need: all of a complete one's
// (or the error), the whole frames of a part's.
std::vector<IndexLine> linesOf(const SegmentFile& segment, std::uint64_t size) {
    // An unfinished segment may end in a torn line or frame, so its good beginning is enough; a
    // finished one must have a sound index or this throws. `size` matters only for the latter, as
    // wholeFramesOf measures the data itself.
    if (segment.part) {
        return wholeFramesOf(segment.path, segment.indexPath()).lines;
    }
    return readSegmentIndex(segment.indexPath(), size);
}

std::string describeRange(const TimeRange& range) {
    if (range.from && range.to) {
        return "from " + utcTimeText(*range.from) + " up to " + utcTimeText(*range.to);
    }
    return range.from ? "from " + utcTimeText(*range.from) + " on"
                      : "before " + utcTimeText(range.to.value_or(0));
}

// Whether the bytes of `file` at [offset, offset + length) begin with a
// start-of-image and end with an end-of-image marker.
bool holdsFrame(std::FILE* file, std::uint64_t offset, std::uint64_t length) {
    unsigned char first[2] = {0, 0};
    unsigned char last[2] = {0, 0};
    // Two markers of two bytes each need at least 4 bytes. The offset is compared with the limit
    // of long because fseek takes a long.
    if (length < 4 || offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) {
        return false;
    }
    // Only the two ends are read, not what lies between: for offset 100 and length 50 these are
    // bytes 100 and 101, then 148 and 149. A short read, as at the end of the file, gives false.
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
           std::fread(first, 1, 2, file) == 2 &&
           std::fseek(file, static_cast<long>(offset + length - 2), SEEK_SET) == 0 &&
           std::fread(last, 1, 2, file) == 2 && first[0] == 0xFF && first[1] == 0xD8 &&
           last[0] == 0xFF && last[1] == 0xD9;
}

} // namespace

std::optional<UtcMillis> parseUtcTime(std::string_view text) {
    return net::parseIsoTime(text);
}

std::string utcTimeText(UtcMillis time) {
    return net::isoTime(time);
}

// The result has 20 characters, which is the length listSegments cuts from the front of a file
// name to get the start back; a change of the format must be made there too. Dashes stand in the
// time where utcTimeText has colons. gmtime_r fills the local tm, so no buffer is shared between
// threads.
std::string utcName(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &tm);
    return text;
}

TimeRange timeRangeOptions(const Arguments& arguments) {
    TimeRange range;
    for (const char* option : {"from", "to"}) {
        if (const auto value = arguments.value(option)) {
            const auto t = parseUtcTime(*value);
            if (!t) {
                throw UsageError(std::string("--") + option +
                                 " wants a UTC time such as 2026-12-25T03:00:00Z or "
                                 "2026-12-25T03:00:00.250Z, not '" +
                                 *value + "'");
            }
            (std::string(option) == "from" ? range.from : range.to) = *t;
        }
    }
    // Equal times are refused too, since a range that includes its start but not its end would
    // hold nothing.
    if (range.from && range.to && *range.to <= *range.from) {
        throw UsageError("--to must lie after --from: the range holds the frames from --from "
                         "(included) up to --to (not included)");
    }
    return range;
}

// Reads the index in blocks and keeps only the first kIndexLineKept characters of each line, so a
// long CTX text costs no memory. As the end of a long line is not kept, lastVisible records its
// last visible character to show that it closes with '}'. An empty index gives an empty list; an
// empty line is damage.
std::vector<IndexLine> readSegmentIndex(const std::string& indexPath, std::uint64_t segmentBytes) {
    std::ifstream in(indexPath, std::ios::binary);
    if (!in) {
        throw RuntimeError(indexPath +
                           ": cannot open the segment's index: " + std::strerror(errno));
    }
    std::vector<IndexLine> lines;
    std::string kept;      // the start of the line being read
    char lastVisible = 0;  // its last character other than a space
    bool anything = false; // it has a character
    std::uint64_t previousEnd = 0;
    std::size_t number = 0;
    auto damaged = [&](const std::string& why) {
        return RuntimeError(indexPath + ": line " + std::to_string(number) + ": " + why);
    };
    auto endLine = [&] {
        ++number;
        IndexLine line;
        if (!parseIndexLine(kept, line) || lastVisible != '}') {
            throw damaged("not an index line of mxpeg record");
        }
        // The offset is compared with the size before the subtraction, which would otherwise wrap
        // around. Gaps between frames are allowed, overlaps are not: after a frame ending at byte
        // 1000, an offset of 1000 or 1200 passes and 999 throws.
        if (line.length < 4 || line.offset < previousEnd || line.offset > segmentBytes ||
            line.length > segmentBytes - line.offset) {
            throw damaged("bytes " + std::to_string(line.offset) + " to " +
                          std::to_string(line.offset + line.length) + " are not a frame of the " +
                          std::to_string(segmentBytes) + "-byte segment after byte " +
                          std::to_string(previousEnd));
        }
        previousEnd = line.offset + line.length;
        lines.push_back(line);
        kept.clear();
        lastVisible = 0;
        anything = false;
    };
    char block[64 * 1024];
    while (in) {
        in.read(block, sizeof block);
        // The last read usually comes up short and sets the fail state, yet its bytes are in the
        // block; the count makes sure they are handled before the loop ends.
        const std::streamsize got = in.gcount();
        for (std::streamsize i = 0; i < got; ++i) {
            const char c = block[i];
            if (c == '\n') {
                endLine();
                continue;
            }
            anything = true;
            if (kept.size() < kIndexLineKept) {
                kept += c;
            }
            // Trailing spaces and a carriage return are passed over, so a line ending in "}\r\n"
            // still counts as closed.
            if (c != ' ' && c != '\r') {
                lastVisible = c;
            }
        }
    }
    // Reaching the end of the file also ends the loop, so a real read error has to be told apart
    // here. It is tested before the cut-line check, as a failed read could leave half a line
    // behind.
    if (in.bad()) {
        throw RuntimeError(indexPath + ": cannot read: " + std::strerror(errno));
    }
    if (anything) {
        // A line without its line end: the recorder writes each line whole,
        // so this one was cut.
        ++number;
        throw damaged("cut short (no line end)");
    }
    return lines;
}

std::uint64_t madeFrameLength(const SegmentFile& segment) {
    std::ifstream in(segment.indexPath(), std::ios::binary);
    std::string first(kIndexLineKept, '\0');
    in.read(first.data(), static_cast<std::streamsize>(first.size()));
    // A file that could not be opened reads as zero bytes, which leaves the text empty and leads
    // to the 0 below.
    first.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    IndexLine line;
    if (first.find('\n') == std::string::npos || !parseIndexLine(first, line) || !line.made ||
        line.offset != 0) {
        return 0;
    }
    // Only bytes that are one frame are skipped: an index that does not
    // belong to the segment skips nothing.
    std::FILE* data = std::fopen(segment.path.c_str(), "rb");
    if (data == nullptr) {
        return 0;
    }
    const bool frame = holdsFrame(data, 0, line.length);
    std::fclose(data);
    return frame ? line.length : 0;
}

// Relies on `path` ending as `part` says, which listSegments ensures: it cuts 9 or 4 characters
// without looking at them. "F/2026-12-25T03-00-00Z.mxg.part" becomes
// "F/2026-12-25T03-00-00Z.jsonl.part".
std::string SegmentFile::indexPath() const {
    const std::size_t suffix = part ? 9 : 4; // ".mxg.part", ".mxg"
    return path.substr(0, path.size() - suffix) + (part ? ".jsonl.part" : ".jsonl");
}

std::vector<SegmentFile> listSegments(const std::string& folder, bool withParts) {
    // (start, number after the name's '-', path, part): a name taken already
    // gets "-1", "-2", ... and is the later segment.
    std::vector<std::tuple<UtcMillis, long, std::string, bool>> found;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives no entries and so an empty list,
    // not an exception.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        const bool part = name.ends_with(".mxg.part");
        const std::size_t suffix = part ? 9 : 4;
        // The length test comes first so that the cuts below stay inside the name: 20 characters
        // of time plus the suffix.
        if (!entry.is_regular_file(error) || name.size() < 20 + suffix ||
            !(part ? withParts : name.ends_with(".mxg"))) {
            continue;
        }
        const auto start = parseUtcTime(std::string_view(name).substr(0, 20));
        if (!start) {
            continue;
        }
        const std::string rest = name.substr(20, name.size() - 20 - suffix);
        long number = 0;
        if (!rest.empty()) {
            // A dash and one to six digits are accepted, so the number is at most 999999 and
            // std::stol cannot fail. "2026-12-25T03-00-00Z-2.mxg" leaves "-2" here and gets number
            // 2; any other remainder means the file is passed over.
            if (rest[0] != '-' || rest.size() < 2 || rest.size() > 7 ||
                rest.find_first_not_of("0123456789", 1) != std::string::npos) {
                continue;
            }
            number = std::stol(rest.substr(1));
        }
        found.emplace_back(*start, number, entry.path().string(), part);
    }
    // The number is compared as a number, so "-10" comes after "-2", where sorting the names as
    // text would put it before.
    std::sort(found.begin(), found.end());
    std::vector<SegmentFile> segments;
    for (auto& [start, number, path, part] : found) {
        segments.push_back({std::move(path), start, part});
    }
    return segments;
}

// Applies the checks of readSegmentIndex and also looks at the data for each frame's markers,
// since the end of an unfinished file may not match its index. Problems go into `stop`; whatever
// was accepted before them stays usable. `bytes` and `indexBytes` move together, so they always
// mark the same last whole frame in both files.
WholeFrames wholeFramesOf(const std::string& segmentPath, const std::string& indexPath) {
    WholeFrames whole;
    std::error_code error;
    whole.dataBytes = fs::file_size(segmentPath, error);
    if (error) {
        whole.dataBytes = 0;
        whole.stop = "cannot read it: " + error.message();
        return whole;
    }
    std::ifstream in(indexPath, std::ios::binary);
    if (!in) {
        whole.stop = "it has no index";
        return whole;
    }
    std::FILE* data = std::fopen(segmentPath.c_str(), "rb");
    if (data == nullptr) {
        whole.stop = std::string("cannot read it: ") + std::strerror(errno);
        return whole;
    }
    std::string kept;
    char lastVisible = 0;
    bool anything = false;
    std::uint64_t at = 0; // bytes of the index read
    std::uint64_t previousEnd = 0;
    auto endLine = [&] {
        ++whole.indexLines;
        // After the first bad line the rest are only counted. A later line that looks good must
        // not be accepted, or the kept lines would no longer be an unbroken beginning of the
        // index.
        if (!whole.stop.empty()) {
            return;
        }
        const std::string number = "line " + std::to_string(whole.indexLines);
        IndexLine line;
        if (!parseIndexLine(kept, line) || lastVisible != '}') {
            // The bounds are tested before the markers, so that holdsFrame is asked only about
            // bytes inside the data and the message can name the more exact cause.
            whole.stop = number + " is not an index line";
        } else if (line.offset > whole.dataBytes || line.length > whole.dataBytes - line.offset) {
            whole.stop = number + " names bytes " + std::to_string(line.offset) + " to " +
                         std::to_string(line.offset + line.length) + " of a " +
                         std::to_string(whole.dataBytes) + "-byte segment";
        } else if (line.length < 4 || line.offset < previousEnd ||
                   !holdsFrame(data, line.offset, line.length)) {
            whole.stop = number + ": bytes " + std::to_string(line.offset) + " to " +
                         std::to_string(line.offset + line.length) + " are not a whole frame";
        } else {
            previousEnd = line.offset + line.length;
            whole.lines.push_back(line);
            whole.bytes = previousEnd;
            // `at` already includes the line end, so the first indexBytes bytes of the index are
            // complete lines.
            whole.indexBytes = at;
        }
    };
    char block[64 * 1024];
    while (in) {
        in.read(block, sizeof block);
        const std::streamsize got = in.gcount();
        for (std::streamsize i = 0; i < got; ++i) {
            const char c = block[i];
            // Counted before the line end is tested, so that endLine sees a position just behind
            // it.
            ++at;
            if (c == '\n') {
                endLine();
                kept.clear();
                lastVisible = 0;
                anything = false;
                continue;
            }
            anything = true;
            if (kept.size() < kIndexLineKept) {
                kept += c;
            }
            if (c != ' ' && c != '\r') {
                lastVisible = c;
            }
        }
    }
    std::fclose(data);
    if (anything) {
        // The recorder writes each line whole: this one was cut.
        ++whole.indexLines;
        if (whole.stop.empty()) {
            whole.stop = "line " + std::to_string(whole.indexLines) + " is cut short";
        }
    }
    return whole;
}

// Goes through the segments in time order and needs them sorted as listSegments returns them,
// because each one's end is judged by the start of the next. `base` is where the next part begins
// in the joined stream.
RangePlan planRange(const std::string& name, const std::vector<SegmentFile>& segments,
                    const TimeRange& range) {
    RangePlan plan;
    std::uint64_t base = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // A segment's frames arrived at its start or later, and before the
        // next segment's first frame, which may lie up to a second after
        // the next name's time (names are cut to the second). Only the
        // indexes of segments that may hold a frame of the range are read.
        const UtcMillis begins = segments[i].start;
        // Example: if the next name says 03:00:10, its first frame may have come at 03:00:10.900,
        // and this segment may hold one from 03:00:10.800. With `from` at 03:00:10.500 the end
        // counts as 03:00:11, so this segment is still read. The last segment has no known end.
        const UtcMillis ends = i + 1 < segments.size() ? segments[i + 1].start + 1000
                                                       : std::numeric_limits<UtcMillis>::max();
        if ((range.to && begins >= *range.to) || (range.from && ends <= *range.from)) {
            continue;
        }
        const std::string& path = segments[i].path;
        std::error_code error;
        const std::uint64_t size = fs::file_size(path, error);
        if (error) {
            throw RuntimeError(path + ": " + error.message());
        }
        const std::vector<IndexLine> lines = linesOf(segments[i], size);
        std::FILE* file = nullptr;
        std::uint64_t partBytes = 0;
        // A made frame begins the segment; after a segment read before it
        // its picture is there already, so its bytes are not read.
        const std::uint64_t skipped =
            !plan.parts.empty() && !lines.empty() && lines.front().made && lines.front().offset == 0
                ? lines.front().length
                : 0;
        for (std::size_t l = 0; l < lines.size(); ++l) {
            const IndexLine& line = lines[l];
            if (line.made || !range.holds(line.time)) {
                continue;
            }
            // Opened at the first frame in the range, so a segment whose index turns out to hold
            // none is never opened and does not become a part.
            if (file == nullptr) {
                file = std::fopen(path.c_str(), "rb");
                if (file == nullptr) {
                    throw RuntimeError(path + ": cannot open: " + std::strerror(errno));
                }
            }
            if (!holdsFrame(file, line.offset, line.length)) {
                std::fclose(file);
                throw RuntimeError(segments[i].indexPath() + ": line " + std::to_string(l + 1) +
                                   ": the segment holds no frame at bytes " +
                                   std::to_string(line.offset) + " to " +
                                   std::to_string(line.offset + line.length) +
                                   " (the index does not belong to it)");
            }
            // Example: the first part gave 5000 bytes, and this segment begins with a made frame
            // of 800. Its frame at offset 2000 then lies at 5000 + 2000 - 800 = 6200 in the
            // stream, while segmentOffset stays 2000. The part number is the current size of
            // `parts`, as this segment's part is added only after the loop.
            plan.frames.push_back({base + line.offset - skipped, line.length, plan.parts.size(),
                                   line.offset, l + 1, line.time});
            // Ends up as the end of the last frame chosen, so the rest of the segment is left out
            // of the part.
            partBytes = line.offset + line.length;
        }
        // An open file means that at least one frame was chosen. `base` grows by the bytes really
        // read, without the skipped made frame, which keeps the next part's offsets in step.
        if (file != nullptr) {
            std::fclose(file);
            plan.parts.push_back({path, partBytes, skipped});
            base += partBytes - skipped;
        }
    }
    if (plan.frames.empty()) {
        std::string extent;
        try {
            const SegmentFile& first = segments.front();
            const SegmentFile& last = segments.back();
            // Both the size query and linesOf can throw, for instance on a damaged index the range
            // itself did not need; the message then goes out without the extent.
            const auto firstLines = linesOf(first, fs::file_size(first.path));
            const auto lastLines = linesOf(last, fs::file_size(last.path));
            if (!firstLines.empty() && !lastLines.empty()) {
                extent = "; the recording's frames arrived from " +
                         utcTimeText(firstLines.front().time) + " to " +
                         utcTimeText(lastLines.back().time);
            }
        } catch (const std::exception&) {
            // The extent is only a hint.
        }
        throw RuntimeError(name + ": no frame in the time range " + describeRange(range) + extent);
    }
    return plan;
}

} // namespace mxpegcli
