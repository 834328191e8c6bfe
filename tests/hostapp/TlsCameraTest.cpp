// TLS to the camera through the real plug-in, against the simulated camera
// serving TLS on loopback: each way of checking the certificate, right and
// wrong; cameras that speak the other protocol; a handshake that never
// ends; the login over TLS; and the pictures, which TLS must not change.
#include "hostapp/CaptureSession.h"
#include "hostapp/PluginHost.h"

#include "TlsClient.h"
#include "VCore.h"
#include "camsim/Server.h"
#include "camsim/Tls.h"
#include "support/Eventually.h"
#include "support/Scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class TimeoutCap {
public:
    explicit TimeoutCap(std::uint32_t ms = 5000) : m_previous(VSocketGetTimeoutCap()) {
        VSocketSetTimeoutCap(ms);
    }
    ~TimeoutCap() { VSocketSetTimeoutCap(m_previous); }
    TimeoutCap(const TimeoutCap&) = delete;
    TimeoutCap& operator=(const TimeoutCap&) = delete;

private:
    std::uint32_t m_previous;
};

// The host's warnings while the object lives (the plug-in reports through them).
class Warnings {
public:
    Warnings() { VReportSetHandler(&Warnings::take, this); }
    ~Warnings() { VReportSetHandler(nullptr, nullptr); }
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;
    std::vector<std::string> all() const {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

private:
    static void take(void* context, int32_t, const char* text) {
        auto* self = static_cast<Warnings*>(context);
        std::lock_guard lock(self->m_mutex);
        self->m_texts.emplace_back(text);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

camsim::ServerConfig tlsCamera(const camsim::Certificate& certificate, int frames = 6) {
    camsim::ServerConfig c;
    c.fault = camsim::Fault::Finite;
    c.faultFrames = frames;
    c.fps = 50;
    c.scene.ctxInterval = 2;
    c.tls.enabled = true;
    c.tls.certificate = certificate;
    return c;
}

hostapp::CameraParameters tlsTo(const std::string& host, std::uint16_t port,
                                const std::string& verify) {
    hostapp::CameraParameters p;
    p.ip = host;
    p.port = port;
    p.tls = true;
    p.tlsVerify = verify;
    return p;
}

struct Outcome {
    long pictures = 0;
    std::optional<std::string> error; // what() of the start's or a read's failure
    std::int32_t code = 0;
};

Outcome capture(hostapp::PluginHost& host, const hostapp::CameraParameters& parameters) {
    Outcome outcome;
    const VDeviceHandle device = host.connect(parameters);
    try {
        hostapp::CaptureSession session(host.deviceManager(), device, host.describe(device).name());
        hostapp::CapturedPicture picture;
        while (session.next(picture)) {
            ++outcome.pictures;
        }
    } catch (const hostapp::HostError& error) {
        outcome.error = error.what();
        outcome.code = error.code();
    }
    return outcome;
}

// One authority and the certificates a test camera may show, made once.
struct Certificates {
    camsim::Certificate authority =
        camsim::makeCertificate({.commonName = "test CA", .authority = true});
    camsim::Certificate otherAuthority =
        camsim::makeCertificate({.commonName = "other CA", .authority = true});
    camsim::Certificate selfSigned = camsim::makeCertificate({});
    camsim::Certificate signed_ = make({});
    camsim::Certificate expired = make({.validFrom = -48h, .validUntil = -24h});
    camsim::Certificate notYetValid = make({.validFrom = 24h, .validUntil = 48h});
    camsim::Certificate otherNames =
        make({.names = {"camera.example"}, .addresses = {"192.0.2.10"}});

    camsim::Certificate make(camsim::CertificateSpec spec) const {
        spec.issuer = &authority;
        return camsim::makeCertificate(spec);
    }
    static const Certificates& get() {
        static const Certificates made;
        return made;
    }
};

TEST(TlsVerify, ParsesEachModeAndRefusesMalformedFingerprints) {
    const std::string hex64(64, 'a');
    struct Case {
        std::string text;
        std::optional<vdm::tls::Verify::Mode> mode; // nullopt: refused
    };
    const std::vector<Case> cases = {
        {"system", vdm::tls::Verify::Mode::System},
        {"off", vdm::tls::Verify::Mode::Off},
        {"sha256:" + hex64, vdm::tls::Verify::Mode::Fingerprint},
        {"SHA256:AA:" + std::string(62, 'A'), vdm::tls::Verify::Mode::Fingerprint},
        {"/etc/camera-ca.pem", vdm::tls::Verify::Mode::File},
        {"ca.pem", vdm::tls::Verify::Mode::File},
        {"", std::nullopt},
        {"sha256:" + std::string(62, 'a'), std::nullopt},
        {"sha256:" + hex64 + "aa", std::nullopt},
        {"sha256:" + std::string(63, 'a') + "g", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto verify = vdm::tls::parseVerify(c.text, &error);
        ASSERT_EQ(verify.has_value(), c.mode.has_value()) << c.text << ": " << error;
        if (verify) {
            EXPECT_EQ(verify->mode, *c.mode) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
    std::string error;
    const auto pinned =
        vdm::tls::parseVerify("sha256:01:23:45:67:89:ab:CD:EF" + std::string(48, '0'), &error);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(vdm::tls::fingerprintText(pinned->fingerprint),
              "01:23:45:67:89:AB:CD:EF:" + std::string("00:00:00:00:00:00:00:00:00:00:00:00:"
                                                       "00:00:00:00:00:00:00:00:00:00:00:00"));
}

// Each mode with the certificate it trusts and with those it must refuse.
// A refused camera never sees the request (nor the login it would carry).
TEST(TlsCamera, EachVerificationModeTrustsWhatItShouldAndRefusesTheRestInWords) {
    const TimeoutCap cap;
    const Certificates& certs = Certificates::get();
    haldentest::Scratch folder;
    const std::string caFile = folder.write("ca.pem", certs.authority.certificatePem);
    const std::string otherCaFile =
        folder.write("other-ca.pem", certs.otherAuthority.certificatePem);
    struct Case {
        const char* what;
        const camsim::Certificate* certificate;
        std::string host;
        std::string verify;
        std::string error; // empty: pictures come
    };
    const std::string selfPin = "sha256:" + certs.selfSigned.fingerprint;
    const std::vector<Case> cases = {
        {"pinned self-signed", &certs.selfSigned, "127.0.0.1", selfPin, ""},
        {"pinned, another certificate", &certs.signed_, "127.0.0.1", selfPin,
         "certificate not trusted: its fingerprint is sha256:" + certs.signed_.fingerprint +
             ", not the one TlsVerify pins (" + selfPin + ")"},
        {"system store, self-signed", &certs.selfSigned, "127.0.0.1", "system",
         "certificate not trusted: self-signed; pin it with TlsVerify = " + selfPin},
        {"CA file, address", &certs.signed_, "127.0.0.1", caFile, ""},
        {"CA file, name (SNI)", &certs.signed_, "localhost", caFile, ""},
        {"another CA", &certs.signed_, "127.0.0.1", otherCaFile,
         "certificate not trusted: issued by an authority not in " + otherCaFile},
        {"expired", &certs.expired, "127.0.0.1", caFile, "certificate not trusted: expired on "},
        {"not yet valid", &certs.notYetValid, "127.0.0.1", caFile,
         "certificate not trusted: not valid before "},
        {"other address", &certs.otherNames, "127.0.0.1", caFile,
         "certificate not trusted: issued for other addresses than 127.0.0.1"},
        {"other name", &certs.otherNames, "localhost", caFile,
         "certificate not trusted: issued for other names than localhost"},
        {"off", &certs.otherNames, "127.0.0.1", "off", ""},
    };
    hostapp::PluginHost host("", VDMHALDEN_PATH);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const camsim::Server sim(tlsCamera(*c.certificate));
        const Outcome outcome = capture(host, tlsTo(c.host, sim.port(), c.verify));
        if (c.error.empty()) {
            EXPECT_FALSE(outcome.error) << *outcome.error;
            EXPECT_GE(outcome.pictures, 1);
            EXPECT_EQ(sim.tlsHandshakes(), 1);
            continue;
        }
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.code, V_E_NETWORK);
        EXPECT_NE(outcome.error->find(c.error), std::string::npos) << *outcome.error;
        // The dates are named (the test made them around now).
        if (c.error.find(" on ") != std::string::npos ||
            c.error.find("before") != std::string::npos) {
            EXPECT_NE(outcome.error->find(" UTC"), std::string::npos) << *outcome.error;
        }
        EXPECT_TRUE(sim.requests().empty()) << "the request went to a camera not trusted";
    }
}

TEST(TlsCamera, VerificationOffWarnsAtEachConnection) {
    const TimeoutCap cap;
    const Warnings warnings;
    const camsim::Server sim(tlsCamera(Certificates::get().selfSigned));
    hostapp::PluginHost host("", VDMHALDEN_PATH);
    const auto parameters = tlsTo("127.0.0.1", sim.port(), "off");
    for (int i = 0; i < 2; ++i) {
        const Outcome outcome = capture(host, parameters);
        EXPECT_FALSE(outcome.error) << *outcome.error;
    }
    long offWarnings = 0;
    for (const std::string& text : warnings.all()) {
        offWarnings += text.find("TlsVerify = off: the camera's certificate is not checked") !=
                       std::string::npos;
    }
    EXPECT_EQ(offWarnings, 2);
}

// A camera of the other protocol: clear words, not a decoding failure.
TEST(TlsCamera, APlainCameraAskedForTlsAndATlsCameraAskedForPlainHttpSaySo) {
    const TimeoutCap cap;
    hostapp::PluginHost host("", VDMHALDEN_PATH);
    {
        camsim::ServerConfig plain;
        plain.requestTimeout = 200ms; // it waits for a request head a TLS hello never ends
        const camsim::Server sim(plain);
        const Outcome outcome = capture(host, tlsTo("127.0.0.1", sim.port(), "off"));
        ASSERT_TRUE(outcome.error);
        EXPECT_NE(outcome.error->find("the camera answered in plain HTTP, not TLS"),
                  std::string::npos)
            << *outcome.error;
    }
    {
        const camsim::Server sim(tlsCamera(Certificates::get().selfSigned));
        hostapp::CameraParameters plain;
        plain.ip = "127.0.0.1";
        plain.port = sim.port();
        const Outcome outcome = capture(host, plain);
        ASSERT_TRUE(outcome.error);
        EXPECT_NE(outcome.error->find("camera answered HTTP 400 Plain HTTP Request Sent To The TLS "
                                      "Port"),
                  std::string::npos)
            << *outcome.error;
        EXPECT_EQ(sim.tlsHandshakes(), 0);
    }
}

// A camera that takes the connection and never answers the hello: the start
// gives up at its first-picture timeout, and a stop ends it at once when
// there is none.
TEST(TlsCamera, AHandshakeThatNeverEndsIsBoundedAndEndedByAStop) {
    const TimeoutCap cap(120000); // not the socket timeout: the bounds under test come first
    camsim::ServerConfig stalling = tlsCamera(Certificates::get().selfSigned);
    stalling.fault = camsim::Fault::StallHandshake;
    const camsim::Server sim(stalling);
    hostapp::PluginHost host("", VDMHALDEN_PATH);
    {
        auto parameters = tlsTo("127.0.0.1", sim.port(), "off");
        parameters.firstPictureTimeout = 1;
        const auto started = std::chrono::steady_clock::now();
        const Outcome outcome = capture(host, parameters);
        ASSERT_TRUE(outcome.error);
        EXPECT_NE(outcome.error->find("no picture from the camera within 1 s"), std::string::npos)
            << *outcome.error;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    }
    auto parameters = tlsTo("127.0.0.1", sim.port(), "off");
    parameters.firstPictureTimeout = 0; // no limit: only the stop ends it
    const VDeviceHandle device = host.connect(parameters);
    int context = 0;
    std::atomic<bool> returned{false};
    std::string error;
    std::thread starter([&] {
        try {
            hostapp::CaptureSession session(host.deviceManager(), device, "stalling", &context);
        } catch (const hostapp::HostError& e) {
            error = e.what();
        }
        returned.store(true);
    });
    const int before = sim.connectionsAccepted();
    ASSERT_TRUE(haldentest::eventually([&] { return sim.connectionsAccepted() > before; }));
    const bool ended = haldentest::eventually([&] {
        hostapp::CaptureSession::interruptStart(host.deviceManager(), device, &context);
        return returned.load();
    });
    starter.join();
    EXPECT_TRUE(ended);
    EXPECT_NE(error.find("the capture was stopped before the first picture"), std::string::npos)
        << error;
}

TEST(TlsCamera, LogsInOverTlsAsOverPlainHttpAndShowsNoPassword) {
    const TimeoutCap cap;
    const std::string password = "s3cret-over-tls";
    hostapp::PluginHost host("", VDMHALDEN_PATH);
    for (const camsim::AuthScheme scheme : {camsim::AuthScheme::Basic, camsim::AuthScheme::Digest,
                                            camsim::AuthScheme::DigestSha256}) {
        camsim::ServerConfig config = tlsCamera(Certificates::get().selfSigned);
        config.auth = {.scheme = scheme, .user = "viewer", .password = password};
        const camsim::Server sim(config);
        auto parameters = tlsTo("127.0.0.1", sim.port(), "sha256:" + sim.tlsFingerprint());
        parameters.user = "viewer";
        parameters.password = secret::SecretBytes(password);
        const Outcome good = capture(host, parameters);
        EXPECT_FALSE(good.error) << *good.error;
        EXPECT_GE(good.pictures, 1);
        const std::vector<camsim::RequestRecord> log = sim.requests();
        ASSERT_EQ(log.size(), 2u); // the challenge, then the login
        EXPECT_EQ(log[1].status, 200);
        EXPECT_EQ(log[1].auth, scheme == camsim::AuthScheme::Basic ? "basic" : "digest");

        parameters.password = secret::SecretBytes("wrong-" + password);
        const Outcome bad = capture(host, parameters);
        ASSERT_TRUE(bad.error);
        EXPECT_NE(bad.error->find("authentication failed"), std::string::npos) << *bad.error;
        EXPECT_EQ(bad.error->find(password), std::string::npos) << *bad.error;
    }
}

// The same camera over TLS and over plain HTTP gives the same pictures,
// compared by their sequence numbers (a picture the host read too late for
// is dropped by the queue on either side).
TEST(TlsCamera, PicturesOverTlsEqualThoseOverPlainHttp) {
    const TimeoutCap cap;
    hostapp::PluginHost host("", VDMHALDEN_PATH);
    const auto picturesOf = [&host](const hostapp::CameraParameters& parameters) {
        std::map<std::uint64_t, std::vector<std::uint8_t>> pictures;
        const VDeviceHandle device = host.connect(parameters);
        hostapp::CaptureSession session(host.deviceManager(), device, "camera");
        hostapp::CapturedPicture picture;
        while (session.next(picture)) {
            std::vector<std::uint8_t>& rows = pictures[picture.sequence().value_or(0)];
            for (int y = 0; y < picture.height(); ++y) {
                const std::uint8_t* row = picture.rgb() + picture.bytesPerRow() * y;
                rows.insert(rows.end(), row, row + picture.width() * 3);
            }
        }
        return pictures;
    };
    camsim::ServerConfig config = tlsCamera(Certificates::get().selfSigned, 12);
    const camsim::Server overTls(config);
    config.tls.enabled = false;
    const camsim::Server plain(config);
    const auto viaTls = picturesOf(tlsTo("127.0.0.1", overTls.port(), "off"));
    hostapp::CameraParameters plainParameters;
    plainParameters.ip = "127.0.0.1";
    plainParameters.port = plain.port();
    const auto viaPlain = picturesOf(plainParameters);
    EXPECT_EQ(overTls.framesSent(), 12);
    long compared = 0;
    for (const auto& [sequence, rows] : viaTls) {
        const auto other = viaPlain.find(sequence);
        if (other == viaPlain.end()) {
            continue;
        }
        ++compared;
        EXPECT_TRUE(rows == other->second) << "picture " << sequence;
    }
    // The last pictures always arrive (the end waits beside a full queue).
    EXPECT_GE(compared, 4);
}

// The camera file's keys: Tls = on alone means port 443; TlsVerify's CA file
// is found beside the file; a capture of such a camera works as Connect's.
TEST(TlsCamera, TheCameraFileTakesTlsAndTlsVerify) {
    const TimeoutCap cap;
    const Certificates& certs = Certificates::get();
    const camsim::Server sim(tlsCamera(certs.signed_));
    haldentest::Scratch folder;
    folder.write("ca.pem", certs.authority.certificatePem);
    folder.write("VdmHalden.ini", "[Camera]\nId = https-default\nIp = 192.0.2.10\nTls = on\n\n"
                                  "[Camera]\nId = yard\nIp = 127.0.0.1\nPort = " +
                                      std::to_string(sim.port()) +
                                      "\nTls = on\nTlsVerify = ca.pem\n");
    hostapp::PluginHost host(folder.string(), VDMHALDEN_PATH);
    ASSERT_EQ(host.devices().size(), 2u);
    EXPECT_EQ(host.describe(host.devices()[0]).port, 443);
    const VDeviceHandle yard = host.devices()[1];
    hostapp::CaptureSession session(host.deviceManager(), yard, "yard");
    hostapp::CapturedPicture picture;
    long pictures = 0;
    while (session.next(picture)) {
        ++pictures;
    }
    EXPECT_GE(pictures, 1);
    EXPECT_EQ(sim.tlsHandshakes(), 1);
}

TEST(TlsCamera, ConnectRefusesAMalformedTlsVerify) {
    hostapp::PluginHost host("", VDMHALDEN_PATH);
    try {
        host.connect(tlsTo("127.0.0.1", 443, "sha256:12:34"));
        ADD_FAILURE() << "a fingerprint of two bytes was taken";
    } catch (const hostapp::HostError& error) {
        EXPECT_EQ(error.code(), V_E_INVALID_ARG);
        EXPECT_NE(std::string(error.what()).find("64 hex digits"), std::string::npos)
            << error.what();
    }
}

} // namespace
