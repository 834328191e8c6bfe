/*
 * Loads the plug-in, plugs it with a directory and a notification table, and wraps the calls of
 * its interface so that failures become HostError. The plug-in reports devices through three
 * callbacks, which find the PluginHost through the plug-in's user data and keep m_devices current;
 * connect and disconnect do not touch that list themselves. While updateDevices runs, the same
 * callbacks also fill the change record that m_changes points to. The user data holds this
 * object's address, so the object has to stay in place until the plug-in is unloaded.
 */
#include "hostapp/PluginHost.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <unistd.h>

#include <VCore.h>
#include <VHost.h>

#include "HostObjects.h"

namespace hostapp {

namespace {

using detail::Ref;
using detail::text;

// Leads from a callback back to its host object, through the user data that the constructor stores
// before it plugs. Without user data the result is null and the callbacks do nothing but return 0.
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

VResult onRemoving(VDeviceHandle device, VHandle plugin, VDeviceContext) {
    if (PluginHost* host = hostOf(plugin)) {
        host->removing(device);
    }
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

constexpr const char* kName = "VdmHalden";
constexpr const char* kLibrary = "libVdmHalden.so";

// The file that VHostPluginLoadByName takes: the first directory of
// VHOST_PLUGIN_PATH holding it, else the host's default plug-in directory.
std::string fileFoundByName() {
    // Selects the overload of exists that does not throw, so a directory that cannot be examined
    // counts as not holding the library.
    std::error_code ignored;
    if (const char* path = std::getenv(V_HOST_PLUGIN_PATH_VARIABLE)) {
        const std::string directories = path;
        std::size_t start = 0;
        // The <= lets the loop see an empty last entry and still end. For "/a::/b" (6 characters)
        // the entries start at 0, 3 and 4; the empty one at 3 is skipped, and after the last one
        // start becomes 7 and the loop stops.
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
    // Without a known default directory, the bare library name is all that can be reported.
    return kLibrary;
}

// An explicit file is the only candidate when given: its failure is returned without trying the
// name. On success `file` holds the path to report.
VResult load(const std::string& pluginFile, VHandle* plugin, std::string& file) {
    if (!pluginFile.empty()) {
        file = pluginFile;
        return VHostPluginLoad(pluginFile.c_str(), nullptr, plugin);
    }
    VResult r = VHostPluginLoadByName(kName, plugin);
    if (r >= 0) {
        file = fileFoundByName();
    }
#ifdef HOSTAPP_BUILD_PLUGIN
    // Run from the build tree, where no plug-in directory holds it yet.
    std::error_code missing;
    // Only "not found" leads to the build tree's plug-in. A plug-in that was found but failed to
    // load keeps its own error, instead of being replaced silently by another copy.
    if (r == V_E_NOT_FOUND && std::filesystem::exists(HOSTAPP_BUILD_PLUGIN, missing)) {
        r = VHostPluginLoad(HOSTAPP_BUILD_PLUGIN, nullptr, plugin);
        file = HOSTAPP_BUILD_PLUGIN;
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

void addText(VHandle bag, const wchar_t* name, const std::string& value) {
    VHandle v = nullptr;
    VValueCreateFromStringA(value.c_str(), 0, &v);
    add(bag, name, v);
}

// The password goes to the host's value as a NUL-terminated copy in wiped
// bytes; the host's string zeroes its own text when it is released.
void addSecret(VHandle bag, const wchar_t* name, const secret::SecretBytes& value) {
    // The call below takes no length, so the text must end in a NUL, which the secret's own bytes
    // are not assumed to have. Room for both is reserved first: 8 password bytes ask for 9.
    secret::SecretBytes terminated;
    terminated.reserve(value.size() + 1);
    terminated.append(value.view());
    terminated.push_back('\0');
    VHandle v = nullptr;
    VValueCreateFromStringA(terminated.view().data(), 0, &v);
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

// A getter missing from the table, a failing getter and an empty string all give "", so describe
// never fails because of an absent name.
std::string deviceString(VDmGetDeviceStringFunction get, VDeviceHandle device) {
    if (get == nullptr) {
        return {};
    }
    Ref value;
    return get(device, value.out()) >= 0 ? text(value.get()) : std::string();
}

} // namespace

std::string joinAddress(const std::string& ip, std::int32_t port) {
    // Without the brackets, the last group of an IPv6 address and the port could not be told
    // apart.
    const bool ipv6 = ip.find(':') != std::string::npos;
    return (ipv6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

std::string DeviceDescription::address() const {
    return joinAddress(ip, port);
}

std::string DeviceDescription::name() const {
    const std::string where = address();
    // The id is compared with the bare address, without the port, since that is the default id of
    // a camera connected without one; repeating it would only lengthen the message.
    return id.empty() || id == ip ? "camera " + where : "camera " + id + " (" + where + ")";
}

// Each step that fails has to undo the earlier ones here, because the destructor does not run for
// an object whose constructor throws.
PluginHost::PluginHost(const std::string& configDirectory, const std::string& pluginFile) {
    const std::string subject = "plug-in " + (pluginFile.empty() ? std::string(kName) : pluginFile);
    m_subject = subject;
    VResult r = load(pluginFile, &m_plugin, m_file);
    if (r < 0) {
        throw HostError(subject, r, lastErrorText(r));
    }
    // Has to come before the plug call: the cameras of the file are announced while plugging, and
    // the callbacks find this object only through the user data.
    VHostPluginSetUserData(m_plugin, this);
    std::string directory = configDirectory;
    if (directory.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "mxpeg-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer, and
        // pattern afterwards holds the name of the directory it made.
        if (::mkdtemp(pattern.data()) == nullptr) {
            // Copied before the unload below, which may change errno.
            const std::string why = std::strerror(errno);
            VHostPluginUnload(m_plugin);
            VObjectUnref(m_plugin);
            throw HostError(pattern, 0, "cannot make a directory: " + why);
        }
        m_ownDirectory = directory = pattern;
    }
    Ref dir;
    r = VStringCreateFromStrOrCharsA(directory.c_str(), static_cast<ptrdiff_t>(directory.size()),
                                     dir.out());
    const void* table = nullptr;
    // Initialise, plug, fetch the interface: each step runs only if the one before succeeded, and
    // r keeps the first failure for the message below.
    if (r >= 0 && (r = VHostPluginInit(m_plugin)) >= 0 &&
        (r = VHostPluginPlug(m_plugin, dir.get(), V_DEVICE_MANAGER_INTERFACE_VERSION, 0,
                             &kNotifications)) >= 0) {
        r = VHostPluginGetInterface(m_plugin, &table);
    }
    if (r < 0) {
        // A malformed camera file: the text names the file and the line.
        const std::string message = lastErrorText(r);
        VHostPluginUnload(m_plugin);
        VObjectUnref(m_plugin);
        std::error_code ignored;
        // Only a directory made here is removed; m_ownDirectory is empty when the caller supplied
        // one.
        if (!m_ownDirectory.empty()) {
            std::filesystem::remove_all(m_ownDirectory, ignored);
        }
        throw HostError(subject, r, message);
    }
    m_interface = static_cast<const VDeviceManagerInterface*>(table);
    VHostPluginGetPluggedVersion(m_plugin, &m_version);
}

PluginHost::~PluginHost() {
    // Callbacks made during the unload still find this object whole, since its members are
    // destroyed only after this body. The directory is removed last, when the plug-in it was given
    // to is gone.
    VHostPluginUnload(m_plugin);
    VObjectUnref(m_plugin);
    if (!m_ownDirectory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_ownDirectory, ignored);
    }
}

void PluginHost::added(VDeviceHandle device) {
    m_devices.push_back(device);
    // Outside updateDevices m_changes is null, and only the device list follows the announcement.
    if (m_changes != nullptr) {
        m_changes->added.push_back(device);
    }
}

// The device is still in m_devices at this point; removed() takes it out later.
void PluginHost::removing(VDeviceHandle device) {
    if (m_removingListener) {
        m_removingListener(device);
    }
}

void PluginHost::removed(VDeviceHandle device) {
    std::erase(m_devices, device);
    if (m_changes != nullptr) {
        // A device added and removed within the same update was never seen.
        if (std::erase(m_changes->added, device) == 0) {
            m_changes->removed.push_back(device);
        }
    }
}

// m_changes points to a local variable, so it is set back to null right after the call, before any
// return or throw. The callbacks fill the record while UpdateDevices runs, on the assumption that
// they arrive within that call.
DeviceChanges PluginHost::updateDevices() {
    DeviceChanges changes;
    m_changes = &changes;
    const VResult r = m_interface->UpdateDevices();
    m_changes = nullptr;
    if (r < 0) {
        const HostError error(m_subject, r, lastErrorText(r));
        // With nothing changed the failure is thrown. Otherwise the caller must still learn which
        // handles have become invalid, so the changes are returned with the error text in them. A
        // device both added and removed within the update leaves no trace and counts as no change.
        if (changes.added.empty() && changes.removed.empty()) {
            throw error;
        }
        changes.error = error.what();
    }
    return changes;
}

void PluginHost::setRemovingListener(std::function<void(VDeviceHandle)> listener) {
    m_removingListener = std::move(listener);
}

VDeviceHandle PluginHost::connect(const CameraParameters& parameters) {
    // The 80 serves only the error text; an unset port is not put into the bag.
    const std::string name = "camera " + joinAddress(parameters.ip, parameters.port.value_or(80));
    // Holds the parameters, the password included, until the function returns or throws, and is
    // released then.
    Ref bag;
    VResult r = VPropertyBagCreate(bag.out());
    if (r < 0) {
        throw HostError(name, r, lastErrorText(r));
    }
    addText(bag.get(), L"Ip", parameters.ip);
    if (parameters.port) {
        addNumber(bag.get(), L"Port", *parameters.port);
    }
    if (!parameters.channel.empty()) {
        addText(bag.get(), L"Channel", parameters.channel);
    }
    // The flag is inverted: the full stream is asked for by switching UseMxPEG off, and leaving
    // the key out keeps the default.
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
    // A password without a user is not passed on. With a user the password is added even when it
    // is empty.
    if (!parameters.user.empty()) {
        addText(bag.get(), L"User", parameters.user);
        addSecret(bag.get(), L"Password", parameters.password);
    }
    if (parameters.firstPictureTimeout) {
        addNumber(bag.get(), L"FirstPictureTimeout", *parameters.firstPictureTimeout);
    }
    if (!parameters.colour.empty()) {
        addText(bag.get(), L"Colour", parameters.colour);
    }
    if (parameters.tls) {
        addBoolean(bag.get(), L"Tls", true);
    }
    if (!parameters.tlsVerify.empty()) {
        addText(bag.get(), L"TlsVerify", parameters.tlsVerify);
    }
    VDeviceHandle device = nullptr;
    // The address of m_connectContext, not its value, identifies the connection. disconnect has to
    // pass the same one, so a device is disconnected through the PluginHost that connected it.
    r = m_interface->Connect(bag.get(), &device, &m_connectContext);
    if (r < 0) {
        throw HostError(name, r, lastErrorText(r));
    }
    return device;
}

void PluginHost::disconnect(VDeviceHandle device) {
    const VResult r = m_interface->Disconnect(device, &m_connectContext);
    if (r < 0) {
        throw HostError(m_subject + ": disconnecting a camera", r, lastErrorText(r));
    }
}

DeviceDescription PluginHost::describe(VDeviceHandle device) const {
    DeviceDescription d;
    d.handle = device;
    d.id = deviceString(m_interface->GetDeviceId, device);
    d.displayName = deviceString(m_interface->GetDeviceDisplayName, device);
    d.make = deviceString(m_interface->GetDeviceMake, device);
    VHandle* properties = nullptr;
    uint32_t count = 0;
    // Without readable properties the description still carries the id and names; ip stays empty
    // and port 0.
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
        // Every property value is at most 8 bytes: a handle, a boolean or an Int32.
        alignas(8) unsigned char buffer[8] = {};
        const VResult r =
            VDevicePropertyDescriptorGetValue(properties[i], device, buffer, sizeof buffer);
        if (r < 0) {
            // A property that cannot be read does not end the loop; the error stands in place of
            // its value.
            p.value = "(" + lastErrorText(r) + " (error " + std::to_string(r) + "))";
        } else if (p.type == "String") {
            VHandle s = nullptr;
            // The getter hands over a string handle that is released here, after its characters
            // have been copied.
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
        // Moved last, because the comparisons above still read p.
        d.properties.push_back(std::move(p));
    }
    // Releases the descriptors only after the loop; the description holds copies of their texts
    // and does not depend on them.
    VObjectUnrefArray(properties, count);
    return d;
}

} // namespace hostapp
