// UpdateDevices reads the camera file again: the devices of cameras whose
// configuration is unchanged stay (same handle), cameras that changed or
// left lose their device, new ones get one, connected devices are not
// touched, and a file that cannot be read changes nothing.
#include "ModuleHost.h"

#include <filesystem>

using namespace halden_test;

namespace {

const auto kContext = reinterpret_cast<VDeviceContext>(0x61);
const LastError kInvalidHandle{V_E_INVALID_ARG, "VdmHalden device handle is invalid", ""};

class UpdateDevices : public ::testing::Test {
protected:
    const VDeviceManagerInterface& dm() const { return host.table(); }

    // Plugs with `ini` and returns the devices by id, in the order added.
    std::vector<VDeviceHandle> plugWith(const std::string& ini) {
        EXPECT_TRUE(host.start(&ini));
        std::vector<VDeviceHandle> out = host.devices();
        host.clearNotifications();
        return out;
    }
    std::string idOf(VDeviceHandle device) const { return deviceString(dm().GetDeviceId, device); }
    std::vector<std::string> idsOf(const std::vector<VDeviceHandle>& list) const {
        std::vector<std::string> out;
        for (VDeviceHandle d : list) {
            out.push_back(idOf(d));
        }
        return out;
    }
    // Every device answers for its id, and the host's list is what it was
    // told.
    void expectValid(const std::vector<VDeviceHandle>& list) const {
        for (VDeviceHandle d : list) {
            VHandle id = nullptr;
            EXPECT_EQ(dm().GetDeviceId(d, &id), 0) << lastError();
            VObjectUnref(id);
        }
    }

    ModuleHost host;
};

std::string section(const std::string& id, const std::string& body) {
    return "[Camera]\nId = " + id + "\n" + body;
}

} // namespace

TEST_F(UpdateDevices, KeepsUnchangedReplacesChangedRemovesGoneAddsNew) {
    const std::vector<VDeviceHandle> before =
        plugWith(section("a", "Ip = 192.0.2.1\n") + section("b", "Ip = 192.0.2.2\n") +
                 section("c", "Ip = 192.0.2.3\n"));
    ASSERT_EQ(idsOf(before), (std::vector<std::string>{"a", "b", "c"}));
    Bag bag{{L"Ip", "192.0.2.9"}, {L"Id", "connected"}};
    VDeviceHandle connected = nullptr;
    ASSERT_EQ(dm().Connect(bag.get(), &connected, kContext), 0) << lastError();
    host.clearNotifications();

    // a as it was (written another way), b on another port, c gone, d new.
    host.writeCameraFile("; rewritten\n[Camera]\nIp=192.0.2.1\nId=a\n\n" +
                         section("b", "Ip = 192.0.2.2\nPort = 8080\n") +
                         section("d", "Ip = 192.0.2.4\n"));
    ASSERT_EQ(dm().UpdateDevices(), 0) << lastError();

    const std::vector<Notification> seen = host.notifications();
    ASSERT_EQ(seen.size(), 6u);
    // The devices that go, in their old order, each told Removing then
    // Removed; then the new ones in file order.
    EXPECT_EQ(seen[0], (Notification{Notification::Removing, before[1], host.plugin(), nullptr}));
    EXPECT_EQ(seen[1], (Notification{Notification::Removed, before[1], host.plugin(), nullptr}));
    EXPECT_EQ(seen[2], (Notification{Notification::Removing, before[2], host.plugin(), nullptr}));
    EXPECT_EQ(seen[3], (Notification{Notification::Removed, before[2], host.plugin(), nullptr}));
    EXPECT_EQ(seen[4].kind, Notification::Added);
    EXPECT_EQ(seen[5].kind, Notification::Added);
    EXPECT_EQ(idOf(seen[4].device), "b");
    EXPECT_EQ(idOf(seen[5].device), "d");
    EXPECT_EQ(seen[4].context, nullptr);

    // a keeps its handle; the new b reads its new port.
    EXPECT_EQ(idOf(before[0]), "a");
    const std::vector<PropertyValue> b = readProperties(dm(), seen[4].device);
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b[4].value, "8080");
    for (VDeviceHandle gone : {before[1], before[2]}) {
        VHandle id = nullptr;
        EXPECT_EQ(dm().GetDeviceId(gone, &id), V_E_INVALID_ARG);
        EXPECT_EQ(lastError(), kInvalidHandle);
    }
    // The connected device is untouched and still disconnects as such.
    EXPECT_EQ(idOf(connected), "connected");
    EXPECT_EQ(dm().Disconnect(connected, kContext), 0) << lastError();

    // The same file once more: nothing to do.
    host.clearNotifications();
    ASSERT_EQ(dm().UpdateDevices(), 0) << lastError();
    EXPECT_TRUE(host.notifications().empty());
    expectValid({before[0], seen[4].device, seen[5].device});
}

// Any field of a camera that differs makes it another camera: its device
// is replaced. Each case adds one field to a camera that is otherwise the
// same (`common` holds what the field needs beside it).
TEST_F(UpdateDevices, EveryFieldCountsAsAChange) {
    struct Change {
        const char* common;
        const char* change;
    };
    const Change changes[] = {
        {"", "Ip = 192.0.2.99\n"},         {"", "Port = 81\n"},
        {"", "Channel = left\n"},          {"", "UseMxPEG = false\n"},
        {"", "FrameRate = 5\n"},           {"", "DisplayName = Gate\n"},
        {"", "User = viewer\n"},           {"User = viewer\n", "Password = x\n"},
        {"", "FirstPictureTimeout = 3\n"}, {"", "Colour = jfif\n"},
    };
    const std::string other = section("other", "Ip = 192.0.2.50\n");
    const std::vector<VDeviceHandle> before = plugWith(section("a", "Ip = 192.0.2.1\n") + other);
    ASSERT_EQ(before.size(), 2u);
    VDeviceHandle a = before[0];
    const auto added = [&] {
        for (const Notification& n : host.notifications()) {
            if (n.kind == Notification::Added) {
                a = n.device;
            }
        }
        host.clearNotifications();
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.change);
        const std::string common = std::string("Ip = 192.0.2.1\n") + c.common;
        host.writeCameraFile(section("a", common) + other);
        ASSERT_EQ(dm().UpdateDevices(), 0) << lastError();
        added();
        host.writeCameraFile(section("a", common + c.change) + other);
        ASSERT_EQ(dm().UpdateDevices(), 0) << lastError();
        const std::vector<Notification> seen = host.notifications();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0], (Notification{Notification::Removing, a, host.plugin(), nullptr}));
        EXPECT_EQ(seen[1], (Notification{Notification::Removed, a, host.plugin(), nullptr}));
        EXPECT_EQ(seen[2].kind, Notification::Added);
        EXPECT_EQ(idOf(seen[2].device), "a");
        added();
    }
    // The other camera stayed all along.
    EXPECT_EQ(idOf(before[1]), "other");
}

// A file that cannot be read, or that the reader refuses, changes nothing:
// the error is returned with the reader's text, every device stays.
TEST_F(UpdateDevices, AFileThatDoesNotReadKeepsEverything) {
    const std::vector<VDeviceHandle> before =
        plugWith(section("a", "Ip = 192.0.2.1\n") + section("b", "Ip = 192.0.2.2\n"));
    ASSERT_EQ(before.size(), 2u);

    host.writeCameraFile(section("a", "Ip = 192.0.2.1\n") + "garbage\n");
    EXPECT_EQ(dm().UpdateDevices(), V_E_FORMAT);
    EXPECT_NE(lastError().message.find("VdmHalden.ini:4"), std::string::npos) << lastError();
    EXPECT_TRUE(host.notifications().empty());
    EXPECT_EQ(idsOf(before), (std::vector<std::string>{"a", "b"}));

    // A file the reader does not take at all (beyond its size bound).
    host.writeCameraFile(std::string(17u << 20, ';'));
    EXPECT_EQ(dm().UpdateDevices(), V_E_FORMAT);
    EXPECT_NE(lastError().message.find("larger than 16 MiB"), std::string::npos) << lastError();
    EXPECT_TRUE(host.notifications().empty());
    EXPECT_EQ(idsOf(before), (std::vector<std::string>{"a", "b"}));

    // Mended, with b gone: only b goes.
    host.writeCameraFile(section("a", "Ip = 192.0.2.1\n"));
    ASSERT_EQ(dm().UpdateDevices(), 0) << lastError();
    const std::vector<Notification> seen = host.notifications();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (Notification{Notification::Removing, before[1], host.plugin(), nullptr}));
    EXPECT_EQ(seen[1], (Notification{Notification::Removed, before[1], host.plugin(), nullptr}));
    EXPECT_EQ(idOf(before[0]), "a");
}

// Two identical sections are two cameras; one of them leaving removes one
// device, and the other keeps its handle. A file that is gone has no cameras,
// as at plug.
TEST_F(UpdateDevices, IdenticalSectionsAndAMissingFile) {
    const std::string one = section("twin", "Ip = 192.0.2.1\n");
    const std::vector<VDeviceHandle> before = plugWith(one + one);
    ASSERT_EQ(before.size(), 2u);
    host.writeCameraFile(one);
    ASSERT_EQ(dm().UpdateDevices(), 0) << lastError();
    std::vector<Notification> seen = host.notifications();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].device, before[1]);
    EXPECT_EQ(idOf(before[0]), "twin");

    host.clearNotifications();
    std::filesystem::remove(std::filesystem::path(host.directory()) / "VdmHalden.ini");
    ASSERT_EQ(dm().UpdateDevices(), 0) << lastError();
    seen = host.notifications();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (Notification{Notification::Removed, before[0], host.plugin(), nullptr}));
}

// Sections alike in all but the password are different cameras: the one
// whose password is still in the file keeps its device, wherever it stands.
TEST_F(UpdateDevices, SectionsThatDifferOnlyInThePassword) {
    const std::string common = "Ip = 192.0.2.1\nUser = viewer\n";
    const std::vector<VDeviceHandle> before =
        plugWith(section("twin", common + "Password = one\n") +
                 section("twin", common + "Password = two\n") +
                 section("twin", common + "Password = one\n"));
    ASSERT_EQ(before.size(), 3u);
    host.writeCameraFile(section("twin", common + "Password = two\n") +
                         section("twin", common + "Password = one\n"));
    ASSERT_EQ(dm().UpdateDevices(), 0) << lastError();
    const std::vector<Notification> seen = host.notifications();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (Notification{Notification::Removing, before[2], host.plugin(), nullptr}));
    EXPECT_EQ(seen[1], (Notification{Notification::Removed, before[2], host.plugin(), nullptr}));
    EXPECT_EQ(idsOf({before[0], before[1]}), (std::vector<std::string>{"twin", "twin"}));
}

TEST_F(UpdateDevices, ARereadReportsTheFilesWarningsAgain) {
    plugWith(section("a", "Ip = 192.0.2.1\n"));
    host.writeCameraFile(section("a", "Ip = 192.0.2.1\nPort = abc\n"));
    std::vector<std::string> texts;
    VReportSetHandler(
        [](void* context, int32_t, const char* text) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(text);
        },
        &texts);
    const VResult r = dm().UpdateDevices();
    VReportSetHandler(nullptr, nullptr);
    ASSERT_EQ(r, 0) << lastError();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("VdmHalden.ini:4: Port = abc is not a whole number"), std::string::npos)
        << texts[0];
    // The value that does not parse leaves the default: the same camera.
    EXPECT_TRUE(host.notifications().empty());
}
