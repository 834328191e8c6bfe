// Devices: the records behind device handles, the holds of the host calls
// on them, and the reconciliation of the device list with the camera list
// (Plug, UpdateDevices).
#include "Module.h"

#include "HttpClient.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vdm {
namespace {

CameraDevice* deviceAt(uint32_t index) {
    return devices().at(index);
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

namespace {

// Takes those of the first `told` devices whose keep flag is 0 out of
// deviceList in one pass, the others keeping their order; returns how many
// of the first `told` stay. Only shortens the list: nothing to fail.
uint32_t unlistDevices(const int32_t* keep, uint32_t told) {
    HostList<CameraDevice*> list = devices();
    CameraDevice** const at = list.begin();
    const uint32_t count = list.count();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (i >= told || keep[i] != 0) {
            at[kept++] = at[i];
        }
    }
    while (list.count() > kept) {
        list.removeAt(list.count() - 1);
    }
    return kept - (count - told);
}

} // namespace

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
        // other device may wait for. A device leaves the handle lookup right
        // after its notifications, and the list in one pass at the end, so
        // that many removals cost linear time.
        pRemoved->reserve(pRemoved->size() + n);
        VResult result = 0;
        uint32_t told = 0; // the devices before this one were kept or told of
        for (; told < n; ++told) {
            CameraDevice* device = deviceAt(told);
            if (keep[told] != 0) {
                continue;
            }
            if ((result = notify(&VDeviceManagerNotifications::DeviceRemoving, device, nullptr)) <
                    0 ||
                (result = notify(&VDeviceManagerNotifications::DeviceRemoved, device, nullptr)) <
                    0) {
                break; // this one stays listed
            }
            s.deviceByHandle.erase(device);
            pRemoved->push_back(device);
        }
        const uint32_t index = unlistDevices(keep, told);
        if (result < 0) {
            return result;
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
    // The unconnected old records by the hash of their configuration, each
    // bucket in the old order with the place of its first unmatched record:
    // matching the new file takes linear time, also when many cameras are
    // alike. Records that hash alike but differ are told apart by SameCamera.
    struct Bucket {
        std::vector<std::size_t> records;
        std::size_t next = 0;
    };
    std::unordered_map<std::uint64_t, Bucket> byHash;
    byHash.reserve(old.size());
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (old[i]->connected == 0) {
            byHash[CameraHash(*old[i])].records.push_back(i);
        }
    }
    std::vector<bool> matched(old.size(), false);
    std::vector<bool> keptFresh(freshList.count(), false); // fresh records that go into configList
    std::vector<CameraConfig*> next;
    next.reserve(old.size() + freshList.count());
    for (uint32_t f = 0; f < freshList.count(); ++f) {
        CameraConfig* config = freshList.at(f);
        CameraConfig* same = nullptr;
        if (const auto bucket = byHash.find(CameraHash(*config)); bucket != byHash.end()) {
            Bucket& b = bucket->second;
            while (b.next < b.records.size() && matched[b.records[b.next]]) {
                ++b.next;
            }
            for (std::size_t k = b.next; k < b.records.size(); ++k) {
                const std::size_t i = b.records[k];
                if (!matched[i] && SameCamera(*old[i], *config)) {
                    matched[i] = true;
                    same = old[i];
                    break;
                }
            }
        }
        next.push_back(same != nullptr ? same : config);
        keptFresh[f] = same == nullptr;
    }
    for (CameraConfig* config : old) {
        if (config->connected != 0) {
            next.push_back(config);
        }
    }
    // configList becomes `next`: the list grows first where it must (only
    // the appends allocate, and a failed one is undone), then the records
    // are written in place and the list shortened to fit.
    HostList<CameraConfig*> list = configs();
    for (uint32_t added = 0; list.count() < next.size(); ++added) {
        if (const VResult r = list.add(nullptr); r < 0) {
            for (; added > 0; --added) {
                list.removeAt(list.count() - 1);
            }
            return r; // fresh still owns its records and frees them
        }
    }
    std::copy(next.begin(), next.end(), list.begin());
    while (list.count() > next.size()) {
        list.removeAt(list.count() - 1);
    }
    // The records kept from fresh belong to configList now; fresh frees
    // only the duplicates of kept cameras.
    for (uint32_t f = 0; f < freshList.count(); ++f) {
        if (keptFresh[f]) {
            freshList.begin()[f] = nullptr;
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
        // The records of the devices, looked up once per record that left;
        // without memory for the set, each is looked for in the list.
        const HostList<CameraDevice*> list = devices();
        std::unordered_set<const CameraConfig*> inUse;
        bool haveSet = false;
        if (s.plugged != 0 && !gone.empty()) {
            try {
                for (const CameraDevice* d : list) {
                    inUse.insert(d->config);
                }
                haveSet = true;
            } catch (const std::bad_alloc&) {
                inUse.clear();
            }
        }
        for (CameraConfig* config : gone) {
            const bool used =
                s.plugged != 0 &&
                (haveSet ? inUse.count(config) != 0
                         : std::any_of(list.begin(), list.end(), [config](const CameraDevice* d) {
                               return d->config == config;
                           }));
            if (used) {
                s.retiredConfigs.push_back(config);
            } else {
                FreeConfig(config);
            }
        }
        return result;
    });
}

} // namespace vdm
