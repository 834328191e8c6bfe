// The camera URL parser shared by the camera file's Url key and the tools'
// URL operand: what each accepted URL names, why each refused one is
// refused, and that a password in a URL is never repeated in the error.
#include "CameraUrl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace vdm::http;

TEST(CameraUrl, AcceptedUrlsAndWhatTheyName) {
    struct Case {
        const char* text;
        bool tls;
        const char* user;
        const char* host;
        int port;
        std::optional<std::string> camera;
        std::optional<int> fps;
        std::optional<bool> mxpeg;
        const char* shown; // shownCameraUrl of the result
    };
    const Case cases[] = {
        {"http://192.0.2.10", false, "", "192.0.2.10", 80, {}, {}, {}, "http://192.0.2.10/"},
        {"http://192.0.2.10/", false, "", "192.0.2.10", 80, {}, {}, {}, "http://192.0.2.10/"},
        {"https://cam.example/", true, "", "cam.example", 443, {}, {}, {}, "https://cam.example/"},
        {"HTTP://Cam-1.example:8080",
         false,
         "",
         "Cam-1.example",
         8080,
         {},
         {},
         {},
         "http://Cam-1.example:8080/"},
        {"http://cam:80/", false, "", "cam", 80, {}, {}, {}, "http://cam:80/"},
        {"http://cam:65535/", false, "", "cam", 65535, {}, {}, {}, "http://cam:65535/"},
        {"https://cam:1/", true, "", "cam", 1, {}, {}, {}, "https://cam:1/"},
        {"http://[::1]:8080/", false, "", "::1", 8080, {}, {}, {}, "http://[::1]:8080/"},
        {"http://[2001:db8::a:10]/",
         false,
         "",
         "2001:db8::a:10",
         80,
         {},
         {},
         {},
         "http://[2001:db8::a:10]/"},
        {"http://[::ffff:192.0.2.1]/",
         false,
         "",
         "::ffff:192.0.2.1",
         80,
         {},
         {},
         {},
         "http://[::ffff:192.0.2.1]/"},
        {"http://[1:2:3:4:5:6:7:8]/",
         false,
         "",
         "1:2:3:4:5:6:7:8",
         80,
         {},
         {},
         {},
         "http://[1:2:3:4:5:6:7:8]/"},
        {"http://viewer@192.0.2.10/",
         false,
         "viewer",
         "192.0.2.10",
         80,
         {},
         {},
         {},
         "http://viewer@192.0.2.10/"},
        {"http://d%C3%A9j%40x@cam/",
         false,
         "d\xC3\xA9j@x",
         "cam",
         80,
         {},
         {},
         {},
         "http://d%C3%A9j%40x@cam/"},
        {"http://cam/?camera=yard&fps=12&stream=MxPEG", false, "", "cam", 80, "yard", 12, true,
         "http://cam/?camera=yard&fps=12&stream=MxPEG"},
        {"http://cam?stream=FULL&camera=east%20gate%26co",
         false,
         "",
         "cam",
         80,
         "east gate&co",
         {},
         false,
         "http://cam/?camera=east%20gate%26co&stream=full"},
        {"http://cam/?fps=1000&", false, "", "cam", 80, {}, 1000, {}, "http://cam/?fps=1000"},
        {"http://cam/?", false, "", "cam", 80, {}, {}, {}, "http://cam/"},
        {"http://cam/?camera=a+b", false, "", "cam", 80, "a+b", {}, {}, "http://cam/?camera=a%2Bb"},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::optional<CameraUrl> url = parseCameraUrl(c.text, &error);
        ASSERT_TRUE(url) << c.text << ": " << error;
        EXPECT_EQ(url->tls, c.tls) << c.text;
        EXPECT_EQ(url->user, c.user) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->camera, c.camera) << c.text;
        EXPECT_EQ(url->fps, c.fps) << c.text;
        EXPECT_EQ(url->mxpeg, c.mxpeg) << c.text;
        const std::string shown = shownCameraUrl(*url);
        EXPECT_EQ(shown, c.shown) << c.text;
        // What is shown reads back as the same camera.
        const std::optional<CameraUrl> again = parseCameraUrl(shown, &error);
        ASSERT_TRUE(again) << shown << ": " << error;
        EXPECT_EQ(again->host, url->host);
        EXPECT_EQ(again->port, url->port);
        EXPECT_EQ(again->user, url->user);
        EXPECT_EQ(again->camera, url->camera);
    }
}

TEST(CameraUrl, RefusedUrlsSayWhy) {
    const std::string longHost(254, 'a');
    const std::string longCamera = "http://cam/?camera=" + std::string(257, 'c');
    const std::string longEscapedUser = "http://" + std::string(86 * 3, '%') + "@cam/";
    std::string longUser = "http://";
    for (int i = 0; i < 257; ++i) {
        longUser += "%41";
    }
    longUser += "@cam/";
    const std::string overlong = "http://cam/?camera=" + std::string(2048, 'x');
    struct Case {
        std::string text;
        const char* reason; // a part of the error
    };
    const Case cases[] = {
        {"", "begins with http:// or https://"},
        {"rtsp://cam/", "begins with http:// or https://"},
        {"cam:8080", "begins with http:// or https://"},
        {"http://", "names no host"},
        {"http://:8080/", "names no host"},
        {"http://cam:/", "the port  is not a whole number"},
        {"http://cam:0/", "from 1 to 65535"},
        {"http://cam:65536/", "from 1 to 65535"},
        {"http://cam:80a/", "from 1 to 65535"},
        {"http://cam:-1/", "from 1 to 65535"},
        {"http://cam:99999999999999/", "from 1 to 65535"},
        {"http://::1/", "an IPv6 address goes in brackets"},
        {"http://[::1/", "without its closing ']'"},
        {"http://[::1]8080/", "only :PORT may follow"},
        {"http://[1::2::3]/", "is no IPv6 address"},
        {"http://[12345::]/", "is no IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "is no IPv6 address"},
        {"http://[fe80::1%25eth0]/", "is no IPv6 address"},
        {"http://[::1.2.3]/", "is no IPv6 address"},
        {"http://[]/", "is no IPv6 address"},
        {"http://ca%6D/", "is no host name or address"},
        {"http://" + longHost + "/", "longer than 253 bytes"},
        {"http://cam/control/faststream.jpg", "the path /control/faststream.jpg is not /"},
        {"http://cam/#x", "no #fragment"},
        {"http://cam/?camera", "has no '=VALUE'"},
        {"http://cam/?Camera=x", "unknown query key Camera"},
        {"http://cam/?resolution=1", "unknown query key resolution"},
        {"http://cam/?camera=", "camera= is empty"},
        {"http://cam/?camera=a&camera=b", "camera= is given twice"},
        {"http://cam/?fps=0", "fps=0 is not a whole number from 1 to 1000"},
        {"http://cam/?fps=1001", "from 1 to 1000"},
        {"http://cam/?fps=12.5", "from 1 to 1000"},
        {"http://cam/?fps=1&fps=2", "fps= is given twice"},
        {"http://cam/?stream=mjpeg", "stream=mjpeg is neither MxPEG nor full"},
        {"http://cam/?stream=full&stream=full", "stream= is given twice"},
        {"http://cam/?camera=%", "bad percent escape in the camera name"},
        {"http://cam/?camera=%4", "bad percent escape"},
        {"http://cam/?camera=%G1", "bad percent escape"},
        {"http://cam/?camera=a%00b", "camera name holds a control character"},
        {"http://cam/?camera=a%0D%0AX:1", "camera name holds a control character"},
        {"http://cam/?camera=%7F", "holds a control character"},
        {"http://us%0Aer@cam/", "the user holds a control character"},
        {"http://us%zzer@cam/", "bad percent escape in the user"},
        {"http://@cam/", "the user before '@' is empty"},
        {"http://cam/ yard", "a space or a control character"},
        {std::string("http://cam/\0", 12), "a space or a control character"},
        {longCamera, "the camera name is longer than 256 bytes"},
        {longUser, "the user is longer than 256 bytes"},
        {longEscapedUser, "bad percent escape in the user"},
        {overlong, "longer than 2048 bytes"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parseCameraUrl(c.text, &error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " -> " << error;
        EXPECT_LT(error.size(), 300u) << c.text;
    }
}

TEST(CameraUrl, APasswordIsRefusedWithWhereItGoesAndNeverRepeated) {
    for (const char* text :
         {"http://viewer:s3cret-Pw@192.0.2.10/", "https://viewer:s3cret-Pw@cam:443/",
          "http://:s3cret-Pw@cam/", "http://viewer:@cam/", "http://viewer:s3cret-Pw@with@at@cam/",
          "http://viewer:s3cret-Pw@[::1]/", "http://viewer:s3cret-Pw@bad host/"}) {
        std::string error;
        EXPECT_FALSE(parseCameraUrl(text, &error)) << text;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        const bool wordsAreThere = error.find("never holds a password") != std::string::npos &&
                                   error.find("--password-file") != std::string::npos &&
                                   error.find("Password key") != std::string::npos;
        // A URL with a space is refused before its parts are read; it still
        // repeats nothing.
        EXPECT_TRUE(wordsAreThere || error.find("a space") != std::string::npos) << error;
    }
}
