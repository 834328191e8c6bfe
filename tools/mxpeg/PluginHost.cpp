/*
 * Loads the VdmHalden device plug-in through the V host library, connects cameras with it and
 * saves the pictures they deliver as numbered files. PluginHost loads, initialises and plugs the
 * plug-in in its constructor, and the interface table it gets there serves connecting and
 * describing devices. The plug-in reports devices through static callbacks, which find the
 * PluginHost in the plug-in's user data and keep its device list. A CaptureSession starts a
 * device's capture, pulls one picture per call to next() and stops the capture at the latest when
 * it is destroyed. recordPictures() drives a session until a limit, an interrupt, the end of the
 * stream or a failure, and reports which it was.
 */
#include "PluginHost.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <unistd.h>

#include <VCore.h>
#include <VHost.h>
#include <VMedia.h>

#include "Cli.h"
#include "Interrupt.h"
#include "Progress.h"

namespace mxpegcli {

namespace {

// Copies the characters, so the result outlives the handle, which the caller still has to release.
// A null handle and a string that cannot be read both give an empty text, so callers cannot tell
// them from an empty string.
std::string text(VHandle h) {
    const char* bytes = nullptr;
    size_t length = 0;
    if (h == nullptr || VStringGetBufferA(h, &length, &bytes) < 0 || bytes == nullptr) {
        return {};
    }
    return std::string(bytes, length);
}

// The calling thread's last error, set by the failing call that returned `code`.
std::string hostError(VResult code) {
    // The message is kept per thread, so this has to run before another library call on the same
    // thread can replace it. Without a message the general text for the code stands in.
    std::string message = VErrorGetLastMessageA();
    if (message.empty()) {
        message = VErrorGetCodeTextA(code);
    }
    return message + " (error " + std::to_string(code) + ")";
}

// A reference released at scope end.
class Ref {
public:
    // Hand out() to one call per Ref: it exposes the raw handle, and a second call storing into it
    // would lose the first reference without releasing it.
    Ref() = default;
    ~Ref() { VObjectUnref(m_h); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    VHandle* out() { return &m_h; }
    VHandle get() const { return m_h; }

private:
    VHandle m_h = nullptr;
};

// An IPv6 address contains colons itself, so it is put in brackets to keep the port after the last
// colon distinguishable.
std::string address(const std::string& ip, std::int32_t port) {
    const bool ipv6 = ip.find(':') != std::string::npos;
    return (ipv6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// Null until the PluginHost constructor has stored its pointer, which is why the callbacks test
// the result before using it.
PluginHost* hostOf(VHandle plugin) {
    void* user = nullptr;
    VHostPluginGetUserData(plugin, &user);
    return static_cast<PluginHost*>(user);
}

VResult onAdded(VDeviceHandle device, VHandle plugin, VDeviceContext) {
    if (PluginHost* host = hostOf(plugin)) {
        host->added(device);
    }
    return 0;
}

// The device stays in the list at this stage; onRemoved takes it out.
VResult onRemoving(VDeviceHandle, VHandle, VDeviceContext) {
    return 0;
}

VResult onRemoved(VDeviceHandle device, VHandle plugin, VDeviceContext) {
    if (PluginHost* host = hostOf(plugin)) {
        host->removed(device);
    }
    return 0;
}

// Static storage: the table must stay alive while the plug-in is plugged.
constexpr VDeviceManagerNotifications kNotifications = {nullptr, onAdded, onRemoving, onRemoved};

// Told when capturing begins and when it ends; the session learns both from
// the results of its own calls.
VResult onCapture(VDeviceHandle, VDeviceContext) {
    return 0;
}

constexpr const char* kLibrary = "libVdmHalden.so";

// The file that VHostPluginLoadByName takes: the first directory of
// VHOST_PLUGIN_PATH holding it, else the host's default plug-in directory.
std::string fileFoundByName() {
    // Takes the error of the existence test, so a directory that cannot be examined counts as one
    // without the library instead of throwing.
    std::error_code ignored;
    if (const char* path = std::getenv(V_HOST_PLUGIN_PATH_VARIABLE)) {
        const std::string directories = path;
        std::size_t start = 0;
        // The bound is inclusive so that the last entry ends the loop cleanly. For "a:b", of size
        // 3, start goes 0, 2, 4: "a" is cut at the colon at 1, "b" at the end of the text, and 4
        // stops the loop. Empty entries, as in "a::b", are skipped.
        while (start <= directories.size()) {
            std::size_t end = directories.find(':', start);
            if (end == std::string::npos) {
                end = directories.size();
            }
            const std::string directory = directories.substr(start, end - start);
            if (!directory.empty() &&
                std::filesystem::exists(std::filesystem::path(directory) / kLibrary, ignored)) {
                return (std::filesystem::path(directory) / kLibrary).string();
            }
            start = end + 1;
        }
    }
    Ref directory;
    if (VHostGetDefaultPluginDirectory(directory.out()) >= 0) {
        return (std::filesystem::path(text(directory.get())) / kLibrary)
            .lexically_normal()
            .string();
    }
    // With no directory to name, the bare library name still tells the user what was loaded.
    return kLibrary;
}

// The load by name yields only a handle, so on success the path is worked out separately by
// repeating the search. It serves as information and has no influence on what was loaded.
VResult load(VHandle* plugin, std::string& file) {
    VResult r = VHostPluginLoadByName("VdmHalden", plugin);
    if (r >= 0) {
        file = fileFoundByName();
    }
#ifdef MXPEG_BUILD_PLUGIN
    // Run from the build tree, where no plug-in directory holds it yet.
    std::error_code missing;
    // Only "not found" leads to the build tree's copy. A plug-in that was found but failed to load
    // keeps its own error, instead of being hidden by another copy.
    if (r == V_E_NOT_FOUND && std::filesystem::exists(MXPEG_BUILD_PLUGIN, missing)) {
        r = VHostPluginLoad(MXPEG_BUILD_PLUGIN, nullptr, plugin);
        file = MXPEG_BUILD_PLUGIN;
    }
#endif
    return r;
}

// Adds a value to the bag and releases it; a value that could not be made is
// left out, and Connect then reports what is missing.
void add(VHandle bag, const wchar_t* name, VHandle value) {
    if (value != nullptr) {
        VPropertyBagAddW(bag, name, value);
    }
    VObjectUnref(value);
}

// Like the two helpers below, this passes its one reference to add(), which releases it, so v must
// not be released here. If the creation fails, v stays null and the property is left out.
void addText(VHandle bag, const wchar_t* name, const std::string& text) {
    VHandle v = nullptr;
    VValueCreateFromStringA(text.c_str(), 0, &v);
    add(bag, name, v);
}

void addNumber(VHandle bag, const wchar_t* name, int number) {
    VHandle v = nullptr;
    VValueCreateFromInt32(number, 0, &v);
    add(bag, name, v);
}

void addBoolean(VHandle bag, const wchar_t* name, bool flag) {
    VHandle v = nullptr;
    VValueCreateFromBoolean(flag ? 1 : 0, 0, &v);
    add(bag, name, v);
}

// An entry of the interface table may be null; that and a failing call both give an empty text, so
// a description can be made with whatever is available.
std::string deviceString(VDmGetDeviceStringFunction get, VDeviceHandle device) {
    if (get == nullptr) {
        return {};
    }
    Ref value;
    return get(device, value.out()) >= 0 ? text(value.get()) : std::string();
}

} // namespace

std::string DeviceDescription::name() const {
    const std::string where = address(ip, port);
    // The id is shown only when it adds something: an id "door" gives "camera door
    // (ADDRESS:PORT)", while an empty id or one equal to the IP gives "camera ADDRESS:PORT".
    return id.empty() || id == ip ? "camera " + where : "camera " + id + " (" + where + ")";
}

// ------------------------------------------------------------- PluginHost

PluginHost::PluginHost(const std::string& configDirectory) {
    VResult r = load(&m_plugin, m_file);
    if (r < 0) {
        throw RuntimeError("plug-in VdmHalden: " + hostError(r));
    }
    // Has to come before the plug-in is initialised and plugged: a device announced during those
    // calls would find no host in onAdded and be missing from the list.
    VHostPluginSetUserData(m_plugin, this);
    std::string directory = configDirectory;
    if (directory.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "mxpeg-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            // Taken before the clean-up calls below, which may change errno.
            const std::string why = std::strerror(errno);
            VHostPluginUnload(m_plugin);
            VObjectUnref(m_plugin);
            throw RuntimeError(pattern + ": cannot make a directory: " + why);
        }
        // Set only for a directory made here. The clean-up deletes m_ownDirectory with its
        // contents, so a directory given by the caller must not be stored in it.
        m_ownDirectory = directory = pattern;
    }
    Ref dir;
    r = VStringCreateFromStrOrCharsA(directory.c_str(), static_cast<ptrdiff_t>(directory.size()),
                                     dir.out());
    const void* table = nullptr;
    // The steps depend on one another, and the first failure skips the rest and leaves its code in
    // r. The table pointer is used only when all three succeeded.
    if (r >= 0 && (r = VHostPluginInit(m_plugin)) >= 0 &&
        (r = VHostPluginPlug(m_plugin, dir.get(), V_DEVICE_MANAGER_INTERFACE_VERSION, 0,
                             &kNotifications)) >= 0) {
        r = VHostPluginGetInterface(m_plugin, &table);
    }
    if (r < 0) {
        // A malformed camera file: the text names the file and the line.
        const std::string message = hostError(r);
        // A constructor that throws gets no destructor call, so this repeats the destructor's
        // work. The message had to be taken first, as these calls may replace the thread's last
        // error.
        VHostPluginUnload(m_plugin);
        VObjectUnref(m_plugin);
        std::error_code ignored;
        if (!m_ownDirectory.empty()) {
            std::filesystem::remove_all(m_ownDirectory, ignored);
        }
        throw RuntimeError("plug-in VdmHalden: " + message);
    }
    m_interface = static_cast<const VDeviceManagerInterface*>(table);
    VHostPluginGetPluggedVersion(m_plugin, &m_version);
}

PluginHost::~PluginHost() {
    // Unload unplugs (destroying every device, stopping its capture) and
    // uninitialises first.
    VHostPluginUnload(m_plugin);
    // The reference is dropped only after the unload, which still needs the handle. The members
    // are still alive here, so onRemoved can update the device list during the unload.
    VObjectUnref(m_plugin);
    if (!m_ownDirectory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_ownDirectory, ignored);
    }
}

void PluginHost::added(VDeviceHandle device) {
    m_devices.push_back(device);
}

void PluginHost::removed(VDeviceHandle device) {
    // A handle that is not in the list changes nothing.
    std::erase(m_devices, device);
}

VDeviceHandle PluginHost::connect(const CameraParameters& parameters) {
    // The 80 is only for the error messages. Without a port given, no Port property goes into the
    // bag, and the choice is left to the plug-in.
    const std::string name = "camera " + address(parameters.ip, parameters.port.value_or(80));
    Ref bag;
    VResult r = VPropertyBagCreate(bag.out());
    if (r < 0) {
        throw RuntimeError(name + ": " + hostError(r));
    }
    // Only the address is passed unconditionally. The other properties are added when the caller
    // set them, so an unset option is absent from the bag rather than empty or zero.
    addText(bag.get(), L"Ip", parameters.ip);
    if (parameters.port) {
        addNumber(bag.get(), L"Port", *parameters.port);
    }
    if (!parameters.channel.empty()) {
        addText(bag.get(), L"Channel", parameters.channel);
    }
    if (parameters.full) {
        addBoolean(bag.get(), L"UseMxPEG", false);
    }
    if (parameters.fps) {
        addNumber(bag.get(), L"FrameRate", *parameters.fps);
    }
    if (!parameters.id.empty()) {
        addText(bag.get(), L"Id", parameters.id);
    }
    if (!parameters.displayName.empty()) {
        addText(bag.get(), L"DisplayName", parameters.displayName);
    }
    VDeviceHandle device = nullptr;
    r = m_interface->Connect(bag.get(), &device, &m_connectContext);
    if (r < 0) {
        throw RuntimeError(name + ": " + hostError(r));
    }
    return device;
}

DeviceDescription PluginHost::describe(VDeviceHandle device) const {
    DeviceDescription d;
    d.handle = device;
    d.id = deviceString(m_interface->GetDeviceId, device);
    d.displayName = deviceString(m_interface->GetDeviceDisplayName, device);
    d.make = deviceString(m_interface->GetDeviceMake, device);
    VHandle* properties = nullptr;
    uint32_t count = 0;
    // Without a property list the description is still returned, with the id, display name and
    // make read above; the address and port keep their defaults.
    if (m_interface->GetDeviceProperties == nullptr ||
        m_interface->GetDeviceProperties(device, &properties, &count) < 0) {
        return d;
    }
    for (uint32_t i = 0; i < count; ++i) {
        Ref key;
        Ref type;
        Ref typeName;
        VPropertyDescriptorGetKey(properties[i], key.out());
        VPropertyDescriptorGetPropertyType(properties[i], type.out());
        VTypeGetName(type.get(), typeName.out());
        DeviceProperty p{text(key.get()), text(typeName.get()), {}};
        // The value arrives as raw bytes whose meaning depends on the property's type: a string
        // handle, a VBool or a 32-bit integer. Eight aligned bytes hold the largest of them, and
        // memcpy reads them back without breaking the aliasing rules.
        alignas(8) unsigned char buffer[8] = {};
        const VResult r =
            VDevicePropertyDescriptorGetValue(properties[i], device, buffer, sizeof buffer);
        // A value that cannot be read shows its error in brackets in place of the value, and the
        // loop goes on with the next property.
        if (r < 0) {
            p.value = "(" + hostError(r) + ")";
        } else if (p.type == "String") {
            // The buffer holds a reference that belongs to this code, so it is released once the
            // characters are copied.
            VHandle s = nullptr;
            std::memcpy(&s, buffer, sizeof s);
            p.value = text(s);
            VObjectUnref(s);
        } else if (p.type == "Boolean") {
            VBool b = 0;
            std::memcpy(&b, buffer, sizeof b);
            p.value = b != 0 ? "true" : "false";
        } else {
            std::int32_t n = 0;
            std::memcpy(&n, buffer, sizeof n);
            p.value = std::to_string(n);
        }
        if (p.key == "Ip") {
            d.ip = p.value;
        } else if (p.key == "Port" && p.type == "Int32") {
            std::memcpy(&d.port, buffer, sizeof d.port);
        }
        d.properties.push_back(std::move(p));
    }
    VObjectUnrefArray(properties, count);
    return d;
}

// ------------------------------------------------------------- pictures

CapturedPicture::~CapturedPicture() {
    reset();
}

void CapturedPicture::reset() {
    // The view points into the image's memory, so it is cleared together with the reference. Pixel
    // pointers taken from view() are invalid after this.
    VObjectUnref(m_image);
    m_image = nullptr;
    m_view = PictureView{};
    m_ctx.clear();
}

// ------------------------------------------------------------- CaptureSession

CaptureSession::CaptureSession(const VDeviceManagerInterface& dm, VDeviceHandle device,
                               std::string name)
    : m_dm(dm), m_device(device), m_name(std::move(name)) {
    // The session's own address is the context that the later ReadFrame and StopCapturing calls
    // pass again, so the object must stay where it is while capturing.
    const VResult r = m_dm.StartCapturing(m_device, onCapture, this);
    if (r < 0) {
        throw RuntimeError(m_name + ": " + hostError(r));
    }
    m_capturing = true;
    Ref format;
    // The format is optional information: when it is not available the session goes on and the
    // size members keep their initial values.
    if (m_dm.GetCurrentFormat(m_device, format.out()) >= 0 && format.get() != nullptr) {
        std::int32_t width = 0;
        std::int32_t height = 0;
        VVideoFormatGetWidth(format.get(), &width);
        VVideoFormatGetHeight(format.get(), &height);
        m_width = width;
        m_height = height;
    }
}

CaptureSession::~CaptureSession() {
    if (m_capturing) {
        // The result is dropped because a destructor must not throw. Call stop() first to learn of
        // a failure.
        m_dm.StopCapturing(m_device, this);
    }
}

void CaptureSession::stop() {
    if (!m_capturing) {
        return;
    }
    // Cleared before the call, so that after a failed stop neither the destructor nor another
    // stop() tries again.
    m_capturing = false;
    const VResult r = m_dm.StopCapturing(m_device, this);
    if (r < 0) {
        throw RuntimeError(m_name + ": stopping the capture: " + hostError(r));
    }
}

bool CaptureSession::next(CapturedPicture& picture) {
    // Releases the previous picture first, so it is gone even when this call returns false or
    // throws.
    picture.reset();
    if (!m_capturing) {
        return false;
    }
    VHandle image = nullptr;
    const VResult r = m_dm.ReadFrame(m_device, &image, this);
    if (r < 0) {
        VObjectUnref(image);
        m_capturing = false; // a failed ReadFrame has ended the capture
        throw RuntimeError(m_name + ": after " + std::to_string(m_pictures) +
                           (m_pictures == 1 ? " picture: " : " pictures: ") + hostError(r));
    }
    if (image == nullptr) {
        m_capturing = false; // the camera ended the stream
        return false;
    }
    // The picture owns the image from here on, so the throw for an unusable image below leaks
    // nothing. That throw leaves m_capturing set, because the capture itself is still running and
    // has to be stopped.
    picture.m_image = image;
    ++m_pictures;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t stride = 0;
    std::uint32_t format = 0;
    const void* pixels = nullptr;
    size_t size = 0;
    // The last row may lack its padding, so it counts with its pixels only. For 640x480 with a
    // stride of 2048 the data needs 2048 * 479 + 1920 = 982912 bytes, not 983040. The tests for a
    // positive height and a stride of at least three bytes per pixel come first, so the
    // conversions to size_t see no negative number.
    const bool usable =
        VImageGetWidth(image, &width) >= 0 && VImageGetHeight(image, &height) >= 0 &&
        VImageGetStride(image, &stride) >= 0 && VImageGetPixelFormat(image, &format) >= 0 &&
        VImageGetData(image, &pixels, &size) >= 0 && format == V_PIXEL_FORMAT_RGB24 && width > 0 &&
        height > 0 && stride >= std::int64_t{3} * width &&
        size >= static_cast<size_t>(stride) * static_cast<size_t>(height - 1) +
                    static_cast<size_t>(width) * 3U;
    if (!usable) {
        throw RuntimeError(m_name + ": the plug-in delivered an image that is not " +
                           "rows of RGB pixels");
    }
    picture.m_view = PictureView{static_cast<const std::uint8_t*>(pixels), width, height,
                                 static_cast<std::size_t>(stride)};
    Ref info;
    Ref properties;
    Ref value;
    Ref string;
    // The text is an extra: if a step fails, the picture still counts and its text stays empty
    // from the reset.
    if (VImageGetInfo(image, info.out()) >= 0 &&
        VExpandableObjectGetProperties(info.get(), properties.out()) >= 0 &&
        VPropertyBagGetW(properties.get(), L"Halden.CTX", value.out()) >= 0 &&
        value.get() != nullptr && VValueToString(value.get(), 0, 0, string.out()) >= 0) {
        picture.m_ctx = text(string.get());
    }
    return true;
}

// ------------------------------------------------------------- recording

double RecordResult::framesPerSecond() const {
    const double s = elapsed.count();
    // An elapsed time of zero gives a rate of 0 instead of a division by zero.
    return s > 0 ? static_cast<double>(frames) / s : 0.0;
}

std::string RecordResult::endText() const {
    switch (end) {
    case End::Count:
        // Reaching the requested number is the expected end and needs no explanation.
        return "";
    case End::Time:
        return "time up";
    case End::Interrupted:
        return "interrupted";
    case End::StreamEnded:
        return "the camera ended the stream";
    case End::Failed:
        return "failed";
    }
    return "";
}

double secondsOption(const Arguments& arguments, const std::string& name, double fallback) {
    const auto value = arguments.value(name);
    if (!value) {
        return fallback;
    }
    double seconds = 0;
    const char* begin = value->data();
    const char* end = begin + value->size();
    const auto [last, error] = std::from_chars(begin, end, seconds);
    // The number must fill the whole text: "5s" stops at the "s" and is refused, while "1e3"
    // passes as 1000. Written as !(seconds > 0), the test also refuses NaN, and the upper limit
    // catches infinity. The fallback is returned above without these checks.
    if (error != std::errc() || last != end || !(seconds > 0) || seconds > 1e6) {
        throw UsageError("--" + name + " wants a number of seconds above 0 and at most 1000000, " +
                         "not '" + *value + "'");
    }
    return seconds;
}

// Line breaks of the styles CR, LF and CRLF become "; ", except one at the very end: "A\r\nB\n"
// gives "A; B". CRLF counts as one break because the index skips its second character.
std::string oneLine(const std::string& ctx) {
    std::string line;
    for (std::size_t i = 0; i < ctx.size(); ++i) {
        const char c = ctx[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < ctx.size() && ctx[i + 1] == '\n') {
                ++i;
            }
            if (i + 1 < ctx.size()) {
                line += "; ";
            }
        } else {
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61, below
            // 0x20, and turn into "?". Tabs and other control characters do become "?".
            line += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return line;
}

RecordResult recordPictures(CaptureSession& session, const RecordOptions& options,
                            std::chrono::steady_clock::time_point started) {
    using Clock = std::chrono::steady_clock;
    RecordResult result;
    PictureWriter writer(options.format, 90);
    Progress progress(options.label, options.quiet);
    CapturedPicture picture;
    const auto limit = std::chrono::duration<double>(options.seconds);
    for (;;) {
        // The limits are tested before a read, so with 3 frames wanted no fourth picture is
        // fetched. A limit of 0 means none. When several hold at once the first one tested is
        // reported, and a read in progress is not cut short by the time limit or an interrupt.
        if (options.frames > 0 && result.frames >= options.frames) {
            result.end = RecordResult::End::Count;
            break;
        }
        if (options.seconds > 0 && Clock::now() - started >= limit) {
            result.end = RecordResult::End::Time;
            break;
        }
        if (options.interrupts != nullptr && options.interrupts->requested()) {
            result.end = RecordResult::End::Interrupted;
            break;
        }
        bool got = false;
        try {
            // A read failure ends the loop but not the function: the pictures saved so far are
            // still counted and reported, with the reason in the result. Errors in writing a file
            // are not caught and leave through the caller, with the session's destructor stopping
            // the capture.
            got = session.next(picture);
        } catch (const RuntimeError& error) {
            result.end = RecordResult::End::Failed;
            result.failure = error.what();
            break;
        }
        if (!got) {
            result.end = RecordResult::End::StreamEnded;
            break;
        }
        const std::string path =
            frameFileName(options.directory, result.frames + 1, extensionOf(options.format));
        const std::string partial = path + ".part";
        // The picture is written under a temporary name and then renamed, so the final name does
        // not show a half-written file. The counter moves only after the rename, so a file's
        // number is its place among the saved pictures, from 1.
        writer.write(partial, picture.view());
        std::error_code failed;
        std::filesystem::rename(partial, path, failed);
        if (failed) {
            throw RuntimeError(path + ": " + failed.message());
        }
        ++result.frames;
        // Overwritten with every picture, so the result tells the size of the last one.
        result.width = picture.view().width;
        result.height = picture.view().height;
        if (!picture.ctx().empty()) {
            ++result.ctxPictures;
            result.latestCtx = picture.ctx();
        }
        progress.update(result.frames);
    }
    progress.finish();
    // Does nothing if the stream ended or a read failed, as next() has already marked the capture
    // as over. Otherwise it can throw, and then no result is returned. The elapsed time is taken
    // afterwards and so includes the stop.
    session.stop();
    result.elapsed = Clock::now() - started;
    return result;
}

} // namespace mxpegcli
