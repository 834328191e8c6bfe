// haldensrc's properties as the host-application layer takes them: the url
// property, the camera file and device, the login, and the contradictions.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "CameraSettings.h"
#include "support/Scratch.h"

namespace {

using gsthalden::CameraSettings;
using gsthalden::planCamera;
using gsthalden::SettingsError;

// Each row sets only the url and, where given, the port, so every other expected value must come
// from the URL or stay unset.
TEST(CameraSettings, UrlFillsWhatThePropertiesLeaveUnset) {
    struct Case {
        std::string url;
        int port; // set as a property too; 0: not set
        std::string ip, channel;
        int planPort, fps;
    };
    // The third row expects the brackets of the IPv6 host gone and %20 decoded, so "a%20b" gives
    // "a b". In the last row both name a port, and the property's 7000 wins over the URL's 9000.
    const Case cases[] = {
        {"http://192.0.2.10", 0, "192.0.2.10", "", 0, 0},
        {"http://cam.example:81/control/faststream.jpg?camera=yard&fps=12", 0, "cam.example",
         "yard", 81, 12},
        {"http://[::1]:9000?camera=a%20b", 0, "::1", "a b", 9000, 0},
        {"http://127.0.0.1:9000", 7000, "127.0.0.1", "", 7000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CameraSettings settings;
        settings.url = c.url;
        settings.port = c.port;
        const auto plan = planCamera(settings);
        EXPECT_EQ(plan.parameters.ip, c.ip);
        EXPECT_EQ(plan.parameters.channel, c.channel);
        // An absent port or fps reads as 0 here, so a 0 in the table means that the plan leaves
        // the value unset.
        EXPECT_EQ(plan.parameters.port.value_or(0), c.planPort);
        EXPECT_EQ(plan.parameters.fps.value_or(0), c.fps);
    }
}

TEST(CameraSettings, RefusesWhatCannotWork) {
    haldentest::Scratch scratch;
    const std::string other = (scratch.path() / "cameras.ini").string();
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // planCamera runs.
    std::ofstream(other) << "[Camera]\nIp = 127.0.0.1\n";
    // Starts each row from default settings and returns them by value, so no row sees another's
    // changes.
    const auto with = [](auto change) {
        CameraSettings s;
        change(s);
        return s;
    };
    const struct {
        const char* name;
        CameraSettings settings;
        const char* says;
    } cases[] = {
        {"nothing", CameraSettings{}, "no camera"},
        {"ip and url", with([](CameraSettings& s) {
             s.ip = "a";
             s.url = "http://b";
         }),
         "twice"},
        {"a password in the url", with([](CameraSettings& s) { s.url = "http://u:p@b"; }),
         "password-file"},
        {"an unknown query key", with([](CameraSettings& s) { s.url = "http://b/?stream=full"; }),
         "unknown query key"},
        {"another scheme", with([](CameraSettings& s) { s.url = "rtsp://b"; }), "only http"},
        {"a bad port", with([](CameraSettings& s) { s.url = "http://b:99999"; }), "port"},
        {"user without password file", with([](CameraSettings& s) {
             s.ip = "a";
             s.user = "u";
         }),
         "needs password-file"},
        {"device without config", with([](CameraSettings& s) { s.device = "yard"; }),
         "needs config"},
        {"a camera file of another name", with([&](CameraSettings& s) {
             s.config = other;
             s.device = "x";
         }),
         "VdmHalden.ini"},
        {"a folder without the file", with([&](CameraSettings& s) {
             // Here config names the folder itself, which holds only cameras.ini; the row before
             // names that file directly.
             s.config = scratch.string();
             s.device = "x";
         }),
         "no VdmHalden.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            planCamera(c.settings);
            // Reached only when planCamera returns without throwing. The failure is not fatal, so
            // the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const SettingsError& e) {
            // Only a fragment of the message is compared, so its wording may change around that
            // fragment.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(CameraSettings, ThePasswordIsThePasswordFilesFirstLine) {
    haldentest::Scratch scratch;
    const std::string file = (scratch.path() / "password").string();
    // The first line ends in CR LF, and the expected password has neither character, nor anything
    // of the second line.
    std::ofstream(file) << "correct horse\r\nsecond line\n";
    CameraSettings settings;
    // The URL gives a user without a password, which is accepted, unlike the "u:p@b" row above.
    settings.url = "http://viewer@127.0.0.1";
    settings.passwordFile = file;
    const auto plan = planCamera(settings);
    EXPECT_EQ(plan.parameters.user, "viewer");
    EXPECT_EQ(plan.parameters.password.view(), "correct horse");
}

} // namespace
