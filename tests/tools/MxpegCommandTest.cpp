// The mxpeg program as its users run it: the built binary as a subprocess on
// the stream writer's fixtures and on streams made here, checked through its
// exit codes, its files and its messages.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include <mxpegwriter/SceneGenerator.h>
#include <mxpegwriter/StreamWriter.h>

#include "ToolsOracle.h"
#include "support/Eventually.h"
#include "support/Scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using toolstest::Bytes;

const std::string kBinary = MXPEG_BINARY;
const std::string kFixtures = MXPEG_FIXTURES;

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

using haldentest::eventually;
using haldentest::Scratch; // a folder per test, removed afterwards
using haldentest::slurp;

// Runs mxpeg with `args`; standard input from `input` (or /dev/null),
// standard output and error into files of `scratch`; in `directory` when
// one is given, else in the test's own.
// Starts mxpeg with `args`, standard input from `input`, standard output and
// error into the files `outPath` and `errPath`, in `directory` when one is
// given. The process id, or -1 when it could not be started.
pid_t spawnMxpeg(const std::vector<std::string>& args, const std::string& input,
                 const std::string& outPath, const std::string& errPath,
                 const std::string& directory = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> words = {kBinary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

RunResult runMxpeg(const Scratch& scratch, const std::vector<std::string>& args,
                   const std::string& input = "/dev/null", const std::string& directory = "") {
    const std::string outPath = scratch / ".stdout";
    const std::string errPath = scratch / ".stderr";
    RunResult result;
    if (const pid_t pid = spawnMxpeg(args, input, outPath, errPath, directory); pid > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
}

std::string show(const RunResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

std::string frameFile(const std::string& directory, int number, const std::string& extension) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06d.%s", number, extension.c_str());
    return (fs::path(directory) / name).string();
}

std::size_t filesIn(const std::string& directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) {
        ++count;
    }
    return count;
}

std::vector<std::uint8_t> readPpmPixels(const std::string& path, int& width, int& height) {
    std::vector<std::uint8_t> rgb;
    EXPECT_TRUE(toolstest::parsePpm(toolstest::readFile(path), width, height, rgb)) << path;
    return rgb;
}

// The writer's log of a fixture: bytes and coded tiles of each frame.
struct LoggedFrame {
    std::size_t bytes = 0;
    int tiles = 0;
    int tileCount = 0;
};

std::vector<LoggedFrame> readLog(const std::string& name) {
    std::vector<LoggedFrame> frames;
    std::ifstream in(kFixtures + "/" + name + ".log");
    std::string line;
    const std::regex pattern(R"(frame (\d+): (\d+) bytes, (\d+) of (\d+) tiles)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, pattern)) {
            frames.push_back({std::stoul(m[2]), std::stoi(m[3]), std::stoi(m[4])});
        }
    }
    return frames;
}

struct Fixture {
    const char* name;
    int frames;
    int width, height;
    bool canvas; // expected pictures written beside it
    bool yuv422;
    bool httpHead;
};

const Fixture kFixtureTable[] = {
    {"s64x48_420", 8, 64, 48, true, false, true},
    {"s100x70_420", 8, 100, 70, true, false, false},
    {"s100x70_422", 4, 100, 70, true, true, false},
    {"s640x480_420", 20, 640, 480, true, false, true},
    {"s1280x960_420", 10, 1280, 960, false, false, false},
    {"s1920x1080_420", 10, 1920, 1080, false, false, false},
    {"s1920x1080_422", 3, 1920, 1080, true, true, false},
};

std::string fixturePath(const Fixture& f) {
    return kFixtures + "/" + f.name + ".mxg";
}
Bytes expectedJpeg(const Fixture& f, int frameIndex) {
    return toolstest::readFile(kFixtures + "/" + f.name + "_" + std::to_string(frameIndex) +
                               ".jpg");
}

// gtest prints the parameter in test names; the fixture's name says it all.
void PrintTo(const Fixture& f, std::ostream* out) {
    *out << f.name;
}

class OnFixture : public ::testing::TestWithParam<Fixture> {};
// The fixtures that come with the picture a decoder must show after each
// frame.
class OnFixtureWithPictures : public OnFixture {};

std::string fixtureName(const ::testing::TestParamInfo<Fixture>& info) {
    return info.param.name;
}

// decode: every frame of the fixture, numbered from 1, equals the picture
// the writer says a decoder must show after it.
TEST_P(OnFixtureWithPictures, DecodePicturesAreTheExpectedPictures) {
    const Fixture& f = GetParam();
    Scratch scratch;
    const std::string dir = scratch / "out";
    const RunResult r = runMxpeg(scratch, {"decode", fixturePath(f), "-o", dir});
    ASSERT_EQ(r.exitCode, 0) << show(r);
    EXPECT_EQ(r.err, "") << "no progress or messages when standard error is not a terminal";
    EXPECT_NE(r.out.find(fixturePath(f) + ": " + std::to_string(f.frames) + " frames, " +
                         std::to_string(f.width) + "x" + std::to_string(f.height) + ", "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" megapixels/s"), std::string::npos) << r.out;
    EXPECT_EQ(filesIn(dir), static_cast<std::size_t>(f.frames));
    for (int k = 1; k <= f.frames; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        int width = 0, height = 0;
        const auto rgb = readPpmPixels(frameFile(dir, k, "ppm"), width, height);
        std::string error;
        const auto comparison =
            toolstest::compareWithJpeg(rgb, width, height, expectedJpeg(f, k - 1), error);
        ASSERT_TRUE(error.empty()) << error;
        EXPECT_EQ(comparison.outside, 0) << comparison.describe();
    }
}

// tojpeg: one file per frame, each decoding without any libjpeg warning. In
// 4:2:0 the converter keeps the coded coefficients, so each file decodes to
// exactly the expected picture; in 4:2:2 it averages chroma rows, so it is
// close only.
TEST_P(OnFixture, ToJpegFilesDecodeWithoutWarnings) {
    const Fixture& f = GetParam();
    Scratch scratch;
    const std::string dir = scratch / "jpeg";
    const RunResult r = runMxpeg(scratch, {"tojpeg", fixturePath(f), "-o", dir});
    ASSERT_EQ(r.exitCode, 0) << show(r);
    EXPECT_NE(r.out.find(std::to_string(f.frames) + " frames, " + std::to_string(f.width) + "x" +
                         std::to_string(f.height)),
              std::string::npos)
        << r.out;
    EXPECT_EQ(filesIn(dir), static_cast<std::size_t>(f.frames));
    double worst = 99;
    for (int k = 1; k <= f.frames; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const auto ours =
            toolstest::decodeJpeg(toolstest::readFile(frameFile(dir, k, "jpg")), false);
        ASSERT_TRUE(ours.ok) << ours.error;
        EXPECT_EQ(ours.warnings, 0);
        EXPECT_EQ(ours.width, f.width);
        EXPECT_EQ(ours.height, f.height);
        if (!f.canvas) {
            continue;
        }
        const auto expected = toolstest::decodeJpeg(expectedJpeg(f, k - 1), false);
        ASSERT_TRUE(expected.ok);
        if (f.yuv422) {
            worst = std::min(worst, toolstest::psnr(ours.pixels, expected.pixels));
        } else {
            EXPECT_TRUE(ours.pixels == expected.pixels);
        }
    }
    if (f.yuv422) {
        std::cout << "[tojpeg] " << f.name << ": lowest PSNR against the expected pictures "
                  << worst << " dB\n";
        EXPECT_GT(worst, 30.0);
    }
}

// info: per frame, the bytes, coded tiles, MXF values and CTX text the
// writer wrote; offsets that chain frame to frame; the summary's tile
// statistics.
TEST_P(OnFixture, InfoNumbersMatchTheWritersMetadata) {
    const Fixture& f = GetParam();
    const std::vector<LoggedFrame> log = readLog(f.name);
    ASSERT_EQ(log.size(), static_cast<std::size_t>(f.frames));
    Scratch scratch;
    const RunResult json = runMxpeg(scratch, {"info", fixturePath(f), "--json"});
    ASSERT_EQ(json.exitCode, 0) << show(json);
    EXPECT_NE(json.out.find("\"frames_found\": " + std::to_string(f.frames) + ","),
              std::string::npos);
    EXPECT_NE(json.out.find("\"frames_decoded\": " + std::to_string(f.frames) + ","),
              std::string::npos);
    EXPECT_NE(json.out.find("\"error_count\": 0,"), std::string::npos);
    EXPECT_NE(json.out.find("\"http_head\": " + std::string(f.httpHead ? "true" : "false")),
              std::string::npos);

    const std::regex record(
        R"re(\{"frame": (\d+), "offset": (\d+), "bytes": (\d+), "width": (\d+), "height": (\d+), "mode": "(\w+)", "full": (\w+), "tiles_named": (\d+), "decoded": true, "tiles": (\d+), "mxf_stamp": (\d+), "mxf_number": (\d+), "ctx": "frame=(\d+)\\n"\})re");
    // The fixtures' HTTP head is the writer's, before the first frame.
    const std::size_t head = f.httpHead ? mxpegwriter::StreamWriter({}).httpHead().size() : 0;
    std::size_t expectedOffset = head;
    int seen = 0;
    for (auto it = std::sregex_iterator(json.out.begin(), json.out.end(), record);
         it != std::sregex_iterator(); ++it, ++seen) {
        const std::smatch& m = *it;
        const LoggedFrame& logged = log[static_cast<std::size_t>(seen)];
        SCOPED_TRACE("frame " + m[1].str());
        EXPECT_EQ(std::stoi(m[1]), seen + 1);
        EXPECT_EQ(std::stoul(m[2]), expectedOffset);
        EXPECT_EQ(std::stoul(m[3]), logged.bytes);
        EXPECT_EQ(std::stoi(m[4]), f.width);
        EXPECT_EQ(std::stoi(m[5]), f.height);
        EXPECT_EQ(m[6].str(), f.yuv422 ? "Y21U11V11" : "Y22U11V11");
        EXPECT_EQ(m[7].str() == "true", logged.tiles == logged.tileCount || f.yuv422);
        EXPECT_EQ(std::stoi(m[8]), f.yuv422 ? logged.tileCount : logged.tiles);
        EXPECT_EQ(std::stoi(m[9]), logged.tiles);
        EXPECT_EQ(std::stoul(m[10]), 40000ul * static_cast<unsigned long>(seen));
        EXPECT_EQ(std::stoi(m[11]), seen);
        EXPECT_EQ(std::stoi(m[12]), seen);
        expectedOffset += logged.bytes;
    }
    EXPECT_EQ(seen, f.frames) << json.out.substr(0, 2000);

    int least = log[0].tiles, most = log[0].tiles;
    double sum = 0;
    for (const LoggedFrame& frame : log) {
        least = std::min(least, frame.tiles);
        most = std::max(most, frame.tiles);
        sum += frame.tiles;
    }
    char expectedLine[160];
    std::snprintf(expectedLine, sizeof expectedLine,
                  "tiles per frame: min %d, mean %.1f, max %d (of %d)", least, sum / f.frames, most,
                  log[0].tileCount);
    const RunResult text = runMxpeg(scratch, {"info", fixturePath(f)});
    ASSERT_EQ(text.exitCode, 0) << show(text);
    EXPECT_NE(text.out.find(expectedLine), std::string::npos) << expectedLine << "\n" << text.out;
    EXPECT_NE(text.out.find("frames: " + std::to_string(f.frames) + " found, " +
                            std::to_string(f.frames) + " decoded"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("errors: none"), std::string::npos) << text.out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OnFixture, ::testing::ValuesIn(kFixtureTable), fixtureName);

std::vector<Fixture> fixturesWithPictures() {
    std::vector<Fixture> out;
    std::copy_if(std::begin(kFixtureTable), std::end(kFixtureTable), std::back_inserter(out),
                 [](const Fixture& f) { return f.canvas; });
    return out;
}
INSTANTIATE_TEST_SUITE_P(Fixtures, OnFixtureWithPictures,
                         ::testing::ValuesIn(fixturesWithPictures()), fixtureName);

const Fixture& fixture(const std::string& name) {
    for (const Fixture& f : kFixtureTable) {
        if (f.name == name) {
            return f;
        }
    }
    throw std::runtime_error("no fixture " + name);
}

// The other picture formats hold the same picture: PNG exactly, JPEG (the
// stream writer's full frame) within its loss; --null and -q write nothing,
// and standard input gives the same files as the path.
TEST(Decode, FormatsStandardInputNullAndQuiet) {
    const Fixture& f = fixture("s100x70_420");
    Scratch scratch;
    const std::string ppm = scratch / "ppm";
    const std::string png = scratch / "png";
    const std::string jpeg = scratch / "jpeg";
    const std::string piped = scratch / "piped";
    ASSERT_EQ(runMxpeg(scratch, {"decode", fixturePath(f), "-o", ppm}).exitCode, 0);
    ASSERT_EQ(runMxpeg(scratch, {"decode", fixturePath(f), "-o", png, "--format", "png"}).exitCode,
              0);
    ASSERT_EQ(runMxpeg(scratch, {"decode", fixturePath(f), "-o", jpeg, "--format=jpeg"}).exitCode,
              0);
    const RunResult fromStdin = runMxpeg(scratch, {"decode", "-", "-o", piped}, fixturePath(f));
    ASSERT_EQ(fromStdin.exitCode, 0) << show(fromStdin);
    EXPECT_EQ(fromStdin.out.rfind("standard input: 8 frames, 100x70, ", 0), 0u) << fromStdin.out;
    for (int k = 1; k <= f.frames; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        int width = 0, height = 0;
        const auto rgb = readPpmPixels(frameFile(ppm, k, "ppm"), width, height);
        EXPECT_EQ(toolstest::readFile(frameFile(piped, k, "ppm")),
                  toolstest::readFile(frameFile(ppm, k, "ppm")));

        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_file(&image, frameFile(png, k, "png").c_str()));
        image.format = PNG_FORMAT_RGB;
        std::vector<std::uint8_t> pngPixels(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, pngPixels.data(), 0, nullptr));
        EXPECT_EQ(static_cast<int>(image.width), width);
        EXPECT_TRUE(pngPixels == rgb);

        const auto decoded =
            toolstest::decodeJpeg(toolstest::readFile(frameFile(jpeg, k, "jpg")), false);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.warnings, 0);
        EXPECT_EQ(decoded.width, width);
        EXPECT_GT(toolstest::psnr(decoded.pixels, rgb), 30.0);
    }

    const RunResult discard = runMxpeg(scratch, {"decode", fixturePath(f), "--null"});
    EXPECT_EQ(discard.exitCode, 0) << show(discard);
    EXPECT_NE(discard.out.find(": 8 frames, 100x70, "), std::string::npos) << discard.out;
    const std::string quietDir = scratch / "quiet";
    const RunResult quiet = runMxpeg(scratch, {"decode", "-q", fixturePath(f), "-o", quietDir});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(filesIn(quietDir), 8u);
}

// A stream made here: six full 64 x 48 frames with two audio blocks, the
// scan of frame 3 damaged (the parser drops it), the scan of frame 4 cut to
// half and closed (the decoder fails it after some tiles), and the input cut
// inside frame 6.
struct DamagedStream {
    Bytes bytes;
    std::vector<Bytes> expected;
    std::vector<std::size_t> frameOffsets;
    std::size_t damagedAt = 0;
};

DamagedStream makeDamagedStream() {
    mxpegwriter::WriterConfig config;
    config.width = 64;
    config.height = 48;
    config.partial = false;
    mxpegwriter::StreamWriter writer(config);
    const mxpegwriter::SceneGenerator scene(64, 48, 3);
    DamagedStream out;
    for (int f = 0; f < 6; ++f) {
        mxpegwriter::FrameExtras extras;
        if (f == 1) {
            extras.audio.push_back(
                {1, 1, Bytes(100, 0xFF), mxpegwriter::AudioPlacement::AfterFrame});
            extras.audio.push_back(
                {2, 2, Bytes(40, 0xD8), mxpegwriter::AudioPlacement::InsideFrame});
        }
        Bytes frame = writer.encodeFrame(scene.frame(f), extras);
        out.frameOffsets.push_back(out.bytes.size());
        if (f == 2) {
            // A 0xFF followed by 0x01 in the scan: an invalid scan termination.
            std::size_t sos = 0;
            while (!(frame[sos] == 0xFF && frame[sos + 1] == 0xDA)) {
                ++sos;
            }
            std::size_t at =
                sos + 2 + (static_cast<std::size_t>(frame[sos + 2]) << 8 | frame[sos + 3]) + 6;
            while (frame[at - 1] == 0xFF || frame[at] == 0xFF) {
                ++at;
            }
            frame[at] = 0xFF;
            frame[at + 1] = 0x01;
            out.damagedAt = out.bytes.size() + at;
        }
        if (f == 3) {
            frame.resize(frame.size() / 2 + frame.size() / 4);
            frame.back() = 0x00; // never a 0xFF before the end-of-image marker
            frame.push_back(0xFF);
            frame.push_back(0xD9);
        }
        if (f == 5) {
            frame.resize(frame.size() / 2);
        }
        out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
        out.expected.push_back(writer.canvasJpeg());
    }
    return out;
}

TEST(DamagedStream, FramesWithoutPictureLeaveGapsAndAreNamed) {
    const DamagedStream stream = makeDamagedStream();
    Scratch scratch;
    const std::string input = scratch / "damaged.mxg";
    toolstest::writeFile(input, stream.bytes);
    const std::string frame3 = "frame 3 at byte " + std::to_string(stream.frameOffsets[2]) +
                               ": damaged scan data at byte " + std::to_string(stream.damagedAt);
    const std::string frame4 =
        "frame 4 at byte " + std::to_string(stream.frameOffsets[3]) + ": not decodable";
    const std::string frame6 = "frame 6 at byte " + std::to_string(stream.frameOffsets[5]) +
                               ": incomplete: the input ends inside it";

    for (const std::string command : {"decode", "tojpeg"}) {
        SCOPED_TRACE(command);
        const std::string dir = scratch / command;
        const RunResult r = runMxpeg(scratch, {command, input, "-o", dir});
        EXPECT_EQ(r.exitCode, 1) << show(r);
        EXPECT_NE(r.out.find(": 3 frames, 64x48, "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(3 of 6 frames without a"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(input + ": " + frame3), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(input + ": " + frame4), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(input + ": " + frame6), std::string::npos) << r.err;
        const std::string extension = command == std::string("decode") ? "ppm" : "jpg";
        for (int k : {1, 2, 5}) {
            EXPECT_TRUE(fs::exists(frameFile(dir, k, extension))) << k;
        }
        EXPECT_EQ(filesIn(dir), 3u);
        if (extension == "ppm") {
            for (int k : {2, 5}) {
                int width = 0, height = 0;
                const auto rgb = readPpmPixels(frameFile(dir, k, "ppm"), width, height);
                std::string error;
                const auto comparison = toolstest::compareWithJpeg(
                    rgb, width, height, stream.expected[static_cast<std::size_t>(k - 1)], error);
                EXPECT_TRUE(error.empty()) << error;
                EXPECT_EQ(comparison.outside, 0) << comparison.describe();
            }
        }
    }

    const RunResult info = runMxpeg(scratch, {"info", input});
    EXPECT_EQ(info.exitCode, 0) << show(info);
    EXPECT_NE(info.out.find("frames: 6 found, 3 decoded"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("audio blocks: 2 (140 bytes)"), std::string::npos) << info.out;
    // Every decoded frame codes all 12 tiles, also frame 5 after the frame
    // that failed half-way.
    EXPECT_NE(info.out.find("tiles per frame: min 12, mean 12.0, max 12 (of 12)"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("errors: 3\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  byte " + std::to_string(stream.frameOffsets[3]) +
                            ": frame 4: not decodable"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("  byte " + std::to_string(stream.damagedAt) +
                            ": frame 3: damaged scan data at byte " +
                            std::to_string(stream.damagedAt)),
              std::string::npos)
        << info.out;
    EXPECT_NE(
        info.out.find("  byte " + std::to_string(stream.frameOffsets[5]) + ": frame 6: incomplete"),
        std::string::npos)
        << info.out;
}

// Offsets of the start-of-image markers of a stream (outside segments
// nobody here writes: the writer's comments hold no 0xFF 0xD8).
std::vector<std::size_t> startsOfImage(const Bytes& bytes) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8) {
            starts.push_back(i);
        }
    }
    return starts;
}

// How a stream ends or what it carries decides the exit status: a clean end
// (also a bare start-of-image marker where a recording stopped) exits 0, a
// bad segment costs its frame, is named with its byte offset and exits 1,
// and the frames after it are still decoded.
TEST(StreamEnds, CleanEndsAndBadSegmentsAreToldApart) {
    Scratch scratch;
    const std::string base = scratch / "base.mxg";
    ASSERT_EQ(runMxpeg(scratch, {"encode", "-q", "-o", base, "--size", "64x48", "--frames", "4"})
                  .exitCode,
              0);
    const Bytes stream = toolstest::readFile(base);
    const std::vector<std::size_t> starts = startsOfImage(stream);
    ASSERT_EQ(starts.size(), 4u);

    Bytes bareSoi = stream;
    bareSoi.insert(bareSoi.end(), {0xFF, 0xD8});
    // An APP1 segment (another maker's) right after frame 2's marker.
    Bytes app1 = stream;
    const std::size_t app1At = starts[1] + 2;
    app1.insert(app1.begin() + static_cast<std::ptrdiff_t>(app1At),
                {0xFF, 0xE1, 0x00, 0x06, 'E', 'x', 'i', 'f'});
    struct Case {
        const char* name;
        Bytes bytes;
        int exitCode;
        std::vector<int> pictures; // frame numbers with a picture
        std::string message;       // on standard error, "" for none
    };
    const std::vector<Case> cases = {
        {"clean", stream, 0, {1, 2, 3, 4}, ""},
        {"bare start-of-image marker at the end", bareSoi, 0, {1, 2, 3, 4}, ""},
        {"unknown marker in frame 2",
         app1,
         1,
         {1, 3, 4},
         "frame 2 at byte " + std::to_string(starts[1]) + ": unknown marker 0xE1 at byte " +
             std::to_string(app1At) + "; skipped to the next frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = scratch / "input.mxg";
        toolstest::writeFile(input, c.bytes);
        for (const std::string command : {"decode", "tojpeg"}) {
            SCOPED_TRACE(command);
            const std::string dir = scratch / (command + "-" + std::to_string(&c - cases.data()));
            const RunResult r = runMxpeg(scratch, {command, input, "-o", dir});
            EXPECT_EQ(r.exitCode, c.exitCode) << show(r);
            if (c.message.empty()) {
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_NE(r.err.find(input + ": " + c.message), std::string::npos) << r.err;
            }
            const std::string extension = command == std::string("decode") ? "ppm" : "jpg";
            for (int k : c.pictures) {
                EXPECT_TRUE(fs::exists(frameFile(dir, k, extension))) << k;
            }
            EXPECT_EQ(filesIn(dir), c.pictures.size());
        }
        const RunResult info = runMxpeg(scratch, {"info", input});
        EXPECT_EQ(info.exitCode, 0) << show(info);
        EXPECT_NE(
            info.out.find("frames: 4 found, " + std::to_string(c.pictures.size()) + " decoded"),
            std::string::npos)
            << info.out;
    }
}

// Frames above the parser's first 4 MiB: a 4096 x 4096 picture at quality
// 95 is about 6 MB.
TEST(StreamEnds, LargeFramesDecode) {
    Scratch scratch;
    const std::string input = scratch / "large.mxg";
    ASSERT_EQ(runMxpeg(scratch, {"encode", "-q", "-o", input, "--size", "4096x4096", "--quality",
                                 "95", "--frames", "1"})
                  .exitCode,
              0);
    ASSERT_GT(fs::file_size(input), 4u * 1024 * 1024);
    for (const std::string command : {"decode", "tojpeg"}) {
        SCOPED_TRACE(command);
        const std::string dir = scratch / command;
        const RunResult r = runMxpeg(scratch, {command, input, "-o", dir});
        EXPECT_EQ(r.exitCode, 0) << show(r);
        EXPECT_NE(r.out.find(": 1 frames, 4096x4096, "), std::string::npos) << r.out;
        const std::string file =
            frameFile(dir, 1, command == std::string("decode") ? "ppm" : "jpg");
        ASSERT_TRUE(fs::exists(file));
        if (command == std::string("decode")) {
            int width = 0, height = 0;
            const auto rgb = readPpmPixels(file, width, height);
            EXPECT_EQ(width, 4096);
            EXPECT_EQ(height, 4096);
            EXPECT_EQ(rgb.size(), 4096u * 4096u * 3u);
        }
    }
}

TEST(Errors, UsageErrorsExitTwo) {
    Scratch scratch;
    const std::string stream = fixturePath(fixture("s64x48_420"));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frob"},
        {"--frob"},
        {"help", "frob"},
        {"decode"},
        {"decode", stream, stream},
        {"decode", stream, "--format", "gif"},
        {"decode", stream, "--null", "-o", scratch / "x"},
        {"decode", stream, "--bogus"},
        {"decode", stream, "-o"},
        {"tojpeg", stream},
        {"info"},
        {"info", stream, "--json=yes"},
        {"encode"},
        {"encode", "-o", scratch / "a.mxg", "--size", "0x48"},
        {"encode", "-o", scratch / "a.mxg", "--size", "64by48"},
        {"encode", "-o", scratch / "a.mxg", "--mode", "444"},
        {"encode", "-o", scratch / "a.mxg", "--quality", "101"},
        {"encode", "-o", scratch / "a.mxg", "--frames", "ten"},
        {"encode", "-o", scratch / "a.mxg", "--frames", "3", scratch / "in.ppm"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const RunResult r = runMxpeg(scratch, args);
        EXPECT_EQ(r.exitCode, 2) << show(r);
        EXPECT_TRUE(r.err.find("usage: mxpeg") != std::string::npos ||
                    r.err.find("Try 'mxpeg --help'") != std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(scratch / "a.mxg"));
}

TEST(Errors, BadInputsExitOneNamingTheInput) {
    Scratch scratch;
    const std::string text = scratch / "notes.txt";
    toolstest::writeFile(text, Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    const std::string empty = scratch / "empty.mxg";
    toolstest::writeFile(empty, Bytes{});
    const Bytes whole = toolstest::readFile(fixturePath(fixture("s100x70_420")));
    const std::string cut = scratch / "cut.mxg";
    toolstest::writeFile(cut, Bytes(whole.begin(), whole.begin() + 600));
    const std::string binary = scratch / "random.bin";
    toolstest::writeFile(binary, Bytes{0x89, 'P', 'N', 'G', 0xFF, 0x12, 0x00, 0xFF, 0xD8});
    const std::string missing = scratch / "missing.mxg";

    const std::vector<std::pair<std::string, std::string>> inputs = {
        {text, text + ": no MxPEG frame found"},
        {empty, empty + ": no MxPEG frame found"},
        {cut, cut + ": no MxPEG frame found (frame 1: incomplete: the input ends inside it)"},
        {binary, binary + ": no MxPEG frame found (unknown marker 0x12 at byte 4)"},
        {missing, missing + ": cannot open: No such file or directory"},
    };
    for (const auto& [input, message] : inputs) {
        for (const auto& args : {std::vector<std::string>{"decode", input, "--null"},
                                 std::vector<std::string>{"tojpeg", input, "-o", scratch / "j"},
                                 std::vector<std::string>{"info", input}}) {
            SCOPED_TRACE(args[0] + " " + input);
            const RunResult r = runMxpeg(scratch, args);
            EXPECT_EQ(r.exitCode, 1) << show(r);
            if (args[0] == "info") {
                // info reports only whether there is a frame at all.
                EXPECT_NE(r.err.find(message.substr(0, message.find(" ("))), std::string::npos)
                    << r.err;
            } else {
                EXPECT_NE(r.err.find("mxpeg: " + message + "\n"), std::string::npos) << r.err;
            }
        }
    }
}

TEST(Encode, SyntheticAndPictureStreamsDecode) {
    Scratch scratch;
    const std::string synthetic = scratch / "scene.mxg";
    const RunResult made =
        runMxpeg(scratch, {"encode", "-o", synthetic, "--size", "96x64", "--frames", "5",
                           "--partial", "--fps", "10", "--http"});
    ASSERT_EQ(made.exitCode, 0) << show(made);
    EXPECT_NE(
        made.out.find(synthetic + ": 5 frames, 96x64 4:2:0, quality 80, 1 full and 4 partial"),
        std::string::npos)
        << made.out;
    const RunResult info = runMxpeg(scratch, {"info", synthetic, "--json"});
    ASSERT_EQ(info.exitCode, 0) << show(info);
    EXPECT_NE(info.out.find("\"http_head\": true"), std::string::npos);
    EXPECT_NE(info.out.find("\"frames_decoded\": 5,"), std::string::npos);
    EXPECT_NE(info.out.find("\"full_frames\": 1,\n  \"partial_frames\": 4,"), std::string::npos)
        << info.out;
    // Stamps in microseconds at 10 frames per second.
    EXPECT_NE(info.out.find("\"mxf_stamp\": 400000, \"mxf_number\": 4, \"ctx\": \"frame=4\\n\""),
              std::string::npos)
        << info.out;

    const std::string yuv422 = scratch / "scene422.mxg";
    ASSERT_EQ(runMxpeg(scratch, {"encode", "-o", yuv422, "--size", "80x40", "--frames", "2",
                                 "--mode", "422"})
                  .exitCode,
              0);
    const RunResult info422 = runMxpeg(scratch, {"info", yuv422});
    EXPECT_NE(info422.out.find("resolution: 80x40 Y21U11V11 (4:2:2), 2 frames"), std::string::npos)
        << info422.out;

    // Pictures in, stream out, pictures back.
    const mxpegwriter::SceneGenerator scene(48, 32, 9);
    std::vector<std::string> args = {"encode", "-o", scratch / "pictures.mxg", "--quality", "95"};
    std::vector<std::vector<std::uint8_t>> originals;
    for (int k = 0; k < 3; ++k) {
        const mxpegwriter::RgbImage picture = scene.frame(k * 10);
        originals.push_back(picture.pixels);
        const std::string path = scratch / ("in" + std::to_string(k) + ".ppm");
        toolstest::writeFile(path, toolstest::makePpm(48, 32, picture.pixels));
        args.push_back(path);
    }
    const RunResult fromPictures = runMxpeg(scratch, args);
    ASSERT_EQ(fromPictures.exitCode, 0) << show(fromPictures);
    const std::string back = scratch / "back";
    ASSERT_EQ(runMxpeg(scratch, {"decode", scratch / "pictures.mxg", "-o", back}).exitCode, 0);
    for (int k = 0; k < 3; ++k) {
        int width = 0, height = 0;
        const auto rgb = readPpmPixels(frameFile(back, k + 1, "ppm"), width, height);
        EXPECT_EQ(width, 48);
        // The scene's grain and 4:2:0 chroma cost about 28 dB at quality 95
        // for pictures this small; a wrong or shifted picture is near 10.
        EXPECT_GT(toolstest::psnr(rgb, originals[static_cast<std::size_t>(k)]), 25.0) << k;
    }

    // A picture of another size is a bad input, named.
    const std::string other = scratch / "other.ppm";
    toolstest::writeFile(other, toolstest::makePpm(16, 16, std::vector<std::uint8_t>(768, 9)));
    const RunResult mixed =
        runMxpeg(scratch, {"encode", "-o", scratch / "mixed.mxg", args[5], other});
    EXPECT_EQ(mixed.exitCode, 1);
    EXPECT_NE(mixed.err.find(other + ": 16x16, but the stream is 48x32"), std::string::npos)
        << mixed.err;
    const std::string notPpm = scratch / "not.ppm";
    toolstest::writeFile(notPpm, Bytes{'P', '3', '\n'});
    const RunResult bad = runMxpeg(scratch, {"encode", "-o", scratch / "bad.mxg", notPpm});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find(notPpm + ": not a binary PPM file"), std::string::npos) << bad.err;
}

TEST(Conventions, HelpAndVersionForEveryCommand) {
    Scratch scratch;
    for (const std::string command : {"decode", "tojpeg", "info", "encode"}) {
        SCOPED_TRACE(command);
        const RunResult help = runMxpeg(scratch, {command, "--help"});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.out.rfind("usage: mxpeg " + command + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("-q, --quiet"), std::string::npos);
        EXPECT_EQ(help.err, "");
        const RunResult version = runMxpeg(scratch, {command, "--version"});
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_EQ(version.out.rfind("mxpeg ", 0), 0u);
        EXPECT_EQ(runMxpeg(scratch, {"help", command}).out, help.out);
    }
    const RunResult top = runMxpeg(scratch, {"--help"});
    EXPECT_EQ(top.exitCode, 0);
    for (const char* command : {"decode", "tojpeg", "info", "encode"}) {
        EXPECT_NE(top.out.find(std::string("  ") + command), std::string::npos) << command;
    }
    EXPECT_EQ(runMxpeg(scratch, {"--version"}).out, runMxpeg(scratch, {"info", "--version"}).out);
}

// Runs mxpeg on a pseudo-terminal (standard output and error both on it) and
// returns everything it wrote.
std::string runOnTerminal(const std::vector<std::string>& args) {
    std::vector<std::string> words = {kBinary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(kBinary.c_str(), argv.data());
        _exit(127);
    }
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break; // EIO once the child has closed the terminal
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return output;
}

// Work longer than a second shows the one-line progress display on a
// terminal (and erases it); -q silences it. Elsewhere the tests above check
// that standard error stays empty when it is not a terminal. The input comes
// through a named pipe that stalls for 1.3 s halfway, so the run lasts
// longer than a second on any machine.
TEST(Conventions, ProgressLineOnlyOnATerminal) {
    Scratch scratch;
    const Bytes stream = toolstest::readFile(fixturePath(fixture("s640x480_420")));
    const std::string pipe = scratch / "stream.fifo";
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        std::thread feeder([&] {
            std::ofstream out(pipe, std::ios::binary);
            const auto half = static_cast<std::streamsize>(stream.size() / 2);
            out.write(reinterpret_cast<const char*>(stream.data()), half);
            out.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
            out.write(reinterpret_cast<const char*>(stream.data()) + half,
                      static_cast<std::streamsize>(stream.size()) - half);
        });
        std::vector<std::string> args = {"decode", pipe, "--null"};
        if (quiet) {
            args.push_back("-q");
        }
        const std::string shown = runOnTerminal(args);
        feeder.join();
        fs::remove(pipe);
        if (quiet) {
            EXPECT_EQ(shown, "");
        } else {
            EXPECT_NE(shown.find("\r\033[Kdecode: "), std::string::npos) << shown.substr(0, 300);
            EXPECT_NE(shown.find(" frames/s"), std::string::npos);
            // Erased before the summary line.
            EXPECT_NE(shown.find("\r\033[K" + pipe + ": 20 frames, 640x480, "), std::string::npos)
                << shown;
        }
    }
}

} // namespace

// ------------------------------------------------------------- output files

namespace {

// The frame-NNNNNN files of a folder, sorted, and whether any NAME.part is left.
std::vector<std::string> pictureNames(const std::string& directory, bool* anyPart = nullptr) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (anyPart != nullptr && name.size() > 5 && name.ends_with(".part")) {
            *anyPart = true;
        }
        if (name.starts_with("frame-") && !name.ends_with(".part")) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> numbered(int from, int to, const std::string& extension) {
    std::vector<std::string> names;
    for (int n = from; n <= to; ++n) {
        names.push_back(fs::path(frameFile("", n, extension)).filename().string());
    }
    return names;
}

// Runs mxpeg in the background with standard output and error into files.
class Background {
public:
    Background(const Scratch& scratch, const std::vector<std::string>& args,
               const std::string& input = "/dev/null")
        : m_out(scratch / ".bg-stdout"), m_err(scratch / ".bg-stderr"),
          m_pid(spawnMxpeg(args, input, m_out, m_err)) {}
    ~Background() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool started() const { return m_pid > 0; }
    void signal(int number) const { kill(m_pid, number); }
    std::string errorSoFar() const { return slurp(m_err); }
    RunResult wait() {
        RunResult result;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = slurp(m_out);
        result.err = slurp(m_err);
        return result;
    }

private:
    std::string m_out;
    std::string m_err;
    pid_t m_pid = -1;
};

// A PPM of the fixture's size read back whole: a written picture is complete.
bool wholePpm(const std::string& path, int width, int height) {
    int w = 0;
    int h = 0;
    const std::vector<std::uint8_t> rgb = readPpmPixels(path, w, h);
    return w == width && h == height && rgb.size() == static_cast<std::size_t>(3 * w * h);
}

} // namespace

// A folder holding an earlier, longer run is refused (nothing changes in it);
// --overwrite leaves exactly the new run (and the user's other files);
// --append numbers the new pictures after the highest old one. The same for
// every command that writes a picture sequence.
TEST(OutputFolder, EarlierPicturesAreRefusedReplacedOrContinued) {
    Scratch scratch;
    const Fixture& f = fixture("s64x48_420"); // 8 frames
    struct Command {
        const char* name;
        std::vector<std::string> args; // without -o
        const char* extension;
        int pictures;
    };
    const std::vector<Command> commands = {
        {"decode", {"decode", fixturePath(f)}, "ppm", f.frames},
        {"tojpeg", {"tojpeg", fixturePath(f)}, "jpg", f.frames},
        {"demo", {"demo", "--frames", "3", "--size", "64x48", "--fps", "0", "-q"}, "jpg", 3},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        const std::string dir = scratch / c.name;
        fs::create_directories(dir);
        auto run = [&](const std::vector<std::string>& extra) {
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"-o", dir});
            args.insert(args.end(), extra.begin(), extra.end());
            return runMxpeg(scratch, args);
        };
        // An earlier run of 12 pictures, a killed run's leftover, a note.
        for (int n = 1; n <= 12; ++n) {
            std::ofstream(frameFile(dir, n, c.extension)) << "old " << n;
        }
        std::ofstream(frameFile(dir, 13, c.extension) + ".part") << "cut";
        std::ofstream(fs::path(dir) / "notes.txt") << "mine";

        const RunResult refused = run({});
        EXPECT_EQ(refused.exitCode, 1) << show(refused);
        EXPECT_NE(refused.err.find(dir + ": holds 13 pictures of an earlier run"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(slurp(frameFile(dir, 1, c.extension)), "old 1");
        EXPECT_EQ(pictureNames(dir).size(), 12u);

        const RunResult both = run({"--overwrite", "--append"});
        EXPECT_EQ(both.exitCode, 2) << show(both);

        const RunResult appended = run({"--append"});
        ASSERT_EQ(appended.exitCode, 0) << show(appended);
        std::vector<std::string> expected = numbered(1, 12 + c.pictures, c.extension);
        EXPECT_EQ(pictureNames(dir), expected) << "the leftover .part is gone, 13.. are new";
        EXPECT_EQ(slurp(frameFile(dir, 12, c.extension)), "old 12");
        EXPECT_NE(slurp(frameFile(dir, 13, c.extension)), "cut");

        const RunResult overwritten = run({"--overwrite"});
        ASSERT_EQ(overwritten.exitCode, 0) << show(overwritten);
        EXPECT_EQ(pictureNames(dir), numbered(1, c.pictures, c.extension));
        EXPECT_NE(slurp(frameFile(dir, 1, c.extension)), "old 1");
        EXPECT_EQ(slurp(scratch / (std::string(c.name) + "/notes.txt")), "mine");
    }
}

// The demo's default folder is its own: run twice (as a newcomer re-runs the
// first command of the README), the second run replaces the first one's
// pictures and leaves the user's other files alone. A folder named with -o
// keeps the refusal above.
TEST(OutputFolder, DemoRunTwiceIntoItsDefaultFolderReplacesItsOwnRun) {
    Scratch scratch;
    const std::string work = scratch / "work";
    fs::create_directories(work);
    const std::string dir = work + "/demo-out";
    auto demo = [&](const char* frames) {
        return runMxpeg(scratch, {"demo", "--frames", frames, "--size", "64x48", "--fps", "0"},
                        "/dev/null", work);
    };
    const RunResult first = demo("6");
    ASSERT_EQ(first.exitCode, 0) << show(first);
    ASSERT_EQ(pictureNames(dir), numbered(1, 6, "jpg"));
    std::ofstream(fs::path(dir) / "notes.txt") << "mine";
    std::ofstream(frameFile(dir, 1, "jpg"), std::ios::trunc) << "old 1";

    const RunResult second = demo("4");
    ASSERT_EQ(second.exitCode, 0) << show(second);
    EXPECT_EQ(second.err, "");
    EXPECT_NE(second.out.find("wrote    demo-out/frame-000001.jpg ... demo-out/frame-000004.jpg"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(pictureNames(dir), numbered(1, 4, "jpg")) << "exactly the second run's pictures";
    EXPECT_NE(slurp(frameFile(dir, 1, "jpg")), "old 1");
    EXPECT_EQ(slurp(dir + "/notes.txt"), "mine");

    const RunResult named = runMxpeg(
        scratch, {"demo", "--frames", "2", "--size", "64x48", "--fps", "0", "-o", "demo-out"},
        "/dev/null", work);
    EXPECT_EQ(named.exitCode, 1) << show(named);
    EXPECT_NE(named.err.find("demo-out: holds 4 pictures of an earlier run"), std::string::npos)
        << named.err;
    EXPECT_EQ(pictureNames(dir), numbered(1, 4, "jpg"));
}

// A write that fails halfway (the disk is full: the temporary name is a link
// to /dev/full) ends the command with an error naming the file, and leaves
// no file of that name, whole or partial; the files before it are whole.
TEST(OutputFiles, AFailedWriteLeavesNoPartialFile) {
    Scratch scratch;
    const Fixture& f = fixture("s640x480_420"); // 20 frames
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string failing; // the file whose writing fails
    };
    const std::string decodeDir = scratch / "decode";
    const std::string tojpegDir = scratch / "tojpeg";
    const std::string demoDir = scratch / "demo";
    const std::string stream = scratch / "scene.mxg";
    const std::vector<Case> cases = {
        {"decode", {"decode", fixturePath(f), "-o", decodeDir}, frameFile(decodeDir, 3, "ppm")},
        {"tojpeg", {"tojpeg", fixturePath(f), "-o", tojpegDir}, frameFile(tojpegDir, 3, "jpg")},
        {"demo",
         {"demo", "--frames", "5", "--fps", "0", "-o", demoDir, "--format", "ppm"},
         frameFile(demoDir, 3, "ppm")},
        {"encode", {"encode", "-o", stream, "--size", "640x480", "--frames", "20", "-q"}, stream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(fs::path(c.failing).parent_path());
        fs::create_symlink("/dev/full", c.failing + ".part");
        const RunResult r = runMxpeg(scratch, c.args);
        EXPECT_EQ(r.exitCode, 1) << show(r);
        EXPECT_NE(r.err.find(c.failing), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.failing))) << c.failing;
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.failing + ".part")));
        if (std::string(c.name) != "encode") {
            const std::string dir = fs::path(c.failing).parent_path().string();
            bool anyPart = false;
            const std::vector<std::string> names = pictureNames(dir, &anyPart);
            EXPECT_FALSE(anyPart);
            const std::string extension = fs::path(c.failing).extension().string().substr(1);
            EXPECT_EQ(names, numbered(1, 2, extension));
            if (extension == "ppm") {
                EXPECT_TRUE(wholePpm(frameFile(dir, 2, "ppm"), 640, 480));
            }
        }
    }
    // encode's other failure: a picture of another size, after two frames.
    const std::string a = scratch / "a.ppm";
    const std::string b = scratch / "b.ppm";
    std::ofstream(a, std::ios::binary) << "P6\n2 2\n255\n" << std::string(12, '\x40');
    std::ofstream(b, std::ios::binary) << "P6\n4 2\n255\n" << std::string(24, '\x40');
    const std::string pictures = scratch / "pictures.mxg";
    const RunResult r = runMxpeg(scratch, {"encode", "-o", pictures, a, a, b});
    EXPECT_EQ(r.exitCode, 1) << show(r);
    EXPECT_FALSE(fs::exists(pictures));
    EXPECT_FALSE(fs::exists(pictures + ".part"));
}

// Ctrl-C (SIGINT) stops decode and tojpeg after the frame in progress: the
// summary line says "(interrupted)", exit 130, every file written is whole
// and none is left under its temporary name. The input comes through a named
// pipe that holds back the second half until the signal has been sent, so
// the signal always arrives in the middle of the run.
TEST(OutputFiles, InterruptedRunsLeaveOnlyWholeFiles) {
    Scratch scratch;
    const Fixture& f = fixture("s640x480_420"); // 20 frames
    const Bytes stream = toolstest::readFile(fixturePath(f));
    // The command may be gone before the second half is written.
    std::signal(SIGPIPE, SIG_IGN);
    for (const char* command : {"decode", "tojpeg"}) {
        SCOPED_TRACE(command);
        const std::string dir = scratch / command;
        const std::string pipe = scratch / "stream.fifo";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        Background run(scratch, {command, pipe, "-o", dir});
        ASSERT_TRUE(run.started());
        {
            std::ofstream out(pipe, std::ios::binary);
            const auto half = static_cast<std::streamsize>(stream.size() / 2);
            out.write(reinterpret_cast<const char*>(stream.data()), half);
            out.flush();
            // The first pictures are out: the run is under way.
            ASSERT_TRUE(
                eventually([&] { return fs::exists(dir) && pictureNames(dir).size() >= 2; }));
            run.signal(SIGINT);
            // The rest only once the command has taken the signal: else it
            // may decode all of it before it looks.
            ASSERT_TRUE(eventually([&] {
                return run.errorSoFar().find("stopping after the picture in progress") !=
                       std::string::npos;
            }));
            out.write(reinterpret_cast<const char*>(stream.data()) + half,
                      static_cast<std::streamsize>(stream.size()) - half);
        }
        const RunResult r = run.wait();
        fs::remove(pipe);
        EXPECT_EQ(r.exitCode, 130) << show(r);
        EXPECT_NE(r.out.find(" (interrupted)\n"), std::string::npos) << r.out;
        bool anyPart = false;
        const std::vector<std::string> names = pictureNames(dir, &anyPart);
        EXPECT_FALSE(anyPart);
        EXPECT_LT(names.size(), 20u) << "the signal came before the second half";
        const std::string extension = std::string(command) == "decode" ? "ppm" : "jpg";
        EXPECT_EQ(names, numbered(1, static_cast<int>(names.size()), extension));
        for (int n = 1; n <= static_cast<int>(names.size()); ++n) {
            if (extension == "ppm") {
                EXPECT_TRUE(wholePpm(frameFile(dir, n, "ppm"), 640, 480)) << n;
            } else {
                const Bytes jpeg = toolstest::readFile(frameFile(dir, n, "jpg"));
                ASSERT_GE(jpeg.size(), 4u);
                EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF) << n;
                EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9) << n;
            }
        }
    }

    // encode: stopped in the middle, FILE is not written at all.
    const std::string out = scratch / "long.mxg";
    Background encode(scratch, {"encode", "-o", out, "--size", "1280x960", "--frames", "100000"});
    ASSERT_TRUE(encode.started());
    ASSERT_TRUE(eventually([&] {
        std::error_code ignored;
        return fs::file_size(out + ".part", ignored) > 100000 && !ignored;
    }));
    encode.signal(SIGINT);
    const RunResult r = encode.wait();
    EXPECT_EQ(r.exitCode, 130) << show(r);
    EXPECT_NE(r.err.find("interrupted after"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".part"));
}

// When the number of pictures is known the progress line counts against it.
// The simulated camera sends 20 frames a second at most, so 30 pictures take
// longer than the second before the line shows.
TEST(Conventions, ProgressLineShowsTheTotalWhenKnown) {
    Scratch scratch;
    const std::string shown = runOnTerminal(
        {"demo", "--frames", "30", "--fps", "20", "--size", "64x48", "-o", scratch / "demo"});
    EXPECT_NE(shown.find("\r\033[Kdemo: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" of 30 frames, "), std::string::npos) << shown;
}

// ------------------------------------------------------------------ colour

// --colour jfif converts as every JPEG viewer does: each decoded picture
// against libjpeg-turbo's RGB of the same frame (the writer's JPEG of the
// whole picture, decoded without fancy upsampling, since the scan decoder
// lets each chroma sample cover its own pixels). The two formulas are the
// same integers, so only the IDCTs differ: by one level in a few samples,
// which a chroma factor of up to 1.772 turns into at most 3 levels of a
// channel. Nearly every value is within one level and no channel is off on
// average; the camera's own formula, the default, is off by levels on
// average (blue most), so the option visibly changes the pictures.
TEST(Colour, JfifMatchesLibjpegTurbo) {
    Scratch scratch;
    for (const char* name : {"s640x480_420", "s100x70_422", "s1920x1080_422"}) {
        SCOPED_TRACE(name);
        const Fixture& f = fixture(name);
        const std::string jfif = scratch / (std::string(name) + "-jfif");
        const std::string camera = scratch / (std::string(name) + "-camera");
        ASSERT_EQ(
            runMxpeg(scratch, {"decode", fixturePath(f), "-o", jfif, "--colour", "jfif"}).exitCode,
            0);
        ASSERT_EQ(runMxpeg(scratch, {"decode", fixturePath(f), "-o", camera}).exitCode, 0);
        // Per channel over every frame: the largest difference, the share
        // within one level, the mean difference.
        struct Tally {
            int worst = 0;
            long withinOne = 0;
            long total = 0;
            double sum[3] = {0, 0, 0};
            void add(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
                for (std::size_t i = 0; i < a.size(); ++i) {
                    const int d = std::abs(a[i] - b[i]);
                    worst = std::max(worst, d);
                    withinOne += d <= 1 ? 1 : 0;
                    sum[i % 3] += d;
                }
                total += static_cast<long>(a.size());
            }
            double share() const { return static_cast<double>(withinOne) / total; }
            double mean(int channel) const { return 3.0 * sum[channel] / total; }
        };
        Tally ours;
        Tally theirs;
        for (int n = 1; n <= f.frames; ++n) {
            const haldentest::DecodedJpeg oracle =
                haldentest::decodeJpeg(expectedJpeg(f, n - 1), haldentest::JpegOutput::RgbNearest);
            ASSERT_TRUE(oracle.ok) << oracle.error;
            int width = 0;
            int height = 0;
            const std::vector<std::uint8_t> jfifPicture =
                readPpmPixels(frameFile(jfif, n, "ppm"), width, height);
            ASSERT_EQ(width, oracle.width);
            ASSERT_EQ(height, oracle.height);
            const std::vector<std::uint8_t> cameraPicture =
                readPpmPixels(frameFile(camera, n, "ppm"), width, height);
            ASSERT_EQ(jfifPicture.size(), oracle.pixels.size());
            ASSERT_EQ(cameraPicture.size(), oracle.pixels.size());
            ours.add(jfifPicture, oracle.pixels);
            theirs.add(cameraPicture, oracle.pixels);
        }
        EXPECT_LE(ours.worst, 3);
        EXPECT_GE(ours.share(), 0.99);
        for (int c = 0; c < 3; ++c) {
            EXPECT_LT(ours.mean(c), 0.1) << "channel " << c;
        }
        EXPECT_GT(theirs.mean(2), 5.0) << "blue, camera formula";
    }
}

// The first line of a password file, at most 1024 bytes; a file that cannot
// be read or holds a longer line fails before any connection, naming it.
TEST(PasswordFile, FirstLineBoundedAndUnreadableFilesNamed) {
    Scratch scratch;
    struct Case {
        std::string name;
        std::string content; // empty name: the scratch directory itself
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"long", std::string(1025, 'a') + "\n", "long: the password is longer than 1024 bytes"},
        {"exact", std::string(1024, 'a') + "\nsecond line " + std::string(2000, 'b'), ""},
        {"crlf", "pw\r\n", ""},
        {"nul", std::string("pw\0rd\n", 6), "nul: the password's first line holds a NUL byte"},
        {"nul on a later line", std::string("pw\nx\0y\n", 7), ""},
        {"missing", "", "missing: cannot read the password file"},
        {"", "", ": cannot read the password file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.name.empty() ? scratch / "" : scratch / c.name;
        if (!c.name.empty() && c.name != "missing") {
            std::ofstream(path, std::ios::binary) << c.content;
        }
        // Nothing listens on port 1 of loopback: a password that was taken
        // gets as far as the connection, which is refused.
        const RunResult r =
            runMxpeg(scratch, {"capture", "--ip", "127.0.0.1", "--port", "1", "--user", "u",
                               "--password-file", path, "--frames", "1", "-o", scratch / "out"});
        EXPECT_NE(r.exitCode, 0) << show(r);
        if (c.expected.empty()) {
            EXPECT_EQ(r.err.find("password"), std::string::npos) << show(r);
            EXPECT_NE(r.err.find("127.0.0.1"), std::string::npos) << show(r);
        } else {
            EXPECT_NE(r.err.find(c.expected), std::string::npos) << show(r);
        }
    }
}

// ----------------------------------------------------------- segment folders

namespace {

// A folder as `mxpeg record` leaves it, with arrival times chosen here, all
// within 2026-12-25T03:00 (milliseconds after 03:00:00.000). One stream of
// 100 frames (64x48, partial frames coded against the frames before, every
// tenth frame full) cut into three segments that each begin with a full
// frame: 50 frames from 00.000 every 50 ms (to 02.450, past the next
// segment's name), 30 frames from 02.500 (named 03-00-02), then after a
// gap 20 frames from 10.000.
struct RecordedFolder {
    struct Segment {
        std::string name;
        int firstFrame;
        int frames;
        int firstMillis;
    };
    static inline const std::vector<Segment> kSegments = {
        {"2026-12-25T03-00-00Z", 0, 50, 0},
        {"2026-12-25T03-00-02Z", 50, 30, 2500},
        {"2026-12-25T03-00-10Z", 80, 20, 10000},
    };

    explicit RecordedFolder(const std::string& directory) : path(directory) {
        fs::create_directories(directory);
        mxpegwriter::WriterConfig config;
        config.width = 64;
        config.height = 48;
        config.fullFrameInterval = 10;
        mxpegwriter::StreamWriter writer(config);
        const mxpegwriter::SceneGenerator scene(64, 48, 3);
        for (const Segment& s : kSegments) {
            Bytes stream;
            std::string index;
            for (int i = 0; i < s.frames; ++i) {
                const Bytes frame = writer.encodeFrame(scene.frame(s.firstFrame + i));
                index += "{\"offset\": " + std::to_string(stream.size()) +
                         ", \"length\": " + std::to_string(frame.size()) + ", \"time\": \"" +
                         at(s.firstMillis + 50 * i) +
                         "\", \"full\": " + ((s.firstFrame + i) % 10 == 0 ? "true" : "false") +
                         ", \"ctx\": \"\"}\n";
                stream.insert(stream.end(), frame.begin(), frame.end());
            }
            toolstest::writeFile(segment(s.name), stream);
            std::ofstream(indexOf(s.name), std::ios::binary) << index;
        }
    }
    // "2026-12-25T03:00:02.500Z" for 2500.
    static std::string at(int millis) {
        char text[40];
        std::snprintf(text, sizeof text, "2026-12-25T03:%02d:%02d.%03dZ", millis / 60000,
                      millis / 1000 % 60, millis % 1000);
        return text;
    }
    std::string segment(const std::string& name) const { return path + "/" + name + ".mxg"; }
    std::string indexOf(const std::string& name) const { return path + "/" + name + ".jsonl"; }

    std::string path;
};

} // namespace

// --from (included) and --to (not included) choose frames by the host time
// of their index lines: the frames before them in their segment are decoded
// for the tiles they leave (so a ranged picture equals the same frame of the
// whole folder's decode), but are neither written nor counted; a range may
// start in a segment named after it, span segment boundaries and a gap; one
// that holds no frame fails with a clear message.
TEST(SegmentFolder, TimeRangesChooseTheFramesTheyHold) {
    Scratch scratch;
    const RecordedFolder folder(scratch / "rec");
    const RunResult whole = runMxpeg(scratch, {"decode", folder.path, "-o", scratch / "whole"});
    ASSERT_EQ(whole.exitCode, 0) << show(whole);
    ASSERT_EQ(filesIn(scratch / "whole"), 100u);
    const RunResult wholeJpeg = runMxpeg(scratch, {"tojpeg", folder.path, "-o", scratch / "wj"});
    ASSERT_EQ(wholeJpeg.exitCode, 0) << show(wholeJpeg);

    using R = RecordedFolder;
    struct Case {
        std::string from, to; // empty: not given
        int frames;
        int first; // its first frame in the whole folder (0-based)
    };
    const std::vector<Case> cases = {
        // Inside a segment, from a partial frame: 00.550 is in, 01.550 is not.
        {R::at(550), R::at(1550), 20, 11},
        // In the first segment, after the second segment's name time.
        {R::at(2200), R::at(2400), 4, 44},
        // Across the first segment boundary.
        {R::at(2300), R::at(2700), 8, 46},
        // Whole seconds.
        {"2026-12-25T03:00:01Z", "2026-12-25T03:00:02Z", 20, 20},
        // Open ends.
        {R::at(10500), "", 10, 90},
        {"", R::at(100), 2, 0},
        // Across the gap before the third segment.
        {R::at(3900), R::at(10050), 3, 78},
        // Nothing: the frame at --to is not in the range.
        {"2026-12-25T03:00:04Z", "2026-12-25T03:00:10Z", 0, 0},
        {"2026-12-25T03:01:00Z", "", 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " .. " + c.to);
        std::vector<std::string> range;
        if (!c.from.empty()) {
            range.insert(range.end(), {"--from", c.from});
        }
        if (!c.to.empty()) {
            range.insert(range.end(), {"--to", c.to});
        }
        auto command = [&](std::vector<std::string> args) {
            args.insert(args.end(), range.begin(), range.end());
            return runMxpeg(scratch, args);
        };
        const std::string pictures = scratch / ("d" + std::to_string(n));
        const std::string jpegs = scratch / ("j" + std::to_string(n));
        ++n;
        const RunResult decoded = command({"decode", folder.path, "-o", pictures});
        const RunResult converted = command({"tojpeg", folder.path, "-o", jpegs});
        const RunResult info = command({"info", folder.path});
        if (c.frames == 0) {
            for (const RunResult* r : {&decoded, &converted, &info}) {
                EXPECT_EQ(r->exitCode, 1) << show(*r);
                EXPECT_NE(r->err.find("mxpeg: " + folder.path + ": no frame in the time range "),
                          std::string::npos)
                    << r->err;
                EXPECT_NE(r->err.find("the recording's frames arrived from " + R::at(0) + " to " +
                                      R::at(10950)),
                          std::string::npos)
                    << r->err;
            }
            EXPECT_FALSE(fs::exists(pictures));
            continue;
        }
        ASSERT_EQ(decoded.exitCode, 0) << show(decoded);
        EXPECT_NE(decoded.out.find(": " + std::to_string(c.frames) + " frames, 64x48"),
                  std::string::npos)
            << decoded.out;
        ASSERT_EQ(filesIn(pictures), static_cast<std::size_t>(c.frames));
        ASSERT_EQ(converted.exitCode, 0) << show(converted);
        ASSERT_EQ(filesIn(jpegs), static_cast<std::size_t>(c.frames));
        for (int i = 0; i < c.frames; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(toolstest::readFile(frameFile(pictures, i + 1, "ppm")),
                      toolstest::readFile(frameFile(scratch / "whole", c.first + i + 1, "ppm")));
            EXPECT_EQ(toolstest::readFile(frameFile(jpegs, i + 1, "jpg")),
                      toolstest::readFile(frameFile(scratch / "wj", c.first + i + 1, "jpg")));
        }
        ASSERT_EQ(info.exitCode, 0) << show(info);
        EXPECT_NE(info.out.find("frames: " + std::to_string(c.frames) + " found, " +
                                std::to_string(c.frames) + " decoded"),
                  std::string::npos)
            << info.out;
        EXPECT_NE(info.out.find("errors: none"), std::string::npos) << info.out;
    }
}

// An index the range needs that is missing or does not describe its segment
// fails naming the file and line, before any picture is written; a range
// that needs only other segments does not read it. The time options are
// usage errors when they do not parse or --to is not after --from.
TEST(SegmentFolder, MissingOrDamagedIndexesAndBadTimesAreNamed) {
    using R = RecordedFolder;
    const std::string second = "2026-12-25T03-00-02Z";
    // The first segment's line 12 is frame 11, in the range 00.550 .. 01.550.
    const std::string line12 = R::at(550);
    struct Case {
        std::string name;
        std::function<void(const RecordedFolder&)> damage;
        std::string from, to;
        std::string expected; // empty: the range still decodes
    };
    auto editLine = [](const std::string& file, int number, const std::string& replacement) {
        std::istringstream in(slurp(file));
        std::string out;
        int at = 0;
        for (std::string line; std::getline(in, line);) {
            out += (++at == number ? replacement : line) + "\n";
        }
        std::ofstream(file, std::ios::binary) << out;
    };
    auto lineOf = [](const std::string& file, int number) {
        std::istringstream in(slurp(file));
        std::string line;
        for (int at = 0; at < number; ++at) {
            std::getline(in, line);
        }
        return line;
    };
    const std::string first = "2026-12-25T03-00-00Z";
    const std::vector<Case> cases = {
        {"missing index", [&](const R& f) { fs::remove(f.indexOf(second)); }, R::at(2600),
         R::at(2700), second + ".jsonl: cannot open the segment's index"},
        {"missing index not needed", [&](const R& f) { fs::remove(f.indexOf(second)); }, R::at(550),
         R::at(1550), ""},
        {"line that is not an index line",
         [&](const R& f) { editLine(f.indexOf(first), 5, "{\"offset\": oops}"); }, R::at(550),
         R::at(1550), first + ".jsonl: line 5: not an index line of mxpeg record"},
        {"cut last line",
         [&](const R& f) {
             std::string text = slurp(f.indexOf(first));
             text.resize(text.size() - 10);
             std::ofstream(f.indexOf(first), std::ios::binary) << text;
         },
         R::at(550), R::at(1550), first + ".jsonl: line 50: cut short (no line end)"},
        {"frame one byte short",
         [&](const R& f) {
             std::string line = lineOf(f.indexOf(first), 12);
             const std::size_t length = line.find("\"length\": ") + 10;
             const std::size_t end = line.find(',', length);
             const long shorter = std::stol(line.substr(length, end - length)) - 1;
             editLine(f.indexOf(first), 12,
                      line.substr(0, length) + std::to_string(shorter) + line.substr(end));
         },
         R::at(550), R::at(1550), first + ".jsonl: line 12: the segment holds no frame at bytes"},
        {"frame beyond the segment",
         [&](const R& f) {
             editLine(f.indexOf(first), 50,
                      "{\"offset\": 999999, \"length\": 10, \"time\": \"" + R::at(2450) +
                          "\", \"full\": false, \"ctx\": \"\"}");
         },
         R::at(550), R::at(1550),
         first + ".jsonl: line 50: bytes 999999 to 1000009 are not a frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const RecordedFolder folder(scratch / "rec");
        c.damage(folder);
        for (const std::string command : {"decode", "info"}) {
            SCOPED_TRACE(command);
            const std::string out = scratch / (command + "-out");
            std::vector<std::string> args = {command, folder.path, "--from", c.from, "--to", c.to};
            if (command == "decode") {
                args.insert(args.end(), {"-o", out});
            }
            const RunResult r = runMxpeg(scratch, args);
            if (c.expected.empty()) {
                EXPECT_EQ(r.exitCode, 0) << show(r);
                continue;
            }
            EXPECT_EQ(r.exitCode, 1) << show(r);
            EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(out));
        }
    }

    Scratch scratch;
    const RecordedFolder folder(scratch / "rec");
    const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
        {{"--from", "2026-12-25T03:00:01Z", "--to", "2026-12-25T03:00:01Z"},
         "--to must lie after --from"},
        {{"--from", "2026-12-25T03:00:02Z", "--to", "2026-12-25T03:00:01Z"},
         "--to must lie after --from"},
        {{"--from", "2026-12-25 03:00:00"}, "--from wants a UTC time"},
        {{"--to", "2026-12-25T03:00:00.1234Z"}, "--to wants a UTC time"},
        {{"--from", "2026-13-25T03:00:00Z"}, "--from wants a UTC time"},
        // Days and seconds the calendar does not have: no quiet March 2.
        {{"--from", "2026-02-30T00:00Z"}, "--from wants a UTC time"},
        {{"--from", "2026-02-29T00:00Z"}, "--from wants a UTC time"},
        {{"--to", "2026-04-31T00:00:00Z"}, "--to wants a UTC time"},
        {{"--to", "2026-12-31T23:59:60Z"}, "--to wants a UTC time"},
    };
    for (const auto& [options, message] : usage) {
        SCOPED_TRACE(options[1]);
        std::vector<std::string> args = {"decode", folder.path, "--null"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult r = runMxpeg(scratch, args);
        EXPECT_EQ(r.exitCode, 2) << show(r);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    // A leap day is a day: the range is taken (and holds no frame).
    const RunResult leapDay =
        runMxpeg(scratch, {"decode", folder.path, "--null", "--from", "2028-02-29T00:00Z"});
    EXPECT_EQ(leapDay.exitCode, 1) << show(leapDay);
    EXPECT_NE(leapDay.err.find("no frame in the time range from 2028-02-29T00:00:00.000Z"),
              std::string::npos)
        << leapDay.err;
    const RunResult file = runMxpeg(scratch, {"info", folder.segment("2026-12-25T03-00-00Z"),
                                              "--from", "2026-12-25T03:00:00Z"});
    EXPECT_EQ(file.exitCode, 2) << show(file);
    EXPECT_NE(file.err.find("--from and --to go with a segment folder"), std::string::npos)
        << file.err;
}
