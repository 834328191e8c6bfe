// Internal declarations of the VdmHalden module: its process-wide state, the
// camera and device records, and the operations the source files share.
// Nothing here is exported; the library's one export is VdmHaldenModuleOf.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <VCore.h>
#include <VDevices.h>
#include <VMedia.h>
#include <mxpeg/SegmentPool.h>

namespace mx {
class Framework;
class IStreamSourceMemory;
class IMemoryWriter;
class MemoryWriter;
class IMxPEGRawFrameDumper;
class IMxPEGScanDecoder;
class IMxPEGParser;
} // namespace mx
namespace mxm {
template <class T>
class smart;
}

namespace vdm {
namespace http {
class Login;
}

// One camera. Allocated zero-filled with VCAlloc; owned by configList once
// added. The string handles are owned by the record and released by
// FreeConfig.
struct CameraConfig {
    VHandle ip;          // host name or address; never empty in a listed record
    int32_t port;        // TCP port
    VHandle channel;     // camera name sent in the stream request
    VBool useMxPeg;      // true: "MxPEG" stream, false: "full"
    int32_t frameRate;   // frames per second asked of the camera
    VHandle id;          // shown to the host; the ip when not given
    VHandle displayName; // shown to the host; the ip when not given
    int32_t connected;   // 1 for cameras added by Connect, 0 for file cameras
    // Login, optional: a user name (null or empty: none) and the password,
    // a VAlloc'd NUL-terminated copy owned by the record and wiped by
    // FreeConfig (never a host string, whose memory the module cannot wipe).
    VHandle user;
    char* password;
    uint32_t passwordLength;
    // Seconds StartCapturing waits for the first picture; 0: no limit.
    int32_t firstPictureTimeout;
    int32_t colour; // kColourCamera (0, the zero-filled default) or kColourJfif
    // TLS to the camera ("Tls", or an https Url), and how its certificate is
    // checked ("TlsVerify" as vdm::tls::parseVerify takes it; null or empty:
    // system).
    VBool tls;
    VHandle tlsVerify;
};

// Defaults of a camera, for the file and for Connect alike.
inline constexpr int32_t kDefaultPort = 80;
inline constexpr int32_t kDefaultFrameRate = 20;
inline constexpr const wchar_t* kDefaultChannel = L"right";
inline constexpr int32_t kDefaultFirstPictureTimeout = 10; // seconds
// The port of a camera-file camera with Tls = on and no Port.
inline constexpr int32_t kDefaultTlsPort = 443;
// Longest password the module keeps (a longer one, or one with a NUL byte,
// is refused).
inline constexpr uint32_t kMaxPasswordLength = 1024;
// Stores a copy of text as the record's password (wiping the old one).
VResult setPassword(CameraConfig* config, const char* text, size_t length);

// The colour formula of a camera's pictures ("Colour" in the camera file and
// in Connect's parameters): "camera", the decoder's own, or "jfif", JFIF's,
// so that the pictures match what JPEG viewers show.
constexpr int32_t kColourCamera = 0;
constexpr int32_t kColourJfif = 1;
// "camera" or "jfif" (exactly) into *pColour; false for any other text.
bool parseColour(VHandle text, int32_t* pColour);

// One decoded picture, or the end marker (pixels null, all else 0), copied
// into and out of the device's host queue as plain bytes. Beyond the picture
// it carries what belongs to it alone: the CTX text of its own frame and its
// number, so that neither depends on when the host reads it.
struct FrameQueueItem {
    unsigned char* pixels; // owned by the item; a buffer of the device's pixelPool
    uint64_t size;         // bytes of pixels
    uint32_t width;        // pixels per row
    uint32_t height;       // rows
    int64_t stride;        // bytes per row (3 x width)
    std::string* ctx;      // owned by the item, may be null (no text)
    uint64_t sequence;     // 1 for the capture's first decoded picture
};
static_assert(sizeof(FrameQueueItem) == 48, "the host queue is set up for 48-byte items");

// Room of the frame queue: enough to bridge a host that reads a little late,
// small enough that a slow reader sees recent pictures (older ones drop).
inline constexpr uint32_t kFrameQueueCapacity = 5;
// Picture buffers a device has besides those in the host's images: at most
// the frame queue's and the one being written; a buffer that comes back
// beyond them (after the host held more, or a step completed several
// pictures) is freed. Of those not in use, at most kSparePictureBuffers
// are kept: enough that a host reading at its own pace does not make the
// capture map and fault in a new buffer now and then, few enough that
// memory follows what the capture uses.
inline constexpr std::size_t kPictureBuffersBesideTheHost = kFrameQueueCapacity + 1;
inline constexpr std::size_t kSparePictureBuffers = 2;

// Where a device's capture is. Starting: inside StartCapturing, up to its
// first picture or its failure; Capturing: from the capture callback that
// says it began to StopCapture.
enum class CapturePhase : uint8_t { Idle, Starting, Capturing };

// The record behind a device handle. Constructed in VCAlloc'd memory by
// CreateDevice and destroyed by DestroyDevice.
//
// Locks (plugin/README.md has the whole order):
// - controlMutex guards the small state every operation on the device may
//   look at without waiting: the users that hold the device, the capture's
//   phase, context, callback and generation, a pending stop, the current
//   format. It is held only for a few field accesses and never over a host
//   call that may call back, a wait or another lock but socketMutex and
//   catchUpMutex (which WakeNetworkThread takes).
// - deviceMonitor is held by whichever host thread owns the capture for the
//   moment: a start (through its wait for the first picture), a read
//   (through its wait for a picture), a stop and the device's destruction.
//   Other devices never wait for it, and a stop or a destruction wakes its
//   holder (RequestStop) before it waits for it.
// - frameQueueMonitor guards frameQueue, then the parser's own monitor.
//
// The capture threads take none of the three. They read config, the
// pipeline pointers and stopRequested, and write stopRequested and their
// own error pair. An error pair is published by storing the object first
// and the code last (release); a reader that sees a negative code (acquire)
// also sees the object, and the writing thread never touches the pair again.
struct CameraDevice {
    CameraConfig* config = nullptr; // owned by configList, not by the device
    VQueue frameQueue{};            // FrameQueueItem; owns the items' pixels
    VMonitor frameQueueMonitor{};
    VHandle frameEvent = nullptr; // manual reset; signalled while items are queued
    // The end marker found the queue full: it waits beside the queue and
    // goes in when the host takes the oldest picture, so that the end of a
    // stream never pushes a picture out. Guarded by frameQueueMonitor.
    bool endMarkerWaiting = false;

    // --- guarded by controlMutex
    std::mutex controlMutex;
    std::condition_variable usersGone; // users fell to 0 while retiring
    // Host calls that hold the device (DeviceUse): it is not freed under them.
    uint32_t users = 0;
    // Unlisted and about to be destroyed: no capture may start any more.
    bool retiring = false;
    CapturePhase phase = CapturePhase::Idle;
    // Counts the starts, so that a stop aimed at one capture never ends the
    // next one.
    uint64_t generation = 0;
    // A stop of the host (or the device's end) reached the current start or
    // capture; a start that sees it fails instead of reporting success.
    bool stopPending = false;
    VCaptureCallback captureCallback = nullptr;
    VDeviceContext captureContext = nullptr;
    VHandle currentFormat = nullptr; // from the first picture to the capture's end

    // --- the capture owner's (deviceMonitor)
    VHandle networkThread = nullptr;
    std::atomic<int32_t> networkError{0};
    VHandle networkErrorObject = nullptr;
    VHandle decodingThread = nullptr;
    std::atomic<int32_t> decodingError{0};
    VHandle decodingErrorObject = nullptr;

    // Pipeline. Once wired, each component owns the next one and the parser
    // owns the chain, so these four are borrowed views for the capture's life.
    mx::IStreamSourceMemory* streamSource = nullptr;
    mx::IMemoryWriter* memoryWriter = nullptr;
    mx::IMxPEGRawFrameDumper* frameDumper = nullptr;
    mx::IMxPEGScanDecoder* scanDecoder = nullptr;
    mxm::smart<mx::IMxPEGParser>* parser = nullptr; // owned; owns the pipeline
    // The device's picture buffers (mappings the pool made and frees): the
    // writer fills them, queued pictures that are dropped and pictures whose
    // host image goes come back here, and the pool keeps a few as spares
    // within its budget. Shared, as images may outlive the capture; kept
    // from one capture to the next (made at the first capture's start).
    std::shared_ptr<mx::SegmentPool> pixelPool;

    // The one capture field shared without a lock: set by RequestStop,
    // StopCapture and both threads at their end, read by both threads;
    // cleared by a start (under controlMutex, before its threads exist).
    std::atomic<int32_t> stopRequested{0};
    // Stream bytes handed to the stream source by the network thread, and
    // taken from it by the parser on the decoding thread. Their difference
    // is what waits undecoded; the network thread keeps it bounded.
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<uint64_t> bytesDecoded{0};
    // The network thread waits here while too much waits undecoded: woken
    // by the decoding thread once it has taken bytes (only while the flag
    // says someone waits, so that a running capture pays nothing) and by a
    // stop. A wait-up instead of a poll.
    std::mutex catchUpMutex;
    std::condition_variable catchUp;
    std::atomic<bool> networkWaiting{false};
    // Pictures lost on the way to the host: dropped by the frame queue when
    // the host reads too slowly, and frames the parser dropped (a damaged
    // scan, an unknown marker, a frame beyond the buffer). Read with each
    // picture; reset at each start.
    std::atomic<uint64_t> picturesDropped{0};
    // Pictures decoded so far (the next one's number minus 1); decoding
    // thread only.
    uint64_t picturesDecoded = 0;
    // The memory writer (when it is the pipeline's own), whose drops of
    // pictures beyond the frame queue's room count as the queue's, and how
    // many of them are counted; decoding thread only, reset at each start.
    mx::MemoryWriter* writerDrops = nullptr;
    uint64_t writerDropsCounted = 0;
    // The camera closed the stream (not an error, not a stop): the decoding
    // thread parses every byte received before it ends.
    std::atomic<int32_t> streamEnded{0};
    // The host asked the threads to end: nothing more is parsed.
    std::atomic<int32_t> stopByHost{0};

    // The network thread's socket while it has one, so that a stop can shut
    // it down and wake a receive, send or connect in progress. Guarded by
    // socketMutex (the thread takes no host monitor).
    std::mutex socketMutex;
    VHandle socket = nullptr;
    // What the last capture learnt of the camera's login (scheme, nonce and
    // its count), reused by the next one. Used only by the network thread,
    // and captures of one device never overlap. Owned; holds no secret.
    http::Login* login = nullptr;

    VMonitor deviceMonitor{};
    VDeviceContext connectContext = nullptr; // null for cameras of the file; set once
};
static_assert(sizeof(std::atomic<int32_t>) == 4, "stopRequested is a 32-bit value");
static_assert(std::atomic<int32_t>::is_always_lock_free, "the stop flag must not need a lock");

// The host's major version of the device-manager interface this module
// speaks (the high byte of the version Plug is given).
inline constexpr int kMajorVersion = 1;
inline bool isSupportedVersion(uint16_t version) {
    return (version >> 8) == kMajorVersion;
}

// A typed view of a host list of T (pointers, handles): the element size
// comes from the type, never spelt out at a call.
template <class T>
class HostList {
public:
    explicit HostList(VList& list) : m_list(&list) {}
    uint32_t count() const {
        uint32_t n = 0;
        VListGetCount(m_list, &n);
        return n;
    }
    T* begin() const {
        T* start = nullptr;
        VListGetStart(m_list, sizeof(T), 0, &start);
        return start;
    }
    T* end() const {
        T* stop = nullptr;
        VListGetEnd(m_list, sizeof(T), 0, &stop);
        return stop;
    }
    T at(uint32_t index) const { return begin()[index]; }
    VResult add(T value) { return VListAdd(m_list, 0, &value, sizeof(T)); }
    // Removes the first element equal to value; *pRemoved (may be null) tells.
    VResult remove(T value, VBool* pRemoved = nullptr) {
        return VListRemove(m_list, 0, &value, sizeof(T), pRemoved);
    }
    VResult removeAt(uint32_t index) { return VListRemoveAt(m_list, index); }
    VResult init() { return VListInit(m_list, sizeof(T), 0); }
    VResult clear() { return VListClear(m_list); }

private:
    VList* m_list;
};

// Process-wide state, one instance.
struct ModuleState {
    VHandle hModule = nullptr; // created once by VModuleRegister
    // Read by every operation before it enters globalMonitor, so atomic.
    std::atomic<int32_t> initialized{0};
    // The lists, the plug state and the lookup of a handle; held for those
    // and for the host's device notifications, never over a wait for a
    // camera, a timeout or a device's capture (plugin/README.md).
    VMonitor globalMonitor{};
    // Plug and Unplug one at a time, also while Unplug has left
    // globalMonitor to end the captures.
    std::mutex lifecycleMutex;
    // Building and tearing down a pipeline: the framework's lookup and the
    // components' shared handles are not made for several threads at once.
    // Held only for that work, which waits for nothing.
    std::mutex pipelineMutex;
    VHandle traceSource = nullptr;
    std::atomic<int32_t> plugged{0}; // written under globalMonitor
    uint16_t pluggedVersion = 0;     // major in the high byte
    VHandle hPlugin = nullptr;       // the host's, not referenced by the module
    const VDeviceManagerNotifications* hostCallbacks = nullptr; // the host's
    mx::Framework* framework = nullptr;                         // owned
    VList configList{};                                         // CameraConfig*, owned
    // A copy of the directory given to Plug: UpdateDevices reads the camera
    // file there again. Owned; null while unplugged.
    VHandle cameraDirectory = nullptr;
    // Records that left the file while a device still referred to them (an
    // update that stopped early): freed by Unplug after the devices.
    std::vector<CameraConfig*> retiredConfigs;
    VList deviceList{}; // CameraDevice*, owned; its elements are the valid handles
    // The same devices by handle, so that finding one takes constant time
    // with tens of thousands of cameras. Changed only with deviceList,
    // through listDevice and unlistDevice.
    std::unordered_map<VDeviceHandle, CameraDevice*> deviceByHandle;
    VHandle* connectParameters = nullptr; // VCAllocArray of owned descriptors
    uint32_t connectParameterCount = 0;
};

ModuleState& state();
// The module's two lists, typed (the caller holds globalMonitor).
inline HostList<CameraConfig*> configs() {
    return HostList<CameraConfig*>(state().configList);
}
inline HostList<CameraDevice*> devices() {
    return HostList<CameraDevice*>(state().deviceList);
}

// --- errors
// Sets the calling thread's last error to code with the module's own text
// (and parameter name, may be null) and returns code.
VResult fail(VResult code, const wchar_t* message, const wchar_t* parameter = nullptr);
// The same with the host's text for code.
VResult failWithHostText(VResult code);
// -11 "<name> is NULL" with the parameter name.
VResult failNull(const wchar_t* name);
// A negative result from a host function that may not have set the last
// error (a notification, a capture callback): makes sure the last error
// carries that code.
VResult ensureLastError(VResult result);

// Releases the host handle it holds when it goes out of scope.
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

// Enters a host monitor for the guard's life; exit() may end it early.
class MonitorGuard {
public:
    explicit MonitorGuard(VMonitor& monitor) : m_monitor(&monitor) { VMonitorEnter(m_monitor); }
    ~MonitorGuard() { exit(); }
    MonitorGuard(const MonitorGuard&) = delete;
    MonitorGuard& operator=(const MonitorGuard&) = delete;
    void exit() {
        if (m_monitor != nullptr) {
            VMonitorExit(m_monitor);
            m_monitor = nullptr;
        }
    }

private:
    VMonitor* m_monitor; // null once left
};

// Runs body, turning any exception into -1 with the host's text: no
// exception leaves the module.
template <class Body>
VResult guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failWithHostText(V_E_FAIL);
    }
}

// --- lifecycle (Module.cpp)
// The prologue of the interface operations: -7 when not initialised (the
// monitor untouched), else enters globalMonitor through `lock` and gives -7
// when not plugged.
VResult enterOperation(std::optional<MonitorGuard>& lock);
// Finds hDevice in deviceList (caller holds globalMonitor): -11 for null,
// -10 for a handle that is not there.
VResult findDevice(VDeviceHandle hDevice, CameraDevice** ppDevice);
// The prologue of the operations on one device: enterOperation, then
// findDevice.
VResult enterDeviceOperation(std::optional<MonitorGuard>& lock, VDeviceHandle hDevice,
                             CameraDevice** ppDevice);
// The prologue of the operations that read or change the module's lists for
// one device: no exception leaves (guarded), the module is initialised and
// plugged, the handle is valid, and globalMonitor is held for the whole body.
template <class Body>
VResult onDeviceRecord(VDeviceHandle hDevice, Body&& body) noexcept {
    return guarded([&]() -> VResult {
        std::optional<MonitorGuard> lock;
        CameraDevice* device = nullptr;
        if (const VResult r = enterDeviceOperation(lock, hDevice, &device); r < 0) {
            return r;
        }
        return body(device);
    });
}

// A host call's hold on a device: while one exists, DestroyDevice waits
// (after waking the holder) instead of freeing the record. Taken only under
// globalMonitor, with the device listed.
class DeviceUse {
public:
    explicit DeviceUse(CameraDevice& device);
    ~DeviceUse();
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;
    CameraDevice* device() const { return m_device; }

private:
    CameraDevice* m_device;
};

// The prologue of the capture operations: as onDeviceRecord, but the body
// runs after globalMonitor has been left, with the device held by a
// DeviceUse. A wait of the body (for a camera, a picture, the device's own
// start) then holds up no other device and no list operation.
template <class Body>
VResult withDevice(VDeviceHandle hDevice, Body&& body) noexcept {
    return guarded([&]() -> VResult {
        std::optional<DeviceUse> use;
        {
            std::optional<MonitorGuard> lock;
            CameraDevice* device = nullptr;
            if (const VResult r = enterDeviceOperation(lock, hDevice, &device); r < 0) {
                return r;
            }
            use.emplace(*device);
        }
        return body(use->device());
    });
}

// The host notification in `slot` (DeviceAdded, DeviceRemoving,
// DeviceRemoved), or -5 when the plugged major version is not 1.
VResult notify(VDmNotificationFunction VDeviceManagerNotifications::*slot, CameraDevice* device,
               VDeviceContext context);

// --- camera file (CameraConfig.cpp)
VResult ReadConfigFile(VHandle hDirectory);
// The same into another list of CameraConfig* (on failure it is left
// empty): a re-read that fails leaves configList as it was.
VResult ReadConfigFileInto(VHandle hDirectory, VList& target);
VResult FreeConfig(CameraConfig* pConfig);
VResult FreeAllConfigs();
// FreeConfig on every record of a list of CameraConfig*, then clears it.
VResult FreeConfigsOf(VList& list);
// The two records describe the same camera in every field a capture or the
// host sees (the login too).
bool SameCamera(const CameraConfig& a, const CameraConfig& b);
// A hash of everything SameCamera compares but the password: records that
// are the same camera hash alike.
uint64_t CameraHash(const CameraConfig& config);

// --- devices (Devices.cpp)
VResult CreateDevice(CameraConfig* config, CameraDevice** ppDevice);
VResult DestroyDevice(CameraDevice* pDevice);
VResult IsSupported(VBool* pValue);
// Reads the camera file of the plugged directory again, keeps the devices
// of cameras that did not change, then reconciles (ReconcileDevices).
VResult UpdateDevices();
// One device per camera of configList that has none (DeviceAdded), none for
// a camera that left it (DeviceRemoving, DeviceRemoved, then unlisted and
// put into *pRemoved, which the caller destroys after it has left
// globalMonitor); the caller holds globalMonitor. Plug's step after the
// first reading.
VResult ReconcileDevices(std::vector<CameraDevice*>* pRemoved);
// Appends the device to deviceList and deviceByHandle (caller holds
// globalMonitor); on failure neither holds it.
VResult listDevice(CameraDevice* device);
// Removes the device at `index` of deviceList from both.
VResult unlistDeviceAt(uint32_t index);
VResult GetDeviceFlag(VDeviceHandle hDevice, VBool* pValue);
VResult GetDeviceId(VDeviceHandle hDevice, VHandle* phValue);
VResult GetDeviceDisplayName(VDeviceHandle hDevice, VHandle* phValue);
VResult GetDeviceMake(VDeviceHandle hDevice, VHandle* phValue);
VResult GetConnectParameters(VHandle** parhParameters, uint32_t* pParameterCount);
VResult Connect(VHandle hParameters, VDeviceHandle* phDevice, VDeviceContext connectContext);
VResult Disconnect(VDeviceHandle hDevice, VDeviceContext connectContext);
VResult GetDeviceProperties(VDeviceHandle hDevice, VHandle** parhProperties,
                            uint32_t* pPropertyCount);
VResult GetPropertyValue(VHandle hDescriptor, VDeviceHandle hDevice, void* pValue,
                         size_t valueSize);

// --- captures (Capture.cpp)
VResult StartCapturing(VDeviceHandle hDevice, VCaptureCallback captureCallback,
                       VDeviceContext captureContext);
VResult StopCapturing(VDeviceHandle hDevice, VDeviceContext captureContext);
VResult IsCapturing(VDeviceHandle hDevice, VBool* pValue, VDeviceContext captureContext);
VResult GetFormats(VDeviceHandle hDevice, VHandle** parhFormats, uint32_t* pFormatCount);
VResult GetCurrentFormat(VDeviceHandle hDevice, VHandle* phFormat);
VResult SetCurrentFormat(VDeviceHandle hDevice, VHandle hFormat, VDeviceContext captureContext);
// Ends the capture of a device whose deviceMonitor the caller holds: the
// threads joined, the pipeline gone, the capture callback told when the
// capture had begun.
VResult StopCapture(CameraDevice* device);
// An error of a capture thread ends the capture and is returned; the
// network thread's only when asked for (it waits behind the queued pictures).
VResult CheckCaptureErrors(CameraDevice* device, bool network);
// Tells the threads of the device's start or capture to end and wakes the
// network thread, without deviceMonitor, so that the thread that holds it
// (a start waiting for its first picture, a read waiting for a picture)
// sees the end and lets go. With a context, only a capture started with it
// is stopped. Returns whether one was, and its generation.
bool RequestStop(CameraDevice* device, const VDeviceContext* context = nullptr,
                 uint64_t* pGeneration = nullptr);
// At library unload: frees the status handler the first capture installed
// (the table that owns it lives in this library and goes with it).
void releaseStatusHandlers();

// --- camera connection (NetworkThread.cpp)
int32_t NetworkThread(void* device);
// Shuts down the network thread's socket, if it has one, so that a
// blocked connect, send or receive returns, and wakes its wait for the
// decoder (a stop sets stopRequested first).
void WakeNetworkThread(CameraDevice* device);
// Tells a network thread that waits for the decoder to catch up that it
// has (the decoding thread, after it took bytes).
void NotifyBytesDecoded(CameraDevice& device);

// --- frame queue (FrameQueue.cpp)
int32_t DecodingThread(void* device);
VResult EnqueueFrame(CameraDevice* device, unsigned char* pixels, uint64_t size, uint32_t width,
                     uint32_t height, int64_t stride);
// The same with a whole item, which the queue owns in every case (pixels
// and text).
VResult EnqueueFrame(CameraDevice* device, FrameQueueItem item);
VResult DequeueImage(CameraDevice* device, VHandle* phImage);
VResult ClearFrameQueue(CameraDevice* device);
VResult ReadFrame(VDeviceHandle hDevice, VHandle* phImage, VDeviceContext captureContext);

} // namespace vdm
