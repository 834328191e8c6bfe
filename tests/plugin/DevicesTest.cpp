// Devices: connect and disconnect, the connect parameters, the properties
// and the notifications the host receives.
#include "ModuleHost.h"

using namespace halden_test;

namespace {

const std::string kFileCamera = "[Camera]\nIp = 192.0.2.10\n";
// Made-up pointer values that the tests compare and never dereference. Two different ones let a
// test disconnect with a context other than the one given to Connect.
const auto kContext = reinterpret_cast<VDeviceContext>(0x51);
const auto kOtherContext = reinterpret_cast<VDeviceContext>(0x52);
// Expected errors are compared whole: code, message and a third text, which is empty for these
// two.
const LastError kInvalidHandle{V_E_INVALID_ARG, "VdmHalden device handle is invalid", ""};
const LastError kCannotDisconnect{V_E_INVALID_ARG, "Can not disconnect from the specified device",
                                  ""};

// Each test gets a fresh fixture, and so its own host with a plugged module, one device from the
// camera file and an empty record of notifications. What a test then finds recorded was caused by
// its own calls.
class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.start(&kFileCamera));
        ASSERT_EQ(host.devices().size(), 1u);
        // Copied before the clearing below, which also empties the list that devices() returns.
        // Later this member is the way to reach the file camera.
        fileCamera = host.devices()[0];
        host.clearNotifications();
    }
    const VDeviceManagerInterface& dm() const { return host.table(); }

    ModuleHost host;
    VDeviceHandle fileCamera = nullptr;
};

// Flattens each property to "key:type=value", so one vector comparison checks order, type and
// value together and a failure prints readable text. Key Port, type Int32 and value 80 become
// "Port:Int32=80".
std::vector<std::string> values(const std::vector<PropertyValue>& properties) {
    std::vector<std::string> out;
    for (const PropertyValue& p : properties) {
        out.push_back(p.key + ":" + p.type + "=" + p.value);
    }
    return out;
}

} // namespace

// With neither Id nor DisplayName in the bag, both fall back to the address. The other properties
// take the defaults that GetConnectParameters lists, here Port 80 and FrameRate 20.
TEST_F(Devices, ConnectWithOnlyIpTakesTheDefaults) {
    Bag bag{{L"Ip", "10.0.0.9"}};
    VDeviceHandle device = nullptr;
    ASSERT_EQ(dm().Connect(bag.get(), &device, kContext), 0) << lastError();
    ASSERT_NE(device, nullptr);
    // Exactly one notification, carrying the handle that Connect returned, the plug-in and the
    // caller's context. The file camera's own Added was cleared in SetUp.
    EXPECT_EQ(host.notifications(),
              (std::vector<Notification>{{Notification::Added, device, host.plugin(), kContext}}));
    EXPECT_EQ(deviceString(dm().GetDeviceId, device), "10.0.0.9");
    EXPECT_EQ(deviceString(dm().GetDeviceDisplayName, device), "10.0.0.9");
    EXPECT_EQ(
        values(readProperties(dm(), device)),
        (std::vector<std::string>{"Ip:String=10.0.0.9", "Channel:String=right",
                                  "UseMxPEG:Boolean=1", "FrameRate:Int32=20", "Port:Int32=80"}));
}

// The bag holds text throughout, and Connect converts it to the type of each parameter: "false"
// reads back as Boolean 0 and "8080" as Int32 8080. A key that is no parameter is passed over
// without an error.
TEST_F(Devices, ConnectWithEveryParameterAndTwiceTheSameAddress) {
    Bag bag{{L"Ip", "cam.example"}, {L"Channel", "left"},   {L"UseMxPEG", "false"},
            {L"FrameRate", "5"},    {L"Port", "8080"},      {L"DisplayName", "Gate"},
            {L"Id", "cam-1"},       {L"NotAParameter", "x"}};
    VDeviceHandle first = nullptr;
    VDeviceHandle second = nullptr;
    ASSERT_EQ(dm().Connect(bag.get(), &first, kContext), 0) << lastError();
    ASSERT_EQ(dm().Connect(bag.get(), &second, kContext), 0) << lastError();
    // Neither the address nor the Id has to be unique: the same bag gives two separate devices,
    // both with the id "cam-1".
    EXPECT_NE(first, second);
    // The list follows the order of connecting. The file camera is missing from it because SetUp
    // cleared the host's record, not because the device is gone.
    EXPECT_EQ(host.devices(), (std::vector<VDeviceHandle>{first, second}));
    EXPECT_EQ(deviceString(dm().GetDeviceId, second), "cam-1");
    EXPECT_EQ(deviceString(dm().GetDeviceDisplayName, second), "Gate");
    EXPECT_EQ(
        values(readProperties(dm(), second)),
        (std::vector<std::string>{"Ip:String=cam.example", "Channel:String=left",
                                  "UseMxPEG:Boolean=0", "FrameRate:Int32=5", "Port:Int32=8080"}));
}

// Connects the plug-in refuses: no Ip, parameters that do not convert or
// that it cannot use as given.
TEST_F(Devices, ARefusedConnectChangesNothing) {
    struct Case {
        const char* name;
        VHandle bag;
        VResult code;
    };
    Bag empty{{L"Ip", ""}, {L"Port", "81"}};
    Bag none{{L"Port", "81"}};
    Bag badPort{{L"Ip", "10.0.0.9"}, {L"Port", "abc"}};
    Bag badColour{{L"Ip", "10.0.0.9"}, {L"Colour", "sRGB"}};
    // A login would send only "se" of "se\0cret".
    Bag nulPassword{{L"Ip", "10.0.0.9"}, {L"User", "admin"}};
    {
        String password(std::string("se\0cret", 7));
        VHandle type = nullptr;
        VHandle value = nullptr;
        const VHandle h = password.get();
        VStringTypeOf(&type);
        ASSERT_EQ(VValueCreate(type, &h, sizeof h, 1, 0, &value), 0) << lastError();
        VPropertyBagAddW(nulPassword.get(), L"Password", value);
        VObjectUnref(value);
        VObjectUnref(type);
    }
    const Case cases[] = {{"empty Ip", empty.get(), V_E_INVALID_ARG},
                          {"no Ip", none.get(), V_E_INVALID_ARG},
                          {"no bag", nullptr, V_E_INVALID_ARG},
                          {"Port that does not convert", badPort.get(), V_E_INVALID_ARG},
                          {"Colour neither camera nor jfif", badColour.get(), V_E_INVALID_ARG},
                          {"Password with a NUL byte", nulPassword.get(), V_E_INVALID_ARG}};
    for (const Case& c : cases) {
        VDeviceHandle device = reinterpret_cast<VDeviceHandle>(1);
        EXPECT_EQ(dm().Connect(c.bag, &device, kContext), c.code) << c.name;
        EXPECT_EQ(device, reinterpret_cast<VDeviceHandle>(1))
            << c.name << ": written only on success";
        if (c.bag == badColour.get()) {
            EXPECT_EQ(lastError(),
                      (LastError{V_E_INVALID_ARG, "Colour must be camera or jfif", "Colour"}));
        } else if (c.bag == nulPassword.get()) {
            EXPECT_EQ(lastError(),
                      (LastError{V_E_INVALID_ARG, "The password holds a NUL byte", "Password"}));
        } else if (c.bag != badPort.get()) {
            EXPECT_EQ(lastError(), (LastError{V_E_INVALID_ARG, "Ip address is not specified", ""}))
                << c.name;
        }
    }
    EXPECT_TRUE(host.notifications().empty());
    // The lists are as before: nothing to reconcile, and the file camera is
    // still the only device a reconnect of the plug-in shows.
    EXPECT_EQ(dm().UpdateDevices(), 0);
    EXPECT_TRUE(host.notifications().empty());
    ASSERT_EQ(host.unplug(), 0);
    ASSERT_EQ(host.plug(), 0);
    EXPECT_EQ(host.devices().size(), 1u);
}

// Disconnect wants the handle of a connected device together with the context it was connected
// with. A refusal leaves the device in place, as the later successful call with the right context
// shows.
TEST_F(Devices, DisconnectNeedsTheConnectContext) {
    Bag bag{{L"Ip", "10.0.0.9"}};
    VDeviceHandle device = nullptr;
    ASSERT_EQ(dm().Connect(bag.get(), &device, kContext), 0) << lastError();
    host.clearNotifications();

    EXPECT_EQ(dm().Disconnect(device, kOtherContext), V_E_INVALID_ARG);
    EXPECT_EQ(lastError(), kCannotDisconnect);
    // The camera file made this device, not Connect, so even a null context does not allow it to
    // be disconnected.
    EXPECT_EQ(dm().Disconnect(fileCamera, nullptr), V_E_INVALID_ARG);
    EXPECT_EQ(lastError(), kCannotDisconnect);
    EXPECT_TRUE(host.notifications().empty());

    ASSERT_EQ(dm().Disconnect(device, kContext), 0) << lastError();
    // Removing comes before Removed, and both carry the same handle and context as the Added sent
    // at connect.
    EXPECT_EQ(host.notifications(), (std::vector<Notification>{
                                        {Notification::Removing, device, host.plugin(), kContext},
                                        {Notification::Removed, device, host.plugin(), kContext}}));
    VHandle h = nullptr;
    EXPECT_EQ(dm().GetDeviceId(device, &h), V_E_INVALID_ARG);
    EXPECT_EQ(lastError(), kInvalidHandle);
    // The context is the right one this time, yet the error is the one for an invalid handle: the
    // handle is looked up before the context is compared.
    EXPECT_EQ(dm().Disconnect(device, kContext), V_E_INVALID_ARG);
    EXPECT_EQ(lastError(), kInvalidHandle);
    // The file camera is untouched.
    EXPECT_EQ(deviceString(dm().GetDeviceId, fileCamera), "192.0.2.10");
}

TEST_F(Devices, InvalidHandlesAreRefusedEverywhere) {
    int notADevice = 0;
    // The address of a local int: not null, but never handed out as a device. Each call in the
    // table has to find that out by lookup.
    auto* bogus = static_cast<VDeviceHandle>(&notADevice);
    VHandle h = nullptr;
    VHandle* array = nullptr;
    uint32_t count = 0;
    VBool flag = 0;
    // The calls run while this list is built, and a braced list is evaluated from left to right.
    // Disconnect is therefore the last one to set the error that is read after the loop.
    const std::vector<std::pair<const char*, VResult>> calls = {
        {"GetDeviceId", dm().GetDeviceId(bogus, &h)},
        {"GetDeviceDisplayName", dm().GetDeviceDisplayName(bogus, &h)},
        {"GetDeviceProperties", dm().GetDeviceProperties(bogus, &array, &count)},
        {"StartCapturing", dm().StartCapturing(bogus, nullptr, nullptr)},
        {"ReadFrame", dm().ReadFrame(bogus, &h, nullptr)},
        {"StopCapturing", dm().StopCapturing(bogus, nullptr)},
        {"IsCapturing", dm().IsCapturing(bogus, &flag, nullptr)},
        {"GetFormats", dm().GetFormats(bogus, &array, &count)},
        {"GetCurrentFormat", dm().GetCurrentFormat(bogus, &h)},
        {"SetCurrentFormat", dm().SetCurrentFormat(bogus, nullptr, nullptr)},
        {"Disconnect", dm().Disconnect(bogus, nullptr)},
    };
    for (const auto& [name, result] : calls) {
        EXPECT_EQ(result, V_E_INVALID_ARG) << name;
    }
    EXPECT_EQ(lastError(), kInvalidHandle);
    // The flag and the make do not look at the handle.
    EXPECT_EQ(dm().GetDeviceFlag(bogus, &flag), 0);
    // The flag was set to 0 at the top, so a 1 here has been written by a call.
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(deviceString(dm().GetDeviceMake, bogus), "Halden");
    EXPECT_EQ(deviceString(dm().GetDeviceMake, nullptr), "Halden");
}

// Two calls give two sets of descriptor objects, unlike the connect parameters, whose descriptors
// are shared. The value is not asked of the descriptor alone: the getter takes the device as an
// argument too.
TEST_F(Devices, PropertiesAreMadeAnewAndReadThroughTheGetter) {
    VHandle* first = nullptr;
    VHandle* second = nullptr;
    uint32_t n1 = 0;
    uint32_t n2 = 0;
    ASSERT_EQ(dm().GetDeviceProperties(fileCamera, &first, &n1), 0);
    ASSERT_EQ(dm().GetDeviceProperties(fileCamera, &second, &n2), 0);
    // The loop and the indexes 0 and 4 below rely on five entries, so a wrong count has to stop
    // the test here.
    ASSERT_EQ(n1, 5u);
    ASSERT_EQ(n2, 5u);
    const std::vector<std::string> names = {"Ip", "Channel", "UseMxP|E|G", "FrameRate", "Port"};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_NE(first[i], second[i]);
        VHandle name = nullptr;
        VPropertyDescriptorGetName(first[i], &name);
        EXPECT_EQ(text(name), names[i]);
        // The getter hands out a reference to the name that the caller must give back.
        VObjectUnref(name);
        uint32_t attributes = 0;
        VPropertyDescriptorGetAttributes(first[i], &attributes);
        EXPECT_EQ(attributes, 0x2004000u);
    }
    int32_t port = 0;
    // Index 4 is Port. The camera file sets none, so the default 80 is copied into the four bytes
    // of the caller's buffer.
    ASSERT_EQ(VDevicePropertyDescriptorGetValue(first[4], fileCamera, &port, sizeof port), 0);
    EXPECT_EQ(port, 80);
    // A buffer too small for a string handle is refused by the copy.
    int32_t small = 0;
    // Index 0 is Ip, a String property. On a 64-bit build its handle needs 8 bytes and the buffer
    // offers 4.
    EXPECT_EQ(VDevicePropertyDescriptorGetValue(first[0], fileCamera, &small, sizeof small),
              V_E_BUFFER_TOO_SMALL);
    // A descriptor read for a device that is gone.
    int notADevice = 0;
    // The device handle is checked at the time of reading, so holding a descriptor does not make a
    // handle valid.
    EXPECT_EQ(VDevicePropertyDescriptorGetValue(first[4], &notADevice, &port, sizeof port),
              V_E_INVALID_ARG);
    EXPECT_EQ(lastError(), kInvalidHandle);
    // Each array belongs to the caller and is given back together with its own count.
    VObjectUnrefArray(first, n1);
    VObjectUnrefArray(second, n2);
}

// The seven of every host first, in their order; the login, the
// first-picture timeout, the colour formula and TLS after them.
TEST_F(Devices, ConnectParametersAreCachedDescriptorsSevenFirst) {
    VHandle* first = nullptr;
    VHandle* second = nullptr;
    uint32_t n1 = 0;
    uint32_t n2 = 0;
    ASSERT_EQ(dm().GetConnectParameters(&first, &n1), 0) << lastError();
    ASSERT_EQ(dm().GetConnectParameters(&second, &n2), 0) << lastError();
    ASSERT_EQ(n1, 13u);
    ASSERT_EQ(n2, 13u);
    EXPECT_NE(first, second); // two arrays of the same descriptors
    struct Expected {
        const char* name;
        const char* type;
        uint32_t attributes;
        const char* defaultValue;
    };
    const Expected expected[13] = {
        {"Ip", "String", 0, nullptr},
        {"Channel", "String", 0x30000000, "right"},
        {"UseMxP|E|G", "Boolean", 0x30000000, "true"},
        {"FrameRate", "Int32", 0x30000000, "20"},
        {"Port", "Int32", 0x30000000, "80"},
        {"DisplayName", "String", 0x20000000, nullptr},
        {"Id", "String", 0x20000000, nullptr},
        {"User", "String", 0x20000000, nullptr},
        {"Password", "String", 0x20000000, nullptr},
        {"FirstPictureTimeout", "Int32", 0x30000000, "10"},
        {"Colour", "String", 0x30000000, "camera"},
        {"Tls", "Boolean", 0x30000000, "false"},
        {"TlsVerify", "String", 0x30000000, "system"},
    };
    for (uint32_t i = 0; i < 13; ++i) {
        EXPECT_EQ(first[i], second[i]);
        VHandle name = nullptr;
        VHandle type = nullptr;
        VHandle typeName = nullptr;
        VHandle defaultValue = nullptr;
        uint32_t attributes = 0;
        VPropertyDescriptorGetName(first[i], &name);
        VPropertyDescriptorGetPropertyType(first[i], &type);
        VTypeGetName(type, &typeName);
        VPropertyDescriptorGetAttributes(first[i], &attributes);
        VParameterDescriptorGetDefault(first[i], &defaultValue);
        EXPECT_EQ(text(name), expected[i].name);
        EXPECT_EQ(text(typeName), expected[i].type) << expected[i].name;
        EXPECT_EQ(attributes, expected[i].attributes) << expected[i].name;
        if (expected[i].defaultValue == nullptr) {
            EXPECT_EQ(defaultValue, nullptr) << expected[i].name;
        } else {
            VHandle asText = nullptr;
            EXPECT_EQ(VValueToString(defaultValue, 0, 0, &asText), 0);
            EXPECT_EQ(text(asText), expected[i].defaultValue);
            VObjectUnref(asText);
        }
        VObjectUnref(defaultValue);
        VObjectUnref(typeName);
        VObjectUnref(type);
        VObjectUnref(name);
    }
    VObjectUnrefArray(first, n1);
    VObjectUnrefArray(second, n2);
}

// UpdateDevices reports differences, and right after a plug there are none. The second call shows
// that the first one left nothing behind to report either.
TEST_F(Devices, UpdateDevicesAfterPlugNotifiesNothing) {
    EXPECT_EQ(dm().UpdateDevices(), 0) << lastError();
    EXPECT_EQ(dm().UpdateDevices(), 0) << lastError();
    EXPECT_TRUE(host.notifications().empty());
    EXPECT_EQ(host.devices().size(), 0u); // cleared in SetUp; nothing new
}

// The host's answer to a notification becomes the result of the call that sent it. The steps
// already taken before the notification are not undone.
TEST_F(Devices, NegativeNotificationResultEndsTheOperation) {
    // From here on the host answers notifications with this code, until it is set back to 0.
    host.setNotificationResult(V_E_NOT_SUPPORTED);
    Bag bag{{L"Ip", "10.0.0.9"}};
    VDeviceHandle device = reinterpret_cast<VDeviceHandle>(1);
    EXPECT_EQ(dm().Connect(bag.get(), &device, kContext), V_E_NOT_SUPPORTED);
    EXPECT_EQ(lastError(), (LastError{V_E_NOT_SUPPORTED, "refused by the host", ""}));
    EXPECT_EQ(device, reinterpret_cast<VDeviceHandle>(1)) << "written only on success";
    // The device stays listed although the host refused to be told of it.
    ASSERT_EQ(host.notifications().size(), 1u);
    // Connect failed and returned no handle, so the recorded notification is the one place to get
    // it from.
    VDeviceHandle listed = host.notifications()[0].device;
    EXPECT_EQ(deviceString(dm().GetDeviceId, listed), "10.0.0.9");
    // The refusal ends the disconnect before the device is taken out. The handle still resolves on
    // the next line, and the call can be repeated once the host accepts.
    EXPECT_EQ(dm().Disconnect(listed, kContext), V_E_NOT_SUPPORTED);
    EXPECT_EQ(deviceString(dm().GetDeviceId, listed), "10.0.0.9");
    host.setNotificationResult(0);
    EXPECT_EQ(dm().Disconnect(listed, kContext), 0) << lastError();

    // At plug, a refused DeviceAdded fails the plug.
    ASSERT_EQ(host.unplug(), 0);
    host.setNotificationResult(V_E_FAIL);
    EXPECT_EQ(host.plug(), V_E_FAIL);
    host.setNotificationResult(0);
}
