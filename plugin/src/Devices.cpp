// Devices: the records behind device handles, the reconciliation of the
// device list with the camera list, connecting and disconnecting cameras,
// and the operations that describe a device.
#include "Module.h"

#include "HttpClient.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <unordered_map>
#include <vector>

namespace vdm {
namespace {

// Releases the handle it holds when it goes out of scope.
class Ref {
public:
    Ref() = default;
    ~Ref() { VObjectSet(nullptr, &m_handle); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    VHandle* out() { return &m_handle; }
    VHandle get() const { return m_handle; }

private:
    VHandle m_handle = nullptr;
};

CameraDevice* deviceAt(uint32_t index) {
    return devices().at(index);
}

// The device's index in deviceList; it must be listed.
uint32_t indexOfDevice(const CameraDevice* device) {
    const HostList<CameraDevice*> list = devices();
    return static_cast<uint32_t>(std::find(list.begin(), list.end(), device) - list.begin());
}

// The device properties: which CameraConfig field each descriptor reads.
// The descriptor's data value is the index into this table; the getter
// refuses any other value instead of trusting it as an address or offset.
struct PropertyField {
    const wchar_t* name;
    VTypeOfFunction typeOf;
    size_t offset;
    size_t size;
};
const PropertyField kPropertyFields[] = {
    {L"Ip", VStringTypeOf, offsetof(CameraConfig, ip), sizeof(VHandle)},
    {L"Channel", VStringTypeOf, offsetof(CameraConfig, channel), sizeof(VHandle)},
    {L"UseMxP|E|G", VBooleanTypeOf, offsetof(CameraConfig, useMxPeg), sizeof(VBool)},
    {L"FrameRate", VInt32TypeOf, offsetof(CameraConfig, frameRate), sizeof(int32_t)},
    {L"Port", VInt32TypeOf, offsetof(CameraConfig, port), sizeof(int32_t)},
};
constexpr uint32_t kDevicePropertyAttributes = 0x2004000; // read-only, read through the getter

// The connect parameters: name, type, attributes and default. The first
// seven keep their order, so a host that knows only them still works; the
// login and the first-picture timeout follow.
enum class DefaultKind { None, Text, Boolean, Integer };
struct ConnectParameter {
    const wchar_t* name;
    VTypeOfFunction typeOf;
    uint32_t attributes;
    DefaultKind kind;
    int32_t number;      // Boolean and Integer
    const wchar_t* text; // Text
};
constexpr uint32_t kRequired = 0;
constexpr uint32_t kOptionalWithDefault = 0x30000000;
constexpr uint32_t kOptional = 0x20000000;
const ConnectParameter kConnectParameters[] = {
    {L"Ip", VStringTypeOf, kRequired, DefaultKind::None, 0, nullptr},
    {L"Channel", VStringTypeOf, kOptionalWithDefault, DefaultKind::Text, 0, kDefaultChannel},
    {L"UseMxP|E|G", VBooleanTypeOf, kOptionalWithDefault, DefaultKind::Boolean, 1, nullptr},
    {L"FrameRate", VInt32TypeOf, kOptionalWithDefault, DefaultKind::Integer, kDefaultFrameRate,
     nullptr},
    {L"Port", VInt32TypeOf, kOptionalWithDefault, DefaultKind::Integer, kDefaultPort, nullptr},
    {L"DisplayName", VStringTypeOf, kOptional, DefaultKind::None, 0, nullptr},
    {L"Id", VStringTypeOf, kOptional, DefaultKind::None, 0, nullptr},
    {L"User", VStringTypeOf, kOptional, DefaultKind::None, 0, nullptr},
    {L"Password", VStringTypeOf, kOptional, DefaultKind::None, 0, nullptr},
    {L"FirstPictureTimeout", VInt32TypeOf, kOptionalWithDefault, DefaultKind::Integer,
     kDefaultFirstPictureTimeout, nullptr},
};

// A parameter descriptor. pDefaultValue points at size bytes of the default
// (size 0: none).
VResult makeParameterDescriptor(const wchar_t* name, VTypeOfFunction pTypeOf, uint32_t attributes,
                                const void* pDefaultValue, size_t size, VHandle* phDescriptor) {
    if (pTypeOf == nullptr) {
        return failNull(L"pTypeOf");
    }
    if (size != 0 && pDefaultValue == nullptr) {
        return failNull(L"pDefaultValue");
    }
    VStringWrapperStorage storage{};
    Ref hName;
    Ref type;
    Ref value;
    VResult r = 0;
    if ((r = VStringCreateWrapperW(name, -1, &storage, hName.out())) < 0 ||
        (r = pTypeOf(type.out())) < 0) {
        return r;
    }
    if (size != 0) {
        if ((r = VValueCreate(type.get(), pDefaultValue, size, 1, attributes, value.out())) < 0) {
            return r;
        }
    }
    return VCustomParameterDescriptorCreate(hName.get(), type.get(), attributes, 0, value.get(), 0,
                                            0, 0, 0, 0, phDescriptor);
}

VResult makeConnectParameter(const ConnectParameter& p, VHandle* phDescriptor) {
    switch (p.kind) {
    case DefaultKind::Text: {
        Ref text;
        if (const VResult r = VStringCreateFromStrOrCharsW(p.text, -1, text.out()); r < 0) {
            return r;
        }
        const VHandle h = text.get();
        return makeParameterDescriptor(p.name, p.typeOf, p.attributes, &h, sizeof h, phDescriptor);
    }
    case DefaultKind::Boolean: {
        const VBool value = p.number != 0 ? 1 : 0;
        return makeParameterDescriptor(p.name, p.typeOf, p.attributes, &value, sizeof value,
                                       phDescriptor);
    }
    case DefaultKind::Integer: {
        const int32_t value = p.number;
        return makeParameterDescriptor(p.name, p.typeOf, p.attributes, &value, sizeof value,
                                       phDescriptor);
    }
    case DefaultKind::None:
        break;
    }
    return makeParameterDescriptor(p.name, p.typeOf, p.attributes, nullptr, 0, phDescriptor);
}

// The connect parameter descriptors, made once per plug.
VResult buildConnectParameters() {
    ModuleState& s = state();
    if (s.connectParameters != nullptr) {
        return 0;
    }
    VList list{};
    VResult r = VListInitP(&list, 0, VCustomParameterDescriptorTypeOf);
    for (const ConnectParameter& p : kConnectParameters) {
        if (r < 0) {
            break;
        }
        Ref descriptor;
        if ((r = makeConnectParameter(p, descriptor.out())) >= 0) {
            const VHandle h = descriptor.get();
            r = VListAddP(&list, VCustomParameterDescriptorTypeOf, &h, sizeof h);
        }
    }
    if (r >= 0) {
        r = VListDetachArrayP(&list, 0, VCustomParameterDescriptorTypeOf, &s.connectParameters,
                              &s.connectParameterCount);
    }
    VListDispose(&list);
    if (r < 0) {
        s.connectParameters = nullptr;
        s.connectParameterCount = 0;
    }
    return r;
}

// Reads a string parameter into *pField when the bag has a value for it.
VResult readStringParameter(VHandle bag, const wchar_t* name, VHandle* pField) {
    Ref value;
    if (const VResult r = VParameterBagGetW(bag, name, value.out()); r < 0) {
        return r;
    }
    if (value.get() == nullptr) {
        return 0;
    }
    VHandle text = nullptr;
    if (const VResult r = VValueToString(value.get(), 0, 0, &text); r < 0) {
        return r;
    }
    VObjectSet(nullptr, pField);
    *pField = text;
    return 0;
}

// The password goes straight into the record's own wiped copy.
VResult readPasswordParameter(VHandle bag, CameraConfig* config) {
    Ref text;
    if (const VResult r = readStringParameter(bag, L"Password", text.out()); r < 0) {
        return r;
    }
    if (text.get() == nullptr) {
        return 0;
    }
    const char* bytes = "";
    size_t length = 0;
    if (const VResult r = VStringGetBufferA(text.get(), &length, &bytes); r < 0) {
        return r;
    }
    return setPassword(config, bytes, length);
}

template <class T, class Convert>
VResult readParameter(VHandle bag, const wchar_t* name, T* pField, Convert convert) {
    Ref value;
    if (const VResult r = VParameterBagGetW(bag, name, value.out()); r < 0) {
        return r;
    }
    if (value.get() == nullptr) {
        return 0;
    }
    return convert(value.get(), 0, 0, pField);
}

VResult fillFromParameters(VHandle bag, CameraConfig* config) {
    VResult r = 0;
    if ((r = readStringParameter(bag, L"Ip", &config->ip)) < 0) {
        return r;
    }
    if (VStringIsEmpty(config->ip)) {
        return fail(V_E_INVALID_ARG, L"Ip address is not specified");
    }
    if ((r = readStringParameter(bag, L"Channel", &config->channel)) < 0) {
        return r;
    }
    if (VStringIsEmpty(config->channel)) {
        VObjectSet(nullptr, &config->channel);
        if ((r = VStringCreateFromStrOrCharsW(kDefaultChannel, -1, &config->channel)) < 0) {
            return r;
        }
    }
    if ((r = readParameter(bag, L"UseMxPEG", &config->useMxPeg, VValueToBoolean)) < 0 ||
        (r = readParameter(bag, L"FrameRate", &config->frameRate, VValueToInt32)) < 0 ||
        (r = readParameter(bag, L"Port", &config->port, VValueToInt32)) < 0 ||
        (r = readStringParameter(bag, L"DisplayName", &config->displayName)) < 0) {
        return r;
    }
    // A missing value counts as empty: the device must have a name to show.
    if (VStringIsEmpty(config->displayName) &&
        (r = VStringSet(config->ip, &config->displayName)) < 0) {
        return r;
    }
    if ((r = readStringParameter(bag, L"Id", &config->id)) < 0) {
        return r;
    }
    if (VStringIsEmpty(config->id) && (r = VStringSet(config->ip, &config->id)) < 0) {
        return r;
    }
    if ((r = readStringParameter(bag, L"User", &config->user)) < 0 ||
        (r = readPasswordParameter(bag, config)) < 0) {
        return r;
    }
    int32_t seconds = -1;
    if ((r = readParameter(bag, L"FirstPictureTimeout", &seconds, VValueToInt32)) < 0) {
        return r;
    }
    if (seconds >= 0) {
        config->firstPictureTimeout = seconds;
    }
    return 0;
}

// "Colour" is read from the host's own bag: it is not among the advertised
// parameters, so hosts that do not know it see the same list, and one that
// does asks for JFIF's colours with it.
VResult readColourProperty(VHandle properties, CameraConfig* config) {
    if (properties == nullptr) {
        return 0;
    }
    Ref value;
    if (const VResult r = VPropertyBagGetW(properties, L"Colour", value.out()); r < 0) {
        return r;
    }
    if (value.get() == nullptr) {
        return 0;
    }
    Ref text;
    if (const VResult r = VValueToString(value.get(), 0, 0, text.out()); r < 0) {
        return r;
    }
    if (!parseColour(text.get(), &config->colour)) {
        return fail(V_E_INVALID_ARG, L"Colour must be camera or jfif", L"Colour");
    }
    return 0;
}

VResult getDeviceString(VDeviceHandle hDevice, VHandle* phValue, VHandle CameraConfig::*field) {
    return onDeviceRecord(hDevice, [&](CameraDevice* device) {
        if (phValue == nullptr) {
            return failNull(L"phValue");
        }
        return VStringClone(device->config->*field, phValue);
    });
}

} // namespace

VResult CreateDevice(CameraConfig* config, CameraDevice** ppDevice) {
    if (ppDevice == nullptr) {
        return failNull(L"ppDevice");
    }
    void* memory = nullptr;
    if (const VResult r = VCAlloc(sizeof(CameraDevice), &memory); r < 0) {
        return r;
    }
    auto* device = new (memory) CameraDevice();
    VMonitorInit(&device->deviceMonitor);
    VMonitorInit(&device->frameQueueMonitor);
    device->config = config;
    VResult r = VQueueInitEx(&device->frameQueue, sizeof(FrameQueueItem), 0, kFrameQueueCapacity,
                             kFrameQueueCapacity, 0, nullptr);
    if (r >= 0) {
        r = VSyncEventCreate(1, 0, &device->frameEvent);
    }
    if (r < 0) {
        DestroyDevice(device);
        return r;
    }
    *ppDevice = device;
    return 0;
}

DeviceUse::DeviceUse(CameraDevice& device) : m_device(&device) {
    std::lock_guard control(device.controlMutex);
    ++device.users;
}

DeviceUse::~DeviceUse() {
    std::lock_guard control(m_device->controlMutex);
    if (--m_device->users == 0 && m_device->retiring) {
        m_device->usersGone.notify_all();
    }
}

VResult DestroyDevice(CameraDevice* pDevice) {
    if (pDevice == nullptr) {
        return failNull(L"pDevice");
    }
    // The device is unlisted, so no new call can take it. A start or a read
    // of it on another thread is woken (a stalled camera lets go at once)
    // and unwinds; the record goes once the last of them has returned.
    {
        std::unique_lock control(pDevice->controlMutex);
        pDevice->retiring = true;
    }
    RequestStop(pDevice);
    {
        std::unique_lock control(pDevice->controlMutex);
        pDevice->usersGone.wait(control, [pDevice] { return pDevice->users == 0; });
    }
    {
        MonitorGuard lock(pDevice->deviceMonitor);
        if (const VResult r = StopCapture(pDevice); r < 0) {
            return r;
        }
    }
    VResult r = 0;
    if ((r = VMonitorDispose(&pDevice->deviceMonitor)) < 0 || (r = ClearFrameQueue(pDevice)) < 0 ||
        (r = VQueueDispose(&pDevice->frameQueue)) < 0 ||
        (r = VMonitorDispose(&pDevice->frameQueueMonitor)) < 0 ||
        (r = VObjectSet(nullptr, &pDevice->frameEvent)) < 0 ||
        (r = VObjectSet(nullptr, &pDevice->networkErrorObject)) < 0 ||
        (r = VObjectSet(nullptr, &pDevice->decodingErrorObject)) < 0) {
        return r;
    }
    delete pDevice->login;
    pDevice->login = nullptr;
    pDevice->~CameraDevice();
    return VFree(pDevice);
}

VResult IsSupported(VBool* pValue) {
    if (pValue == nullptr) {
        return failNull(L"pValue");
    }
    *pValue = 1;
    return 0;
}

VResult GetDeviceFlag(VDeviceHandle /*hDevice*/, VBool* pValue) {
    return IsSupported(pValue);
}

VResult GetDeviceMake(VDeviceHandle /*hDevice*/, VHandle* phValue) {
    if (phValue == nullptr) {
        return failNull(L"phValue");
    }
    return VStringCreateFromStrOrCharsW(L"Halden", -1, phValue);
}

VResult GetDeviceId(VDeviceHandle hDevice, VHandle* phValue) {
    return getDeviceString(hDevice, phValue, &CameraConfig::id);
}

VResult GetDeviceDisplayName(VDeviceHandle hDevice, VHandle* phValue) {
    return getDeviceString(hDevice, phValue, &CameraConfig::displayName);
}

VResult listDevice(CameraDevice* device) {
    ModuleState& s = state();
    s.deviceByHandle.emplace(device, device); // may throw: nothing listed yet
    if (const VResult r = devices().add(device); r < 0) {
        s.deviceByHandle.erase(device);
        return r;
    }
    return 0;
}

VResult unlistDeviceAt(uint32_t index) {
    ModuleState& s = state();
    CameraDevice* device = deviceAt(index);
    if (const VResult r = devices().removeAt(index); r < 0) {
        return r;
    }
    s.deviceByHandle.erase(device);
    return 0;
}

VResult ReconcileDevices(std::vector<CameraDevice*>* pRemoved) {
    return guarded([pRemoved] {
        ModuleState& s = state();
        const uint32_t n = devices().count();
        int32_t* keep = nullptr; // one flag per device present at the start
        if (n != 0) {
            if (const VResult r = VCAllocArray(4, n, &keep); r < 0) {
                return r;
            }
        }
        struct FreeKeep {
            int32_t* p;
            ~FreeKeep() { VFree(p); }
        } freeKeep{keep};

        // Each unconnected camera has its device: mark those present, create
        // the missing ones.
        std::unordered_map<const CameraConfig*, uint32_t> deviceOfConfig;
        for (uint32_t i = 0; i < n; ++i) {
            deviceOfConfig.emplace(deviceAt(i)->config, i);
        }
        const uint32_t configCount = configs().count();
        for (uint32_t c = 0; c < configCount; ++c) {
            CameraConfig* config = configs().at(c);
            if (config->connected != 0) {
                continue;
            }
            const auto present = deviceOfConfig.find(config);
            if (present != deviceOfConfig.end()) {
                keep[present->second] = 1;
            } else {
                CameraDevice* device = nullptr;
                if (const VResult r = CreateDevice(config, &device); r < 0) {
                    return r;
                }
                if (const VResult r = listDevice(device); r < 0) {
                    DestroyDevice(device);
                    return r;
                }
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            const CameraDevice* device = deviceAt(i);
            if (device->config != nullptr && device->config->connected != 0) {
                keep[i] = 1;
            }
        }
        // Devices whose camera is gone leave, in their old order. They are
        // destroyed by the caller once it has left globalMonitor: ending a
        // capture waits for that device's threads and host calls, which no
        // other device may wait for.
        pRemoved->reserve(pRemoved->size() + n);
        uint32_t index = 0;
        for (uint32_t k = 0; k < n; ++k) {
            CameraDevice* device = deviceAt(index);
            if (keep[k] != 0) {
                ++index;
                continue;
            }
            if (const VResult r =
                    notify(&VDeviceManagerNotifications::DeviceRemoving, device, nullptr);
                r < 0) {
                return r;
            }
            if (const VResult r =
                    notify(&VDeviceManagerNotifications::DeviceRemoved, device, nullptr);
                r < 0) {
                return r;
            }
            if (const VResult r = unlistDeviceAt(index); r < 0) {
                return r;
            }
            pRemoved->push_back(device);
        }
        if (!isSupportedVersion(s.pluggedVersion)) {
            return failWithHostText(V_E_UNSUPPORTED);
        }
        for (uint32_t i = index; i < devices().count(); ++i) {
            if (const VResult r =
                    notify(&VDeviceManagerNotifications::DeviceAdded, deviceAt(i), nullptr);
                r < 0) {
                return r;
            }
        }
        return VResult{0};
    });
}

namespace {

// Replaces the cameras of the file in configList with those of the file as
// it reads now. A camera whose whole configuration is unchanged keeps its
// record, so its device (and a capture running on it) stays; a camera that
// changed gets a new record, which makes ReconcileDevices replace its
// device. The records that left are moved to *pGone, to be freed once no
// device refers to them. configList becomes the file's cameras in file
// order, then the connected ones in their order. When the file cannot be
// read, nothing changes and the error is returned.
VResult rereadCameraFile(std::vector<CameraConfig*>* pGone) {
    ModuleState& s = state();
    VList fresh{};
    HostList<CameraConfig*> freshList(fresh);
    if (const VResult r = freshList.init(); r < 0) {
        return r;
    }
    struct DisposeFresh {
        VList* list;
        ~DisposeFresh() { VListDispose(list); }
    } disposeFresh{&fresh};
    if (const VResult r = ReadConfigFileInto(s.cameraDirectory, fresh); r < 0) {
        return r;
    }
    const std::vector<CameraConfig*> old(configs().begin(), configs().end());
    std::vector<bool> matched(old.size(), false);
    std::vector<CameraConfig*> next;
    std::vector<CameraConfig*> unmatchedFresh; // records of fresh that go into configList
    next.reserve(old.size() + freshList.count());
    for (CameraConfig* config : freshList) {
        CameraConfig* same = nullptr;
        for (std::size_t i = 0; i < old.size(); ++i) {
            if (!matched[i] && old[i]->connected == 0 && SameCamera(*old[i], *config)) {
                matched[i] = true;
                same = old[i];
                break;
            }
        }
        next.push_back(same != nullptr ? same : config);
        if (same == nullptr) {
            unmatchedFresh.push_back(config);
        }
    }
    for (CameraConfig* config : old) {
        if (config->connected != 0) {
            next.push_back(config);
        }
    }
    // Append the new order behind the old one, then drop the old entries:
    // only the appends allocate, and a failed one is undone.
    const uint32_t oldCount = static_cast<uint32_t>(old.size());
    for (std::size_t i = 0; i < next.size(); ++i) {
        if (const VResult r = configs().add(next[i]); r < 0) {
            for (std::size_t k = 0; k < i; ++k) {
                configs().removeAt(configs().count() - 1);
            }
            return r; // fresh still owns its records and frees them
        }
    }
    for (uint32_t i = 0; i < oldCount; ++i) {
        configs().removeAt(0);
    }
    // The records kept from fresh belong to configList now; fresh frees
    // only the duplicates of kept cameras.
    for (CameraConfig*& at : freshList) {
        if (std::find(unmatchedFresh.begin(), unmatchedFresh.end(), at) != unmatchedFresh.end()) {
            at = nullptr;
        }
    }
    FreeConfigsOf(fresh);
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (old[i]->connected == 0 && !matched[i]) {
            pGone->push_back(old[i]);
        }
    }
    return 0;
}

} // namespace

VResult UpdateDevices() {
    return guarded([] {
        ModuleState& s = state();
        std::vector<CameraConfig*> gone;
        std::vector<CameraDevice*> removed;
        VResult result = 0;
        {
            std::optional<MonitorGuard> lock;
            if (const VResult r = enterOperation(lock); r < 0) {
                return r;
            }
            if (s.cameraDirectory != nullptr) {
                // Room for every record that may have to wait, made before
                // anything changes (the steps here that may throw).
                s.retiredConfigs.reserve(s.retiredConfigs.size() + configs().count());
                gone.reserve(configs().count());
                if (const VResult r = rereadCameraFile(&gone); r < 0) {
                    return r;
                }
            }
            result = ReconcileDevices(&removed);
        }
        // The removed devices end without globalMonitor: a camera that is
        // starting holds up neither the other devices nor this update for
        // longer than its threads take to wind down.
        for (CameraDevice* device : removed) {
            if (const VResult r = DestroyDevice(device); r < 0 && result >= 0) {
                result = r;
            }
        }
        // A record that left the file is freed once its device has gone
        // (the network thread of a capture reads it). Should the
        // reconciliation have stopped early, one still in use waits for
        // Unplug, which frees it after the devices.
        MonitorGuard lock(s.globalMonitor);
        for (CameraConfig* config : gone) {
            const HostList<CameraDevice*> list = devices();
            const bool used = s.plugged != 0 && std::any_of(list.begin(), list.end(),
                                                            [config](const CameraDevice* d) {
                                                                return d->config == config;
                                                            });
            if (used) {
                s.retiredConfigs.push_back(config);
            } else {
                FreeConfig(config);
            }
        }
        return result;
    });
}

VResult GetConnectParameters(VHandle** parhParameters, uint32_t* pParameterCount) {
    return guarded([&] {
        std::optional<MonitorGuard> lock;
        if (const VResult r = enterOperation(lock); r < 0) {
            return r;
        }
        if (parhParameters == nullptr) {
            return failNull(L"parhParameters");
        }
        if (pParameterCount == nullptr) {
            return failNull(L"pParameterCount");
        }
        if (const VResult r = buildConnectParameters(); r < 0) {
            return r;
        }
        ModuleState& s = state();
        return VObjectGetArray(s.connectParameters, s.connectParameterCount, parhParameters,
                               pParameterCount);
    });
}

VResult Connect(VHandle hParameters, VDeviceHandle* phDevice, VDeviceContext connectContext) {
    return guarded([&] {
        std::optional<MonitorGuard> lock;
        if (const VResult r = enterOperation(lock); r < 0) {
            return r;
        }
        if (phDevice == nullptr) {
            return failNull(L"phDevice");
        }
        // Written only on success: a refused call leaves the caller's value.
        ModuleState& s = state();
        if (const VResult r = buildConnectParameters(); r < 0) {
            return r;
        }
        Ref bag;
        VResult r = VParameterBagCreate(s.connectParameters, s.connectParameterCount, bag.out());
        if (r < 0 || (r = VParameterBagApplyPropertyBag(bag.get(), hParameters, 1)) < 0) {
            return r;
        }
        CameraConfig* config = nullptr;
        if ((r = VCAlloc(sizeof(CameraConfig), &config)) < 0) {
            return r;
        }
        config->connected = 1;
        config->port = kDefaultPort;
        config->useMxPeg = 1;
        config->frameRate = kDefaultFrameRate;
        config->firstPictureTimeout = kDefaultFirstPictureTimeout;
        // Until the device has joined deviceList a failure undoes the call.
        bool configListed = false;
        CameraDevice* device = nullptr;
        r = fillFromParameters(bag.get(), config);
        if (r >= 0) {
            r = readColourProperty(hParameters, config);
        }
        if (r >= 0 && (r = configs().add(config)) >= 0) {
            configListed = true;
            if ((r = CreateDevice(config, &device)) >= 0) {
                r = listDevice(device);
            }
        }
        if (r < 0) {
            if (device != nullptr) {
                DestroyDevice(device);
            }
            if (configListed) {
                VBool removed = 0;
                configs().remove(config, &removed);
            }
            FreeConfig(config);
            return r;
        }
        device->connectContext = connectContext;
        if ((r = notify(&VDeviceManagerNotifications::DeviceAdded, device, connectContext)) < 0) {
            return r; // the device stays listed; the host has not been given it
        }
        *phDevice = device;
        return VResult{0};
    });
}

VResult Disconnect(VDeviceHandle hDevice, VDeviceContext connectContext) {
    CameraDevice* device = nullptr;
    CameraConfig* config = nullptr;
    const VResult r = onDeviceRecord(hDevice, [&](CameraDevice* found) {
        config = found->config;
        if (config == nullptr || config->connected == 0 ||
            found->connectContext != connectContext) {
            return fail(V_E_INVALID_ARG, L"Can not disconnect from the specified device");
        }
        VResult result = 0;
        if ((result = notify(&VDeviceManagerNotifications::DeviceRemoving, found, connectContext)) <
                0 ||
            (result = notify(&VDeviceManagerNotifications::DeviceRemoved, found, connectContext)) <
                0 ||
            (result = unlistDeviceAt(indexOfDevice(found))) < 0) {
            return result;
        }
        device = found;
        return configs().remove(config);
    });
    if (device == nullptr) {
        return r;
    }
    return guarded([&] {
        // The device goes first, without globalMonitor (its capture may be
        // starting on a camera that stalls): its network thread reads the
        // camera record until it is joined.
        if (const VResult destroyed = DestroyDevice(device); destroyed < 0) {
            return destroyed;
        }
        const VResult freed = FreeConfig(config);
        return r < 0 ? r : freed;
    });
}

VResult GetDeviceProperties(VDeviceHandle hDevice, VHandle** parhProperties,
                            uint32_t* pPropertyCount) {
    return onDeviceRecord(hDevice, [&](CameraDevice* /*device: only validated*/) {
        if (parhProperties == nullptr) {
            return failNull(L"parhProperties");
        }
        if (pPropertyCount == nullptr) {
            return failNull(L"pPropertyCount");
        }
        VList list{};
        VResult r = VListInitP(&list, 0, VDevicePropertyDescriptorTypeOf);
        for (uint64_t field = 0; field < std::size(kPropertyFields) && r >= 0; ++field) {
            const PropertyField& p = kPropertyFields[field];
            VStringWrapperStorage storage{};
            Ref name;
            Ref type;
            Ref data;
            Ref getter;
            Ref descriptor;
            if ((r = VStringCreateWrapperW(p.name, -1, &storage, name.out())) < 0 ||
                (r = p.typeOf(type.out())) < 0 ||
                (r = VValueCreateFromSizeType(field, 0, data.out())) < 0 ||
                (r = VCallbackCreateRaw(reinterpret_cast<VRawFunction>(&GetPropertyValue), nullptr,
                                        getter.out())) < 0 ||
                (r = VDevicePropertyDescriptorCreate(
                     name.get(), type.get(), kDevicePropertyAttributes, 0, 0, 0, 0, 0, 0,
                     getter.get(), data.get(), 0, 0, descriptor.out())) < 0) {
                break;
            }
            const VHandle h = descriptor.get();
            r = VListAddP(&list, VDevicePropertyDescriptorTypeOf, &h, sizeof h);
        }
        if (r >= 0) {
            r = VListDetachArrayP(&list, 0, VDevicePropertyDescriptorTypeOf, parhProperties,
                                  pPropertyCount);
        }
        VListDispose(&list);
        return r;
    });
}

VResult GetPropertyValue(VHandle hDescriptor, VDeviceHandle hDevice, void* pValue,
                         size_t valueSize) {
    return onDeviceRecord(hDevice, [&](CameraDevice* device) {
        Ref data;
        Ref type;
        uint64_t field = 0;
        VResult r = 0;
        if ((r = VCustomPropertyDescriptorGetData(hDescriptor, data.out())) < 0 ||
            (r = VValueToSizeType(data.get(), 0, 0, &field)) < 0 ||
            (r = VPropertyDescriptorGetPropertyType(hDescriptor, type.out())) < 0) {
            return r;
        }
        if (field >= std::size(kPropertyFields)) {
            return failWithHostText(V_E_INVALID_ARG);
        }
        // The source size is the field's own: a descriptor whose type is
        // wider than the field fails instead of reading past it.
        const PropertyField& p = kPropertyFields[field];
        const auto* source = reinterpret_cast<const unsigned char*>(device->config) + p.offset;
        return VTypeCopyValue(type.get(), source, p.size, pValue, valueSize);
    });
}

} // namespace vdm
