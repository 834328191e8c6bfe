// Playback of recordings: `mxpeg serve --recordings DIR` over folders that
// `mxpeg record` wrote from the simulated camera in this test, checked
// against the folders' own index lines and against `mxpeg decode` of the
// same frames; a gap, a segment being written and a damaged one.
#include "ChildProcess.h"
#include "ServeSupport.h"

#include "camsim/Server.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

namespace servetest {
namespace {

namespace fs = std::filesystem;

struct Line {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::int64_t time = 0;          // ms since the epoch
    std::optional<long long> tiles; // when the line says
    std::string text;
};

std::int64_t parseTime(const std::string& text) { // 2026-12-25T03:00:00.670Z
    std::tm tm{};
    int millis = 0;
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + millis;
}

std::string timeText(std::int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

std::string quotedValue(const std::string& line, const std::string& key) {
    const auto v = jsonValue(line, key);
    return v && v->size() >= 2 ? v->substr(1, v->size() - 2) : std::string();
}

std::vector<Line> readIndex(const fs::path& path) {
    std::vector<Line> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        // The recorder writes `"key": value`; jsonValue wants `"key":value`.
        std::string compact;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!(text[i] == ' ' && i > 0 && text[i - 1] == ':')) {
                compact += text[i];
            }
        }
        Line line;
        line.offset = static_cast<std::uint64_t>(jsonNumber(compact, "offset"));
        line.length = static_cast<std::uint64_t>(jsonNumber(compact, "length"));
        line.time = parseTime(quotedValue(compact, "time"));
        if (jsonValue(compact, "tiles")) {
            line.tiles = jsonNumber(compact, "tiles");
        }
        line.text = text;
        lines.push_back(line);
    }
    return lines;
}

std::vector<fs::path> segmentsOf(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".mxg") {
            out.push_back(entry.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

fs::path indexOf(const fs::path& segment) {
    fs::path index = segment;
    return index.replace_extension(".jsonl");
}

Decoded readPpm(const fs::path& path) {
    Decoded d;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    in >> magic >> d.width >> d.height >> max;
    in.get();
    d.rgb.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 3);
    in.read(reinterpret_cast<char*>(d.rgb.data()), static_cast<std::streamsize>(d.rgb.size()));
    d.ok = magic == "P6" && max == 255 && in.good();
    return d;
}

double psnr(const Decoded& a, const Decoded& b) {
    if (!a.ok || !b.ok || a.rgb.size() != b.rgb.size()) {
        return 0;
    }
    double sum = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i) {
        const double d = double(a.rgb[i]) - double(b.rgb[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.rgb.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The numbers of the array `"key":[...]` found after `from` (null as -1).
std::vector<double> arrayOf(const std::string& json, const std::string& key, std::size_t from = 0) {
    std::vector<double> values;
    const std::size_t at = json.find("\"" + key + "\":[", from);
    if (at == std::string::npos) {
        return values;
    }
    std::stringstream items(
        json.substr(at + key.size() + 4, json.find(']', at) - at - key.size() - 4));
    for (std::string item; std::getline(items, item, ',');) {
        values.push_back(item == "null" ? -1 : std::atof(item.c_str()));
    }
    return values;
}

// How often `needle` occurs between `from` and `to`.
std::size_t occurrences(const std::string& text, const std::string& needle, std::size_t from,
                        std::size_t to) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle, from); at < to; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// The last picture file `mxpeg decode` wrote into the folder.
fs::path lastPicture(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files.empty() ? fs::path() : files.back();
}

// What `mxpeg` prints and how it ended.
struct CommandRun {
    int exit = -1;
    std::string output;
};
CommandRun mxpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{MXPEG_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Child child(argv, true, {}, true);
    CommandRun run;
    run.output = child.allOutput(120000ms);
    run.exit = child.signalAndWait(0, 60000ms);
    return run;
}

// Rewrites every index line through `change` (line number from 1).
void rewriteIndex(const fs::path& index,
                  const std::function<std::string(std::size_t, const std::string&)>& change) {
    std::vector<std::string> lines;
    {
        std::ifstream in(index);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
    }
    std::ofstream out(index, std::ios::trunc);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out << change(i + 1, lines[i]) << "\n";
    }
}

// One recording made once for the suite: the simulated camera (320x240, 20
// frames a second, a full frame every 10) recorded for 8 s in segments of
// 2 s, as DIR/cam; copies of it with a gap (its last segment moved an hour
// on, with a "tiles" count in every index line), a segment being written
// (its last segment as .part, cut inside a frame), and a damaged segment
// (a frame's scan data overwritten, an index line broken). Then `mxpeg
// serve --recordings DIR` on it.
class Playback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_scratch = new haldentest::Scratch();
        const fs::path root = s_scratch->path() / "recordings";
        camsim::ServerConfig camera;
        camera.scene.width = 320;
        camera.scene.height = 240;
        camera.scene.fullFrameInterval = 10;
        camera.fps = 20;
        camsim::Server server(camera);
        const CommandRun record =
            mxpeg({"record", "--ip", "127.0.0.1", "--port", std::to_string(server.port()), "-o",
                   (root / "cam").string(), "--segment", "2s", "--seconds", "8", "-q"});
        ASSERT_EQ(record.exit, 0) << record.output;
        const auto segments = segmentsOf(root / "cam");
        ASSERT_GE(segments.size(), 3u);

        // An hour's gap before the last segment, and index lines without
        // the tiles key (as a recorder that does not count them writes).
        fs::copy(root / "cam", root / "gappy");
        const auto gappy = segmentsOf(root / "gappy");
        const std::regex tilesKey(", \"tiles\": [0-9]+");
        for (const fs::path& segment : gappy) {
            rewriteIndex(indexOf(segment), [&](std::size_t, const std::string& line) {
                return std::regex_replace(line, tilesKey, "");
            });
        }
        const fs::path last = gappy.back();
        rewriteIndex(indexOf(last), [](std::size_t, const std::string& line) {
            const std::string time = quotedValue(
                [&] {
                    std::string c = line;
                    c.erase(std::remove(c.begin(), c.end(), ' '), c.end());
                    return c;
                }(),
                "time");
            const std::string moved = timeText(parseTime(time) + 3600 * 1000);
            std::string out = line;
            out.replace(out.find(time), time.size(), moved);
            return out;
        });
        const std::string name = last.stem().string(); // 2027-01-03T07-57-34Z
        std::string movedName =
            timeText(parseTime(name.substr(0, 10) + "T" + name.substr(11, 2) + ":" +
                               name.substr(14, 2) + ":" + name.substr(17, 2) + ".000Z") +
                     3600 * 1000);
        movedName = movedName.substr(0, 19) + "Z";
        std::replace(movedName.begin() + 11, movedName.end(), ':', '-');
        fs::rename(last, root / "gappy" / (movedName + ".mxg"));
        fs::rename(indexOf(last), root / "gappy" / (movedName + ".jsonl"));

        // The last segment being written: cut in the middle of a frame.
        fs::copy(root / "cam", root / "writing");
        const fs::path open = segmentsOf(root / "writing").back();
        const auto openLines = readIndex(indexOf(open));
        const Line& cutFrame = openLines[openLines.size() / 2];
        fs::resize_file(open, cutFrame.offset + cutFrame.length / 2);
        rewriteIndex(indexOf(open), [&](std::size_t n, const std::string& line) {
            return n <= openLines.size() / 2 + 1 ? line : std::string();
        });
        fs::rename(open, open.string() + ".part");
        fs::rename(indexOf(open), indexOf(open).string() + ".part");
        s_partWhole = openLines.size() / 2; // whole frames left in it
        s_partLastWhole = openLines[s_partWhole - 1].time;

        // A damaged middle segment: one frame's scan data overwritten, and
        // its index broken after 3/4 of its lines.
        fs::copy(root / "cam", root / "damaged");
        const fs::path broken = segmentsOf(root / "damaged")[1];
        const auto brokenLines = readIndex(indexOf(broken));
        {
            const Line& hit = brokenLines[brokenLines.size() / 2];
            std::fstream file(broken, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(hit.offset + hit.length - 40));
            const std::string junk(20, '\xFF');
            file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
        const std::size_t keep = brokenLines.size() * 3 / 4;
        rewriteIndex(indexOf(broken), [&](std::size_t n, const std::string& line) {
            return n == keep + 1 ? std::string("{\"offset\": oops") : line;
        });
        s_brokenSegment = broken.filename().string();
        s_brokenKept = keep;

        s_root = root;
        s_serve = new Child({MXPEG_PATH, "serve", "--recordings", root.string(), "--listen",
                             "127.0.0.1:0", "--seconds", "600"},
                            true);
        const std::string line = s_serve->firstLine(60000ms);
        const std::size_t colon = line.rfind(':');
        ASSERT_NE(line.find("http://"), std::string::npos) << line;
        s_port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
    }
    static void TearDownTestSuite() {
        delete s_serve;
        s_serve = nullptr;
        delete s_scratch;
        s_scratch = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_port, 0) << "no recording or no server"; }

    // Every index line of a camera's complete segments, in order.
    static std::vector<Line> linesOf(const std::string& camera) {
        std::vector<Line> all;
        for (const fs::path& segment : segmentsOf(s_root / camera)) {
            const auto lines = readIndex(indexOf(segment));
            all.insert(all.end(), lines.begin(), lines.end());
        }
        return all;
    }
    static Response fetch(const std::string& path) {
        Connection c(s_port);
        c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s_port) +
               "\r\n\r\n");
        c.readToEnd(60000ms);
        return parseResponse(c.text(), c.closed());
    }
    static std::string at(const std::string& camera, std::int64_t time) {
        return "/camera/" + camera + "/at.jpg?time=" + timeText(time);
    }

    static haldentest::Scratch* s_scratch;
    static Child* s_serve;
    static fs::path s_root;
    static std::uint16_t s_port;
    static std::size_t s_partWhole;
    static std::int64_t s_partLastWhole;
    static std::string s_brokenSegment;
    static std::size_t s_brokenKept;
};
haldentest::Scratch* Playback::s_scratch = nullptr;
Child* Playback::s_serve = nullptr;
fs::path Playback::s_root;
std::uint16_t Playback::s_port = 0;
std::size_t Playback::s_partWhole = 0;
std::int64_t Playback::s_partLastWhole = 0;
std::string Playback::s_brokenSegment;
std::size_t Playback::s_brokenKept = 0;

TEST_F(Playback, RecordingsJsonGivesTheSpansSegmentsFramesAndActivityOfTheIndexLines) {
    const std::vector<Line> lines = linesOf("cam");
    ASSERT_GT(lines.size(), 100u);
    const std::int64_t from = lines.front().time - 60000;
    const std::int64_t to = lines.back().time + 60000;
    const Response all = fetch("/camera/cam/recordings.json?from=" + timeText(from) +
                               "&to=" + timeText(to) + "&buckets=12&frames=5");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(jsonNumber(all.body, "frames"), static_cast<long long>(lines.size()));
    // One span from the first frame to the last, every segment with its
    // count and times.
    const std::size_t spans = all.body.find("\"spans\":[");
    EXPECT_EQ(jsonValue(all.body, "first", spans), "\"" + timeText(lines.front().time) + "\"");
    EXPECT_EQ(occurrences(all.body, "{\"first\"", spans, all.body.find("\"segments\"")), 1u)
        << "one span";
    std::size_t at = all.body.find("\"segments\":[");
    for (const fs::path& segment : segmentsOf(s_root / "cam")) {
        const auto own = readIndex(indexOf(segment));
        at = all.body.find("\"file\":\"" + segment.filename().string() + "\"", at);
        ASSERT_NE(at, std::string::npos) << segment;
        EXPECT_EQ(jsonNumber(all.body.substr(at), "frames"), static_cast<long long>(own.size()));
        EXPECT_EQ(jsonValue(all.body, "first", at), "\"" + timeText(own.front().time) + "\"");
        EXPECT_EQ(jsonValue(all.body, "last", at), "\"" + timeText(own.back().time) + "\"");
        EXPECT_EQ(jsonValue(all.body, "writing", at), "false");
        EXPECT_EQ(jsonValue(all.body, "damaged", at), "null");
    }
    // The listed frames are the first index lines, with their tiles.
    const std::size_t listed = all.body.find("\"listed\":[");
    for (std::size_t i = 0, p = listed; i < 5; ++i) {
        p = all.body.find("\"time\":", p) + 1;
        EXPECT_EQ(jsonValue(all.body, "time", p - 1), "\"" + timeText(lines[i].time) + "\"");
        EXPECT_EQ(jsonValue(all.body, "tiles", p),
                  lines[i].tiles ? std::to_string(*lines[i].tiles) : "null");
    }
    EXPECT_EQ(jsonValue(all.body, "more_frames"), "true");
    // The activity's buckets count every frame once; their tiles are the
    // mean over their frames' index lines.
    const std::size_t activity = all.body.find("\"activity\"");
    const std::vector<double> buckets = arrayOf(all.body, "frames", activity);
    const std::vector<double> tiles = arrayOf(all.body, "tiles", activity);
    ASSERT_EQ(buckets.size(), 12u);
    ASSERT_EQ(tiles.size(), 12u);
    const double bucket = static_cast<double>(to - from) / 12;
    std::vector<double> frameCount(12, 0), tileSum(12, 0), tileCount(12, 0);
    for (const Line& line : lines) {
        const auto b = static_cast<std::size_t>(static_cast<double>(line.time - from) / bucket);
        frameCount[b] += 1;
        if (line.tiles) {
            tileSum[b] += static_cast<double>(*line.tiles);
            tileCount[b] += 1;
        }
    }
    for (std::size_t b = 0; b < 12; ++b) {
        EXPECT_EQ(buckets[b], frameCount[b]) << "bucket " << b;
        EXPECT_NEAR(tiles[b], tileCount[b] > 0 ? tileSum[b] / tileCount[b] : -1, 0.06)
            << "bucket " << b;
    }

    // The copy with an hour's gap and no tiles in its index: two spans,
    // frames counted the same, tiles unknown.
    const std::vector<Line> gappy = linesOf("gappy");
    const Response split = fetch("/camera/gappy/recordings.json?from=" + timeText(from) +
                                 "&to=" + timeText(to + 7200 * 1000) + "&frames=3&buckets=1");
    ASSERT_EQ(split.status, 200) << split.body;
    EXPECT_EQ(jsonNumber(split.body, "frames"), static_cast<long long>(gappy.size()));
    EXPECT_EQ(occurrences(split.body, "{\"first\"", split.body.find("\"spans\""),
                          split.body.find("\"segments\"")),
              2u);
    EXPECT_EQ(jsonValue(split.body, "tiles", split.body.find("\"listed\":[")), "null");
    EXPECT_EQ(arrayOf(split.body, "tiles", split.body.find("\"activity\"")),
              std::vector<double>{-1});

    // Bad requests are refused in words; an unknown camera is 404.
    EXPECT_EQ(fetch("/camera/cam/recordings.json?from=yesterday").status, 400);
    EXPECT_EQ(
        fetch("/camera/cam/recordings.json?from=" + timeText(to) + "&to=" + timeText(from)).status,
        400);
    EXPECT_EQ(fetch("/camera/nobody/recordings.json").status, 404);
    const int escape = fetch("/camera/..%2F/recordings.json").status;
    EXPECT_TRUE(escape == 400 || escape == 404) << escape << ": no way out of the folder";
}

// The picture of a time is the last frame at or before it, exactly as a
// decode of the recording gives that frame (compared after JPEG within its
// loss, and apart from a neighbouring frame of the moving scene), in the
// order a viewer asks: forward in one segment (the kept decoder goes on),
// back in it (decoded again from its start), another segment, a time
// between two frames, the last frame, and before the first.
TEST_F(Playback, AtJpegIsTheLastFrameAtOrBeforeTheTimeAsTheRecordingDecodes) {
    const std::vector<Line> lines = linesOf("cam");
    const std::size_t n = lines.size();
    struct Case {
        std::size_t frame;   // 0-based over the folder
        std::int64_t offset; // ms after that frame's time
    };
    const std::vector<Case> cases = {{n / 2, 0},  {n / 2 + 7, 0}, {n / 2 - 5, 0}, {n / 5, 0},
                                     {n / 3, 20}, {n - 1, 0},     {n - 1, 5000}};
    int run = 0;
    for (Case c : cases) {
        ++run;
        // Of lines with one time (a whole picture the recorder made at a
        // segment's start, then the camera's frame) the last is the picture.
        while (c.frame + 1 < n && lines[c.frame + 1].time == lines[c.frame].time) {
            ++c.frame;
        }
        SCOPED_TRACE("frame " + std::to_string(c.frame) + " + " + std::to_string(c.offset) + " ms");
        const Line& line = lines[c.frame];
        ASSERT_LT(line.time + c.offset, c.frame + 1 < n ? lines[c.frame + 1].time : INT64_MAX);
        Response picture = fetch(at("cam", line.time + c.offset));
        ASSERT_EQ(picture.status, 200) << picture.body;
        EXPECT_EQ(picture.headers["x-picture-time"], timeText(line.time));
        const Decoded shown =
            decodeJpeg(std::vector<std::uint8_t>(picture.body.begin(), picture.body.end()));
        ASSERT_TRUE(shown.ok);

        const fs::path out = s_scratch->path() / ("decoded-" + std::to_string(run));
        const CommandRun decode =
            mxpeg({"decode", (s_root / "cam").string(), "--from", timeText(line.time), "--to",
                   timeText(line.time + 1), "-o", out.string(), "-q"});
        ASSERT_EQ(decode.exit, 0) << decode.output;
        const Decoded expected = readPpm(lastPicture(out));
        ASSERT_TRUE(expected.ok);
        EXPECT_GT(psnr(shown, expected), 30.0) << "the frame as decoding the recording gives it";
        if (c.frame >= 10) {
            const CommandRun other = mxpeg({"decode", (s_root / "cam").string(), "--from",
                                            timeText(lines[c.frame - 10].time), "--to",
                                            timeText(lines[c.frame - 10].time + 1), "-o",
                                            (out.string() + "-before"), "-q"});
            ASSERT_EQ(other.exit, 0) << other.output;
            EXPECT_LT(psnr(shown, readPpm(lastPicture(out.string() + "-before"))),
                      psnr(shown, expected) - 3)
                << "a frame half a second earlier is told apart";
        }
    }
    // A whole-second time, as status.json's times less their milliseconds.
    const std::string second = timeText(lines.back().time / 1000 * 1000 + 1000);
    Response whole = fetch("/camera/cam/at.jpg?time=" + second.substr(0, 19) + "Z");
    EXPECT_EQ(whole.status, 200) << second;
    EXPECT_EQ(whole.headers["x-picture-time"], timeText(lines.back().time));
    const Response before = fetch(at("cam", lines.front().time - 1));
    EXPECT_EQ(before.status, 404);
    EXPECT_NE(before.body.find("no frame at or before"), std::string::npos) << before.body;
    EXPECT_EQ(fetch("/camera/cam/at.jpg?time=2026-02-30T00:00:00Z").status, 400);
    EXPECT_EQ(fetch("/camera/cam/at.jpg").status, 400);
}

// The parts of a playback come at the index times' pace (within 10 %) at
// 1x and 4x, each with an index time, in order; the stream ends after the
// recording's last frame.
TEST_F(Playback, PlaybackIsPacedByTheIndexTimes) {
    const std::vector<Line> lines = linesOf("cam");
    for (const int speed : {1, 4}) {
        SCOPED_TRACE("speed " + std::to_string(speed));
        const std::size_t first = speed == 1 ? lines.size() / 4 : 0;
        StreamClient stream(s_port,
                            "/camera/cam/playback.mjpeg?from=" + timeText(lines[first].time) +
                                "&speed=" + std::to_string(speed));
        std::vector<Clock::time_point> arrived;
        std::vector<std::int64_t> times;
        // About three seconds of playback, or the whole of it at 4x.
        const std::size_t wanted = speed == 1 ? 60 : lines.size();
        while (times.size() < wanted && stream.readParts(times.size() + 1, 60000ms)) {
            arrived.push_back(Clock::now());
            // One read may bring several parts: each is taken once, in order.
            times.push_back(
                parseTime(stream.reader().parts()[times.size()].headers["x-picture-time"]));
        }
        ASSERT_GE(times.size(), wanted * 2 / 3) << "parts may be skipped, not most of them";
        for (std::size_t i = 0; i < times.size(); ++i) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const Line& l) { return l.time == times[i]; }))
                << "part " << i << " is no recorded frame";
            if (i > 0) {
                EXPECT_GT(times[i], times[i - 1]) << "in order, one picture per time";
            }
        }
        EXPECT_EQ(times.front(), lines[first].time);
        const double recorded = static_cast<double>(times.back() - times.front()) / speed;
        const double played =
            std::chrono::duration<double, std::milli>(arrived.back() - arrived.front()).count();
        EXPECT_NEAR(played, recorded, recorded * 0.10)
            << "played " << played << " ms for " << recorded << " ms of recording";
        if (speed == 4) {
            EXPECT_EQ(times.back(), lines.back().time) << "played to the end";
            stream.connection().readToEnd(60000ms);
            EXPECT_TRUE(stream.connection().closed()) << "the stream ends with the recording";
        }
    }
    EXPECT_EQ(fetch("/camera/cam/playback.mjpeg?from=" + timeText(lines.front().time) + "&speed=3")
                  .status,
              400);
    EXPECT_EQ(fetch("/camera/cam/playback.mjpeg?from=" + timeText(lines.back().time + 1)).status,
              404);
}

// A few playbacks at once, then 503: workers are bounded.
TEST_F(Playback, PlaybacksBeyondTheBoundAreRefusedWithRetryAfter) {
    const std::vector<Line> lines = linesOf("cam");
    std::vector<std::unique_ptr<StreamClient>> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_unique<StreamClient>(
            s_port, "/camera/cam/playback.mjpeg?from=" + timeText(lines.front().time)));
        ASSERT_TRUE(streams.back()->readParts(1, 60000ms));
    }
    // The four play for the recording's 8 s at 1x: still running now.
    Response refused = fetch("/camera/cam/playback.mjpeg?from=" + timeText(lines.front().time));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.headers["retry-after"], "1");
    EXPECT_EQ(fetch(at("cam", lines[3].time)).status, 200) << "pictures have workers of their own";
    streams.clear();
    EXPECT_TRUE(eventually(
        [&] {
            return fetch("/camera/cam/playback.mjpeg?from=" + timeText(lines.back().time)).status ==
                   200;
        },
        60000ms))
        << "the workers of closed playbacks end";
}

// A time in a gap gives the frame before it; a segment being written gives
// its whole frames; a damaged segment its whole frames or a clear error,
// and the server goes on. A new camera folder is seen without a restart.
TEST_F(Playback, GapsSegmentsBeingWrittenAndDamagedSegments) {
    const std::vector<Line> gappy = linesOf("gappy");
    const auto gapStart =
        std::adjacent_find(gappy.begin(), gappy.end(),
                           [](const Line& a, const Line& b) { return b.time - a.time > 60000; });
    ASSERT_NE(gapStart, gappy.end());
    Response inGap = fetch(at("gappy", gapStart->time + 600000));
    ASSERT_EQ(inGap.status, 200) << inGap.body;
    EXPECT_EQ(inGap.headers["x-picture-time"], timeText(gapStart->time)) << "the frame before";
    Response after = fetch(at("gappy", (gapStart + 1)->time));
    EXPECT_EQ(after.headers["x-picture-time"], timeText((gapStart + 1)->time));

    // The .part: listed as being written with its whole frames; its last
    // whole frame is the newest picture; a playback ends with it.
    const std::vector<Line> complete = linesOf("writing");
    const Response listing =
        fetch("/camera/writing/recordings.json?from=" + timeText(complete.front().time - 1000) +
              "&to=" + timeText(s_partLastWhole + 60000));
    ASSERT_EQ(listing.status, 200);
    const std::size_t part = listing.body.find(".mxg.part\"");
    ASSERT_NE(part, std::string::npos) << listing.body;
    EXPECT_EQ(jsonNumber(listing.body.substr(part), "frames"), static_cast<long long>(s_partWhole));
    EXPECT_EQ(jsonValue(listing.body, "writing", part), "true");
    EXPECT_EQ(jsonNumber(listing.body, "frames"),
              static_cast<long long>(complete.size() + s_partWhole));
    Response newest = fetch(at("writing", s_partLastWhole + 60000));
    ASSERT_EQ(newest.status, 200) << newest.body;
    EXPECT_EQ(newest.headers["x-picture-time"], timeText(s_partLastWhole));
    StreamClient tail(s_port, "/camera/writing/playback.mjpeg?speed=8&from=" +
                                  timeText(s_partLastWhole - 1000));
    std::string lastTime;
    while (tail.readParts(tail.reader().parts().size() + 1, 60000ms)) {
        lastTime = tail.reader().parts().back().headers["x-picture-time"];
    }
    EXPECT_EQ(lastTime, timeText(s_partLastWhole)) << "the playback ends with the last whole frame";

    // The damaged segment: said so, its frames up to the broken index line;
    // every picture of it a picture or a clear error.
    const Response damaged =
        fetch("/camera/damaged/recordings.json?from=" + timeText(complete.front().time - 1000) +
              "&to=" + timeText(complete.back().time + 1000));
    ASSERT_EQ(damaged.status, 200);
    const std::size_t broken = damaged.body.find("\"file\":\"" + s_brokenSegment + "\"");
    ASSERT_NE(broken, std::string::npos) << damaged.body;
    EXPECT_EQ(jsonNumber(damaged.body.substr(broken), "frames"),
              static_cast<long long>(s_brokenKept));
    EXPECT_NE(jsonValue(damaged.body, "damaged", broken), "null");
    const auto brokenLines =
        readIndex(s_root / "cam" / fs::path(s_brokenSegment).replace_extension(".jsonl"));
    for (std::size_t i = 0; i < brokenLines.size(); i += 3) {
        Response picture = fetch(at("damaged", brokenLines[i].time));
        EXPECT_TRUE(picture.status == 200 || (picture.status == 500 && !picture.body.empty()))
            << i << ": " << picture.statusLine << " " << picture.body;
        if (picture.status == 200) {
            EXPECT_LE(parseTime(picture.headers["x-picture-time"]), brokenLines[i].time);
        }
    }
    StreamClient through(s_port, "/camera/damaged/playback.mjpeg?speed=8&from=" +
                                     timeText(brokenLines.front().time));
    while (through.readParts(through.reader().parts().size() + 1, 60000ms)) {
    }
    EXPECT_GT(through.reader().parts().size(), s_brokenKept / 2);
    EXPECT_EQ(fetch("/status.json").status, 200) << "the server goes on";

    // A camera folder made now is served without a restart.
    fs::copy(s_root / "cam", s_root / "later");
    EXPECT_TRUE(eventually(
        [&] { return fetch("/status.json").body.find("\"later\"") != std::string::npos; },
        60000ms));
    EXPECT_EQ(fetch(at("later", linesOf("later")[5].time)).status, 200);
}

// An export over HTTP is the clip `mxpeg export` writes of the same range
// (mxg: byte for byte; mkv: a Matroska stream of a size no file rewrite
// gives), offered as a download; a range without a frame, a bad format or
// time, and a camera without recording are refused before any byte.
TEST_F(Playback, ExportGivesTheClipOfTheCommandForTheRange) {
    const auto lines = linesOf("cam");
    ASSERT_GT(lines.size(), 60u);
    const std::string from = timeText(lines[5].time);
    const std::string to = timeText(lines[50].time);
    const fs::path local = s_scratch->path() / "local.mxg";
    const CommandRun exported = mxpeg({"export", (s_root / "cam").string(), "--from", from, "--to",
                                       to, "-o", local.string(), "-q"});
    ASSERT_EQ(exported.exit, 0) << exported.output;

    const Response mxg = fetch("/camera/cam/export?from=" + from + "&to=" + to + "&format=mxg");
    ASSERT_EQ(mxg.status, 200) << mxg.body.substr(0, 200);
    EXPECT_EQ(mxg.headers.at("content-type"), "video/x-mxpeg");
    EXPECT_NE(mxg.headers.at("content-disposition").find("attachment; filename=\"cam-"),
              std::string::npos);
    EXPECT_EQ(mxg.body, haldentest::slurp(local)) << "the endpoint's clip is the command's";

    const Response mkv = fetch("/camera/cam/export?from=" + from + "&to=" + to);
    ASSERT_EQ(mkv.status, 200);
    EXPECT_EQ(mkv.headers.at("content-type"), "video/x-matroska") << "mkv is the default";
    ASSERT_GT(mkv.body.size(), 4u);
    EXPECT_EQ(mkv.body.substr(0, 4), std::string("\x1A\x45\xDF\xA3", 4)) << "an EBML header";

    const std::string after = timeText(lines.back().time + 10000);
    const std::string later = timeText(lines.back().time + 20000);
    EXPECT_EQ(fetch("/camera/cam/export?from=" + after + "&to=" + later).status, 404);
    EXPECT_EQ(fetch("/camera/cam/export?from=" + from + "&to=" + to + "&format=avi").status, 400);
    EXPECT_EQ(fetch("/camera/cam/export?from=" + to + "&to=" + from).status, 400);
    EXPECT_EQ(fetch("/camera/cam/export?from=" + from).status, 400);
    EXPECT_EQ(fetch("/camera/nobody/export?from=" + from + "&to=" + to).status, 404);

    // A folder of the archive named with a quote and a line break names no
    // header of its own: the download's file name keeps plain bytes only.
    fs::copy(s_root / "cam", s_root / "odd\"\r\nX-Injected: 1");
    const Response odd = fetch("/camera/odd%22%0D%0AX-Injected%3A%201/export?from=" + from +
                               "&to=" + to + "&format=mxg");
    ASSERT_EQ(odd.status, 200) << odd.body.substr(0, 200);
    for (const auto& [name, value] : odd.headers) {
        EXPECT_TRUE(name == "content-type" || name == "content-disposition" ||
                    name == "cache-control" || name == "connection")
            << "a header of the folder's name: " << name;
    }
    const std::string disposition = odd.headers.at("content-disposition");
    EXPECT_EQ(disposition.rfind(".mxg\""), disposition.size() - 5) << disposition;
    EXPECT_EQ(std::count(disposition.begin(), disposition.end(), '"'), 2) << disposition;
    EXPECT_EQ(odd.body, haldentest::slurp(local));
}

} // namespace
} // namespace servetest
