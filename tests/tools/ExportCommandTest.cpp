// mxpeg export as its users run it, on folders laid out as mxpeg record
// leaves them (the stream writer's frames, arrival times chosen here), each
// clip checked by tools that know nothing of this tree: mkvinfo reads the
// Matroska file, GStreamer's matroskademux and jpegdec decode every frame,
// libzip and libjpeg-turbo read the zip; the MxPEG clip is decoded by
// `mxpeg decode` against the range's decode of the folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include "ToolsOracle.h"
#include "support/Eventually.h"
#include "support/Scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using haldentest::Scratch;
using haldentest::slurp;
using toolstest::Bytes;

const std::string kBinary = MXPEG_BINARY;

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::string show() const {
        return "exit " + std::to_string(exitCode) + "\nstdout: " + out + "\nstderr: " + err;
    }
};

// `program` with `args`, standard output and error into files of `scratch`.
RunResult run(const Scratch& scratch, const std::string& program,
              const std::vector<std::string>& args) {
    const std::string outPath = scratch / ".stdout";
    const std::string errPath = scratch / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    RunResult result;
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
}

RunResult mxpeg(const Scratch& scratch, const std::vector<std::string>& args) {
    return run(scratch, kBinary, args);
}

bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " > /dev/null 2>&1").c_str()) == 0;
}

// "2026-12-25T03:00:02.500Z" for 2500 ms after 03:00.
std::string at(int millis) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-12-25T03:%02d:%02d.%03dZ", millis / 60000,
                  millis / 1000 % 60, millis % 1000);
    return text;
}

// A folder as mxpeg record leaves it: one stream of the writer cut into
// segments, frame i of a segment arriving at firstMillis + 50 * i. With
// tables in every frame off, as a camera that sends them once, only a
// segment's first frame carries them (the recorder repeats them there).
struct Layout {
    const char* name;
    mxpegwriter::SamplingMode mode;
    bool tablesInEveryFrame;
    struct Segment {
        int frames;
        int firstMillis;
    };
    std::vector<Segment> segments;
    const char* from; // a range of it
    const char* to;
    int width = 80;
    int height = 48;
};

struct Frame {
    std::string segment; // the file
    std::uint64_t offset = 0, length = 0;
    int millis = 0;
    std::string ctx;
};

struct Folder {
    std::string path;
    std::vector<Frame> frames; // in stream order

    Folder(const std::string& directory, const Layout& layout) : path(directory) {
        fs::create_directories(directory);
        mxpegwriter::WriterConfig config;
        config.width = layout.width;
        config.height = layout.height;
        config.mode = layout.mode;
        config.fullFrameInterval = 10;
        config.tablesInEveryFrame = layout.tablesInEveryFrame;
        mxpegwriter::StreamWriter writer(config);
        mxpegwriter::StreamWriter tables(config); // a first frame's tables for later segments
        const mxpegwriter::SceneGenerator scene(layout.width, layout.height, 5);
        int n = 0;
        for (const Layout::Segment& s : layout.segments) {
            const std::string name = at(s.firstMillis).substr(0, 19) + "Z";
            std::string file = name;
            std::replace(file.begin(), file.end(), ':', '-');
            const std::string segment = directory + "/" + file + ".mxg";
            Bytes stream;
            std::string index;
            for (int i = 0; i < s.frames; ++i, ++n) {
                mxpegwriter::FrameExtras extras;
                const std::string ctx = n % 7 == 0 ? "frame=" + std::to_string(n) : "";
                if (!ctx.empty()) {
                    extras.ctxLines = {ctx};
                }
                Bytes frame = writer.encodeFrame(scene.frame(n), extras);
                if (i == 0 && !layout.tablesInEveryFrame && n > 0) {
                    // What the recorder puts in: the tables, after the APP0.
                    const Bytes first = tables.encodeFrame(scene.frame(0));
                    frame = withTablesOf(frame, first);
                }
                const int millis = s.firstMillis + 50 * i;
                frames.push_back(
                    {segment, stream.size(), frame.size(), millis, ctx.empty() ? "" : ctx + "\n"});
                index += "{\"offset\": " + std::to_string(stream.size()) +
                         ", \"length\": " + std::to_string(frame.size()) + ", \"time\": \"" +
                         at(millis) + "\", \"full\": false, \"ctx\": \"\"}\n";
                stream.insert(stream.end(), frame.begin(), frame.end());
            }
            toolstest::writeFile(segment, stream);
            std::ofstream(directory + "/" + file + ".jsonl", std::ios::binary) << index;
        }
    }

    // `frame` with the DQT and DHT segments of `source` put in after its
    // APP0.
    static Bytes withTablesOf(const Bytes& frame, const Bytes& source) {
        Bytes tables;
        std::size_t at = 2;
        while (at + 4 <= source.size() && source[at] == 0xFF && source[at + 1] != 0xDA) {
            const std::size_t length = 2 + (std::size_t{source[at + 2]} << 8 | source[at + 3]);
            if (source[at + 1] == 0xDB || source[at + 1] == 0xC4) {
                tables.insert(tables.end(), source.begin() + static_cast<long>(at),
                              source.begin() + static_cast<long>(at + length));
            }
            at += length;
        }
        const std::size_t app0 = 2 + 2 + (std::size_t{frame[4]} << 8 | frame[5]);
        Bytes out(frame.begin(), frame.begin() + static_cast<long>(app0));
        out.insert(out.end(), tables.begin(), tables.end());
        out.insert(out.end(), frame.begin() + static_cast<long>(app0), frame.end());
        return out;
    }

    // The frames whose time lies in [from, to).
    std::vector<Frame> range(int from, int to) const {
        std::vector<Frame> chosen;
        for (const Frame& f : frames) {
            if (f.millis >= from && f.millis < to) {
                chosen.push_back(f);
            }
        }
        return chosen;
    }
};

int millisOf(const std::string& time) {
    // "2026-12-25T03:MM:SS.mmmZ"
    return std::stoi(time.substr(14, 2)) * 60000 + std::stoi(time.substr(17, 2)) * 1000 +
           std::stoi(time.substr(20, 3));
}

// mkvinfo's summary: the timestamp (ms) of every frame of track 1, and its
// full listing.
std::vector<int> mkvFrameTimes(const Scratch& scratch, const std::string& clip,
                               std::string& listing) {
    const RunResult summary = run(scratch, "mkvinfo", {"-s", clip});
    EXPECT_EQ(summary.exitCode, 0) << summary.show();
    std::vector<int> times;
    const std::regex frame(R"(frame, track 1, timestamp (\d+):(\d+):(\d+)\.(\d{3}))");
    std::istringstream lines(summary.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, frame)) {
            times.push_back(((std::stoi(m[1]) * 60 + std::stoi(m[2])) * 60 + std::stoi(m[3])) *
                                1000 +
                            std::stoi(m[4]));
        }
    }
    listing = run(scratch, "mkvinfo", {"-a", "-P", clip}).out;
    return times;
}

// Whether every cue of a mkvinfo listing (with positions) points at a
// cluster, and every cluster has one.
bool cuesPointAtClusters(const std::string& listing) {
    std::smatch m;
    if (!std::regex_search(listing, m, std::regex(R"(\+ Segment: size \S+ at (\d+))"))) {
        return false;
    }
    const long dataStart = std::stol(m[1]) + 12; // the ID and an 8-byte size
    std::set<long> clusters;
    std::set<long> cued;
    const std::regex cluster(R"(\+ Cluster at (\d+))");
    const std::regex cue(R"(Cue cluster position: (\d+))");
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, cluster)) {
            clusters.insert(std::stol(m[1]));
        } else if (std::regex_search(line, m, cue)) {
            cued.insert(dataStart + std::stol(m[1]));
        }
    }
    return !clusters.empty() && clusters == cued;
}

// Frames GStreamer decodes from a Matroska clip (matroskademux ! jpegdec),
// or -1 when the pipeline fails.
int gstreamerFrames(const Scratch& scratch, const std::string& clip) {
    const std::string out = scratch / "gst";
    fs::remove_all(out);
    fs::create_directories(out);
    const RunResult r = run(scratch, "gst-launch-1.0",
                            {"-q", "filesrc", "location=" + clip, "!", "matroskademux", "!",
                             "jpegdec", "!", "multifilesink", "location=" + out + "/%05d.raw"});
    if (r.exitCode != 0) {
        ADD_FAILURE() << r.show();
        return -1;
    }
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out)) {
        ++count;
    }
    return count;
}

// The files of a zip: name -> (bytes, stored).
struct ZipEntry {
    Bytes bytes;
    bool stored = false;
};
std::map<std::string, ZipEntry> readZip(const std::string& path) {
    std::map<std::string, ZipEntry> entries;
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) {
        ADD_FAILURE() << path << ": libzip cannot open it (" << code << ")";
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        ZipEntry entry;
        entry.stored = stat.comp_method == ZIP_CM_STORE;
        entry.bytes.resize(static_cast<std::size_t>(stat.size));
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            EXPECT_EQ(zip_fread(file, entry.bytes.data(), entry.bytes.size()),
                      static_cast<zip_int64_t>(entry.bytes.size()));
            zip_fclose(file);
        }
        entries[stat.name] = std::move(entry);
    }
    zip_close(archive);
    return entries;
}

// The frame-NNNNNN files of a folder, in order.
std::vector<std::string> picturesIn(const std::string& directory) {
    std::vector<std::string> files;
    if (fs::is_directory(directory)) {
        for (const auto& entry : fs::directory_iterator(directory)) {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

const Layout kLayouts[] = {
    // Three segments (the second named a second after the first ends), then
    // a gap of 7.5 s; the range begins on a partial frame (frame 3) and
    // crosses both boundaries.
    {"partial_start_gap_420",
     mxpegwriter::SamplingMode::Y22U11V11,
     true,
     {{50, 0}, {30, 2500}, {20, 10000}},
     "2026-12-25T03:00:00.150Z",
     "2026-12-25T03:00:10.500Z"},
    // Tables only where a segment begins: a range from a full frame within
    // the segment needs them put in front of it, one from a partial frame
    // needs them again after the converted picture.
    {"tables_once_full_start_420",
     mxpegwriter::SamplingMode::Y22U11V11,
     false,
     {{40, 0}, {20, 2500}},
     "2026-12-25T03:00:01.000Z",
     "2026-12-25T03:00:03.000Z"},
    {"tables_once_partial_start_420",
     mxpegwriter::SamplingMode::Y22U11V11,
     false,
     {{40, 0}, {20, 2500}},
     "2026-12-25T03:00:00.650Z",
     "2026-12-25T03:00:03.000Z"},
    // 4:2:2 has no partial frames: every frame is full.
    {"full_frames_422",
     mxpegwriter::SamplingMode::Y21U11V11,
     true,
     {{12, 0}, {8, 1500}},
     "2026-12-25T03:00:00.200Z",
     "2026-12-25T03:00:02.000Z"},
};

void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.name;
}

class Export : public ::testing::TestWithParam<Layout> {};

// Every format holds the range's frames: the Matroska clip's blocks carry
// the index times (from the clip's first frame, the gap kept) and decode in
// GStreamer; the zip's files are tojpeg's files of the range, stored, named
// by time and listed in index.json; the MxPEG clip decodes to the range's
// pictures, bit for bit.
TEST_P(Export, EveryFormatHoldsTheRangesFrames) {
    const Layout& layout = GetParam();
    Scratch scratch;
    const Folder folder(scratch / "rec", layout);
    const std::vector<Frame> expected = folder.range(millisOf(layout.from), millisOf(layout.to));
    ASSERT_GT(expected.size(), 5u);
    const std::vector<std::string> range = {"--from", layout.from, "--to", layout.to};
    auto exportTo = [&](const std::string& clip) {
        std::vector<std::string> args = {"export", folder.path, "-o", clip};
        args.insert(args.end(), range.begin(), range.end());
        const RunResult r = mxpeg(scratch, args);
        EXPECT_EQ(r.exitCode, 0) << r.show();
        EXPECT_NE(r.out.find(clip + ": " + std::to_string(expected.size()) + " frames, 80x48"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(clip + ".part"));
    };

    // Matroska.
    const std::string mkv = scratch / "clip.mkv";
    exportTo(mkv);
    if (onPath("mkvinfo")) {
        std::string listing;
        const std::vector<int> times = mkvFrameTimes(scratch, mkv, listing);
        ASSERT_EQ(times.size(), expected.size()) << listing;
        for (std::size_t i = 0; i < times.size(); ++i) {
            EXPECT_EQ(times[i], expected[i].millis - expected[0].millis) << "frame " << i + 1;
        }
        EXPECT_NE(listing.find("Codec ID: V_MJPEG"), std::string::npos) << listing;
        EXPECT_NE(listing.find("Pixel width: 80"), std::string::npos);
        EXPECT_NE(listing.find("Pixel height: 48"), std::string::npos);
        EXPECT_TRUE(cuesPointAtClusters(listing)) << listing;
        EXPECT_NE(listing.find("Seek entry"), std::string::npos);
        // A file is written again at the end: the segment's size is known.
        EXPECT_TRUE(std::regex_search(listing, std::regex(R"(\+ Segment: size \d+)"))) << listing;
    } else {
        ADD_FAILURE() << "mkvinfo is not installed (scripts/setup.sh --tests installs it)";
    }
    if (onPath("gst-launch-1.0")) {
        EXPECT_EQ(gstreamerFrames(scratch, mkv), static_cast<int>(expected.size()));
    } else {
        ADD_FAILURE() << "gst-launch-1.0 is not installed (scripts/setup.sh --tests installs it)";
    }

    // Zip, against tojpeg's files of the same range.
    const std::string zip = scratch / "clip.zip";
    exportTo(zip);
    std::vector<std::string> tojpeg = {"tojpeg", folder.path, "-o", scratch / "jpeg"};
    tojpeg.insert(tojpeg.end(), range.begin(), range.end());
    ASSERT_EQ(mxpeg(scratch, tojpeg).exitCode, 0);
    const std::vector<std::string> jpegs = picturesIn(scratch / "jpeg");
    ASSERT_EQ(jpegs.size(), expected.size());
    const auto entries = readZip(zip);
    ASSERT_EQ(entries.size(), expected.size() + 1); // and index.json
    std::string index;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::string name = at(expected[i].millis);
        std::replace(name.begin(), name.end(), ':', '-');
        name += ".jpg";
        const auto entry = entries.find(name);
        ASSERT_NE(entry, entries.end()) << name;
        EXPECT_TRUE(entry->second.stored) << name;
        EXPECT_EQ(entry->second.bytes, toolstest::readFile(jpegs[i])) << name;
        const auto decoded = toolstest::decodeJpeg(entry->second.bytes, false);
        EXPECT_TRUE(decoded.ok && decoded.warnings == 0) << name << ": " << decoded.error;
        EXPECT_EQ(decoded.width, 80);
        index += std::string(i == 0 ? "\n" : ",\n") + "  {\"file\": \"" + name +
                 "\", \"time\": \"" + at(expected[i].millis) +
                 "\", \"sequence\": " + std::to_string(i + 1) + ", \"ctx\": \"" +
                 (expected[i].ctx.empty()
                      ? ""
                      : expected[i].ctx.substr(0, expected[i].ctx.size() - 1) + "\\n") +
                 "\"}";
    }
    const auto json = entries.find("index.json");
    ASSERT_NE(json, entries.end());
    EXPECT_EQ(std::string(json->second.bytes.begin(), json->second.bytes.end()),
              "{\"folder\": \"" + folder.path + "\", \"frames\": [" + index + "\n]}\n");

    // MxPEG, decoded against the range's decode of the folder.
    const std::string mxg = scratch / "clip.mxg";
    exportTo(mxg);
    std::vector<std::string> decodeRange = {"decode", folder.path, "-o", scratch / "range"};
    decodeRange.insert(decodeRange.end(), range.begin(), range.end());
    ASSERT_EQ(mxpeg(scratch, decodeRange).exitCode, 0);
    const RunResult decodeClip = mxpeg(scratch, {"decode", mxg, "-o", scratch / "clip"});
    ASSERT_EQ(decodeClip.exitCode, 0) << decodeClip.show();
    const std::vector<std::string> ranged = picturesIn(scratch / "range");
    const std::vector<std::string> clipped = picturesIn(scratch / "clip");
    ASSERT_EQ(clipped.size(), expected.size());
    ASSERT_EQ(ranged.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(toolstest::readFile(clipped[i]), toolstest::readFile(ranged[i]))
            << "picture " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Export, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

// Standard output that is a pipe cannot be written again: the Matroska
// clip then has a segment of unknown size and its cues at the end, and
// still reads and decodes whole.
TEST(ExportToStandardOutput, APipeGetsAClipThatReadsOn) {
    Scratch scratch;
    const Folder folder(scratch / "rec", kLayouts[0]);
    const std::string clip = scratch / "piped.mkv";
    const std::string command = "'" + kBinary + "' export '" + folder.path +
                                "' --format mkv -o - --to 2026-12-25T03:00:01Z | cat > '" + clip +
                                "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    if (!onPath("mkvinfo") || !onPath("gst-launch-1.0")) {
        GTEST_SKIP() << "mkvinfo and gst-launch-1.0 come with scripts/setup.sh --tests";
    }
    std::string listing;
    EXPECT_EQ(mkvFrameTimes(scratch, clip, listing).size(), 20u) << listing;
    EXPECT_TRUE(cuesPointAtClusters(listing)) << listing;
    EXPECT_EQ(gstreamerFrames(scratch, clip), 20);
}

// Ctrl-C once the clip is being written (its CLIP.part exists) stops the
// export cleanly in every format: exit 130 and no file left, or, when the
// export was done first, the whole clip. Never a crash or a CLIP.part.
TEST(ExportInterrupted, CtrlCLeavesNoPartialClip) {
    Scratch scratch;
    Layout layout = kLayouts[0];
    // Large enough that the export usually lasts past the signal.
    layout.segments = {{150, 0}};
    layout.width = 1280;
    layout.height = 720;
    Folder folder(scratch / "rec", layout);
    for (const char* format : {"mkv", "zip", "mxg"}) {
        SCOPED_TRACE(format);
        const std::string clip = scratch / (std::string("clip.") + format);
        std::vector<std::string> words = {kBinary, "export", folder.path, "-o", clip};
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The clip's file is made after the interrupt handling is in place.
        haldentest::eventually([&] { return fs::exists(clip + ".part") || fs::exists(clip); },
                               std::chrono::seconds(60));
        kill(pid, SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        const int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 130 || code == 0) << code;
        EXPECT_FALSE(fs::exists(clip + ".part"));
        EXPECT_EQ(fs::exists(clip), code == 0);
    }
    // The zip's scratch folder goes too.
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".mxpeg-export-", 0), std::string::npos);
    }
}

// What goes wrong in a folder: a segment being written gives its whole
// frames; a damaged frame is left out and its segment named (exit 1, the
// clip of the other frames written); an index that does not describe its
// segment, or a range without a frame, is an error and writes nothing.
TEST(ExportFaults, PartsDamageAndEmptyRanges) {
    struct Case {
        const char* name;
        std::function<void(const Folder&)> damage;
        const char* from;
        const char* to;
        int exitCode;
        int frames;          // in the clip; -1: no clip
        const char* message; // on standard error
    };
    const Layout& layout = kLayouts[0];
    const auto lastSegment = [](const Folder& f) { return f.frames.back().segment; };
    const Case cases[] = {
        {"a segment being written",
         [&](const Folder& f) {
             // The last segment as a recorder leaves it while it writes:
             // .part names, half a frame after the last whole one.
             const std::string data = lastSegment(f);
             const std::string stem = data.substr(0, data.size() - 4);
             Bytes bytes = toolstest::readFile(data);
             const Bytes half(bytes.begin(), bytes.begin() + 300);
             bytes.insert(bytes.end(), half.begin(), half.end());
             toolstest::writeFile(data + ".part", bytes);
             fs::rename(stem + ".jsonl", stem + ".jsonl.part");
             fs::remove(data);
         },
         "2026-12-25T03:00:09Z", nullptr, 0, 20, "read up to its last whole frame (20 frames)"},
        {"a damaged frame",
         [](const Folder& f) {
             // Frame 60 (in the second segment): a marker that scan data
             // never holds, inside its scan.
             const Frame& frame = f.frames[60];
             Bytes bytes = toolstest::readFile(frame.segment);
             const std::size_t at = frame.offset + frame.length - 8;
             bytes[at] = 0xFF;
             bytes[at + 1] = 0x13;
             toolstest::writeFile(frame.segment, bytes);
         },
         "2026-12-25T03:00:02.500Z", "2026-12-25T03:00:04Z", 1, 29,
         "2026-12-25T03-00-02Z.mxg: 1 frame of the range damaged"},
        {"an index of another segment",
         [](const Folder& f) {
             const std::string data = f.frames[60].segment;
             std::ofstream(data.substr(0, data.size() - 4) + ".jsonl", std::ios::binary)
                 << "{\"offset\": 5, \"length\": 100, \"time\": \"2026-12-25T03:00:02.500Z\", "
                    "\"full\": true, \"ctx\": \"\"}\n";
         },
         "2026-12-25T03:00:02Z", "2026-12-25T03:00:04Z", 1, -1,
         "2026-12-25T03-00-02Z.jsonl: line 1: the segment holds no frame at bytes 5 to 105"},
        {"a range in the gap", [](const Folder&) {}, "2026-12-25T03:00:05Z", "2026-12-25T03:00:09Z",
         1, -1,
         "no frame in the time range from 2026-12-25T03:00:05.000Z up to "
         "2026-12-25T03:00:09.000Z; the recording's frames arrived from "
         "2026-12-25T03:00:00.000Z to 2026-12-25T03:00:10.950Z"},
    };
    for (const Case& c : cases) {
        for (const char* format : {"mkv", "zip", "mxg"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + format);
            Scratch scratch;
            const Folder folder(scratch / "rec", layout);
            c.damage(folder);
            const std::string clip = scratch / (std::string("clip.") + format);
            std::vector<std::string> args = {"export", folder.path, "-o", clip, "--from", c.from};
            if (c.to != nullptr) {
                args.insert(args.end(), {"--to", c.to});
            }
            const RunResult r = mxpeg(scratch, args);
            EXPECT_EQ(r.exitCode, c.exitCode) << r.show();
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(clip + ".part"));
            if (c.frames < 0) {
                EXPECT_FALSE(fs::exists(clip));
                continue;
            }
            ASSERT_TRUE(fs::exists(clip));
            int frames = 0;
            if (std::string(format) == "mxg") {
                const RunResult d = mxpeg(scratch, {"decode", clip, "--null"});
                EXPECT_EQ(d.exitCode, 0) << d.show();
                frames =
                    d.out.find(": " + std::to_string(c.frames) + " frames,") != std::string::npos
                        ? c.frames
                        : -2;
            } else if (std::string(format) == "zip") {
                frames = static_cast<int>(readZip(clip).size()) - 1;
            } else if (onPath("gst-launch-1.0")) {
                frames = gstreamerFrames(scratch, clip);
            } else {
                frames = c.frames; // checked by the Export tests, which fail without it
            }
            EXPECT_EQ(frames, c.frames);
        }
    }
}

// Usage errors exit 2 with the usage line and write nothing.
TEST(ExportUsage, MistakesAreUsageErrors) {
    Scratch scratch;
    const Folder folder(scratch / "rec", kLayouts[3]);
    const std::string clip = scratch / "clip.mkv";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"export", folder.path}, "no clip file: -o CLIP is required"},
        {{"export", "-o", clip}, "no FOLDER given"},
        {{"export", folder.path, "-o", scratch / "clip.avi"}, "ends in .mkv, .zip or .mxg"},
        {{"export", folder.path, "-o", "-"}, "-o - (standard output) needs --format"},
        {{"export", folder.path, "-o", clip, "--format", "zip"},
         "is named as a mkv clip, but --format is zip"},
        {{"export", folder.path, "-o", "-", "--format", "avi"}, "the formats are mkv, zip and mxg"},
        {{"export", folder.path, "-o", clip, "--from", "2026-12-25T03:00:02Z", "--to",
          "2026-12-25T03:00:01Z"},
         "--to"},
    };
    for (const Case& c : cases) {
        const RunResult r = mxpeg(scratch, c.args);
        EXPECT_EQ(r.exitCode, 2) << r.show();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: mxpeg export "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(clip));
    const RunResult help = mxpeg(scratch, {"export", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: mxpeg export ", 0), 0u) << help.out;
    // A file is not a folder of mxpeg record.
    const RunResult file = mxpeg(scratch, {"export", folder.frames[0].segment, "-o", clip});
    EXPECT_EQ(file.exitCode, 1) << file.show();
    EXPECT_NE(file.err.find("not a segment folder"), std::string::npos) << file.err;
}

} // namespace
