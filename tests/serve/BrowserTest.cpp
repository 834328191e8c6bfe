// A real browser on the live view: `mxpeg serve --demo` as a separate
// process, headless Chromium driven through chromedriver (WebDriver over
// loopback HTTP). The live picture must show decoded frames that are not
// blank and change, and the counters on the page must advance.
#include "ChildProcess.h"
#include "ServeSupport.h"

#include "camsim/Server.h"
#include "mxpegserve/LiveServer.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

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
    const auto deadline = Clock::now() + 60000ms;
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
                << tool
                << " is missing: run scripts/setup.sh --tests (packages chromium, chromium-driver)";
        }
        m_profile = m_scratch.path() / "chromium-profile";
        std::filesystem::create_directories(m_profile);
    }
    void TearDown() override {
        if (!m_session.empty()) {
            webdriver(m_driverPort, "DELETE", base());
        }
        m_driver.reset();
    }

    // Starts `mxpeg serve` with the arguments; returns the page's URL.
    std::string startServe(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {MXPEG_PATH, "serve", "--listen", "127.0.0.1:0"});
        m_serve = std::make_unique<Child>(
            arguments, true, std::vector<std::string>{"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR});
        const std::string line = m_serve->firstLine(60000ms);
        const std::size_t at = line.find("http://");
        return at == std::string::npos ? std::string() : line.substr(at);
    }

    // Starts chromedriver and a browser session showing the URL; both get
    // the environment's variables (TZ=...) besides their own.
    bool openBrowser(const std::string& url, const std::vector<std::string>& environment = {}) {
        m_driverPort = freePort();
        m_driver = std::make_unique<Child>(
            std::vector<std::string>{CHROMEDRIVER_PATH, "--port=" + std::to_string(m_driverPort)},
            false, environment);
        if (!eventually(
                [&] {
                    return webdriver(m_driverPort, "GET", "/status").find("\"ready\":true") !=
                           std::string::npos;
                },
                60000ms)) {
            ADD_FAILURE() << "chromedriver did not start";
            return false;
        }
        std::string args = "\"--headless\",\"--disable-gpu\",\"--disable-quic\",\"--no-first-run\","
                           "\"--disable-background-networking\",\"--disable-component-update\","
                           "\"--disable-sync\",\"--disable-dev-shm-usage\","
                           "\"--window-size=1280,900\",\"--user-data-dir=" +
                           m_profile.string() + "\"";
        if (::geteuid() == 0) {
            args += ",\"--no-sandbox\""; // Chromium refuses to run its sandbox as root
        }
        const std::string created = webdriver(
            m_driverPort, "POST", "/session",
            std::string("{\"capabilities\":{\"alwaysMatch\":{\"pageLoadStrategy\":\"eager\","
                        "\"goog:chromeOptions\":{\"binary\":\"") +
                CHROMIUM_PATH + "\",\"args\":[" + args + "]}}}}");
        m_session = unquote(jsonValue(created, "sessionId"));
        if (m_session.empty()) {
            ADD_FAILURE() << "no browser session: " << created;
            return false;
        }
        webdriver(m_driverPort, "POST", base() + "/url", "{\"url\":\"" + url + "\"}");
        return true;
    }

    std::string base() const { return "/session/" + m_session; }
    // The WebDriver answer of a script run in the page.
    std::string script(const std::string& code) {
        return webdriver(m_driverPort, "POST", base() + "/execute/sync",
                         "{\"script\":\"" + code + "\",\"args\":[]}");
    }
    std::string text(const std::string& selector) {
        return unquote(jsonValue(
            script("return document.querySelector('" + selector + "').textContent;"), "value"));
    }
    long long counter(const std::string& name) { return std::atoll(text("." + name).c_str()); }
    bool pageSays(const std::string& expression) {
        return script("return (" + expression + ") ? 'yes' : 'no';").find("\"yes\"") !=
               std::string::npos;
    }
    // WebDriver references of every element the selector finds.
    std::vector<std::string> elements(const std::string& selector) {
        const std::string found =
            webdriver(m_driverPort, "POST", base() + "/elements",
                      "{\"using\":\"css selector\",\"value\":\"" + selector + "\"}");
        std::vector<std::string> out;
        const std::string key = "\"element-6066-11e4-a52e-4f735466cecf\":\"";
        for (std::size_t at = found.find(key); at != std::string::npos;
             at = found.find(key, at + 1)) {
            const std::size_t from = at + key.size();
            out.push_back(found.substr(from, found.find('"', from) - from));
        }
        return out;
    }
    Gray shotOf(const std::string& element) {
        return decodePng(base64(unquote(jsonValue(
            webdriver(m_driverPort, "GET", base() + "/element/" + element + "/screenshot"),
            "value"))));
    }
    void savePage(const std::string& name) {
        const auto page = base64(
            unquote(jsonValue(webdriver(m_driverPort, "GET", base() + "/screenshot"), "value")));
        std::ofstream(std::filesystem::path(SCREENSHOT_DIR) / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(page.data()),
                   static_cast<std::streamsize>(page.size()));
    }

    // The browser profile and camera files; gone after the processes.
    const haldentest::Scratch m_scratch;
    std::unique_ptr<Child> m_serve;
    std::unique_ptr<Child> m_driver;
    std::uint16_t m_driverPort = 0;
    std::string m_session;
    std::filesystem::path m_profile;
};

TEST_F(ServeBrowser, ChromiumShowsALiveMovingPictureAndAdvancingCounters) {
    const std::string url = startServe({"--demo", "--size", "320x240", "--seconds", "120"});
    ASSERT_FALSE(url.empty()) << "mxpeg serve printed no URL";
    ASSERT_TRUE(openBrowser(url));
    // Decoded frames in the tile's picture element.
    ASSERT_TRUE(eventually(
        [&] {
            return pageSays("document.querySelector('#wall img.live') !== null && "
                            "document.querySelector('#wall img.live').naturalWidth === 320");
        },
        60000ms));
    const std::vector<std::string> pictures = elements("#wall img.live");
    ASSERT_EQ(pictures.size(), 1u);
    const Gray first = shotOf(pictures[0]);
    ASSERT_GT(first.width, 0);
    EXPECT_GT(standardDeviation(first), 10.0) << "the picture is blank";
    Gray second;
    EXPECT_TRUE(eventually(
        [&] {
            second = shotOf(pictures[0]);
            return second.width == first.width && changedShare(first, second) > 0.002;
        },
        60000ms))
        << "the picture did not change";
    EXPECT_GT(standardDeviation(second), 10.0) << "the picture is blank";
    savePage("serve-page.png");

    // The full-window view: the stream, and counters that the page polls
    // each second, which move on however long that takes on this machine.
    script("location.hash = '#camera=demo';");
    ASSERT_TRUE(eventually(
        [&] {
            return pageSays("document.body.classList.contains('single') && "
                            "document.querySelector('#single img.live').naturalWidth === 320 && "
                            "document.querySelector('#single .frames_received').textContent "
                            "!== '-'");
        },
        60000ms));
    const long long receivedBefore = counter("frames_received");
    const long long deliveredBefore = counter("frames_delivered");
    EXPECT_TRUE(eventually(
        [&] {
            return counter("frames_received") > receivedBefore &&
                   counter("frames_delivered") > deliveredBefore;
        },
        60000ms))
        << "the counters on the page did not advance";
    EXPECT_EQ(text("#single .state"), "online");

    EXPECT_EQ(m_serve->signalAndWait(SIGINT, 60000ms), 0) << "Ctrl-C stops mxpeg serve cleanly";
}

// With --users and Basic credentials on Chromium's requests the wall shows
// its live picture,
// and the session cookie is out of the page's scripts' reach (HttpOnly).
TEST_F(ServeBrowser, ChromiumLogsInToTheWall) {
    const std::string users = m_scratch / "users";
    const Shell added = shell("printf 'Pw-Wren-9915\\n' | " MXPEG_PATH " passwd " + users +
                              " alice --iterations 1000");
    ASSERT_EQ(added.exit, 0) << added.output;
    const std::string url =
        startServe({"--demo", "--size", "320x240", "--seconds", "120", "--users", users});
    ASSERT_FALSE(url.empty()) << "mxpeg serve printed no URL";
    // (Without a login headless Chromium holds the page at its login
    // prompt, which WebDriver cannot see: the 401 is the HTTP tests' part.)
    ASSERT_TRUE(openBrowser("about:blank"));
    // The login as a header on every request of the browser (DevTools).
    const std::string cdp = base() + "/goog/cdp/execute";
    webdriver(m_driverPort, "POST", cdp, "{\"cmd\":\"Network.enable\",\"params\":{}}");
    webdriver(m_driverPort, "POST", cdp,
              "{\"cmd\":\"Network.setExtraHTTPHeaders\",\"params\":{\"headers\":{"
              "\"Authorization\":\"Basic YWxpY2U6UHctV3Jlbi05OTE1\"}}}"); // alice:Pw-Wren-9915
    webdriver(m_driverPort, "POST", base() + "/url", "{\"url\":\"" + url + "\"}");
    ASSERT_TRUE(eventually(
        [&] {
            return pageSays("document.querySelector('#wall img.live') !== null && "
                            "document.querySelector('#wall img.live').naturalWidth === 320");
        },
        60000ms));
    EXPECT_TRUE(pageSays("document.cookie === ''"));
    EXPECT_EQ(m_serve->signalAndWait(SIGINT, 60000ms), 0);
}

// The wall of a fresh page: four cameras that send and a fifth that refuses.
// Every online tile shows a picture that changes within a few seconds, the
// offline tile keeps the size of the others and says since when and why,
// and a click opens one camera full-window with its stream and links.
TEST_F(ServeBrowser, AWallOfFourCamerasAndOneOfflineShowsEveryPictureAndTheReason) {
    camsim::ServerConfig config;
    config.fps = 20;
    config.scene.width = 640;
    config.scene.height = 480;
    camsim::Server camera(config);
    // A port that is bound but never listens: connects are refused.
    const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &length);
    const auto dir = m_scratch.path();
    {
        std::ofstream ini(dir / "VdmHalden.ini");
        for (int i = 1; i <= 4; ++i) {
            ini << "[Camera]\nIp = 127.0.0.1\nPort = " << camera.port() << "\nId = cam" << i
                << "\nDisplayName = Camera " << i << "\nChannel = c" << i << "\n";
        }
        ini << "[Camera]\nIp = 127.0.0.1\nPort = " << ntohs(a.sin_port)
            << "\nId = back\nDisplayName = Back door\n";
    }
    const std::string url = startServe({"--config", dir.string(), "--seconds", "120"});
    ASSERT_FALSE(url.empty()) << "mxpeg serve printed no URL";
    // The refusing camera has been offline for a while before the page loads.
    const std::size_t colon = url.rfind(':');
    const auto servePort = static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
    ASSERT_TRUE(eventually(
        [&] {
            return jsonNumber(get(servePort, "/camera/back/status.json").body, "start_failures") >=
                   1;
        },
        60000ms));
    ASSERT_TRUE(openBrowser(url));
    ASSERT_TRUE(eventually(
        [&] {
            return pageSays("Array.from(document.querySelectorAll('#wall .camera')).filter(t => "
                            "t.dataset.id !== 'back').every(t => "
                            "t.querySelector('img').naturalWidth > 0)");
        },
        60000ms))
        << "not every online tile shows a picture";
    std::vector<std::string> pictures = elements("#wall .camera:not([data-id=back]) img.live");
    ASSERT_EQ(pictures.size(), 4u);
    for (const std::string& picture : pictures) {
        const Gray first = shotOf(picture);
        EXPECT_GT(standardDeviation(first), 10.0) << "a blank picture";
        EXPECT_TRUE(eventually(
            [&] {
                const Gray next = shotOf(picture);
                return next.width == first.width && changedShare(first, next) > 0.002;
            },
            60000ms))
            << "a tile's picture did not change";
    }
    // The offline tile: the size of the others, the reason in words.
    ASSERT_TRUE(eventually(
        [&] {
            return pageSays(
                "document.querySelector('#wall .camera[data-id=back]').classList.contains("
                "'is-offline')");
        },
        60000ms));
    EXPECT_TRUE(pageSays("(() => { const r = Array.from(document.querySelectorAll('#wall "
                         ".camera')).map(t => t.getBoundingClientRect()); return r.every(x => "
                         "Math.abs(x.width - r[0].width) < 1 && Math.abs(x.height - r[0].height) "
                         "< 1) && r[0].width > 200 && r[0].height > 150; })()"))
        << "the tiles differ in size";
    const std::string offline = text("#wall .camera[data-id=back] .offline");
    EXPECT_EQ(offline.rfind("offline since ", 0), 0u) << offline;
    EXPECT_NE(offline.find(": the camera refused the connection"), std::string::npos) << offline;
    EXPECT_EQ(offline.find("code"), std::string::npos) << offline;
    EXPECT_TRUE(pageSays("getComputedStyle(document.querySelector('#wall .camera[data-id=back] "
                         "img')).visibility === 'hidden'"));
    savePage("serve-wall.png");

    // A click opens one camera full-window, with its stream and links.
    const std::vector<std::string> tiles = elements("#wall .camera[data-id=cam2]");
    ASSERT_EQ(tiles.size(), 1u);
    webdriver(m_driverPort, "POST", base() + "/element/" + tiles[0] + "/click", "{}");
    ASSERT_TRUE(eventually(
        [&] {
            return pageSays("location.hash === '#camera=cam2' && "
                            "document.body.classList.contains('single') && "
                            "document.querySelector('#single img.live').naturalWidth === 640 && "
                            "document.querySelector('#single .frames_received').textContent "
                            "!== '-'");
        },
        60000ms));
    EXPECT_TRUE(pageSays("getComputedStyle(document.getElementById('wall')).display === 'none'"));
    EXPECT_TRUE(pageSays("document.querySelector('#single img.live').src.indexOf('/camera/cam2/"
                         "stream.mjpeg') >= 0"));
    for (const char* link : {"stream.mjpeg", "snapshot.jpg", "status.json"}) {
        EXPECT_TRUE(pageSays(std::string("Array.from(document.querySelectorAll('#single .links "
                                         "a')).some(a => a.href.endsWith('/camera/cam2/") +
                             link + "'))"))
            << link;
    }
    EXPECT_EQ(text("#single .title"), "Camera 2");
    EXPECT_GT(counter("frames_received"), 0);
    EXPECT_EQ(m_serve->signalAndWait(SIGINT, 60000ms), 0);
    ::close(refusing);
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
    ASSERT_TRUE(eventually([&] { return camera->framesSent() == 30; }, 60000ms))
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
        60000ms));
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
        60000ms))
        << offline;
    const long long received = jsonNumber(offline, "frames_received");
    EXPECT_GE(received, 1);
    EXPECT_LE(received, completed);

    ASSERT_TRUE(openBrowser(url + "#camera=gone"));
    ASSERT_TRUE(eventually(
        [&] {
            return pageSays("document.querySelector('#single .camera') !== null && "
                            "document.querySelector('#single .camera').classList.contains("
                            "'is-offline') && document.querySelector('#single .frames_received')"
                            ".textContent !== '-'");
        },
        60000ms));
    const std::string state = text("#single .state");
    EXPECT_EQ(state.rfind("offline since ", 0), 0u) << state;
    EXPECT_EQ(state.find("code"), std::string::npos) << state;
    EXPECT_EQ(text("#single .camera .offline"), state) << "the reason is shown over the picture";
    // The picture itself is hidden, not left frozen.
    EXPECT_TRUE(pageSays(
        "getComputedStyle(document.querySelector('#single img.live')).visibility === 'hidden'"));
    EXPECT_EQ(counter("frames_received"), received);
}

// Every time the page shows is UTC and says so, whatever the browser's own
// zone (here +05:30, whose clock no UTC time matches), and a camera whose
// capture runs but brings no picture says why in words, on its tile and in
// the full view, as one that refuses does. The server runs in this process
// on feeds the test drives, so the stale camera's times stand still.
TEST_F(ServeBrowser, EveryTimeShownIsUtcAndAStaleCameraSaysWhy) {
    FakeFeed live("live", 320, 240);
    FakeFeed frozen("frozen", 320, 240);
    FakeFeed refused("refused", 320, 240);
    mxpegserve::ServerConfig config;
    config.port = 0;
    mxpegserve::LiveServer server(config, {&live, &frozen, &refused});
    // Its capture goes on, but the newest picture is 7 s old.
    frozen.push({}, mxpegserve::WallClock::now() - 7s, 7000ms);
    refused.push({}, mxpegserve::WallClock::now() - 40s, 40000ms);
    refused.offline("the camera refused the connection");
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        while (!done.load()) {
            live.push();
            std::this_thread::sleep_for(40ms);
        }
    });
    struct StopPublisher {
        std::atomic<bool>& done;
        std::thread& thread;
        ~StopPublisher() {
            done.store(true);
            thread.join();
        }
    } stopPublisher{done, publisher};

    const std::string status = get(server.port(), "/status.json").body;
    const auto timeOf = [&](const std::string& id) {
        return unquote(
            jsonValue(status, "last_picture_time", status.find("\"id\":\"" + id + "\"")));
    };
    const std::string frozenTime = timeOf("frozen"); // 2026-01-02T03:04:05.678Z
    const std::string refusedTime = timeOf("refused");
    ASSERT_EQ(frozenTime.size(), 24u) << status;
    const std::string frozenClock = frozenTime.substr(11, 8);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    ASSERT_TRUE(openBrowser(url, {"TZ=Asia/Kolkata"}));
    ASSERT_TRUE(pageSays("new Date().getTimezoneOffset() === -330"))
        << "the browser does not run in the zone the test gave it";

    const std::string tile = "#wall .camera[data-id=";
    ASSERT_TRUE(eventually(
        [&] {
            return pageSays("document.querySelector('" + tile +
                            "frozen] .offline').textContent !== '' && document.querySelector('" +
                            tile + "live] .time').textContent !== '' && document.querySelector('" +
                            tile + "live] img').naturalWidth > 0");
        },
        60000ms));
    const std::regex staleText("offline since " + frozenClock +
                               R"( UTC \(\d+ s\): the camera stopped sending pictures)");
    const std::string frozenOffline = text(tile + "frozen] .offline");
    EXPECT_TRUE(std::regex_match(frozenOffline, staleText)) << frozenOffline;
    const std::string frozenTile = text(tile + "frozen] .time");
    EXPECT_EQ(frozenTile.rfind(frozenClock + " UTC ", 0), 0u) << frozenTile;
    const std::string refusedOffline = text(tile + "refused] .offline");
    EXPECT_TRUE(std::regex_match(
        refusedOffline, std::regex("offline since " + refusedTime.substr(11, 8) +
                                   R"( UTC \(\d+ s\): the camera refused the connection)")))
        << refusedOffline;
    // A live tile's picture time is new, so only near the server's UTC
    // clock: in the browser's zone it would be five and a half hours off.
    const std::string liveTile = text(tile + "live] .time");
    const std::string serverTime =
        unquote(jsonValue(get(server.port(), "/status.json").body, "time"));
    ASSERT_TRUE(std::regex_match(liveTile.substr(0, 12), std::regex(R"(\d\d:\d\d:\d\d UTC)")))
        << liveTile;
    const auto secondsOfDay = [](const std::string& clock) {
        return std::stoi(clock.substr(0, 2)) * 3600 + std::stoi(clock.substr(3, 2)) * 60 +
               std::stoi(clock.substr(6, 2));
    };
    const int apart = std::abs(secondsOfDay(liveTile) - secondsOfDay(serverTime.substr(11, 8)));
    EXPECT_LT(std::min(apart, 86400 - apart), 600) << liveTile << " against " << serverTime;
    savePage("serve-times.png");

    // The full view of the stale camera: the same words, and the picture
    // time in full, in UTC.
    script("location.hash = '#camera=frozen';");
    ASSERT_TRUE(eventually(
        [&] {
            return pageSays("document.body.classList.contains('single') && "
                            "document.querySelector('#single .last_picture_time').textContent "
                            "!== '-'");
        },
        60000ms));
    const std::string state = text("#single .state");
    EXPECT_TRUE(std::regex_match(state, staleText)) << state;
    const std::string pictureTime = text("#single .last_picture_time");
    EXPECT_EQ(
        pictureTime.rfind(frozenTime.substr(0, 10) + " " + frozenTime.substr(11, 12) + " UTC (", 0),
        0u)
        << pictureTime << " for " << frozenTime;
}

// A page open while the server reads its camera file again: when the
// server's cameras are no longer the page's, the wall loads itself anew and
// shows the new set.
TEST_F(ServeBrowser, TheWallFollowsAReloadOfTheCameraFile) {
    camsim::Server sim{camsim::ServerConfig{}};
    const auto dir = m_scratch.path();
    const auto write = [&](std::initializer_list<const char*> ids) {
        std::ofstream file(dir / "VdmHalden.ini", std::ios::trunc);
        for (const char* id : ids) {
            file << "[Camera]\nIp = 127.0.0.1\nPort = " << sim.port() << "\nId = " << id << "\n";
        }
    };
    write({"a", "b"});
    const std::string url = startServe({"--config", dir.string(), "--seconds", "120"});
    ASSERT_FALSE(url.empty()) << "mxpeg serve printed no URL";
    ASSERT_TRUE(openBrowser(url));
    const auto wallIs = [&](const std::string& ids) {
        return pageSays("Array.from(document.querySelectorAll('#wall .camera')).map(t => "
                        "t.dataset.id).join(',') === '" +
                        ids + "'");
    };
    ASSERT_TRUE(eventually([&] { return wallIs("a,b"); }, 60000ms));
    write({"a", "c"});
    m_serve->signalAndWait(SIGHUP, 0ms);
    EXPECT_TRUE(eventually([&] { return wallIs("a,c"); }, 60000ms));
}

// Playback in the page of `serve --recordings`: a click on a recorded time
// of the timeline asks for the picture of that time (at.jpg) and shows it
// with its frame's time, the last frame at or before the time clicked; the
// play button then advances the picture.
TEST_F(ServeBrowser, AClickOnTheTimelineShowsThatFrameAndPlayAdvancesIt) {
    const auto root = m_scratch.path() / "recordings";
    camsim::ServerConfig camera;
    camera.scene.width = 320;
    camera.scene.height = 240;
    camera.scene.fullFrameInterval = 10;
    camera.fps = 20;
    camsim::Server sim(camera);
    Child record({MXPEG_PATH, "record", "--ip", "127.0.0.1", "--port", std::to_string(sim.port()),
                  "-o", (root / "yard").string(), "--segment", "2s", "--seconds", "8", "-q"},
                 false);
    ASSERT_EQ(record.signalAndWait(0, 60000ms), 0);
    // The recorded frames' times (ms), from the index lines.
    const auto millisOf = [](const std::string& text) { // 2026-12-25T03:00:00.670Z
        std::tm tm{};
        int millis = 0;
        std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis);
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        return static_cast<long long>(::timegm(&tm)) * 1000 + millis;
    };
    std::vector<long long> times;
    for (const auto& entry : std::filesystem::directory_iterator(root / "yard")) {
        if (entry.path().extension() != ".jsonl") {
            continue;
        }
        std::ifstream index(entry.path());
        const std::regex time("\"time\": \"([^\"]+)\"");
        for (std::string line; std::getline(index, line);) {
            std::smatch match;
            if (std::regex_search(line, match, time)) {
                times.push_back(millisOf(match[1]));
            }
        }
    }
    std::sort(times.begin(), times.end());
    ASSERT_GT(times.size(), 100u);

    const std::string url = startServe({"--recordings", root.string(), "--seconds", "300"});
    ASSERT_FALSE(url.empty()) << "mxpeg serve printed no URL";
    ASSERT_TRUE(openBrowser(url + "#camera=yard"));
    ASSERT_TRUE(eventually(
        [&] {
            return pageSays("document.body.classList.contains('single') && "
                            "!document.querySelector('#single .playback').hidden && "
                            "document.querySelector('#single canvas.timeline').dataset.from");
        },
        60000ms));
    // The timeline of the last ten minutes: the recording spans a few
    // dozen pixels of it.
    const auto hour = elements(".zoom button[data-range='600000']");
    ASSERT_EQ(hour.size(), 1u);
    webdriver(m_driverPort, "POST", base() + "/element/" + hour[0] + "/click", "{}");
    const auto dataset = [&](const std::string& selector, const std::string& name) {
        return unquote(jsonValue(script("return document.querySelector(\\\"" + selector +
                                        "\\\").dataset." + name + " || '';"),
                                 "value"));
    };
    ASSERT_TRUE(eventually(
        [&] {
            const std::string from = dataset("canvas.timeline", "from");
            const std::string to = dataset("canvas.timeline", "to");
            return !from.empty() && millisOf(to) - millisOf(from) == 600000;
        },
        60000ms));
    // Opened, the view shows the newest recorded picture; then the at.jpg
    // requests of the page so far ("|TIME" each).
    ASSERT_TRUE(eventually([&] { return !dataset(".playback-time", "time").empty(); }, 60000ms))
        << "no recorded picture shown";
    const auto atRequests = [&] {
        return unquote(
            jsonValue(script("return performance.getEntriesByType('resource').map(e => e.name)"
                             ".filter(n => n.includes('/at.jpg?time=')).map(n => '|' + "
                             "decodeURIComponent(n.split('time=')[1])).join('');"),
                      "value"));
    };
    const std::string before = atRequests();
    const std::size_t requestsBefore = std::count(before.begin(), before.end(), '|');
    // A click at the place of a recorded time (once more should the
    // timeline have moved on to the next minute meanwhile).
    const auto canvas = elements("canvas.timeline");
    ASSERT_EQ(canvas.size(), 1u);
    const long long target = times[times.size() / 2];
    long long from = 0;
    long long to = 0;
    double width = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        from = millisOf(dataset("canvas.timeline", "from"));
        to = millisOf(dataset("canvas.timeline", "to"));
        width = std::atof(
            unquote(jsonValue(script("return String(document.querySelector('canvas.timeline')"
                                     ".getBoundingClientRect().width);"),
                              "value"))
                .c_str());
        ASSERT_GT(width, 100);
        const long offset = std::lround((double(target - from) / double(to - from) - 0.5) * width);
        const std::string click =
            "{\"actions\":[{\"type\":\"pointer\",\"id\":\"mouse\",\"parameters\":{\"pointerType\":"
            "\"mouse\"},\"actions\":[{\"type\":\"pointerMove\",\"duration\":0,\"origin\":{"
            "\"element-"
            "6066-11e4-a52e-4f735466cecf\":\"" +
            canvas[0] + "\"},\"x\":" + std::to_string(offset) +
            ",\"y\":0},{\"type\":\"pointerDown\",\"button\":0},{\"type\":\"pointerUp\",\"button\":"
            "0}]}]}";
        webdriver(m_driverPort, "POST", base() + "/actions", click);
        if (millisOf(dataset("canvas.timeline", "from")) == from) {
            break;
        }
    }
    // The time asked for is the one of the place clicked; the frame shown is
    // the last one at or before it.
    std::string asked;
    std::string shownTime;
    long long expected = 0;
    EXPECT_TRUE(eventually(
        [&] {
            const std::string requests = atRequests();
            const std::size_t count = std::count(requests.begin(), requests.end(), '|');
            asked = requests.substr(requests.rfind('|') + 1);
            shownTime = dataset(".playback-time", "time");
            const auto after = std::upper_bound(times.begin(), times.end(), millisOf(asked));
            expected = after == times.begin() ? 0 : *(after - 1);
            return count > requestsBefore && !shownTime.empty() && millisOf(shownTime) == expected;
        },
        60000ms))
        << shownTime << " shown for " << asked << ", not " << expected;
    EXPECT_LT(std::llabs(millisOf(asked) - target),
              (to - from) / static_cast<long long>(width) + 1000)
        << "the time of the place clicked: " << asked;
    EXPECT_NE(text(".playback-time").find(" UTC"), std::string::npos) << text(".playback-time");
    EXPECT_TRUE(pageSays("document.querySelector('#single img.recorded').naturalWidth === 320"));

    // Play from there: the picture and its time move on.
    const std::string pictureBefore = dataset("#single img.recorded", "url");
    const auto play = elements(".controls .play");
    ASSERT_EQ(play.size(), 1u);
    webdriver(m_driverPort, "POST", base() + "/element/" + play[0] + "/click", "{}");
    EXPECT_TRUE(eventually(
        [&] {
            const std::string now = dataset(".playback-time", "time");
            return !now.empty() && millisOf(now) > millisOf(shownTime) + 200 &&
                   dataset("#single img.recorded", "url") != pictureBefore;
        },
        60000ms))
        << "play did not advance the picture: " << text(".playback-time");
    savePage("serve-playback.png");
}

} // namespace
} // namespace servetest
