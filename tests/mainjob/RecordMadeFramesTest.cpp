// Segments that decode on their own whatever the camera sends: mxpeg record
// against the simulated camera as a real server on loopback (one full frame
// per connection, a full frame every few frames, 4:2:2), then decode of the
// whole folder, of every segment alone and of ranges (and of a range
// exported as MxPEG bytes), compared picture file by picture file; the camera's frames byte for
// byte as camsim sent them; the frames the recorder made marked in the index; and a camera that
// changes its quantization tables.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <camsim/Content.h>
#include <camsim/Server.h>
#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include "Pictures.h"
#include "ProgramRunner.h"

using namespace mainjob;

namespace {

struct Line {
    long offset = 0;
    long length = 0;
    std::string time;
    bool full = false;
    long tiles = -1;
    bool made = false;
    long requantized = -1;
};

struct Segment {
    std::string path;
    std::string bytes;
    std::vector<Line> lines;
};

long field(const std::string& line, const std::string& key) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("\"" + key + "\": (\\d+)"))) {
        return std::stol(m[1]);
    }
    return -1;
}

std::vector<Segment> readRecording(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().extension() == ".mxg") {
            names.push_back(entry.path().string());
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<Segment> segments;
    for (const std::string& path : names) {
        Segment s;
        s.path = path;
        s.bytes = slurp(path);
        std::istringstream index(slurp(path.substr(0, path.size() - 4) + ".jsonl"));
        for (std::string text; std::getline(index, text);) {
            Line l;
            l.offset = field(text, "offset");
            l.length = field(text, "length");
            l.tiles = field(text, "tiles");
            l.requantized = field(text, "requantized");
            l.full = text.find("\"full\": true") != std::string::npos;
            l.made = text.find("\"made\": \"recorder\"") != std::string::npos;
            std::smatch m;
            if (std::regex_search(text, m, std::regex("\"time\": \"([^\"]+)\""))) {
                l.time = m[1];
            }
            EXPECT_GE(l.tiles, 0) << "every line gives the frame's tiles: " << text;
            s.lines.push_back(l);
        }
        segments.push_back(std::move(s));
    }
    return segments;
}

// The picture files of `mxpeg decode ARGS --format ppm -o DIR`, in order.
std::vector<std::string> decodePictures(const Scratch& scratch, std::vector<std::string> args,
                                        const std::string& name) {
    const std::string out = scratch / name;
    args.insert(args.begin(), "decode");
    args.insert(args.end(), {"--format", "ppm", "-o", out});
    const Finished r = runMxpeg(scratch, args);
    EXPECT_EQ(r.exitCode, 0) << r.show();
    std::vector<std::string> pictures;
    const int count = countFrameFiles(out, "ppm");
    for (int i = 1; i <= count; ++i) {
        pictures.push_back(slurp(frameFile(out, i, "ppm")));
    }
    return pictures;
}

// The camera frames of a recording (made ones left out) in order, each with
// its segment and line.
struct Place {
    std::size_t segment;
    std::size_t line;
};
std::vector<Place> cameraFrames(const std::vector<Segment>& segments) {
    std::vector<Place> places;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        for (std::size_t l = 0; l < segments[s].lines.size(); ++l) {
            if (!segments[s].lines[l].made) {
                places.push_back({s, l});
            }
        }
    }
    return places;
}

// Every segment decoded alone gives, for its camera frames, the pictures of
// the whole-folder decode, and for a made frame the picture of the camera
// frame before it (bit for bit where nothing was requantized). Returns the
// made frames seen.
int checkSegmentsAlone(const Scratch& scratch, const std::vector<Segment>& segments,
                       const std::vector<std::string>& whole) {
    int made = 0;
    std::size_t global = 0; // camera frames before the segment
    for (std::size_t s = 0; s < segments.size(); ++s) {
        SCOPED_TRACE(segments[s].path);
        const std::vector<std::string> alone =
            decodePictures(scratch, {segments[s].path}, "alone" + std::to_string(s));
        EXPECT_EQ(alone.size(), segments[s].lines.size());
        for (std::size_t l = 0; l < segments[s].lines.size() && l < alone.size(); ++l) {
            const Line& line = segments[s].lines[l];
            if (line.made) {
                ++made;
                EXPECT_EQ(l, 0u) << "only a segment's first frame is made";
                EXPECT_GT(s, 0u) << "a recording's first segment starts with the camera's frame";
                EXPECT_TRUE(line.full);
                if (line.requantized == 0 && global > 0) {
                    EXPECT_TRUE(alone[l] == whole[global - 1])
                        << "the made frame is not the picture of the frame before it";
                }
                continue;
            }
            EXPECT_TRUE(global < whole.size() && alone[l] == whole[global])
                << "line " << l + 1 << " differs from the whole decode's picture " << global + 1;
            ++global;
        }
    }
    EXPECT_EQ(global, whole.size());
    return made;
}

// A range's pictures are the whole decode's for the same frames.
void checkRange(const Scratch& scratch, const std::string& dir,
                const std::vector<Segment>& segments, const std::vector<std::string>& whole,
                const std::string& from, const std::string& to, const std::string& name) {
    SCOPED_TRACE("range from " + from + " to " + to);
    std::vector<std::string> args = {dir, "--from", from};
    if (!to.empty()) {
        args.insert(args.end(), {"--to", to});
    }
    const std::vector<std::string> range = decodePictures(scratch, args, name);
    std::vector<std::size_t> expected;
    const std::vector<Place> places = cameraFrames(segments);
    for (std::size_t g = 0; g < places.size(); ++g) {
        const std::string& t = segments[places[g].segment].lines[places[g].line].time;
        if (t >= from && (to.empty() || t < to)) {
            expected.push_back(g);
        }
    }
    ASSERT_EQ(range.size(), expected.size());
    for (std::size_t i = 0; i < range.size(); ++i) {
        EXPECT_TRUE(range[i] == whole[expected[i]]) << "range picture " << i + 1;
    }
    // The range exported as MxPEG bytes decodes to the same pictures: no
    // made frame of a later segment slips into the clip.
    const std::string clip = scratch / (name + ".mxg");
    args.insert(args.begin(), "export");
    args.insert(args.end(), {"-o", clip});
    const Finished exported = runMxpeg(scratch, args);
    ASSERT_EQ(exported.exitCode, 0) << exported.show();
    const std::vector<std::string> clipped = decodePictures(scratch, {clip}, name + "-clip");
    ASSERT_EQ(clipped.size(), range.size());
    for (std::size_t i = 0; i < range.size(); ++i) {
        EXPECT_TRUE(clipped[i] == range[i]) << "clip picture " << i + 1;
    }
}

struct RecordCase {
    const char* name;
    mxpegwriter::SamplingMode mode;
    int fullEvery;
    bool makesFrames; // every frame after the first partial: segments need made frames
};

class RecordedSegments : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordedSegments, DecodeAloneAndInRangesAsInTheWholeFolder) {
    const RecordCase& c = GetParam();
    Scratch scratch;
    camsim::ServerConfig config;
    config.scene.width = 160;
    config.scene.height = 96;
    config.scene.mode = c.mode;
    config.scene.fullFrameInterval = c.fullEvery;
    config.fps = 20;
    camsim::Server camera(config);
    const std::string dir = scratch / "rec";
    const Finished r =
        runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", std::to_string(camera.port()),
                           "-o", dir, "--segment", "1s", "--seconds", "4"});
    ASSERT_EQ(r.exitCode, 0) << r.show();
    ASSERT_EQ(camera.connectionsAccepted(), 1) << "the checks follow one connection's frames";
    const std::vector<Segment> segments = readRecording(dir);
    ASSERT_GE(segments.size(), 3u);
    const std::vector<Place> places = cameraFrames(segments);
    EXPECT_EQ(numberAfter(r.out, R"(: (\d+) frames in)"), static_cast<long>(places.size()))
        << "the summary counts the camera's frames";

    // Every camera frame is the camera's, byte for byte, and its line gives
    // the tiles it codes.
    camsim::SceneStream sent(config.scene, "right", camsim::StreamKind::MxPEG);
    for (const Place& p : places) {
        const Segment& s = segments[p.segment];
        const Line& line = s.lines[p.line];
        const std::vector<std::uint8_t> frame = sent.nextFrame();
        EXPECT_TRUE(s.bytes.substr(static_cast<std::size_t>(line.offset),
                                   static_cast<std::size_t>(line.length)) ==
                    std::string(frame.begin(), frame.end()))
            << s.path << " line " << p.line + 1 << " is not the camera's frame "
            << sent.framesMade() - 1;
        EXPECT_EQ(line.tiles, static_cast<long>(sent.writer().lastCodedTiles().size()));
        EXPECT_EQ(line.full, !sent.writer().lastFrameHadBitmask());
    }
    for (const Segment& s : segments) {
        for (const Line& line : s.lines) {
            if (line.made) {
                EXPECT_EQ(line.tiles, 60) << "a made frame codes every tile";
                EXPECT_EQ(line.requantized, 0) << "the camera kept its tables";
            }
        }
    }

    const std::vector<std::string> whole = decodePictures(scratch, {dir}, "whole");
    ASSERT_EQ(whole.size(), places.size()) << "a made frame is no picture of the folder";
    const int made = checkSegmentsAlone(scratch, segments, whole);
    if (c.makesFrames) {
        EXPECT_GE(made, 1) << "no segment began with a made frame";
    }

    // From the middle of the second segment into the third; and from the
    // third's first camera frame (after a made one, at the same time) on.
    ASSERT_GT(segments[1].lines.size(), 3u);
    ASSERT_GT(segments[2].lines.size(), 3u);
    checkRange(scratch, dir, segments, whole, segments[1].lines[2].time, segments[2].lines[3].time,
               "range1");
    const Line& third = segments[2].lines[segments[2].lines[0].made ? 1 : 0];
    checkRange(scratch, dir, segments, whole, third.time, "", "range2");

    const Finished info = runMxpeg(scratch, {"info", dir});
    const std::string n = std::to_string(places.size());
    EXPECT_NE(info.out.find("frames: " + n + " found, " + n + " decoded"), std::string::npos)
        << info.out;
    const Finished jpegs = runMxpeg(scratch, {"tojpeg", dir, "-o", scratch / "jpeg"});
    EXPECT_EQ(numberAfter(jpegs.out, R"(: (\d+) frames)"), static_cast<long>(places.size()))
        << jpegs.show();
}

using Mode = mxpegwriter::SamplingMode;
INSTANTIATE_TEST_SUITE_P(
    Cameras, RecordedSegments,
    ::testing::Values(RecordCase{"one_full_frame_per_connection", Mode::Y22U11V11, 0, true},
                      RecordCase{"full_frame_every_5", Mode::Y22U11V11, 5, false},
                      RecordCase{"sampling_422", Mode::Y21U11V11, 0, false}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// A camera that changes its quality: 40 frames at quality 80, then frames
// at quality 40 that code only the top tile row, replayed in a loop. A
// segment made after the change has its other tiles requantized, says how
// many, and its picture stays within 28 dB (PSNR) of the whole decode's
// picture of the frame before it (coding the picture afresh at quality 40
// is about 29.5 dB from it, tests/converter/CoefficientStoreTest.cpp).
TEST(RecordedSegments, AQuantizationChangeIsRequantizedAndNoted) {
    Scratch scratch;
    const mxpegwriter::SceneGenerator scene(160, 96, 3);
    mxpegwriter::WriterConfig writerConfig;
    writerConfig.width = 160;
    writerConfig.height = 96;
    mxpegwriter::StreamWriter before(writerConfig);
    writerConfig.quality = 40;
    mxpegwriter::StreamWriter after(writerConfig);
    std::string stream;
    mxpegwriter::FrameExtras topRow;
    topRow.tiles = std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < 100; ++i) {
        const std::vector<std::uint8_t> frame =
            i < 40 ? before.encodeFrame(scene.frame(i)) : after.encodeFrame(scene.frame(i), topRow);
        stream.append(frame.begin(), frame.end());
    }
    const std::string input = scratch / "camera.mxg";
    std::ofstream(input, std::ios::binary) << stream;
    camsim::ServerConfig config;
    config.inputFile = input;
    config.fps = 20;
    camsim::Server camera(config);
    const std::string dir = scratch / "rec";
    const Finished r =
        runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", std::to_string(camera.port()),
                           "-o", dir, "--segment", "1s", "--seconds", "4"});
    ASSERT_EQ(r.exitCode, 0) << r.show();
    const std::vector<Segment> segments = readRecording(dir);
    const std::vector<std::string> whole = decodePictures(scratch, {dir}, "whole");
    ASSERT_EQ(whole.size(), cameraFrames(segments).size());
    int requantized = 0;
    std::size_t global = 0;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const Line& first = segments[s].lines.front();
        if (first.made && first.requantized > 0 && global > 0) {
            ++requantized;
            EXPECT_EQ(first.requantized, 50) << "the tiles below the top row";
            const std::vector<std::string> alone =
                decodePictures(scratch, {segments[s].path}, "alone" + std::to_string(s));
            ASSERT_FALSE(alone.empty());
            const std::string a = scratch / "a.ppm";
            const std::string b = scratch / "b.ppm";
            std::ofstream(a, std::ios::binary) << alone.front();
            std::ofstream(b, std::ios::binary) << whole[global - 1];
            const double p = psnr(readPpm(a), readPpm(b));
            EXPECT_GE(p, 28.0) << segments[s].path;
            EXPECT_LT(p, 99.0) << "requantized tiles differ a little";
        }
        for (const Line& line : segments[s].lines) {
            global += line.made ? 0 : 1;
        }
    }
    EXPECT_GE(requantized, 1) << "no segment began after the change with a made frame";
}

} // namespace
