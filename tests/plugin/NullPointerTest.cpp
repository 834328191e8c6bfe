// Every pointer parameter of every slot, given null: code -11, the text
// "<name> is NULL" and the parameter's name.
#include "ModuleHost.h"

#include <functional>

using namespace halden_test;

namespace {

// Passes null pointers through the device-manager table and checks how each call is refused. The
// first test runs a table of cases: each lambda passes one null beside otherwise usable arguments,
// and its return code and the thread's last error are compared with what the parameter name
// predicts. The second test keeps its device idle and shows when a null place for the answer is
// accepted. Both start their own host with a one-camera file, so a device handle exists before the
// calls, and the host unloads the module when the test ends.
struct NullCase {
    const char* slot;
    const char* parameter;
    std::function<VResult(const VDeviceManagerInterface&, VDeviceHandle, VHandle property)> call;
};

// A real function for StartCapturing, so that the device is the only null among its arguments.
VResult captureCallback(VDeviceHandle, VDeviceContext) {
    return 0;
}

} // namespace

TEST(NullPointers, EverySlotAndPointerParameter) {
    ModuleHost host;
    const std::string ini = "[Camera]\nIp = 192.0.2.10\n";
    ASSERT_TRUE(host.start(&ini));
    ASSERT_EQ(host.devices().size(), 1u);
    // devices() replays the recorded notifications; index 0 may be read only because the size
    // check above stops the test when the camera gave no device.
    VDeviceHandle device = host.devices()[0];
    const VDeviceManagerInterface& table = host.table();
    VHandle* properties = nullptr;
    uint32_t propertyCount = 0;
    ASSERT_EQ(table.GetDeviceProperties(device, &properties, &propertyCount), 0);
    // Complete parameters for Connect, which leave phDevice as the only thing to refuse. Declared
    // after the host, the bag is released before the host unloads the module.
    Bag bag{{L"Ip", "10.0.0.9"}};
    VHandle format = nullptr;
    // SetCurrentFormat gets a real format for the same reason: the error must come from the device
    // handle.
    VVideoFormatCreate(&format);

    // Places for answers, shared by the cases and captured by reference. A refused call delivers
    // nothing, so they are not released afterwards.
    VHandle h = nullptr;
    VHandle* array = nullptr;
    uint32_t count = 0;
    VBool flag = 0;
    // An opaque token that the test never dereferences; it only has to differ from null.
    const auto ctx = reinterpret_cast<VDeviceContext>(1);
    using T = const VDeviceManagerInterface&;
    // The slot text only labels a failure, while the parameter text also yields the expected
    // error: "pValue" requires the message "pValue is NULL" and the parameter "pValue". A new case
    // therefore needs the exact spelling the module reports.
    const NullCase cases[] = {
        {"0 IsUpdateSupported", "pValue",
         [&](T t, auto, auto) { return t.IsUpdateSupported(nullptr); }},
        {"6 GetDeviceFlag", "pValue",
         [&](T t, auto d, auto) { return t.GetDeviceFlag(d, nullptr); }},
        {"8 GetDeviceId", "phValue", [&](T t, auto d, auto) { return t.GetDeviceId(d, nullptr); }},
        {"8 GetDeviceId", "hDevice", [&](T t, auto, auto) { return t.GetDeviceId(nullptr, &h); }},
        {"9 GetDeviceDisplayName", "phValue",
         [&](T t, auto d, auto) { return t.GetDeviceDisplayName(d, nullptr); }},
        {"9 GetDeviceDisplayName", "hDevice",
         [&](T t, auto, auto) { return t.GetDeviceDisplayName(nullptr, &h); }},
        {"10 GetDeviceMake", "phValue",
         [&](T t, auto d, auto) { return t.GetDeviceMake(d, nullptr); }},
        {"13 StartCapturing", "hDevice",
         [&](T t, auto, auto) { return t.StartCapturing(nullptr, captureCallback, ctx); }},
        {"14 ReadFrame", "hDevice", [&](T t, auto, auto) { return t.ReadFrame(nullptr, &h, ctx); }},
        {"15 StopCapturing", "hDevice",
         [&](T t, auto, auto) { return t.StopCapturing(nullptr, ctx); }},
        {"16 IsCapturing", "hDevice",
         [&](T t, auto, auto) { return t.IsCapturing(nullptr, &flag, ctx); }},
        {"30 GetFormats", "parhFormats",
         [&](T t, auto d, auto) { return t.GetFormats(d, nullptr, &count); }},
        {"30 GetFormats", "pFormatCount",
         [&](T t, auto d, auto) { return t.GetFormats(d, &array, nullptr); }},
        {"30 GetFormats", "hDevice",
         [&](T t, auto, auto) { return t.GetFormats(nullptr, &array, &count); }},
        {"31 GetCurrentFormat", "phFormat",
         [&](T t, auto d, auto) { return t.GetCurrentFormat(d, nullptr); }},
        {"31 GetCurrentFormat", "hDevice",
         [&](T t, auto, auto) { return t.GetCurrentFormat(nullptr, &h); }},
        {"32 SetCurrentFormat", "hDevice",
         [&](T t, auto, auto) { return t.SetCurrentFormat(nullptr, format, ctx); }},
        {"36 IsConnectSupported", "pValue",
         [&](T t, auto, auto) { return t.IsConnectSupported(nullptr); }},
        {"37 GetConnectParameters", "parhParameters",
         [&](T t, auto, auto) { return t.GetConnectParameters(nullptr, &count); }},
        {"37 GetConnectParameters", "pParameterCount",
         [&](T t, auto, auto) { return t.GetConnectParameters(&array, nullptr); }},
        {"38 Connect", "phDevice",
         [&](T t, auto, auto) { return t.Connect(bag.get(), nullptr, ctx); }},
        {"39 Disconnect", "hDevice", [&](T t, auto, auto) { return t.Disconnect(nullptr, ctx); }},
        {"40 GetDeviceProperties", "parhProperties",
         [&](T t, auto d, auto) { return t.GetDeviceProperties(d, nullptr, &count); }},
        {"40 GetDeviceProperties", "pPropertyCount",
         [&](T t, auto d, auto) { return t.GetDeviceProperties(d, &array, nullptr); }},
        {"40 GetDeviceProperties", "hDevice",
         [&](T t, auto, auto) { return t.GetDeviceProperties(nullptr, &array, &count); }},
        {"property getter", "hDevice",
         [&](T, auto, auto p) {
             // The buffer and its size fit a 32-bit property, which leaves the null device as the
             // reason for refusal.
             int32_t value = 0;
             return VDevicePropertyDescriptorGetValue(p, nullptr, &value, sizeof value);
         }},
    };
    for (const NullCase& c : cases) {
        // Neighbouring cases often expect the same record, as the first two do with pValue.
        // Without the clear, an error left by one case could pass for the answer of the next.
        VErrorClearLast();
        // Only the property getter case uses the last argument. Index 4 is the fifth property, so
        // the device must describe at least five.
        EXPECT_EQ(c.call(table, device, properties[4]), V_E_NULL_POINTER)
            << c.slot << " " << c.parameter;
        EXPECT_EQ(lastError(),
                  (LastError{V_E_NULL_POINTER, std::string(c.parameter) + " is NULL", c.parameter}))
            << c.slot;
    }
    // Nothing was created or changed by the refused calls.
    EXPECT_EQ(host.devices().size(), 1u);
    // Released after the loop, because the lambdas still use the format and the property
    // descriptors there.
    VObjectUnref(format);
    VObjectUnrefArray(properties, propertyCount);
}

// Where an operation has nothing to write, a null place for the answer is
// no error: ReadFrame on an idle device and IsCapturing with another
// capture's context return 0. Where it has something to write, it is: -11,
// and ReadFrame takes no picture.
TEST(NullPointers, OnlyAnAnswerThatIsWrittenNeedsItsPlace) {
    ModuleHost host;
    const std::string ini = "[Camera]\nIp = 192.0.2.10\n";
    ASSERT_TRUE(host.start(&ini));
    ASSERT_EQ(host.devices().size(), 1u);
    VDeviceHandle device = host.devices()[0];
    const VDeviceManagerInterface& table = host.table();
    // This device has never captured, so its own context is still null and 1 counts as another
    // capture's.
    const auto other = reinterpret_cast<VDeviceContext>(1);
    EXPECT_EQ(table.ReadFrame(device, nullptr, other), 0) << lastError();
    // Null matches the device's context here, yet ReadFrame still returns 0: with no capture
    // running there is no picture to hand over.
    EXPECT_EQ(table.ReadFrame(device, nullptr, nullptr), 0) << "idle: " << lastError();
    EXPECT_EQ(table.IsCapturing(device, nullptr, other), 0) << lastError();
    // The device's own (never set) context: the answer would be written.
    VErrorClearLast();
    // Differs from the accepted call above only in the context: null is the device's own, so there
    // is an answer to write and nowhere to put it.
    EXPECT_EQ(table.IsCapturing(device, nullptr, nullptr), V_E_NULL_POINTER);
    EXPECT_EQ(lastError(), (LastError{V_E_NULL_POINTER, "pValue is NULL", "pValue"}));
    // The handle is still checked first.
    EXPECT_EQ(table.ReadFrame(nullptr, nullptr, other), V_E_NULL_POINTER);
    // Both the handle and the place for the answer could be refused, and the recorded name tells
    // which check ran first. The previous record named pValue, so a stale one could not match.
    EXPECT_EQ(lastError(), (LastError{V_E_NULL_POINTER, "hDevice is NULL", "hDevice"}));
}
