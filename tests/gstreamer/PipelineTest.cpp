// The plug-in's elements in pipelines, in this process through libgstreamer
// (the pipelines are those of gst-launch-1.0 lines), against the simulated
// camera on loopback; what they give is compared byte for byte with what
// `mxpeg capture` and `mxpeg decode` write for the same stream.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <camsim/Server.h>

#include "mainjob/ProgramRunner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using haldentest::Scratch;
using haldentest::slurp;
using mainjob::Child;
using mainjob::Finished;
using mainjob::runMxpeg;

// Generous: a loaded machine runs several suites at once.
constexpr GstClockTime kDeadline = 60 * GST_SECOND;

void initGstreamer() {
    static const bool done = [] {
        g_setenv("GST_PLUGIN_PATH", GSTHALDEN_PLUGIN_DIR, TRUE);
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)done;
}

// A picture as a sink received it: its rows without padding, its caps, its
// time and the camera's meta.
struct Picture {
    std::string rgb;
    int width = 0;
    int height = 0;
    int fpsN = 0;
    int fpsD = 0;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    std::optional<std::string> ctx;
    std::optional<guint64> sequence;
};

Picture pictureOf(GstSample* sample) {
    Picture p;
    GstVideoInfo info;
    EXPECT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    p.width = GST_VIDEO_INFO_WIDTH(&info);
    p.height = GST_VIDEO_INFO_HEIGHT(&info);
    p.fpsN = GST_VIDEO_INFO_FPS_N(&info);
    p.fpsD = GST_VIDEO_INFO_FPS_D(&info);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    p.pts = GST_BUFFER_PTS(buffer);
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        const auto* rows = static_cast<const char*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        const auto stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
        for (int y = 0; y < p.height; ++y) {
            p.rgb.append(rows + static_cast<std::size_t>(y) * stride,
                         static_cast<std::size_t>(p.width) * 3);
        }
        gst_video_frame_unmap(&frame);
    } else {
        ADD_FAILURE() << "cannot map a picture";
    }
    if (GstCustomMeta* meta = gst_buffer_get_custom_meta(buffer, "HaldenFrameMeta")) {
        const GstStructure* s = gst_custom_meta_get_structure(meta);
        if (const gchar* ctx = gst_structure_get_string(s, "ctx")) {
            p.ctx = ctx;
        }
        guint64 sequence = 0;
        if (gst_structure_get_uint64(s, "sequence", &sequence)) {
            p.sequence = sequence;
        }
    }
    return p;
}

class Pipeline {
public:
    explicit Pipeline(const std::string& description) {
        initGstreamer();
        GError* error = nullptr;
        m_pipeline = gst_parse_launch(description.c_str(), &error);
        if (error != nullptr) {
            ADD_FAILURE() << description << ": " << error->message;
            g_clear_error(&error);
        }
        m_bus = m_pipeline != nullptr ? gst_element_get_bus(m_pipeline) : nullptr;
    }
    ~Pipeline() {
        if (m_pipeline != nullptr) {
            gst_element_set_state(m_pipeline, GST_STATE_NULL);
            gst_object_unref(m_bus);
            gst_object_unref(m_pipeline);
        }
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    bool valid() const { return m_pipeline != nullptr; }
    GstElement* get() const { return m_pipeline; }
    GstStateChangeReturn play() { return gst_element_set_state(m_pipeline, GST_STATE_PLAYING); }

    // The next error or end of stream on the bus (null at the deadline).
    GstMessage* waitForEnd(GstClockTime timeout = kDeadline) {
        return gst_bus_timed_pop_filtered(
            m_bus, timeout, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    }
    bool anyErrorPosted() {
        GstMessage* m = gst_bus_pop_filtered(m_bus, GST_MESSAGE_ERROR);
        const bool posted = m != nullptr;
        if (posted) {
            gst_message_unref(m);
        }
        return posted;
    }

    // Every picture the appsink named "sink" gets up to the end of stream;
    // fails on an error, or when none comes within the deadline.
    std::vector<Picture> pullAll() {
        std::vector<Picture> pictures;
        GstElement* sink = gst_bin_get_by_name(GST_BIN(m_pipeline), "sink");
        if (sink == nullptr) {
            ADD_FAILURE() << "no element named sink";
            return pictures;
        }
        EXPECT_NE(play(), GST_STATE_CHANGE_FAILURE);
        for (;;) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kDeadline);
            if (sample == nullptr) {
                EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink)))
                    << "no picture within the deadline after " << pictures.size();
                break;
            }
            pictures.push_back(pictureOf(sample));
            gst_sample_unref(sample);
        }
        gst_object_unref(sink);
        EXPECT_FALSE(anyErrorPosted());
        return pictures;
    }

private:
    GstElement* m_pipeline = nullptr;
    GstBus* m_bus = nullptr;
};

// The pixel bytes of a binary PPM file (P6, maxval 255).
struct Ppm {
    int width = 0;
    int height = 0;
    std::string rgb;
};

Ppm readPpm(const fs::path& path) {
    const std::string file = slurp(path);
    static const std::regex head("^P6\\s+(\\d+)\\s+(\\d+)\\s+255\\s");
    std::smatch m;
    Ppm ppm;
    if (!std::regex_search(file, m, head)) {
        ADD_FAILURE() << path << " is no PPM file";
        return ppm;
    }
    ppm.width = std::stoi(m[1]);
    ppm.height = std::stoi(m[2]);
    ppm.rgb = file.substr(static_cast<std::size_t>(m.length(0)));
    return ppm;
}

std::string frameFile(const fs::path& directory, std::size_t number) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06zu.ppm", number);
    return (directory / name).string();
}

// Pictures against the PPM files frame-000001.ppm... of a folder.
void expectPicturesEqualFiles(const std::vector<Picture>& pictures, const fs::path& directory) {
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const Ppm ppm = readPpm(frameFile(directory, i + 1));
        SCOPED_TRACE("picture " + std::to_string(i + 1));
        EXPECT_EQ(pictures[i].width, ppm.width);
        EXPECT_EQ(pictures[i].height, ppm.height);
        EXPECT_TRUE(pictures[i].rgb == ppm.rgb) << "the pixels differ";
    }
}

std::string port(const camsim::Server& camera) {
    return std::to_string(camera.port());
}

camsim::ServerConfig cameraOf(int width, int height) {
    camsim::ServerConfig config;
    config.scene.width = width;
    config.scene.height = height;
    return config;
}

// A stream of two sizes: 320x240 with partial frames, then 160x96.
fs::path twoSizeStream(const Scratch& scratch) {
    const fs::path a = scratch.path() / "a.mxg", b = scratch.path() / "b.mxg";
    EXPECT_EQ(runMxpeg(scratch, {"encode", "-q", "-o", a, "--size", "320x240", "--frames", "30",
                                 "--partial"})
                  .exitCode,
              0);
    EXPECT_EQ(runMxpeg(scratch,
                       {"encode", "-q", "-o", b, "--size", "160x96", "--frames", "25", "--partial"})
                  .exitCode,
              0);
    const fs::path both = scratch.path() / "ab.mxg";
    std::ofstream(both, std::ios::binary) << slurp(a) << slurp(b);
    return both;
}

// The CTX texts `mxpeg capture` recorded, by picture, from its pictures.jsonl.
std::vector<std::string> capturedCtx(const fs::path& directory) {
    std::vector<std::string> texts;
    std::istringstream lines(slurp(directory / "pictures.jsonl"));
    static const std::regex ctx("\"ctx\": \"((?:[^\"\\\\]|\\\\.)*)\"");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        std::string text;
        if (std::regex_search(line, m, ctx)) {
            text = std::regex_replace(m[1].str(), std::regex("\\\\n"), "\n");
        }
        texts.push_back(text);
    }
    return texts;
}

// haldensrc num-buffers=50 gives the 50 pictures `mxpeg capture --format ppm`
// writes for the same camera, with the camera's size and frame rate in the
// caps, arrival times that grow, and each picture's own CTX text and number
// in its meta.
TEST(HaldenSrc, GivesThePicturesMxpegCaptureWrites) {
    Scratch scratch;
    camsim::Server camera(cameraOf(320, 240));
    const fs::path captured = scratch.path() / "capture";
    const Finished capture =
        runMxpeg(scratch, {"capture", "-q", "--ip", "127.0.0.1", "--port", port(camera), "--frames",
                           "50", "--fps", "25", "--format", "ppm", "-o", captured});
    ASSERT_EQ(capture.exitCode, 0) << capture.show();

    Pipeline pipeline("haldensrc ip=127.0.0.1 port=" + port(camera) +
                      " fps=25 num-buffers=50 ! appsink name=sink sync=false");
    ASSERT_TRUE(pipeline.valid());
    const std::vector<Picture> pictures = pipeline.pullAll();
    ASSERT_EQ(pictures.size(), 50u);
    expectPicturesEqualFiles(pictures, captured);
    const std::vector<std::string> ctx = capturedCtx(captured);
    ASSERT_EQ(ctx.size(), 50u);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i + 1));
        EXPECT_EQ(pictures[i].fpsN, 25);
        EXPECT_EQ(pictures[i].fpsD, 1);
        EXPECT_EQ(pictures[i].sequence, std::optional<guint64>(i + 1));
        EXPECT_EQ(pictures[i].ctx, std::optional<std::string>(ctx[i]));
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(pictures[i].pts));
        if (i > 0) {
            EXPECT_GT(pictures[i].pts, pictures[i - 1].pts);
        }
    }
    EXPECT_NE(ctx[0], ""); // the camera's first frame carries a text
}

// A camera whose stream changes size: the caps follow, and the pictures are
// those `mxpeg decode` makes of the stream the camera replays.
TEST(HaldenSrc, RenegotiatesWhenTheCameraChangesSize) {
    Scratch scratch;
    const fs::path stream = twoSizeStream(scratch);
    const fs::path decoded = scratch.path() / "decoded";
    ASSERT_EQ(
        runMxpeg(scratch, {"decode", "-q", stream, "--format", "ppm", "-o", decoded}).exitCode, 0);
    camsim::ServerConfig config;
    config.inputFile = stream.string();
    camsim::Server camera(config);
    Pipeline pipeline("haldensrc ip=127.0.0.1 port=" + port(camera) +
                      " fps=25 num-buffers=50 ! appsink name=sink sync=false");
    const std::vector<Picture> pictures = pipeline.pullAll();
    ASSERT_EQ(pictures.size(), 50u);
    EXPECT_EQ(pictures.front().width, 320);
    EXPECT_EQ(pictures.back().width, 160);
    expectPicturesEqualFiles(pictures, decoded);
}

// filesrc ! mxpegparse ! mxpegdec gives what `mxpeg decode` writes, partial
// frames and the change of size included, whether the parser reads the file
// itself or gets it in small pushed pieces.
TEST(MxpegDec, DecodesAStreamFileAsMxpegDecode) {
    Scratch scratch;
    const fs::path stream = twoSizeStream(scratch);
    const fs::path decoded = scratch.path() / "decoded";
    ASSERT_EQ(
        runMxpeg(scratch, {"decode", "-q", stream, "--format", "ppm", "-o", decoded}).exitCode, 0);
    for (const std::string& source :
         {"filesrc location=" + stream.string(),
          "filesrc blocksize=777 location=" + stream.string() + " ! queue"}) {
        SCOPED_TRACE(source);
        Pipeline pipeline(source + " ! mxpegparse ! mxpegdec ! appsink name=sink sync=false");
        const std::vector<Picture> pictures = pipeline.pullAll();
        ASSERT_EQ(pictures.size(), 55u);
        expectPicturesEqualFiles(pictures, decoded);
    }
}

// A start that fails posts a GStreamer error with the plug-in's text.
TEST(HaldenSrc, PostsTheFailureOfAStartAsAnError) {
    Scratch scratch;
    const fs::path passwordFile = scratch.path() / "password";
    std::ofstream(passwordFile) << "wrong\n";
    struct Case {
        const char* name;
        camsim::ServerConfig config;
        std::string extra;
        GQuark domain;
        gint code;
        std::string text;
    };
    camsim::ServerConfig refusing;
    refusing.fault = camsim::Fault::Refuse;
    camsim::ServerConfig login;
    login.auth = {camsim::AuthScheme::DigestSha256, "viewer", "right", "camsim", 0};
    const Case cases[] = {
        {"refused", refusing, "", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
         "Connection refused"},
        {"wrong password", login, " user=viewer password-file=" + passwordFile.string(),
         GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_AUTHORIZED, "authentication failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camsim::Server camera(c.config);
        Pipeline pipeline("haldensrc ip=127.0.0.1 port=" + port(camera) + c.extra + " ! fakesink");
        ASSERT_NE(pipeline.play(), GST_STATE_CHANGE_FAILURE);
        GstMessage* message = pipeline.waitForEnd();
        ASSERT_NE(message, nullptr) << "no error within the deadline";
        ASSERT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_ERROR);
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        EXPECT_EQ(error->domain, c.domain);
        EXPECT_EQ(error->code, c.code);
        const std::string text = error->message;
        EXPECT_NE(text.find("camera 127.0.0.1:" + port(camera) + ": "), std::string::npos) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(text.find("right"), std::string::npos) << "the password shows: " << text;
        g_error_free(error);
        gst_message_unref(message);
    }
}

// PLAYING -> NULL ends the element at once wherever it is: in a start that
// waits for a camera that does not answer, in one that waits for the first
// picture after the answer's head, and in a running capture. A start would
// wait two minutes for its first picture; the state change returns long
// before, and no error is posted.
TEST(HaldenSrc, PlayingToNullReturnsPromptlyAlsoInTheMiddleOfAStart) {
    struct Case {
        const char* name;
        camsim::Fault fault;
    };
    const Case cases[] = {
        {"no answer", camsim::Fault::StallOnAccept},
        {"no picture after the head", camsim::Fault::StallAfterHead},
        {"capturing", camsim::Fault::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camsim::ServerConfig config = cameraOf(160, 96);
        config.fault = c.fault;
        config.maxLifetime = 300s;
        camsim::Server camera(config);
        Pipeline pipeline("haldensrc first-picture-timeout=120 ip=127.0.0.1 port=" + port(camera) +
                          " ! appsink name=sink sync=false");
        ASSERT_NE(pipeline.play(), GST_STATE_CHANGE_FAILURE);
        if (c.fault == camsim::Fault::None) {
            GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink");
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kDeadline);
            ASSERT_NE(sample, nullptr);
            gst_sample_unref(sample);
            gst_object_unref(sink);
        } else {
            // The plug-in has sent its request: its start is under way.
            ASSERT_TRUE(camera.waitForRequests(1, 60s));
        }
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_LT(took, 30s) << "the state change waited for the start";
        EXPECT_FALSE(pipeline.anyErrorPosted());
    }
}

// The README's MP4 pipeline: GStreamer's own demuxer reads back a frame for
// every picture the source gave.
TEST(HaldenSrc, MakesAnMp4FileWhoseFramesQtdemuxReadsBack) {
    Scratch scratch;
    camsim::Server camera(cameraOf(320, 240));
    const fs::path mp4 = scratch.path() / "camera.mp4";
    {
        Pipeline record("haldensrc ip=127.0.0.1 port=" + port(camera) +
                        " num-buffers=40 ! videoconvert ! x264enc ! mp4mux ! filesink location=" +
                        mp4.string());
        ASSERT_NE(record.play(), GST_STATE_CHANGE_FAILURE);
        GstMessage* end = record.waitForEnd();
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
        gst_message_unref(end);
    }
    Pipeline read("filesrc location=" + mp4.string() + " ! qtdemux ! appsink name=sink sync=false");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(read.get()), "sink");
    ASSERT_NE(read.play(), GST_STATE_CHANGE_FAILURE);
    int frames = 0;
    std::string caps;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kDeadline)) {
        if (frames++ == 0) {
            gchar* text = gst_caps_to_string(gst_sample_get_caps(sample));
            caps = text;
            g_free(text);
        }
        gst_sample_unref(sample);
    }
    EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink)));
    gst_object_unref(sink);
    EXPECT_EQ(frames, 40);
    EXPECT_EQ(caps.rfind("video/x-h264", 0), 0u) << caps;
    EXPECT_NE(caps.find("width=(int)320"), std::string::npos) << caps;
}

#ifdef HALDEN_RTSP_BINARY
// The README's RTSP example: halden-rtsp serves a camera, and an RTSP
// client on loopback receives H.264 pictures of it.
TEST(HaldenRtsp, ServesACameraToAnRtspClient) {
    Scratch scratch;
    camsim::ServerConfig config = cameraOf(160, 96);
    config.maxLifetime = 300s;
    camsim::Server camera(config);
    Child server(HALDEN_RTSP_BINARY,
                 {"--port", "0",
                  "( haldensrc ip=127.0.0.1 port=" + port(camera) +
                      " ! videoconvert ! x264enc tune=zerolatency ! "
                      "rtph264pay name=pay0 pt=96 )"},
                 scratch.path(), "rtsp", {"GST_PLUGIN_PATH=" GSTHALDEN_PLUGIN_DIR});
    std::smatch url;
    const std::regex printed("rtsp://127\\.0\\.0\\.1:[0-9]+/camera");
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::regex_search(out = server.outputSoFar(), url, printed) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(url.empty()) << "halden-rtsp printed no URL: " << out << server.errorsSoFar();
    Pipeline client("rtspsrc protocols=tcp location=" + url.str() +
                    " ! rtph264depay ! appsink name=sink sync=false");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(client.get()), "sink");
    ASSERT_NE(client.play(), GST_STATE_CHANGE_FAILURE);
    int received = 0;
    std::string caps;
    for (; received < 10; ++received) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kDeadline);
        if (sample == nullptr) {
            break;
        }
        gchar* text = gst_caps_to_string(gst_sample_get_caps(sample));
        caps = text;
        g_free(text);
        gst_sample_unref(sample);
    }
    gst_object_unref(sink);
    EXPECT_EQ(received, 10) << server.errorsSoFar();
    EXPECT_EQ(caps.rfind("video/x-h264", 0), 0u) << caps;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(60s).exitCode, 0);
}
#endif

} // namespace
