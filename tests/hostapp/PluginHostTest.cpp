// The host-application layer with the real plug-in: what a tool gets from a
// camera file, from Connect and from a capture of the simulated camera, and
// the messages of the failures it reports.
#include "hostapp/PluginHost.h"
#include "hostapp/CaptureSession.h"

#include "VCore.h"
#include "camsim/Server.h"
#include "support/Scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Every socket timeout of the plug-in at most 5 s while a test runs: a
// capture that goes wrong ends within that instead of the plug-in's 30 s.
class TimeoutCap {
public:
    // The initializer reads the old cap before the body sets 5000 ms, so the destructor can put
    // back exactly what was in force. Declare the object ahead of any server, host or session in a
    // test: it is then destroyed after them, and the cap still holds while they shut down.
    TimeoutCap() : m_previous(VSocketGetTimeoutCap()) { VSocketSetTimeoutCap(5000); }
    ~TimeoutCap() { VSocketSetTimeoutCap(m_previous); }
    // A copy would restore the old cap when it is destroyed, while the original is still meant to
    // hold it down.
    TimeoutCap(const TimeoutCap&) = delete;
    TimeoutCap& operator=(const TimeoutCap&) = delete;

private:
    std::uint32_t m_previous;
};

// A directory holding VdmHalden.ini with the given text, removed at the end.
class CameraFile {
public:
    // m_folder is a member and so exists before this body runs. The directory lives as long as
    // this object, so keep the object for as long as a host may read the file again, as
    // updateDevices does.
    explicit CameraFile(const std::string& ini) { m_folder.write("VdmHalden.ini", ini); }
    std::string directory() const { return m_folder.string(); }

private:
    haldentest::Scratch m_folder;
};

// Settings for a simulated camera with one fault; frames is the number that fault works with, such
// as 12 sent before a Finite stream ends. At 50 frames a second those take about a quarter of a
// second, which keeps the tests short.
camsim::ServerConfig camera(camsim::Fault fault, int frames) {
    camsim::ServerConfig c;
    c.fault = fault;
    c.faultFrames = frames;
    c.fps = 50;
    c.scene.ctxInterval = 4;
    return c;
}

// Sets only the address and, if given, the port. All other parameters keep their defaults, so the
// plug-in chooses them; without a port the device reports 80.
hostapp::CameraParameters at(const std::string& ip, std::optional<int> port = std::nullopt) {
    hostapp::CameraParameters p;
    p.ip = ip;
    p.port = port;
    return p;
}

// Joins type and value, as in "Int32 8080", so that one comparison checks both. A missing key
// gives "(none)", which makes the failed comparison readable instead of ending the test.
std::string valueOf(const hostapp::DeviceDescription& d, const std::string& key) {
    for (const auto& p : d.properties) {
        if (p.key == key) {
            return p.type + " " + p.value;
        }
    }
    return "(none)";
}

TEST(PluginHost, OffersTheCamerasOfTheFileInTheirOrderWithTheirProperties) {
    // The second section has no Ip and makes no device; the third keeps the defaults.
    const CameraFile file("[Camera]\nIp = 192.0.2.10\nPort = 8080\nChannel = yard\n"
                          "UseMxPEG = false\nFrameRate = 12\nId = yard\n"
                          "DisplayName = \"Yard, east side\"\n\n"
                          "[Camera]\nPort = 81\n\n"
                          "[Camera]\nIp = fd00::11\n");
    const hostapp::PluginHost host(file.directory(), VDMHALDEN_PATH);
    EXPECT_EQ(host.libraryFile(), VDMHALDEN_PATH);
    // The major number is the high byte: 0x0103 >> 8 is 1. The minor number is left open, so a
    // newer minor version does not break the test.
    EXPECT_EQ(host.pluggedVersion() >> 8, 1);
    ASSERT_EQ(host.devices().size(), 2u);

    const hostapp::DeviceDescription yard = host.describe(host.devices()[0]);
    EXPECT_EQ(yard.handle, host.devices()[0]);
    EXPECT_EQ(yard.id, "yard");
    EXPECT_EQ(yard.displayName, "Yard, east side");
    EXPECT_EQ(yard.make, "Halden");
    EXPECT_EQ(valueOf(yard, "Ip"), "String 192.0.2.10");
    EXPECT_EQ(valueOf(yard, "Port"), "Int32 8080");
    EXPECT_EQ(valueOf(yard, "Channel"), "String yard");
    EXPECT_EQ(valueOf(yard, "UseMxPEG"), "Boolean false");
    EXPECT_EQ(valueOf(yard, "FrameRate"), "Int32 12");
    EXPECT_EQ(yard.address(), "192.0.2.10:8080");
    // This section sets an Id of its own, so the name carries it in front of the address; the
    // device without one further down is named by its address alone.
    EXPECT_EQ(yard.name(), "camera yard (192.0.2.10:8080)");

    const hostapp::DeviceDescription plain = host.describe(host.devices()[1]);
    // With neither Id nor DisplayName in the section, both fall back to the Ip text.
    EXPECT_EQ(plain.id, "fd00::11");
    EXPECT_EQ(plain.displayName, "fd00::11");
    EXPECT_EQ(valueOf(plain, "Port"), "Int32 80");
    EXPECT_EQ(valueOf(plain, "Channel"), "String right");
    EXPECT_EQ(valueOf(plain, "UseMxPEG"), "Boolean true");
    EXPECT_EQ(valueOf(plain, "FrameRate"), "Int32 20");
    // An IPv6 address is put in brackets, as its own colons would otherwise run into the one
    // before the port.
    EXPECT_EQ(plain.name(), "camera [fd00::11]:80");
}

TEST(PluginHost, ConnectLeavesUnsetParametersToThePluginAndAddsTheDevice) {
    hostapp::PluginHost host("", VDMHALDEN_PATH);
    EXPECT_TRUE(host.devices().empty()) << "no directory given: no camera file";
    hostapp::CameraParameters given;
    given.ip = "192.0.2.20";
    given.port = 8081;
    // full shows up reversed in the properties: true here is reported below as UseMxPEG false,
    // while a device that leaves it unset reports true.
    given.full = true;
    given.fps = 7;
    given.id = "gate";
    // Both addresses come from a range reserved for documentation, where no camera answers. The
    // calls still succeed because connect only adds the device; the network is first needed when a
    // capture starts.
    const VDeviceHandle gate = host.connect(given);
    const VDeviceHandle plain = host.connect(at("192.0.2.21"));
    ASSERT_EQ(host.devices(), (std::vector<VDeviceHandle>{gate, plain}));

    const hostapp::DeviceDescription g = host.describe(gate);
    EXPECT_EQ(g.id, "gate");
    // The given id does not carry over to the display name, which still falls back to the address.
    EXPECT_EQ(g.displayName, "192.0.2.20");
    EXPECT_EQ(valueOf(g, "Port"), "Int32 8081");
    EXPECT_EQ(valueOf(g, "UseMxPEG"), "Boolean false");
    EXPECT_EQ(valueOf(g, "FrameRate"), "Int32 7");
    EXPECT_EQ(valueOf(g, "Channel"), "String right");
    const hostapp::DeviceDescription p = host.describe(plain);
    EXPECT_EQ(p.name(), "camera 192.0.2.21:80");
    EXPECT_EQ(valueOf(p, "UseMxPEG"), "Boolean true");
    EXPECT_EQ(valueOf(p, "FrameRate"), "Int32 20");
}

TEST(PluginHost, FailuresNameWhatTheyConcern) {
    // The constructor itself loads and plugs, so the error arrives before a host exists.
    // ADD_FAILURE records a missing exception without leaving the test, so the later cases still
    // run.
    try {
        const hostapp::PluginHost host("", "/nonexistent/libVdmHalden.so");
        ADD_FAILURE() << "loaded a plug-in that does not exist";
    } catch (const hostapp::HostError& error) {
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // message begins with this prefix.
        EXPECT_EQ(std::string(error.what()).rfind("plug-in /nonexistent/libVdmHalden.so: ", 0), 0u)
            << error.what();
        EXPECT_LT(error.code(), 0);
    }
    // A malformed camera file: the plug-in's text names the file and the line.
    const CameraFile file("[Camera]\nIp = 10.0.0.10\ngarbage\n");
    try {
        const hostapp::PluginHost host(file.directory(), VDMHALDEN_PATH);
        ADD_FAILURE() << "plugged with a malformed camera file";
    } catch (const hostapp::HostError& error) {
        // text() is searched for the plug-in's own message; what() is checked for the library
        // prefix in front and the error code in brackets.
        EXPECT_NE(error.text().find("VdmHalden.ini:3"), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).rfind("plug-in " VDMHALDEN_PATH ": ", 0), 0u)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("(error " + std::to_string(error.code()) + ")"),
                  std::string::npos)
            << error.what();
    }
    // A refused connection fails the start, not Connect.
    const TimeoutCap cap;
    const camsim::Server refusing(camera(camsim::Fault::Refuse, 0));
    hostapp::PluginHost host("", VDMHALDEN_PATH);
    const VDeviceHandle device = host.connect(at("127.0.0.1", refusing.port()));
    // Taken before the attempt, because the session puts the name it is given in front of its
    // error messages.
    const std::string name = host.describe(device).name();
    try {
        hostapp::CaptureSession session(host.deviceManager(), device, name);
        ADD_FAILURE() << "a capture started from a camera that refuses";
    } catch (const hostapp::HostError& error) {
        EXPECT_EQ(error.code(), V_E_NETWORK) << error.what();
        EXPECT_EQ(std::string(error.what()).rfind(name + ": ", 0), 0u) << error.what();
    }
}

// updateDevices: what the plug-in added and removed in the one call, the
// removing listener told of each device before the call returns, devices()
// following; a file that does not read throws with its text and changes
// nothing.
TEST(PluginHost, UpdateDevicesReportsWhatTheFileChanged) {
    const auto section = [](const std::string& id, const std::string& ip) {
        return "[Camera]\nId = " + id + "\nIp = " + ip + "\n";
    };
    CameraFile file(section("a", "192.0.2.1") + section("b", "192.0.2.2"));
    hostapp::PluginHost host(file.directory());
    // A copy of the list, needed because the checks below compare its handles with the host's
    // devices after the updates.
    const std::vector<VDeviceHandle> before = host.devices();
    ASSERT_EQ(before.size(), 2u);
    std::vector<VDeviceHandle> removing;
    host.setRemovingListener([&](VDeviceHandle device) { removing.push_back(device); });
    const auto rewrite = [&](const std::string& ini) {
        // The stream is a temporary, closed at the end of this statement, so the whole text is in
        // the file before updateDevices reads it.
        std::ofstream(std::filesystem::path(file.directory()) / "VdmHalden.ini", std::ios::trunc)
            << ini;
    };

    rewrite(section("a", "192.0.2.1") + section("c", "192.0.2.3"));
    const hostapp::DeviceChanges changes = host.updateDevices();
    // Section b is gone, so its device is removed; a is unchanged and keeps its handle, as the
    // check of devices() below shows.
    EXPECT_EQ(changes.removed, std::vector<VDeviceHandle>{before[1]});
    EXPECT_EQ(removing, std::vector<VDeviceHandle>{before[1]});
    ASSERT_EQ(changes.added.size(), 1u);
    EXPECT_EQ(host.describe(changes.added[0]).id, "c");
    EXPECT_TRUE(changes.error.empty());
    EXPECT_EQ(host.devices(), (std::vector<VDeviceHandle>{before[0], changes.added[0]}));

    // The result holds differences from the current devices, not the content of the file, so
    // reading the same file again reports nothing.
    const hostapp::DeviceChanges none = host.updateDevices();
    EXPECT_TRUE(none.added.empty());
    EXPECT_TRUE(none.removed.empty());

    // This text also leaves out c. Had the valid part been applied before the error was found, c
    // would be removed; the checks after the catch show that it stays and that the listener is not
    // called again.
    rewrite(section("a", "192.0.2.1") + "no equals sign\n");
    try {
        host.updateDevices();
        ADD_FAILURE() << "a malformed file was taken";
    } catch (const hostapp::HostError& error) {
        EXPECT_NE(std::string(error.what()).find("VdmHalden.ini:4"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(host.devices(), (std::vector<VDeviceHandle>{before[0], changes.added[0]}));
    EXPECT_EQ(removing.size(), 1u);
}

TEST(CaptureSession, ReadsThePicturesOfTheStreamWithTheirTextUntilItEnds) {
    const TimeoutCap cap;
    const camsim::Server sim(camera(camsim::Fault::Finite, 12));
    hostapp::PluginHost host("", VDMHALDEN_PATH);
    const VDeviceHandle device = host.connect(at("127.0.0.1", sim.port()));
    hostapp::CaptureSession session(host.deviceManager(), device, "sim");
    EXPECT_EQ(session.width(), 320);
    EXPECT_EQ(session.height(), 240);
    hostapp::CapturedPicture picture;
    long pictures = 0;
    long withCtx = 0;
    std::string lastCtx;
    // The clock's epoch, so that the first picture passes the comparison too. Equal times are
    // allowed, only a step back fails.
    auto previous = std::chrono::steady_clock::time_point{};
    while (session.next(picture)) {
        ++pictures;
        ASSERT_EQ(picture.width(), 320);
        ASSERT_EQ(picture.height(), 240);
        // A row needs 320 * 3 = 960 bytes but may be longer, so every offset below is computed
        // from bytesPerRow().
        ASSERT_GE(picture.bytesPerRow(), 320u * 3);
        ASSERT_NE(picture.rgb(), nullptr);
        // The moving scene is no flat picture: the middle row varies, and
        // the last byte of the rows the picture claims can be read.
        const std::uint8_t* middle = picture.rgb() + picture.bytesPerRow() * 120;
        EXPECT_NE(std::count(middle, middle + 320 * 3, middle[0]), 320 * 3);
        // Row 239 is the last of 240. With rows of 960 bytes the index is 960 * 239 + 959 =
        // 230399, the final byte of 230400. volatile keeps the compiler from dropping a read whose
        // value is not used.
        volatile std::uint8_t last = picture.rgb()[picture.bytesPerRow() * 239 + 320 * 3 - 1];
        (void)last;
        EXPECT_GE(picture.steadyTime(), previous);
        previous = picture.steadyTime();
        if (!picture.ctx().empty()) {
            ++withCtx;
            // Copied out because next() reuses the one picture object, and the call that reports
            // the end empties it.
            lastCtx = picture.ctx();
        }
    }
    EXPECT_FALSE(session.capturing());
    EXPECT_EQ(picture.rgb(), nullptr) << "the end leaves no picture";
    // Twelve frames sent, each one a picture. A host that falls five
    // pictures behind loses the oldest (the plug-in's queue keeps the
    // newest); the last four always arrive, as the end takes the fifth place.
    EXPECT_EQ(sim.framesSent(), 12);
    EXPECT_GE(pictures, 4);
    EXPECT_LE(pictures, 12);
    // This relies on ctxInterval, set to 4 in camera(), not exceeding the four pictures that
    // always arrive; with a larger interval a slow run could see no text at all.
    EXPECT_GE(withCtx, 1);
    EXPECT_NE(lastCtx.find("camera=right"), std::string::npos) << lastCtx;
    EXPECT_FALSE(session.next(picture)) << "an ended capture reads nothing more";
    session.stop(); // nothing to stop: no error
}

TEST(CaptureSession, AConnectionResetEndsTheCaptureWithTheCountSoFar) {
    const TimeoutCap cap;
    const camsim::Server sim(camera(camsim::Fault::Reset, 6));
    hostapp::PluginHost host("", VDMHALDEN_PATH);
    const VDeviceHandle device = host.connect(at("127.0.0.1", sim.port()));
    hostapp::CaptureSession session(host.deviceManager(), device, "camera sim");
    hostapp::CapturedPicture picture;
    long pictures = 0;
    try {
        while (session.next(picture)) {
            ++pictures;
        }
        ADD_FAILURE() << "a reset ended the capture as a regular end of stream";
    } catch (const hostapp::UnusableImage& error) {
        // Handlers are tried in order, so this one has to stand before HostError to be reached if
        // its type derives from that. FAIL leaves the test at once, as the network error expected
        // below did not occur.
        FAIL() << error.what();
    } catch (const hostapp::HostError& error) {
        EXPECT_EQ(error.code(), V_E_NETWORK) << error.what();
        // The count in the message must equal the pictures this loop received, with the singular
        // for exactly one: "after 1 picture: " but "after 0 pictures: ".
        const std::string after = "camera sim: after " + std::to_string(pictures) +
                                  (pictures == 1 ? " picture: " : " pictures: ");
        EXPECT_EQ(std::string(error.what()).rfind(after, 0), 0u) << error.what();
    }
    EXPECT_LE(pictures, 6);
    EXPECT_FALSE(session.capturing());
    // The error is thrown once. After it the capture counts as ended, and next() returns false as
    // it does after a regular end.
    EXPECT_FALSE(session.next(picture));
}

} // namespace
