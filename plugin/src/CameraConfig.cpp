// The camera file "VdmHalden.ini": one CameraConfig per complete "Camera"
// section, in file order.
#include "Module.h"

namespace vdm {
namespace {

// Releases the handle it holds when it goes out of scope.
class HandleGuard {
public:
    HandleGuard() = default;
    ~HandleGuard() { VObjectSet(nullptr, &handle); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    VHandle* operator&() { return &handle; }
    VHandle get() const { return handle; }
    void reset() { VObjectSet(nullptr, &handle); }

private:
    VHandle handle = nullptr;
};

bool equals(VHandle text, const wchar_t* name) {
    VBool equal = 0;
    return VStringEqualsStrOrCharsW(text, name, -1, 0, &equal) >= 0 && equal != 0;
}

// A new zero-filled record with the defaults a section starts from.
VResult newConfig(CameraConfig** ppConfig) {
    CameraConfig* config = nullptr;
    if (const VResult r = VCAlloc(sizeof(CameraConfig), &config); r < 0) {
        return r;
    }
    config->useMxPeg = 1;
    config->frameRate = 20;
    config->port = 80;
    *ppConfig = config;
    return 0;
}

// The value of the current key/value item into *pField (replacing what a
// repeated key stored before).
VResult readString(VHandle reader, VHandle* pField) {
    HandleGuard value;
    if (const VResult r = VConfigReaderGetValue(reader, &value); r < 0) {
        return r;
    }
    return VStringSet(value.get(), pField);
}

VResult readInt32(VHandle reader, int32_t* pField) {
    HandleGuard value;
    if (const VResult r = VConfigReaderGetValue(reader, &value); r < 0) {
        return r;
    }
    int32_t n = 0;
    VBool parsed = 0;
    if (const VResult r = VInt32TryParseN(value.get(), 0, &n, &parsed); r < 0) {
        return r;
    }
    if (parsed != 0) {
        *pField = n;
    }
    return 0;
}

VResult readBoolean(VHandle reader, VBool* pField) {
    HandleGuard value;
    if (const VResult r = VConfigReaderGetValue(reader, &value); r < 0) {
        return r;
    }
    VBool b = 0;
    VBool parsed = 0;
    if (const VResult r = VBooleanTryParseN(value.get(), 0, &b, &parsed); r < 0) {
        return r;
    }
    if (parsed != 0) {
        *pField = b;
    }
    return 0;
}

// One key/value item into current. Items before the first section have no
// record to go to and are ignored.
VResult readItem(VHandle reader, CameraConfig* current) {
    HandleGuard key;
    if (const VResult r = VConfigReaderGetKey(reader, &key); r < 0) {
        return r;
    }
    if (current == nullptr) {
        return 0;
    }
    if (equals(key.get(), L"Id")) {
        return readString(reader, &current->id);
    }
    if (equals(key.get(), L"DisplayName")) {
        return readString(reader, &current->displayName);
    }
    if (equals(key.get(), L"Ip")) {
        return readString(reader, &current->ip);
    }
    if (equals(key.get(), L"Port")) {
        return readInt32(reader, &current->port);
    }
    if (equals(key.get(), L"Channel")) {
        return readString(reader, &current->channel);
    }
    if (equals(key.get(), L"UseMxPEG")) {
        return readBoolean(reader, &current->useMxPeg);
    }
    if (equals(key.get(), L"FrameRate")) {
        return readInt32(reader, &current->frameRate);
    }
    return 0; // any other key
}

// A section ends: a "Camera" section with a non-empty "Ip" completes its
// record, which joins configList (*pCurrent is then null).
VResult endSection(VHandle reader, CameraConfig** pCurrent) {
    HandleGuard name;
    if (const VResult r = VConfigReaderGetSectionName(reader, &name); r < 0) {
        return r;
    }
    CameraConfig* current = *pCurrent;
    if (current == nullptr || !equals(name.get(), L"Camera") || VStringIsEmpty(current->ip)) {
        return 0; // dropped at the next section or at the end
    }
    if (VStringIsEmpty(current->id)) {
        if (const VResult r = VStringSet(current->ip, &current->id); r < 0) {
            return r;
        }
    }
    if (VStringIsEmpty(current->displayName)) {
        if (const VResult r = VStringSet(current->ip, &current->displayName); r < 0) {
            return r;
        }
    }
    if (VStringIsEmpty(current->channel)) {
        VObjectSet(nullptr, &current->channel);
        if (const VResult r = VStringCreateFromStrOrCharsW(L"right", -1, &current->channel);
            r < 0) {
            return r;
        }
    }
    if (const VResult r = VListAdd(&state().configList, 0, &current, 8); r < 0) {
        return r;
    }
    *pCurrent = nullptr; // owned by configList from now on
    return 0;
}

VResult readAll(VHandle reader, CameraConfig** pCurrent) {
    for (;;) {
        int32_t kind = 0;
        if (const VResult r = VConfigReaderRead(reader, &kind); r < 0) {
            return r;
        }
        VResult r = 0;
        switch (kind) {
        case V_CONFIG_ITEM_END_OF_FILE:
            return 0;
        case V_CONFIG_ITEM_SECTION_BEGIN:
            if (*pCurrent != nullptr) {
                FreeConfig(*pCurrent);
                *pCurrent = nullptr;
            }
            r = newConfig(pCurrent);
            break;
        case V_CONFIG_ITEM_KEY_VALUE:
            r = readItem(reader, *pCurrent);
            break;
        case V_CONFIG_ITEM_SECTION_END:
            r = endSection(reader, pCurrent);
            break;
        default:
            r = failWithHostText(V_E_UNSUPPORTED);
            break;
        }
        if (r < 0) {
            return r;
        }
    }
}

} // namespace

VResult ReadConfigFile(VHandle hDirectory) {
    HandleGuard path;
    if (const VResult r = VPathCombineP1NW(hDirectory, L"VdmHalden.ini", &path); r < 0) {
        return r;
    }
    VBool exists = 0;
    if (const VResult r = VFileExistsN(path.get(), &exists); r < 0) {
        return r;
    }
    if (exists == 0) {
        return 0; // no file, no cameras
    }
    HandleGuard reader;
    if (const VResult r = VConfigReaderCreateFromFileN(path.get(), &reader); r < 0) {
        return r;
    }
    CameraConfig* current = nullptr;
    const VResult result = readAll(reader.get(), &current);
    if (result < 0) {
        FreeAllConfigs();
    }
    if (current != nullptr) {
        FreeConfig(current);
    }
    return result;
}

VResult FreeConfig(CameraConfig* pConfig) {
    if (pConfig == nullptr) {
        return failNull(L"pConfig");
    }
    VStringSet(nullptr, &pConfig->ip);
    VStringSet(nullptr, &pConfig->channel);
    VStringSet(nullptr, &pConfig->id);
    VStringSet(nullptr, &pConfig->displayName);
    return VFree(pConfig);
}

VResult FreeAllConfigs() {
    VList& list = state().configList;
    CameraConfig** start = nullptr;
    CameraConfig** end = nullptr;
    VListGetStart(&list, 8, 0, &start);
    VListGetEnd(&list, 8, 0, &end);
    for (CameraConfig** at = start; at != end; ++at) {
        if (*at != nullptr) {
            FreeConfig(*at);
            *at = nullptr;
        }
    }
    return VListClear(&list);
}

} // namespace vdm
