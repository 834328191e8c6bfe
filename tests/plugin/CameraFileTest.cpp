// The camera file against the devices it gives and their properties.
#include "ModuleHost.h"

using namespace halden_test;

namespace {

// What the host sees of one device: id, display name, then the five
// properties in their order ("Ip", "Channel", "UseMxPEG", "FrameRate",
// "Port") as text.
struct SeenDevice {
    std::string id;
    std::string displayName;
    std::vector<std::string> properties;
    bool operator==(const SeenDevice&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SeenDevice& d) {
    os << d.id << " / " << d.displayName << " :";
    for (const std::string& p : d.properties) {
        os << " " << p;
    }
    return os;
}

struct CameraFileCase {
    const char* name;
    const char* ini;
    VResult plugResult;
    std::vector<SeenDevice> devices;
};

SeenDevice seen(const VDeviceManagerInterface& dm, VDeviceHandle device) {
    SeenDevice d{
        deviceString(dm.GetDeviceId, device), deviceString(dm.GetDeviceDisplayName, device), {}};
    const std::vector<std::string> keys = {"Ip", "Channel", "UseMxPEG", "FrameRate", "Port"};
    const std::vector<PropertyValue> properties = readProperties(dm, device);
    for (size_t i = 0; i < properties.size(); ++i) {
        EXPECT_EQ(properties[i].key, i < keys.size() ? keys[i] : "?");
        d.properties.push_back(properties[i].value);
    }
    return d;
}

const CameraFileCase kCases[] = {
    {"TwoCameraExample",
     "[Camera]\nIp = 192.0.2.10\nPort = 8080\nFrameRate = 12\n"
     "[Camera]\nIp = 192.0.2.11\nDisplayName = Gate\n",
     0,
     {{"192.0.2.10", "192.0.2.10", {"192.0.2.10", "right", "1", "12", "8080"}},
      {"192.0.2.11", "Gate", {"192.0.2.11", "right", "1", "20", "80"}}}},
    {"OnlyIp",
     "[Camera]\nIp = 10.0.0.5\n",
     0,
     {{"10.0.0.5", "10.0.0.5", {"10.0.0.5", "right", "1", "20", "80"}}}},
    {"EveryKey",
     "; a comment\n[Camera]\nId = cam-7\nDisplayName = \"Back door\"\nIp = cam.example\n"
     "Port = 0x1F90\nChannel = left\nUseMxPEG = off\nFrameRate = 5\nUnknown = x\n",
     0,
     {{"cam-7", "Back door", {"cam.example", "left", "0", "5", "8080"}}}},
    {"ValuesThatDoNotParseKeepDefaults",
     "[Camera]\nIp = 10.0.0.6\nPort = abc\nFrameRate = 7x\nUseMxPEG = maybe\n",
     0,
     {{"10.0.0.6", "10.0.0.6", {"10.0.0.6", "right", "1", "20", "80"}}}},
    {"SectionNotNamedCamera", "[Cameras]\nIp = 10.0.0.7\n[camera]\nIp = 10.0.0.8\n", 0, {}},
    {"SectionWithoutOrWithEmptyIp",
     "[Camera]\nId = a\n[Camera]\nIp =\n[Camera]\nIp = 10.0.0.9\n",
     0,
     {{"10.0.0.9", "10.0.0.9", {"10.0.0.9", "right", "1", "20", "80"}}}},
    {"RepeatedKeyKeepsTheLaterValue",
     "[Camera]\nIp = 10.0.0.1\nPort = 81\nIp = 10.0.0.2\nPort = 82\n",
     0,
     {{"10.0.0.2", "10.0.0.2", {"10.0.0.2", "right", "1", "20", "82"}}}},
    {"EmptyFile", "", 0, {}},
    {"ItemsBeforeTheFirstSectionAreIgnored",
     "Ip = 10.0.0.3\nPort = 99\n[Camera]\nFrameRate = 3\n[Camera]\nIp = 10.0.0.4\n",
     0,
     {{"10.0.0.4", "10.0.0.4", {"10.0.0.4", "right", "1", "20", "80"}}}},
    {"MalformedLineFailsThePlugAndKeepsNothing",
     "[Camera]\nIp = 10.0.0.10\n[Camera]\nthis is not an item\nIp = 10.0.0.11\n",
     V_E_FORMAT,
     {}},
};

class CameraFile : public ::testing::TestWithParam<CameraFileCase> {};

} // namespace

TEST_P(CameraFile, GivesTheseDevices) {
    const CameraFileCase& c = GetParam();
    ModuleHost host;
    ASSERT_EQ(host.load(), 0);
    ASSERT_EQ(host.init(), 0);
    const std::string ini = c.ini;
    ASSERT_EQ(host.plug(&ini), c.plugResult) << lastError();
    const VDeviceManagerInterface& dm = host.table();
    std::vector<SeenDevice> devices;
    for (const Notification& n : host.notifications()) {
        EXPECT_EQ(n.kind, Notification::Added);
        EXPECT_EQ(n.plugin, host.plugin());
        EXPECT_EQ(n.context, nullptr);
        devices.push_back(seen(dm, n.device));
    }
    EXPECT_EQ(devices, c.devices);
    EXPECT_EQ(host.unplug(), 0) << lastError();
}

INSTANTIATE_TEST_SUITE_P(Cases, CameraFile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraFileError, MalformedFileReportsTheReadersText) {
    ModuleHost host;
    ASSERT_EQ(host.load(), 0);
    ASSERT_EQ(host.init(), 0);
    const std::string ini = "[Camera]\nIp = 10.0.0.10\ngarbage\n";
    ASSERT_EQ(host.plug(&ini), V_E_FORMAT);
    EXPECT_NE(lastError().message.find("VdmHalden.ini:3"), std::string::npos) << lastError();
    EXPECT_TRUE(host.notifications().empty());
}
