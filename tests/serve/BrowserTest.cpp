// A real browser on the live view: `mxpeg serve --demo` as a separate
// process, headless Chromium driven through chromedriver (WebDriver over
// loopback HTTP). The live picture must show decoded frames that are not
// blank and change, and the counters on the page must advance.
#include "ChildProcess.h"
#include "ServeSupport.h"

#include "camsim/Server.h"

#include <png.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace servetest {
namespace {

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One WebDriver command: a request to chromedriver, the response body once
// Content-Length bytes have come.
std::string webdriver(std::uint16_t port, const std::string& method, const std::string& path,
                      const std::string& body = {}) {
    Connection c(port);
    if (!c.connected()) {
        return {};
    }
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    if (method == "POST") {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    }
    c.send(request + "\r\n" + body);
    const auto deadline = Clock::now() + 30000ms;
    while (Clock::now() < deadline) {
        const std::string text = c.text();
        const std::size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            Response r = parseResponse(text, false);
            if (r.headers.count("content-length") &&
                r.body.size() >= std::stoull(r.headers["content-length"])) {
                return r.body;
            }
        }
        if (!c.readSome(deadline)) {
            return parseResponse(c.text(), true).body;
        }
    }
    return {};
}

std::string unquote(const std::optional<std::string>& v) {
    if (!v || v->size() < 2 || v->front() != '"') {
        return {};
    }
    return v->substr(1, v->size() - 2);
}

std::vector<std::uint8_t> base64(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        if (v < 0) {
            continue; // '=', escapes' backslashes
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

struct Gray {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

Gray decodePng(const std::vector<std::uint8_t>& png) {
    Gray g;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        return g;
    }
    image.format = PNG_FORMAT_GRAY;
    g.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, g.pixels.data(), 0, nullptr)) {
        g.pixels.clear();
        return g;
    }
    g.width = static_cast<int>(image.width);
    g.height = static_cast<int>(image.height);
    return g;
}

double standardDeviation(const Gray& g) {
    double sum = 0;
    double squares = 0;
    for (const auto p : g.pixels) {
        sum += p;
        squares += double(p) * p;
    }
    const double n = static_cast<double>(g.pixels.size());
    return n == 0 ? 0 : std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n)));
}

// The share of pixels that differ by more than a little.
double changedShare(const Gray& a, const Gray& b) {
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) {
        return 0;
    }
    std::size_t changed = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        changed += std::abs(int(a.pixels[i]) - int(b.pixels[i])) > 8 ? 1 : 0;
    }
    return static_cast<double>(changed) / static_cast<double>(a.pixels.size());
}

// mxpeg serve as a separate process and one headless Chromium driven
// through chromedriver, both ended by the fixture.
class ServeBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {CHROMIUM_PATH, CHROMEDRIVER_PATH}) {
            ASSERT_TRUE(std::filesystem::exists(tool))
                << tool << " is missing: run scripts/setup.sh (packages chromium, chromium-driver)";
        }
        profile_ = std::filesystem::temp_directory_path() /
                   ("mxpeg-serve-chromium-" + std::to_string(::getpid()));
        std::filesystem::remove_all(profile_);
        std::filesystem::create_directories(profile_);
    }
    void TearDown() override {
        if (!session_.empty()) {
            webdriver(driverPort_, "DELETE", base());
        }
        driver_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(profile_, ignored);
    }

    // Starts `mxpeg serve` with the arguments; returns the page's URL.
    std::string startServe(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {MXPEG_PATH, "serve", "--listen", "127.0.0.1:0"});
        serve_ = std::make_unique<Child>(
            arguments, true, std::vector<std::string>{"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR});
        const std::string line = serve_->firstLine(15000ms);
        const std::size_t at = line.find("http://");
        return at == std::string::npos ? std::string() : line.substr(at);
    }

    // Starts chromedriver and a browser session showing the URL.
    bool openBrowser(const std::string& url) {
        driverPort_ = freePort();
        driver_ = std::make_unique<Child>(
            std::vector<std::string>{CHROMEDRIVER_PATH, "--port=" + std::to_string(driverPort_)},
            false);
        if (!eventually(
                [&] {
                    return webdriver(driverPort_, "GET", "/status").find("\"ready\":true") !=
                           std::string::npos;
                },
                15000ms)) {
            ADD_FAILURE() << "chromedriver did not start";
            return false;
        }
        std::string args = "\"--headless\",\"--disable-gpu\",\"--disable-quic\",\"--no-first-run\","
                           "\"--disable-background-networking\",\"--disable-component-update\","
                           "\"--disable-sync\",\"--disable-dev-shm-usage\","
                           "\"--window-size=1100,760\",\"--user-data-dir=" +
                           profile_.string() + "\"";
        if (::geteuid() == 0) {
            args += ",\"--no-sandbox\""; // Chromium refuses to run its sandbox as root
        }
        const std::string created = webdriver(
            driverPort_, "POST", "/session",
            std::string("{\"capabilities\":{\"alwaysMatch\":{\"pageLoadStrategy\":\"eager\","
                        "\"goog:chromeOptions\":{\"binary\":\"") +
                CHROMIUM_PATH + "\",\"args\":[" + args + "]}}}}");
        session_ = unquote(jsonValue(created, "sessionId"));
        if (session_.empty()) {
            ADD_FAILURE() << "no browser session: " << created;
            return false;
        }
        webdriver(driverPort_, "POST", base() + "/url", "{\"url\":\"" + url + "\"}");
        return true;
    }

    std::string base() const { return "/session/" + session_; }
    // The WebDriver answer of a script run in the page.
    std::string script(const std::string& code) {
        return webdriver(driverPort_, "POST", base() + "/execute/sync",
                         "{\"script\":\"" + code + "\",\"args\":[]}");
    }
    std::string text(const std::string& selector) {
        return unquote(jsonValue(
            script("return document.querySelector('" + selector + "').textContent;"), "value"));
    }
    long long counter(const std::string& name) { return std::atoll(text("." + name).c_str()); }

    std::unique_ptr<Child> serve_;
    std::unique_ptr<Child> driver_;
    std::uint16_t driverPort_ = 0;
    std::string session_;
    std::filesystem::path profile_;
};

TEST_F(ServeBrowser, ChromiumShowsALiveMovingPictureAndAdvancingCounters) {
    const std::string url = startServe({"--demo", "--size", "320x240", "--seconds", "120"});
    ASSERT_FALSE(url.empty()) << "mxpeg serve printed no URL";
    ASSERT_TRUE(openBrowser(url));
    // Decoded frames in the picture element, counters filled in by the page.
    ASSERT_TRUE(eventually(
        [&] {
            const std::string r =
                script("const i = document.querySelector('img.live');"
                       "return i !== null && i.naturalWidth === 320 ? 'shown' : 'waiting';");
            return r.find("shown") != std::string::npos;
        },
        20000ms));
    ASSERT_TRUE(eventually([&] { return counter("frames_received") > 0; }, 10000ms));

    const std::string found = webdriver(driverPort_, "POST", base() + "/element",
                                        "{\"using\":\"css selector\",\"value\":\"img.live\"}");
    const std::string element = unquote(jsonValue(found, "element-6066-11e4-a52e-4f735466cecf"));
    ASSERT_FALSE(element.empty()) << found;
    auto shot = [&] {
        return decodePng(base64(unquote(
            jsonValue(webdriver(driverPort_, "GET", base() + "/element/" + element + "/screenshot"),
                      "value"))));
    };
    const long long receivedBefore = counter("frames_received");
    const long long deliveredBefore = counter("frames_delivered");
    const Gray first = shot();
    ASSERT_GT(first.width, 0);
    EXPECT_GT(standardDeviation(first), 10.0) << "the picture is blank";
    // The page polls the counters each second and the picture follows the
    // stream: both move on, however long that takes on this machine.
    EXPECT_TRUE(eventually(
        [&] {
            return counter("frames_received") > receivedBefore &&
                   counter("frames_delivered") > deliveredBefore;
        },
        30000ms))
        << "the counters on the page did not advance";
    Gray second;
    EXPECT_TRUE(eventually(
        [&] {
            second = shot();
            return second.width == first.width && changedShare(first, second) > 0.002;
        },
        30000ms))
        << "the picture did not change";
    EXPECT_EQ(first.width, second.width);
    EXPECT_GT(standardDeviation(second), 10.0) << "the picture is blank";
    EXPECT_EQ(text(".state"), "online");

    // The whole page, for the documentation.
    const auto page =
        base64(unquote(jsonValue(webdriver(driverPort_, "GET", base() + "/screenshot"), "value")));
    std::ofstream(std::filesystem::path(SCREENSHOT_DIR) / "serve-page.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(page.data()),
               static_cast<std::streamsize>(page.size()));

    EXPECT_EQ(serve_->signalAndWait(SIGINT, 20000ms), 0) << "Ctrl-C stops mxpeg serve cleanly";
}

TEST_F(ServeBrowser, APageShowsACameraThatWentAwayAsOfflineWithTheReason) {
    // A camera that sends 30 frames, then nothing, and holds the connection
    // until it goes away. The capture cannot end (and retry, about a second
    // later) while the camera is still there, so the retry finds no camera
    // however slowly the test runs; a camera that closed by itself would be
    // reconnected, and send its frames again, if the test was late to stop it.
    camsim::ServerConfig config;
    config.fault = camsim::Fault::StallAfterHead;
    config.faultFrames = 30;
    config.fps = 30;
    auto camera = std::make_unique<camsim::Server>(config);
    const std::string url =
        startServe({"--ip", "127.0.0.1", "--port", std::to_string(camera->port()), "--id", "gone",
                    "--seconds", "120"});
    ASSERT_FALSE(url.empty()) << "mxpeg serve printed no URL";
    const std::size_t colon = url.rfind(':');
    const auto servePort = static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
    ASSERT_TRUE(eventually([&] { return camera->framesSent() == 30; }, 20000ms))
        << camera->framesSent() << " frames sent";
    // Pictures have arrived before the camera goes away. How many of the 30
    // (every frame is a picture at its end-of-image marker) is up to the
    // machine: the plug-in drops the oldest when the host falls behind, and
    // the camera's stop may reset the connection and throw away what the
    // capture has not read yet. What the page shows is compared with the
    // server's final count instead.
    const long long completed = 30;
    ASSERT_TRUE(eventually(
        [&] {
            return jsonNumber(get(servePort, "/camera/gone/status.json").body, "frames_received") >
                   0;
        },
        20000ms));
    EXPECT_EQ(camera->connectionsAccepted(), 1);
    camera.reset();
    // Offline because the capture has ended (not merely because the
    // newest picture is old): its count is final.
    std::string offline;
    ASSERT_TRUE(eventually(
        [&] {
            offline = get(servePort, "/camera/gone/status.json").body;
            return jsonValue(offline, "online") == "false" &&
                   jsonValue(offline, "reason").value_or("").rfind("\"no picture for", 0) != 0;
        },
        30000ms))
        << offline;
    const long long received = jsonNumber(offline, "frames_received");
    EXPECT_GE(received, 1);
    EXPECT_LE(received, completed);

    ASSERT_TRUE(openBrowser(url));
    ASSERT_TRUE(eventually(
        [&] {
            return script("return document.querySelector('.camera').classList.contains("
                          "'is-offline') && document.querySelector('.frames_received')"
                          ".textContent !== '-' ? 'offline' : 'waiting';")
                       .find("\"offline\"") != std::string::npos;
        },
        30000ms));
    const std::string state = text(".state");
    EXPECT_EQ(state.rfind("offline: ", 0), 0u) << state;
    EXPECT_NE(text(".offline"), "") << "the reason is shown over the picture";
    // The picture itself is hidden, not left frozen.
    EXPECT_NE(script("return getComputedStyle(document.querySelector('img.live')).visibility;")
                  .find("\"hidden\""),
              std::string::npos);
    EXPECT_EQ(counter("frames_received"), received);
}

} // namespace
} // namespace servetest
