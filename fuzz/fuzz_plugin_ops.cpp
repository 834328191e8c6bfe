// libFuzzer harness for sequences of plug-in operations through the
// interface table, against simulated cameras in the process (on loopback):
// a good one, one that sends garbage, one that closes mid-frame, one that
// resets, one that refuses connections.
//
// Input: one operation per byte, low four bits the operation, high four
// its argument (which camera, which device, which format):
//   0 Connect   1 StartCapturing   2 ReadFrame   3 StopCapturing
//   4 Disconnect   5 IsCapturing   6 GetFormats, SetCurrentFormat
//   7 GetCurrentFormat   8 device strings and properties   9 UpdateDevices
//   10 Unplug and Plug again   11 an operation on a handle already gone
//   12 GetConnectParameters   13..15 ReadFrame
// Every input starts plugged with a camera file of two cameras (the good
// one and the one that sends garbage) and ends with Unplug, which must stop
// every capture.
//
// Checked, beyond ASan and UBSan: operations on a live device never crash
// and return a result; a handle that is gone (disconnected or unplugged) is
// refused with -10, never used; a picture has a size within the camera's,
// a stride of at least three bytes a pixel and that many bytes, every one
// read; Unplug and Plug succeed.
#include "FuzzPluginHost.h"

#include "camsim/Server.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using fuzzhost::require;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr std::size_t kMaxOperations = 24;
constexpr std::size_t kMaxDevices = 6;

struct World {
    fuzzhost::PluginHost host;
    std::vector<std::unique_ptr<camsim::Server>> cameras;
    std::string cameraFile;
};

World& world() {
    static World* instance = [] {
        // A stalled read ends within this; keeps every input short.
        VSocketSetTimeoutCap(300);
        auto* w = new World;
        for (const camsim::Fault fault :
             {camsim::Fault::None, camsim::Fault::Garbage, camsim::Fault::CloseMidFrame,
              camsim::Fault::Reset, camsim::Fault::Refuse}) {
            camsim::ServerConfig config;
            config.scene.width = kWidth;
            config.scene.height = kHeight;
            config.scene.objects = 1;
            config.fault = fault;
            config.faultFrames = 2;
            config.fps = 200;
            config.maxClients = 64;
            config.maxLifetime = std::chrono::hours(24 * 365);
            w->cameras.push_back(std::make_unique<camsim::Server>(config));
        }
        for (int i = 0; i < 2; ++i) {
            w->cameraFile += "[Camera]\nIp = 127.0.0.1\nPort = " +
                             std::to_string(w->cameras[static_cast<std::size_t>(i)]->port()) +
                             "\nId = file" + std::to_string(i) + "\nFrameRate = 200\n";
        }
        return w;
    }();
    return *instance;
}

VHandle makeBag(std::uint16_t port, bool mxpeg) {
    VHandle bag = nullptr;
    VPropertyBagCreate(&bag);
    const std::string portText = std::to_string(port);
    const std::pair<const wchar_t*, const char*> items[] = {{L"Ip", "127.0.0.1"},
                                                            {L"Port", portText.c_str()},
                                                            {L"UseMxPEG", mxpeg ? "true" : "false"},
                                                            {L"FrameRate", "200"}};
    for (const auto& [name, value] : items) {
        VHandle v = nullptr;
        VValueCreateFromStringA(value, 0, &v);
        VPropertyBagAddW(bag, name, v);
        VObjectUnref(v);
    }
    return bag;
}

int contextTag = 0;
VDeviceContext const kContext = &contextTag;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    fuzzhost::PluginHost& host = w.host;
    const VDeviceManagerInterface& dm = host.dm();
    require(host.plug(w.cameraFile) >= 0);
    std::vector<VDeviceHandle> connected; // by Connect, with kContext
    std::vector<VDeviceHandle> gone;      // handles that must be refused
    const auto live = [&] {
        std::vector<VDeviceHandle> all = host.devices();
        return all;
    };
    const auto pick = [&](unsigned argument) -> VDeviceHandle {
        const std::vector<VDeviceHandle> all = live();
        return all.empty() ? nullptr : all[argument % all.size()];
    };

    for (std::size_t i = 0; i < std::min(size, kMaxOperations); ++i) {
        const unsigned op = data[i] & 15U;
        const unsigned argument = data[i] >> 4;
        VDeviceHandle device = pick(argument);
        switch (op) {
        case 0: {
            if (live().size() >= kMaxDevices) {
                break;
            }
            const auto& camera = w.cameras[argument % w.cameras.size()];
            VHandle bag = makeBag(camera->port(), (argument & 8U) == 0);
            VDeviceHandle added = nullptr;
            if (dm.Connect(bag, &added, kContext) >= 0) {
                require(added != nullptr);
                connected.push_back(added);
            }
            VObjectUnref(bag);
            break;
        }
        case 1:
            if (device != nullptr) {
                dm.StartCapturing(device, nullptr, kContext);
            }
            break;
        case 2:
        case 13:
        case 14:
        case 15:
            if (device != nullptr) {
                VHandle image = nullptr;
                if (dm.ReadFrame(device, &image, kContext) >= 0 && image != nullptr) {
                    std::int32_t width = 0;
                    std::int32_t height = 0;
                    VImageGetWidth(image, &width);
                    VImageGetHeight(image, &height);
                    require(width >= 1 && width <= kWidth && height >= 1 && height <= kHeight);
                    // Every pixel byte is read, so ASan sees a buffer shorter
                    // than the picture.
                    const void* pixels = nullptr;
                    std::size_t bytes = 0;
                    std::int64_t stride = 0;
                    require(VImageGetData(image, &pixels, &bytes) >= 0 && pixels != nullptr);
                    VImageGetStride(image, &stride);
                    require(stride >= 3 * width && bytes >= static_cast<std::size_t>(stride) *
                                                                static_cast<std::size_t>(height));
                    volatile unsigned sum = 0;
                    for (std::size_t b = 0; b < bytes; ++b) {
                        sum = sum + static_cast<const unsigned char*>(pixels)[b];
                    }
                }
                VObjectUnref(image);
            }
            break;
        case 3:
            if (device != nullptr) {
                dm.StopCapturing(device, kContext);
            }
            break;
        case 4:
            if (!connected.empty()) {
                VDeviceHandle d = connected[argument % connected.size()];
                if (dm.Disconnect(d, kContext) >= 0) {
                    std::erase(connected, d);
                    gone.push_back(d);
                }
            }
            break;
        case 5:
            if (device != nullptr) {
                VBool capturing = 0;
                require(dm.IsCapturing(device, &capturing, kContext) >= 0);
            }
            break;
        case 6:
            if (device != nullptr) {
                VHandle* formats = nullptr;
                std::uint32_t count = 0;
                if (dm.GetFormats(device, &formats, &count) >= 0 && count > 0) {
                    dm.SetCurrentFormat(device, formats[argument % count], kContext);
                }
                VObjectUnrefArray(formats, count);
            }
            break;
        case 7:
            if (device != nullptr) {
                VHandle format = nullptr;
                dm.GetCurrentFormat(device, &format);
                VObjectUnref(format);
            }
            break;
        case 8:
            if (device != nullptr) {
                host.readDevice(device);
            }
            break;
        case 9:
            require(dm.UpdateDevices() >= 0);
            break;
        case 10:
            for (VDeviceHandle d : live()) {
                gone.push_back(d);
            }
            connected.clear();
            require(host.unplug() >= 0);
            require(host.plug(w.cameraFile) >= 0);
            break;
        case 11:
            if (!gone.empty()) {
                VDeviceHandle d = gone[argument % gone.size()];
                // The address may belong to a new device by now; only a
                // handle no live device has must be refused.
                if (std::find(host.devices().begin(), host.devices().end(), d) ==
                    host.devices().end()) {
                    VHandle text = nullptr;
                    require(dm.GetDeviceId(d, &text) == V_E_INVALID_ARG);
                    VBool capturing = 0;
                    require(dm.IsCapturing(d, &capturing, kContext) == V_E_INVALID_ARG);
                }
            }
            break;
        case 12: {
            VHandle* parameters = nullptr;
            std::uint32_t count = 0;
            require(dm.GetConnectParameters(&parameters, &count) >= 0);
            VObjectUnrefArray(parameters, count);
            break;
        }
        }
    }
    require(host.unplug() >= 0);
    return 0;
}
