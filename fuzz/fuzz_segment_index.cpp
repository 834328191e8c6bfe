// libFuzzer harness for the reader of a folder that mxpeg record wrote
// (tools/mxpeg/SegmentFolder): an index file (.jsonl) beside its segment,
// what of a segment left as .part is whole, the folder's segment list and
// the plan of a time range, on files in a temporary folder.
//
// Input: two control bytes, then parts separated by "####\n": the index
// text, the segment's bytes, and file names, one a line (at most 16). Byte
// 0 picks the time range's start (low nibble) and end (high nibble), in
// steps of 250 ms from the time of the index's first line; 0 leaves that
// end open. Byte 1, bit 0: the named files are segments with this index
// (else empty files).
//
// Checked, beyond ASan and UBSan: only RuntimeError is thrown; the lines of
// a complete index lie in order inside the segment without overlap; the
// whole frames of a .part hold a frame each, and cutting the data and the
// index where wholeFramesOf says (as the recorder finishes a leftover)
// leaves a segment whose index reads back to exactly those lines; a
// segment list is in time order and names only what is there; a range plan
// names only frames inside the range and bytes inside its parts; a time
// that parses prints as text that parses to the same time.
#include "FuzzChecks.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Cli.h>
#include <SegmentFolder.h>

namespace {

namespace fs = std::filesystem;
using namespace mxpegcli;

constexpr std::string_view kSeparator = "####\n";

std::vector<std::string_view> split(std::string_view bytes) {
    return fuzzchecks::split(bytes, kSeparator);
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    require(static_cast<bool>(out));
}

const fs::path& scratch() {
    static const fs::path folder = [] {
        std::string base =
            (fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string()) +
            std::string("/fuzz_segment_index.XXXXXX");
        require(mkdtemp(base.data()) != nullptr);
        return fs::path(base);
    }();
    // Gone when the run ends (a crash leaves it, beside the input that
    // made it).
    static const bool removedAtExit = std::atexit([] {
                                          std::error_code error;
                                          fs::remove_all(scratch(), error);
                                      }) == 0;
    (void)removedAtExit;
    return folder;
}

bool holdsFrame(std::string_view data, const IndexLine& line) {
    return line.length >= 4 && line.offset <= data.size() &&
           line.length <= data.size() - line.offset &&
           static_cast<unsigned char>(data[line.offset]) == 0xFF &&
           static_cast<unsigned char>(data[line.offset + 1]) == 0xD8 &&
           static_cast<unsigned char>(data[line.offset + line.length - 2]) == 0xFF &&
           static_cast<unsigned char>(data[line.offset + line.length - 1]) == 0xD9;
}

bool sameLines(const std::vector<IndexLine>& a, const std::vector<IndexLine>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].offset != b[i].offset || a[i].length != b[i].length || a[i].time != b[i].time) {
            return false;
        }
    }
    return true;
}

void checkTime(std::string_view text) {
    if (const auto t = parseUtcTime(text)) {
        require(parseUtcTime(utcTimeText(*t)) == t);
    }
}

// A complete segment: its index, or RuntimeError.
std::optional<std::vector<IndexLine>> readIndex(const fs::path& index, std::uint64_t size) {
    try {
        const std::vector<IndexLine> lines = readSegmentIndex(index.string(), size);
        std::uint64_t previousEnd = 0;
        for (const IndexLine& line : lines) {
            require(line.length >= 4 && line.offset >= previousEnd && line.offset <= size &&
                    line.length <= size - line.offset);
            previousEnd = line.offset + line.length;
        }
        return lines;
    } catch (const RuntimeError&) {
        return std::nullopt;
    }
}

void checkOneSegment(const fs::path& folder, std::string_view index, std::string_view data) {
    const fs::path indexPath = folder / "2026-12-25T03-00-00Z.jsonl.part";
    const fs::path dataPath = folder / "2026-12-25T03-00-00Z.mxg.part";
    writeFile(indexPath, index);
    writeFile(dataPath, data);
    const auto complete = readIndex(indexPath, data.size());

    const WholeFrames whole = wholeFramesOf(dataPath.string(), indexPath.string());
    require(whole.dataBytes == data.size() && whole.indexBytes <= index.size() &&
            whole.bytes <= data.size() && whole.indexLines >= whole.lines.size());
    std::uint64_t previousEnd = 0;
    for (const IndexLine& line : whole.lines) {
        require(line.offset >= previousEnd && holdsFrame(data, line));
        previousEnd = line.offset + line.length;
    }
    require(whole.bytes == previousEnd);
    require(whole.lines.empty() == (whole.indexBytes == 0));
    require(whole.stop.empty() == (whole.lines.size() == whole.indexLines));
    if (complete && whole.stop.empty()) {
        require(sameLines(*complete, whole.lines));
    }
    // Finished as the recorder finishes a leftover: the cut pair reads back
    // as a complete segment with exactly the whole frames.
    if (!whole.lines.empty()) {
        const fs::path cutIndex = folder / "2026-12-25T03-00-00Z.jsonl";
        writeFile(cutIndex, index.substr(0, whole.indexBytes));
        const auto cut = readIndex(cutIndex, whole.bytes);
        require(cut && sameLines(*cut, whole.lines));
        fs::remove(cutIndex);
    }
    fs::remove(indexPath);
    fs::remove(dataPath);
}

void checkFolder(const fs::path& folder, std::string_view names, bool asSegments,
                 std::string_view index, std::string_view data, std::uint8_t rangeByte) {
    std::size_t files = 0;
    while (!names.empty() && files < 16) {
        const std::size_t end = names.find('\n');
        const std::string_view name = names.substr(0, end);
        names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
        checkTime(name);
        if (name.empty() || name.size() > 64 || name == "." || name == ".." ||
            name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
            continue;
        }
        ++files;
        writeFile(folder / std::string(name), asSegments ? data : std::string_view());
        if (asSegments) {
            SegmentFile segment{(folder / std::string(name)).string(), 0,
                                name.ends_with(".mxg.part")};
            if (segment.part || name.ends_with(".mxg")) {
                writeFile(segment.indexPath(), index);
            }
        }
    }
    for (const bool withParts : {false, true}) {
        const std::vector<SegmentFile> segments = listSegments(folder.string(), withParts);
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const fs::path path(segments[i].path);
            const std::string name = path.filename().string();
            require(path.parent_path() == folder && fs::is_regular_file(path));
            require(segments[i].part == name.ends_with(".mxg.part"));
            require(withParts || !segments[i].part);
            require(segments[i].part || name.ends_with(".mxg"));
            require(parseUtcTime(std::string_view(name).substr(0, 20)) == segments[i].start);
            require(i == 0 || segments[i - 1].start <= segments[i].start);
        }
        if (segments.empty()) {
            continue;
        }
        for (const SegmentFile& segment : segments) {
            require(madeFrameLength(segment) <= fs::file_size(segment.path));
        }
        // A range around the times the index gives.
        UtcMillis base = 0;
        std::vector<IndexLine> lines;
        try {
            lines = readSegmentIndex(segments.front().indexPath(), data.size());
        } catch (const RuntimeError&) {
        }
        if (!lines.empty()) {
            base = lines.front().time;
        }
        TimeRange range;
        if ((rangeByte & 0x0F) != 0) {
            range.from = base + ((rangeByte & 0x0F) - 8) * 250;
        }
        if ((rangeByte >> 4) != 0) {
            range.to = base + ((rangeByte >> 4) - 4) * 250;
        }
        if (range.from && range.to && *range.to <= *range.from) {
            range.to.reset();
        }
        try {
            const RangePlan plan = planRange("folder", segments, range);
            require(!plan.frames.empty());
            std::uint64_t read = 0;
            std::vector<std::uint64_t> starts;
            for (const RangePlan::Part& part : plan.parts) {
                // Only a part after the first skips bytes (a made frame).
                require(part.start <= part.bytes);
                starts.push_back(read - part.start);
                read += part.bytes - part.start;
            }
            require(plan.parts.front().start == 0);
            for (const RangePlan::Frame& frame : plan.frames) {
                require(range.holds(frame.time) && frame.part < plan.parts.size());
                require(frame.segmentOffset >= plan.parts[frame.part].start);
                require(frame.offset == starts[frame.part] + frame.segmentOffset);
                require(frame.length <= plan.parts[frame.part].bytes &&
                        frame.segmentOffset <= plan.parts[frame.part].bytes - frame.length);
                require(holdsFrame(data, {frame.segmentOffset, frame.length, frame.time}));
            }
        } catch (const RuntimeError&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 64 * 1024) {
        return 0;
    }
    const std::vector<std::string_view> parts =
        split(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
    const std::string_view index = parts[0];
    const std::string_view segment = parts.size() > 1 ? parts[1] : std::string_view();
    const std::string_view names = parts.size() > 2 ? parts[2] : std::string_view();

    const fs::path& folder = scratch();
    fs::remove_all(folder);
    fs::create_directory(folder);
    checkOneSegment(folder, index, segment);
    checkFolder(folder, names, (data[1] & 1) != 0, index, segment, data[0]);
    return 0;
}
