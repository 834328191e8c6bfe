#pragma once

// A time range of a recording folder as one clip for ordinary players and
// tools: Matroska with MJPEG video, a zip of JPEG files named by time with a
// JSON index, or the MxPEG bytes of the range made to begin with its tables
// and a whole picture. `mxpeg export` writes a clip to a file or standard
// output; a server can hand its recordings out the same way, since the clip
// goes to a byte sink while it is made.
//
// Every JPEG comes from the coefficient-domain converter (the tojpeg path:
// no inverse transform, no second encoding). The frames are those of
// decode's and tojpeg's range rules: index times in [from, to), the frames
// before the range in their segment read for their tiles only.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Pipeline.h"
#include "SegmentFolder.h"

namespace mxpegcli {

enum class ClipFormat { Mkv, Zip, Mxg };

// "mkv", "zip", "mxg"; nullopt for another name.
std::optional<ClipFormat> clipFormatNamed(std::string_view name);
// By the file name's extension (".mkv", ".zip", ".mxg"); nullopt otherwise.
std::optional<ClipFormat> clipFormatOfPath(std::string_view path);
const char* clipFormatName(ClipFormat format);
// For an HTTP answer: video/x-matroska, application/zip, video/x-mxpeg.
const char* clipContentType(ClipFormat format);

// Where a clip goes, in order. A sink that can write again where it wrote
// before (a file, not a connection) lets the Matroska writer fill in the
// segment's size and its seek index at the start; without it the segment
// has an unknown size and the cues, at the end, are found by reading on.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // RuntimeError naming the sink when the bytes cannot be written.
    virtual void write(const std::uint8_t* bytes, std::size_t size) = 0;
    virtual bool canRewrite() const { return false; }
    // Only within what was written.
    virtual void rewrite(std::uint64_t offset, const std::uint8_t* bytes, std::size_t size);
};

// A stream opened by the caller (not closed here); `seekable` when it is a
// regular file opened for writing from its start.
class FileSink final : public ByteSink {
public:
    FileSink(std::FILE* file, std::string name, bool seekable)
        : m_file(file), m_name(std::move(name)), m_seekable(seekable) {}
    void write(const std::uint8_t* bytes, std::size_t size) override;
    bool canRewrite() const override { return m_seekable; }
    void rewrite(std::uint64_t offset, const std::uint8_t* bytes, std::size_t size) override;
    std::uint64_t bytes() const { return m_bytes; }

private:
    std::FILE* m_file;
    std::string m_name;
    bool m_seekable;
    std::uint64_t m_bytes = 0;
};

struct ExportOptions {
    // Asked between parser calls; true stops the export (ExportResult
    // says so; the sink then holds an unfinished clip).
    std::function<bool()> stopRequested;
    // The progress line on a terminal (the label "export").
    bool progress = false;
    // Where a zip is put together before it goes to the sink (the JPEG
    // files and the archive); empty: the system's temporary folder.
    std::string scratchFolder;
};

struct ExportResult {
    std::uint64_t frames = 0;      // pictures in the clip
    std::uint64_t rangeFrames = 0; // frames of the range by the index
    std::uint64_t bytes = 0;       // written to the sink
    int width = 0, height = 0;     // of the first picture
    UtcMillis first = 0, last = 0; // index times of the first and last picture
    bool interrupted = false;
    // The range's frames that gave no picture (damaged, or not where their
    // index puts them), as decode lists them, and per segment how many.
    FrameFailures failures{""};
    std::map<std::string, std::uint64_t> damagedPerSegment;
};

// Writes the clip of `range` (an empty range: the whole recording) of the
// folder at `folder` (named so in messages) to `sink`. RuntimeError before
// anything is written when the folder cannot be read, holds no frame in the
// range, an index the range needs is damaged, or no frame of the range
// gives a picture; a frame that is damaged is left out and counted.
ExportResult exportRange(const std::string& folder, const TimeRange& range, ClipFormat format,
                         ByteSink& sink, const ExportOptions& options = {});

// The name of a frame's JPEG file in a zip clip: its index time with '-'
// for ':' ("2026-12-25T03-00-00.670Z.jpg").
std::string clipFileName(UtcMillis time);

} // namespace mxpegcli
