// The camera commands over TLS, run as child processes against the
// simulated camera serving TLS on loopback: record and serve connect again
// over TLS when the camera ends its stream, and a certificate that is not
// trusted ends a recording with its words and without a request sent.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <camsim/Server.h>

#include "ProgramRunner.h"

using namespace mainjob;
namespace fs = std::filesystem;

namespace {

// Runs the mxpeg program as a child process against an in-process simulated camera that speaks
// TLS, and checks both sides: the child's exit code and captured output, and the handshakes and
// requests the camera counted. The settings built here give streams of 10 frames at 50 fps, about
// 0.2 s each, so a run of 3 s has to connect repeatedly. Two tests share them, one pinning the
// camera's fingerprint and one leaving it out. The last test instead lets mxpeg play the camera,
// with a certificate and key written to the scratch folder.
camsim::ServerConfig finiteTlsCamera() {
    camsim::ServerConfig config;
    config.scene.width = 160;
    config.scene.height = 96;
    config.fault = camsim::Fault::Finite;
    config.faultFrames = 10;
    config.fps = 50;
    config.tls.enabled = true;
    return config;
}

TEST(TlsCommands, RecordAndServeConnectAgainOverTls) {
    const camsim::Server sim(finiteTlsCamera());
    const std::string port = std::to_string(sim.port());
    const std::string pin = "sha256:" + sim.tlsFingerprint();
    Scratch scratch;
    const Finished record =
        runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", port, "--tls", "--tls-verify",
                           pin, "-o", scratch / "rec", "--seconds", "3"});
    ASSERT_EQ(record.exitCode, 0) << record.show();
    const long connections = numberAfter(record.out, R"((\d+) connections?)");
    EXPECT_GE(connections, 2) << record.out;
    // One connection delivers 10 frames, so an 11th can only come from a later one. numberAfter
    // gives -1 when the summary lacks the text, which fails here too.
    EXPECT_GE(numberAfter(record.out, R"((\d+) frames in)"), 11) << record.out;
    EXPECT_NE(record.err.find("the camera ended the stream; connecting again in"),
              std::string::npos)
        << record.err;
    // The camera's counter runs on across both commands; this value is subtracted below so that
    // only serve's own handshakes count.
    const int afterRecord = sim.tlsHandshakes();
    EXPECT_EQ(afterRecord, connections);

    const Finished serve =
        runMxpeg(scratch, {"serve", "--ip", "127.0.0.1", "--port", port, "--tls", "--tls-verify",
                           pin, "--listen", "127.0.0.1:0", "--seconds", "3", "-v"});
    ASSERT_EQ(serve.exitCode, 0) << serve.show();
    EXPECT_GE(sim.tlsHandshakes() - afterRecord, 2) << serve.err;
    // The list covers record and serve together, as both used the same camera.
    for (const camsim::RequestRecord& r : sim.requests()) {
        EXPECT_EQ(r.status, 200) << r.requestLine;
    }
}

TEST(TlsCommands, RecordEndsAtACertificateNotTrustedAndSendsNoRequest) {
    const camsim::Server sim(finiteTlsCamera());
    Scratch scratch;
    // No pin is passed. The 30 s limit stays below runMxpeg's 60 s deadline.
    const Finished r =
        runMxpeg(scratch, {"record", "--ip", "127.0.0.1", "--port", std::to_string(sim.port()),
                           "--tls", "-o", scratch / "rec", "--seconds", "30"});
    EXPECT_EQ(r.exitCode, 1) << r.show();
    EXPECT_NE(r.err.find("camera 127.0.0.1:" + std::to_string(sim.port()) +
                         ": certificate not trusted: self-signed; pin it with TlsVerify = "
                         "sha256:" +
                         sim.tlsFingerprint()),
              std::string::npos)
        << r.err;
    // The handshake must fail before any HTTP request reaches the camera.
    EXPECT_TRUE(sim.requests().empty());
}

// The camera's key never leaves its file: the program prints the
// certificate's fingerprint only.
TEST(TlsCommands, CamsimServesAGivenCertificateAndShowsNoKey) {
    const camsim::Certificate made = camsim::makeCertificate({});
    Scratch scratch;
    const std::string certificate = scratch.write("camera.pem", made.certificatePem);
    const std::string key = scratch.write("camera.key", made.keyPem);
    const Finished r = runMxpeg(
        scratch, {"camsim", "--tls-cert", certificate, "--tls-key", key, "--seconds", "0.5"});
    ASSERT_EQ(r.exitCode, 0) << r.show();
    EXPECT_NE(r.out.find("\ntls sha256:" + made.fingerprint + "\n"), std::string::npos) << r.out;
    // Skips the PEM header line and takes 40 characters, which stay within the first line of the
    // key's body.
    const std::string keyBody = made.keyPem.substr(made.keyPem.find('\n') + 1, 40);
    EXPECT_EQ((r.out + r.err).find(keyBody), std::string::npos);
    EXPECT_EQ((r.out + r.err).find("PRIVATE KEY"), std::string::npos);
}

} // namespace
