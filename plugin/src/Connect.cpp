// Cameras added by the host: the connect parameters it is offered, Connect
// and Disconnect.
#include "Module.h"

#include "TlsClient.h"

#include <algorithm>
#include <vector>

namespace vdm {
namespace {

// The device's index in deviceList; it must be listed.
uint32_t indexOfDevice(const CameraDevice* device) {
    const HostList<CameraDevice*> list = devices();
    // The index is the distance from the start of the list, so the third device gives 2. A device
    // that is not listed would give the length of the list, one past the last valid index. The
    // number holds only as long as the list does not change.
    return static_cast<uint32_t>(std::find(list.begin(), list.end(), device) - list.begin());
}

// The connect parameters: name, type, attributes and default. The first
// seven keep their order, so a host that knows only them still works; the
// login, the first-picture timeout, the colour formula and TLS follow.
enum class DefaultKind { None, Text, Boolean, Integer };
// One row of the table. The kind decides which value field counts: number for Boolean and Integer,
// text for Text, neither for None.
struct ConnectParameter {
    const wchar_t* name;
    VTypeOfFunction typeOf;
    uint32_t attributes;
    DefaultKind kind;
    int32_t number;      // Boolean and Integer
    const wchar_t* text; // Text
};
constexpr uint32_t kRequired = 0;
// This value is kOptional with one more bit, 0x10000000. In the table that bit is set on exactly
// the rows that have a default.
constexpr uint32_t kOptionalWithDefault = 0x30000000;
constexpr uint32_t kOptional = 0x20000000;
// A row only offers a parameter to the host. Its value takes effect through a read of the same
// name from the bag, so a new row also needs a read in one of the functions that Connect calls.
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
    {L"Colour", VStringTypeOf, kOptionalWithDefault, DefaultKind::Text, 0, L"camera"},
    {L"Tls", VBooleanTypeOf, kOptionalWithDefault, DefaultKind::Boolean, 0, nullptr},
    {L"TlsVerify", VStringTypeOf, kOptionalWithDefault, DefaultKind::Text, 0, L"system"},
};

// A parameter descriptor. pDefaultValue points at size bytes of the default
// (size 0: none).
VResult makeParameterDescriptor(const wchar_t* name, VTypeOfFunction pTypeOf, uint32_t attributes,
                                const void* pDefaultValue, size_t size, VHandle* phDescriptor) {
    if (pTypeOf == nullptr) {
        return failNull(L"pTypeOf");
    }
    // Size 0 with a null pointer is the normal case without a default. A size without data is
    // refused here, before VValueCreate is handed the pointer.
    if (size != 0 && pDefaultValue == nullptr) {
        return failNull(L"pDefaultValue");
    }
    // Declared before hName, so it is destroyed after it: the string handle made over this storage
    // never outlives it.
    VStringWrapperStorage storage{};
    Ref hName;
    Ref type;
    Ref value;
    VResult r = 0;
    if ((r = VStringCreateWrapperW(name, -1, &storage, hName.out())) < 0 ||
        (r = pTypeOf(type.out())) < 0) {
        return r;
    }
    // Without a default, value stays empty and the descriptor gets a null handle for it.
    if (size != 0) {
        if ((r = VValueCreate(type.get(), pDefaultValue, size, 1, attributes, value.out())) < 0) {
            return r;
        }
    }
    return VCustomParameterDescriptorCreate(hName.get(), type.get(), attributes, 0, value.get(), 0,
                                            0, 0, 0, 0, phDescriptor);
}

// Turns the row's kind into the pointer and size that makeParameterDescriptor wants. In each case
// the default sits in a local variable, so the call is made inside the case, while that variable
// still exists.
VResult makeConnectParameter(const ConnectParameter& p, VHandle* phDescriptor) {
    switch (p.kind) {
    case DefaultKind::Text: {
        Ref text;
        if (const VResult r = VStringCreateFromStrOrCharsW(p.text, -1, text.out()); r < 0) {
            return r;
        }
        // The default of a string parameter is the handle itself: the address and size passed on
        // are those of the handle, not of the characters.
        const VHandle h = text.get();
        return makeParameterDescriptor(p.name, p.typeOf, p.attributes, &h, sizeof h, phDescriptor);
    }
    case DefaultKind::Boolean: {
        // A VBool of its own, 0 or 1, so that the size passed is that of the boolean type and not
        // that of the number field.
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
    // A non-null array marks the parameters as built. Both callers have been through
    // enterOperation before they come here.
    if (s.connectParameters != nullptr) {
        return 0;
    }
    VList list{};
    // A failure here is not returned at once: the loop stops on it in its first round, and the
    // list is disposed of on the same path as after any other failure.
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
    // Both fields are cleared together, so the next call finds no array and builds it again from
    // the start.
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
    // No value is not an error: the field keeps what it held, so a preset survives and the caller
    // must test for null itself.
    if (value.get() == nullptr) {
        return 0;
    }
    // Converted into a local first, so a failed conversion leaves the old string in the field.
    VHandle text = nullptr;
    if (const VResult r = VValueToString(value.get(), 0, 0, &text); r < 0) {
        return r;
    }
    // Lets go of the old string. The plain assignment after it then hands the new reference to the
    // field without taking another one.
    VObjectSet(nullptr, pField);
    *pField = text;
    return 0;
}

// The password goes straight into the record's own wiped copy.
VResult readPasswordParameter(VHandle bag, CameraConfig* config) {
    // A local handle takes the text, so the camera record gets the bytes through setPassword and
    // no string handle.
    Ref text;
    if (const VResult r = readStringParameter(bag, L"Password", text.out()); r < 0) {
        return r;
    }
    if (text.get() == nullptr) {
        return 0;
    }
    // These bytes belong to text and are used only while it is alive.
    const char* bytes = "";
    size_t length = 0;
    if (const VResult r = VStringGetBufferA(text.get(), &length, &bytes); r < 0) {
        return r;
    }
    return setPassword(config, bytes, length);
}

// The counterpart of readStringParameter for values that are not strings; convert is
// VValueToBoolean or VValueToInt32. Without a value the field is left alone: a bag with no Port
// leaves the kDefaultPort that Connect has set.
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

// Ip is read first because the display name and the id fall back to it. A failure may leave the
// record half filled; Connect then frees it.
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
        // A host may pass an empty channel explicitly, which replaces the offered default. The
        // empty string is released first, because the call below writes its new handle over the
        // field.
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
    // A camera with the Ip cam1 and neither name nor id thus gets cam1 for both.
    if (VStringIsEmpty(config->id) && (r = VStringSet(config->ip, &config->id)) < 0) {
        return r;
    }
    if ((r = readStringParameter(bag, L"User", &config->user)) < 0 ||
        (r = readPasswordParameter(bag, config)) < 0) {
        return r;
    }
    // Starts at -1 to mean not given. A negative number from the host is treated alike and keeps
    // the record's timeout; 20 is stored as 20, and 0 is stored too and makes a capture start wait
    // for its first picture without a time limit.
    int32_t seconds = -1;
    if ((r = readParameter(bag, L"FirstPictureTimeout", &seconds, VValueToInt32)) < 0) {
        return r;
    }
    if (seconds >= 0) {
        config->firstPictureTimeout = seconds;
    }
    return 0;
}

// "Colour", "camera" or "jfif": the colour formula of the pictures.
VResult readColourParameter(VHandle bag, CameraConfig* config) {
    // The text is needed only for parsing; the record keeps the parsed colour.
    Ref text;
    if (const VResult r = readStringParameter(bag, L"Colour", text.out()); r < 0) {
        return r;
    }
    if (text.get() == nullptr) {
        return 0;
    }
    if (!parseColour(text.get(), &config->colour)) {
        return fail(V_E_INVALID_ARG, L"Colour must be camera or jfif", L"Colour");
    }
    return 0;
}

// "Tls" and "TlsVerify" (system, a CA file, sha256:FINGERPRINT or off).
VResult readTlsParameters(VHandle bag, CameraConfig* config) {
    // TlsVerify is checked below even when Tls is off, so a malformed value is refused at Connect
    // whatever the switch says.
    if (const VResult r = readParameter(bag, L"Tls", &config->tls, VValueToBoolean); r < 0) {
        return r;
    }
    if (const VResult r = readStringParameter(bag, L"TlsVerify", &config->tlsVerify); r < 0) {
        return r;
    }
    const char* bytes = "";
    size_t length = 0;
    if (config->tlsVerify == nullptr || VStringGetBufferA(config->tlsVerify, &length, &bytes) < 0) {
        return 0;
    }
    std::string error;
    // Used here only as a check: the record keeps the text itself.
    if (!tls::parseVerify(std::string_view(bytes, length), &error)) {
        const std::wstring wide(error.begin(), error.end()); // ASCII only
        return fail(V_E_INVALID_ARG, wide.c_str(), L"TlsVerify");
    }
    return 0;
}

} // namespace

// Serves the host from the array in the module state, which is built on first use and stays there
// for later calls and for Connect.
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

// Lays the host's properties over a bag made from the descriptors, reads the camera record from
// that bag, lists the record, then creates and lists the device and announces it. Until the device
// is listed, a failure undoes every step taken so far.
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
        // A host may connect without having asked for the parameters first, so they may have to be
        // built here.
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
        // Set before any reading, because the read functions leave a field alone when the bag has
        // no value. Disconnect later accepts only records with connected set.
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
            r = readColourParameter(bag.get(), config);
        }
        if (r >= 0) {
            r = readTlsParameters(bag.get(), config);
        }
        if (r >= 0 && (r = configs().add(config)) >= 0) {
            configListed = true;
            if ((r = CreateDevice(config, &device)) >= 0) {
                r = listDevice(device);
            }
        }
        // Undone in reverse order: the device uses the record, so it goes first, then the list
        // entry, then the record. The results of the clean-up are not looked at, so the host gets
        // the error that caused it.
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
        // Disconnect compares this context with its own, so it is stored before the host hears of
        // the device.
        device->connectContext = connectContext;
        if ((r = notify(&VDeviceManagerNotifications::DeviceAdded, device, connectContext)) < 0) {
            return r; // the device stays listed; the host has not been given it
        }
        *phDevice = device;
        return VResult{0};
    });
}

// Works in two steps: the device is announced and unlisted as part of its lookup, then destroyed
// outside of it. The local device carries the outcome from one to the other.
VResult Disconnect(VDeviceHandle hDevice, VDeviceContext connectContext) {
    CameraDevice* device = nullptr;
    CameraConfig* config = nullptr;
    const VResult r = onDeviceRecord(hDevice, [&](CameraDevice* found) {
        config = found->config;
        // Only a camera added through Connect, and only with the context it was added with, can be
        // disconnected.
        if (config == nullptr || config->connected == 0 ||
            found->connectContext != connectContext) {
            return fail(V_E_INVALID_ARG, L"Can not disconnect from the specified device");
        }
        VResult result = 0;
        // The order matters: a notification that fails ends the chain with the device still listed
        // and intact. The index is looked up last, after the host has been called, so it fits the
        // list as it is then.
        if ((result = notify(&VDeviceManagerNotifications::DeviceRemoving, found, connectContext)) <
                0 ||
            (result = notify(&VDeviceManagerNotifications::DeviceRemoved, found, connectContext)) <
                0 ||
            (result = unlistDeviceAt(indexOfDevice(found))) < 0) {
            return result;
        }
        // Set only once the device is off the list: from here on this call must destroy it, even
        // if removing the record from its list fails.
        device = found;
        return configs().remove(config);
    });
    // Still null means that nothing was unlisted, so there is nothing to destroy and r holds the
    // reason.
    if (device == nullptr) {
        return r;
    }
    return guarded([&] {
        // The device goes first, without globalMonitor (its capture may be
        // starting on a camera that stalls): its network thread reads the
        // camera record until it is joined.
        if (const VResult destroyed = DestroyDevice(device); destroyed < 0) {
            // The record is not freed in this case, since a thread that was not joined may still
            // read it.
            return destroyed;
        }
        const VResult freed = FreeConfig(config);
        // An error from removing the record from its list takes precedence over the result of
        // freeing it.
        return r < 0 ? r : freed;
    });
}

} // namespace vdm
