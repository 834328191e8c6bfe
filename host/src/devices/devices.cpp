// Device property descriptors and the device-manager interface layout.
#include "VDevices.h"
#include "core/module.hpp"

#include <cstddef>

using namespace vhost;

// The interface table is read by slot number: each named member must sit at
// its slot's offset, one function pointer per slot.
#define VHOST_SLOT(member, slot)                                                                   \
    static_assert(offsetof(VDeviceManagerInterface, member) == (slot) * sizeof(void*),             \
                  #member " is not at slot " #slot)
VHOST_SLOT(IsUpdateSupported, 0);
VHOST_SLOT(UpdateDevices, 1);
VHOST_SLOT(GetDeviceFlag, 6);
VHOST_SLOT(GetDeviceId, 8);
VHOST_SLOT(GetDeviceDisplayName, 9);
VHOST_SLOT(GetDeviceMake, 10);
VHOST_SLOT(StartCapturing, 13);
VHOST_SLOT(ReadFrame, 14);
VHOST_SLOT(StopCapturing, 15);
VHOST_SLOT(IsCapturing, 16);
VHOST_SLOT(GetFormats, 30);
VHOST_SLOT(GetCurrentFormat, 31);
VHOST_SLOT(SetCurrentFormat, 32);
VHOST_SLOT(IsConnectSupported, 36);
VHOST_SLOT(GetConnectParameters, 37);
VHOST_SLOT(Connect, 38);
VHOST_SLOT(Disconnect, 39);
VHOST_SLOT(GetDeviceProperties, 40);
static_assert(sizeof(VDeviceManagerInterface) == V_DEVICE_MANAGER_SLOT_COUNT * sizeof(void*));
static_assert(offsetof(VDeviceManagerNotifications, DeviceAdded) == 1 * sizeof(void*));
static_assert(offsetof(VDeviceManagerNotifications, DeviceRemoving) == 2 * sizeof(void*));
static_assert(offsetof(VDeviceManagerNotifications, DeviceRemoved) == 3 * sizeof(void*));
static_assert(sizeof(VPluginInterfaceVersion) == 16);
#undef VHOST_SLOT

namespace {
const TypeInfo kDevicePropertyDescriptorType{"DevicePropertyDescriptor",
                                             &kCustomPropertyDescriptorType, ValueKind::None, 0};
} // namespace

extern "C" {

V_API VResult VDevicesModuleOf(VHandle* phModule) {
    return hostLibraryModule("VDevices", phModule);
}

V_API VResult VDevicePropertyDescriptorTypeOf(VHandle* phType) {
    return typeOf(kDevicePropertyDescriptorType, phType);
}

V_API VResult VDevicePropertyDescriptorCreate(VHandle hName, VHandle hType, uint32_t attributes,
                                              intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                                              intptr_t, VHandle hGetter, VHandle hData, intptr_t,
                                              intptr_t, VHandle* phDescriptor) {
    return createCustomPropertyDescriptor(kDevicePropertyDescriptorType, hName, hType, attributes,
                                          hGetter, hData, phDescriptor);
}

V_API VResult VDevicePropertyDescriptorGetValue(VHandle hDescriptor, VDeviceHandle hDevice,
                                                void* pValue, size_t valueSize) {
    auto* d = as<CustomPropertyDescriptorObject>(hDescriptor, kDevicePropertyDescriptorType);
    if (d == nullptr) {
        return hDescriptor == nullptr ? nullArg("hDescriptor")
                                      : wrongKind("hDescriptor", kDevicePropertyDescriptorType);
    }
    if (pValue == nullptr) {
        return nullArg("pValue");
    }
    if (!d->getter) {
        return setError(V_E_NOT_SUPPORTED, "The property has no getter", "hDescriptor");
    }
    VRawFunction raw = nullptr;
    if (const VResult r = VCallbackGetRaw(d->getter.get(), &raw, nullptr); r < 0) {
        return r;
    }
    // The creator stored a VDevicePropertyGetter cast to VRawFunction.
    auto getter = reinterpret_cast<VDevicePropertyGetter>(raw);
    return getter(hDescriptor, hDevice, pValue, valueSize);
}

} // extern "C"
