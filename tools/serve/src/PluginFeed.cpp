#include "mxpegserve/PluginFeed.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "VCore.h"
#include "VHost.h"
#include "VMedia.h"

namespace mxpegserve {
namespace {

std::string text(VHandle h) {
    const char* bytes = nullptr;
    size_t length = 0;
    if (h == nullptr || VStringGetBufferA(h, &length, &bytes) < 0) {
        return {};
    }
    return std::string(bytes, length);
}

// The calling thread's last error as one line: "MESSAGE (code N)".
std::string lastError(VResult code) {
    std::string message = VErrorGetLastMessageA();
    if (message.empty()) {
        message = VErrorGetCodeTextA(code);
    }
    return message + " (code " + std::to_string(code) + ")";
}

// A string handle released at scope end.
class HostString {
public:
    explicit HostString(const std::string& s) {
        VStringCreateFromStrOrCharsA(s.c_str(), static_cast<ptrdiff_t>(s.size()), &h_);
    }
    ~HostString() { VObjectUnref(h_); }
    HostString(const HostString&) = delete;
    HostString& operator=(const HostString&) = delete;
    VHandle get() const { return h_; }

private:
    VHandle h_ = nullptr;
};

VResult onDeviceAdded(VDeviceHandle device, VHandle plugin, VDeviceContext) {
    void* user = nullptr;
    VHostPluginGetUserData(plugin, &user);
    if (user != nullptr) {
        static_cast<PluginHost*>(user)->deviceAdded(device);
    }
    return 0;
}
VResult onDeviceRemoved(VDeviceHandle, VHandle, VDeviceContext) {
    return 0;
}

// The host's notification table: static storage, alive while plugged.
constexpr VDeviceManagerNotifications kNotifications = {nullptr, onDeviceAdded, onDeviceRemoved,
                                                        onDeviceRemoved};

// Called by the plug-in when a capture begins and when it ends; the feed
// learns both from the results of its own calls.
VResult onCapture(VDeviceHandle, VDeviceContext) {
    return 0;
}

void addText(VHandle bag, const wchar_t* name, const std::string& value) {
    VHandle v = nullptr;
    if (VValueCreateFromStringA(value.c_str(), 0, &v) >= 0) {
        VPropertyBagAddW(bag, name, v);
    }
    VObjectUnref(v);
}

std::string deviceString(VDmGetDeviceStringFunction get, VDeviceHandle device) {
    if (get == nullptr) {
        return {};
    }
    VHandle h = nullptr;
    std::string s = get(device, &h) >= 0 ? text(h) : std::string();
    VObjectUnref(h);
    return s;
}

} // namespace

// ------------------------------------------------------------- PluginHost

PluginHost::PluginHost(const std::string& pluginPath, const std::string& configDirectory) {
    VResult r = pluginPath.empty() ? VHostPluginLoadByName("VdmHalden", &plugin_)
                                   : VHostPluginLoad(pluginPath.c_str(), nullptr, &plugin_);
#ifdef MXPEGSERVE_BUILD_PLUGIN
    // Run from the build tree: the plug-in where the build put it.
    std::error_code missing;
    if (pluginPath.empty() && r == V_E_NOT_FOUND &&
        std::filesystem::exists(MXPEGSERVE_BUILD_PLUGIN, missing)) {
        r = VHostPluginLoad(MXPEGSERVE_BUILD_PLUGIN, nullptr, &plugin_);
    }
#endif
    if (r < 0) {
        throw std::runtime_error("plug-in " + (pluginPath.empty() ? "VdmHalden" : pluginPath) +
                                 ": " + lastError(r));
    }
    VHostPluginSetUserData(plugin_, this);
    std::string directory = configDirectory;
    if (directory.empty()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "mxpeg-serve-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            VHostPluginUnload(plugin_);
            VObjectUnref(plugin_);
            throw std::runtime_error("cannot make a temporary directory: " +
                                     std::system_category().message(errno));
        }
        ownDirectory_ = directory = pattern;
    }
    HostString dir(directory);
    if ((r = VHostPluginInit(plugin_)) < 0 ||
        (r = VHostPluginPlug(plugin_, dir.get(), V_DEVICE_MANAGER_INTERFACE_VERSION, 0,
                             &kNotifications)) < 0) {
        const std::string message = lastError(r);
        VHostPluginUnload(plugin_);
        VObjectUnref(plugin_);
        plugin_ = nullptr;
        if (!ownDirectory_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(ownDirectory_, ignored);
        }
        throw std::runtime_error((configDirectory.empty() ? "plug-in" : configDirectory) + ": " +
                                 message);
    }
    const void* table = nullptr;
    VHostPluginGetInterface(plugin_, &table);
    interface_ = static_cast<const VDeviceManagerInterface*>(table);
    for (VDeviceHandle device : announced_) {
        fileDevices_.push_back(describe(device));
    }
    announced_.clear();
}

PluginHost::~PluginHost() {
    if (plugin_ != nullptr) {
        VHostPluginUnplug(plugin_);
        VHostPluginUninit(plugin_);
        VHostPluginUnload(plugin_);
        VObjectUnref(plugin_);
    }
    if (!ownDirectory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(ownDirectory_, ignored);
    }
}

void PluginHost::deviceAdded(VDeviceHandle device) {
    announced_.push_back(device);
}

PluginHost::Device PluginHost::describe(VDeviceHandle device) const {
    Device d;
    d.handle = device;
    d.id = deviceString(interface_->GetDeviceId, device);
    d.displayName = deviceString(interface_->GetDeviceDisplayName, device);
    // The address from the device's properties, read through their getters
    // as a host does.
    std::string ip;
    int32_t port = 0;
    VHandle* properties = nullptr;
    uint32_t count = 0;
    if (interface_->GetDeviceProperties != nullptr &&
        interface_->GetDeviceProperties(device, &properties, &count) >= 0) {
        for (uint32_t i = 0; i < count; ++i) {
            VHandle key = nullptr;
            VPropertyDescriptorGetKey(properties[i], &key);
            const std::string name = text(key);
            VObjectUnref(key);
            alignas(8) unsigned char buffer[8] = {};
            if ((name != "Ip" && name != "Port") ||
                VDevicePropertyDescriptorGetValue(properties[i], device, buffer, sizeof buffer) <
                    0) {
                continue;
            }
            if (name == "Ip") {
                VHandle s = nullptr;
                std::memcpy(&s, buffer, sizeof s);
                ip = text(s);
                VObjectUnref(s);
            } else {
                std::memcpy(&port, buffer, sizeof port);
            }
        }
        VObjectUnrefArray(properties, count);
    }
    d.address = ip.find(':') != std::string::npos ? "[" + ip + "]:" + std::to_string(port)
                                                  : ip + ":" + std::to_string(port);
    return d;
}

PluginHost::Device PluginHost::connect(const CameraSettings& settings) {
    const std::string name = "camera " + settings.ip + ":" + std::to_string(settings.port);
    VHandle bag = nullptr;
    if (VPropertyBagCreate(&bag) < 0) {
        throw std::runtime_error(name + ": " + lastError(VErrorGetLastCode()));
    }
    // Text values: the plug-in's parameter bag converts each to its type.
    addText(bag, L"Ip", settings.ip);
    addText(bag, L"Port", std::to_string(settings.port));
    if (!settings.channel.empty()) {
        addText(bag, L"Channel", settings.channel);
    }
    addText(bag, L"UseMxPEG", settings.full ? "false" : "true");
    if (settings.fps > 0) {
        addText(bag, L"FrameRate", std::to_string(settings.fps));
    }
    if (!settings.id.empty()) {
        addText(bag, L"Id", settings.id);
    }
    if (!settings.displayName.empty()) {
        addText(bag, L"DisplayName", settings.displayName);
    }
    VDeviceHandle device = nullptr;
    const VResult r = interface_->Connect(bag, &device, this);
    VObjectUnref(bag);
    announced_.clear(); // Connect's own notification
    if (r < 0) {
        throw std::runtime_error(name + ": " + lastError(r));
    }
    return describe(device);
}

// ------------------------------------------------------------- PluginFeed

PluginFeed::PluginFeed(PluginHost& host, const PluginHost::Device& device,
                       const BackoffPolicy& policy)
    : CameraFeed(device.id, device.displayName, device.address), dm_(host.deviceManager()),
      device_(device.handle), backoff_(policy) {}

PluginFeed::~PluginFeed() {
    stop();
}

void PluginFeed::start() {
    if (!thread_.joinable()) {
        stopping_.store(false);
        thread_ = std::thread([this] { run(); });
    }
}

void PluginFeed::stop() {
    {
        std::lock_guard lock(waitMutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool PluginFeed::waitBackoff(std::chrono::milliseconds wait) {
    std::unique_lock lock(waitMutex_);
    return !wake_.wait_for(lock, wait, [&] { return stopping_.load(); });
}

std::string PluginFeed::describeError(const char* operation, std::int32_t code) const {
    return std::string(operation) + ": " + lastError(code);
}

void PluginFeed::run() {
    bool started = false; // a capture has started before: the next start is a reconnect
    while (!stopping_.load()) {
        setOffline(started ? "reconnecting" : "connecting");
        std::string reason;
        const VResult r = dm_.StartCapturing(device_, onCapture, this);
        if (r < 0) {
            reason = describeError("start", r);
            count([](FeedCounters& c) { c.startFailures += 1; });
        } else {
            if (started) {
                count([](FeedCounters& c) { c.reconnects += 1; });
            }
            started = true;
            bool gotPicture = false;
            reason = capture(gotPicture);
            if (gotPicture) {
                backoff_.reset();
            }
        }
        if (stopping_.load()) {
            break;
        }
        const auto wait = backoff_.next();
        setOffline(reason, SteadyClock::now() + wait);
        if (!waitBackoff(wait)) {
            break;
        }
    }
    setOffline("stopped");
}

std::string PluginFeed::capture(bool& gotPicture) {
    std::string reason;
    while (!stopping_.load()) {
        VHandle image = nullptr;
        const VResult r = dm_.ReadFrame(device_, &image, this);
        // The moment the picture is the host's: both clocks, read once.
        const auto wallTime = WallClock::now();
        const auto steadyTime = SteadyClock::now();
        if (r < 0) {
            VObjectUnref(image);
            reason = describeError("capture", r);
            // A failed ReadFrame has ended the capture. Network errors and
            // timeouts come from the camera connection, any other error from
            // the decoding side.
            const bool network = r == V_E_NETWORK || r == V_E_TIMEOUT;
            count([&](FeedCounters& c) { (network ? c.networkErrors : c.decodingErrors) += 1; });
            endCapture(); // in case the error was not one that ended it
            return reason;
        }
        if (image == nullptr) {
            return "the camera ended the stream"; // the capture has ended
        }
        int32_t width = 0;
        int32_t height = 0;
        int64_t stride = 0;
        uint32_t format = 0;
        const void* pixels = nullptr;
        size_t size = 0;
        const bool usable =
            VImageGetWidth(image, &width) >= 0 && VImageGetHeight(image, &height) >= 0 &&
            VImageGetStride(image, &stride) >= 0 && VImageGetPixelFormat(image, &format) >= 0 &&
            VImageGetData(image, &pixels, &size) >= 0 && format == V_PIXEL_FORMAT_RGB24 &&
            width > 0 && height > 0 && stride >= int64_t{3} * width &&
            size >= static_cast<size_t>(stride) * static_cast<size_t>(height - 1) +
                        static_cast<size_t>(width) * 3U;
        if (!usable) {
            VObjectUnref(image);
            count([](FeedCounters& c) { c.decodingErrors += 1; });
            continue;
        }
        const size_t row = static_cast<size_t>(width) * 3U;
        std::vector<std::uint8_t> rgb(row * static_cast<size_t>(height));
        for (int32_t y = 0; y < height; ++y) {
            std::memcpy(rgb.data() + row * static_cast<size_t>(y),
                        static_cast<const std::uint8_t*>(pixels) +
                            static_cast<size_t>(stride) * static_cast<size_t>(y),
                        row);
        }
        std::string ctx;
        VHandle info = nullptr;
        VHandle properties = nullptr;
        VHandle value = nullptr;
        VHandle string = nullptr;
        if (VImageGetInfo(image, &info) >= 0 &&
            VExpandableObjectGetProperties(info, &properties) >= 0 &&
            VPropertyBagGetW(properties, L"Halden.CTX", &value) >= 0 && value != nullptr &&
            VValueToString(value, 0, 0, &string) >= 0) {
            ctx = text(string);
        }
        VObjectUnref(string);
        VObjectUnref(value);
        VObjectUnref(properties);
        VObjectUnref(info);
        VObjectUnref(image);
        publish(width, height, std::move(rgb), std::move(ctx), wallTime, steadyTime);
        if (!gotPicture) {
            gotPicture = true;
            backoff_.reset();
        }
    }
    endCapture(); // stop requested while capturing
    return "stopped";
}

void PluginFeed::endCapture() {
    VBool capturing = 0;
    if (dm_.IsCapturing(device_, &capturing, this) >= 0 && capturing != 0) {
        dm_.StopCapturing(device_, this);
    }
}

} // namespace mxpegserve
