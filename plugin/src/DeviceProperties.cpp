// What a device tells the host about itself: its flag, id, names and make,
// and its properties, read from its camera record through one getter.
#include "Module.h"

#include <cstddef>
#include <iterator>

namespace vdm {
namespace {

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

VResult getDeviceString(VDeviceHandle hDevice, VHandle* phValue, VHandle CameraConfig::*field) {
    return onDeviceRecord(hDevice, [&](CameraDevice* device) {
        if (phValue == nullptr) {
            return failNull(L"phValue");
        }
        return VStringClone(device->config->*field, phValue);
    });
}

} // namespace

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
