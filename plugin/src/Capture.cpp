// Capture start and stop: the pipeline of one capture, its two threads, the
// capture queries and the media-format operations.
#include "Module.h"

#include <algorithm>
#include <memory>
#include <string>

#include <mx/Framework.h>
#include <mxm/mxm.h>
#include <mxpeg/IKeepsSegments.h>
#include <mxpeg/IMemoryWriter.h>
#include <mxpeg/IMxPEGParser.h>
#include <mxpeg/IMxPEGRawFrameDumper.h>
#include <mxpeg/IMxPEGScanDecoder.h>
#include <mxpeg/IRecyclesSegments.h>
#include <mxpeg/MemoryWriter.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>
#include <mxpeg/StreamInterfaces.h>

namespace vdm {
namespace {

// The status messages of the decoding side have no effect in this module;
// its handler table still wants one handler, installed at the first start.
// Guarded by the module's pipelineMutex, which every pipeline build holds.
bool gStatusHandlerInstalled = false;

// Picture format announced to the host: motion JPEG, 'M','J','P','G' with
// the first character in the low byte.
constexpr uint32_t kSubtypeMJPG = 0x47504A4D;

// Longest first-picture wait in seconds that fits the host's millisecond
// count (a day is more than any camera needs).
constexpr int64_t kMaxWaitSeconds = 24 * 3600;

template <class Interface>
std::unique_ptr<Interface> newComponent(const char* capability) {
    std::unique_ptr<mx::IComponent> component(
        mx::Framework::newComponent(mxmString(capability), mxmString(""), 0));
    auto* wanted = dynamic_cast<Interface*>(component.get());
    if (wanted != nullptr) {
        component.release();
    }
    return std::unique_ptr<Interface>(wanted);
}

// Builds and wires the five components. Components not yet owned by another
// one are held by unique_ptrs, so an early return or an exception frees them.
VResult buildPipeline(CameraDevice* device) {
    if (!gStatusHandlerInstalled) {
        mxmInstallStatusMessageHandler(new mxmNopStatusMessageHandler());
        gStatusHandlerInstalled = true;
    }
    auto streamSource = newComponent<mx::IStreamSourceMemory>("IStreamSourceMemory");
    if (!streamSource) {
        return failWithHostText(V_E_NO_INTERFACE);
    }
    auto memoryWriter = newComponent<mx::IMemoryWriter>("IMemoryWriter");
    if (!memoryWriter) {
        return failWithHostText(V_E_NO_INTERFACE);
    }
    auto frameDumper = newComponent<mx::IMxPEGRawFrameDumper>("IMxPEGRawFrameDumper");
    if (!frameDumper) {
        return failWithHostText(V_E_NO_INTERFACE);
    }
    frameDumper->setSegmentedStreamReceiver(memoryWriter.get());
    mx::IMemoryWriter* writer = memoryWriter.release(); // owned by the dumper
    auto scanDecoder = newComponent<mx::IMxPEGScanDecoder>("IMxPEGScanDecoder");
    if (!scanDecoder) {
        return failWithHostText(V_E_NO_INTERFACE);
    }
    // The writer learns which tiles each frame changes, so that a picture
    // buffer coming back is brought up to date with those tiles only
    // instead of a copy of the whole picture per frame.
    mx::IMxPEGRawFrameDumper* dumper = frameDumper.get();
    std::unique_ptr<mx::IMxPEGTileReceiver> tileReceiver;
    if (auto* tiled = dynamic_cast<mx::MemoryWriter*>(writer)) {
        tileReceiver = std::make_unique<mx::TileChangeTracker>(dumper, tiled);
        frameDumper.release(); // owned by the tracker
    } else {
        tileReceiver.reset(frameDumper.release());
    }
    scanDecoder->setTileReceiver(tileReceiver.release()); // owned by the decoder
    if (auto* software = dynamic_cast<mx::MxPEGScanDecoderSoftwareOnly*>(scanDecoder.get())) {
        software->setColourFormula(device->config->colour == kColourJfif
                                       ? mx::ColourFormula::Jfif
                                       : mx::ColourFormula::Camera);
    }

    auto parser = std::make_unique<mxm::smart<mx::IMxPEGParser>>();
    {
        mxm::smart<mx::IComponent> component =
            mx::Framework::getComponent(mxmString("IMxPEGParser"), mxmString(""));
        mxm::smart<mx::IMxPEGParser> typed(component);
        *parser = typed;
    } // the temporary handles leave the group; *parser is its only member
    if (!*parser) {
        return failWithHostText(V_E_NO_INTERFACE);
    }
    (*parser)->setStreamSource(streamSource.get());
    mx::IStreamSourceMemory* source = streamSource.release(); // owned by the parser
    (*parser)->setFrameReceiver(scanDecoder.get());
    mx::IMxPEGScanDecoder* decoder = scanDecoder.release(); // owned by the parser

    dumper->setYuvOutput(false); // rows of R, G, B bytes
    source->setQueueMode(true);  // takes stay blocking: the decoder waits for bytes
    writer->setQueueMode(true);
    writer->setNonBlockingTake(true, 1); // fetching a picture never waits
    // The decoding thread fetches every picture after each step. A step that
    // completes more pictures than the frame queue holds (frames of a few
    // tiles) would push the oldest of them out of the queue anyway: the
    // writer keeps no more than that, so that their buffers are filled
    // again at once instead of adding up (the decoding thread counts them
    // as the queue's drops).
    if (auto* keeps = dynamic_cast<mx::IKeepsSegments*>(writer)) {
        keeps->setKeptSegments(kFrameQueueCapacity);
    }

    device->streamSource = source;
    device->memoryWriter = writer;
    // The device's pool of picture buffers lives from one capture to the
    // next. Its buffers are mappings of their own: freed, they go back to
    // the system at once, whereas the C library would keep them in the
    // arena of the (decoding) thread that made them, so that a capture's
    // memory would stay at its peak and a camera that reconnects would
    // leave memory behind in the arenas of threads that have ended. The
    // budget keeps the buffers the host does not hold to what the frame
    // queue and the picture being written need, and few spares are kept.
    if (auto* memory = dynamic_cast<mx::MemoryWriter*>(writer)) {
        if (!device->pixelPool) {
            device->pixelPool = std::make_shared<mx::SegmentPool>(kSparePictureBuffers);
            device->pixelPool->setBudget(kPictureBuffersBesideTheHost);
            device->pixelPool->setMapped(true);
        }
        memory->useSegmentPool(device->pixelPool);
        device->writerDrops = memory;
    } else if (auto* recycler = dynamic_cast<mx::IRecyclesSegments*>(writer)) {
        device->pixelPool = recycler->segmentPool();
    }
    device->frameDumper = dumper;
    device->scanDecoder = decoder;
    device->parser = parser.release();
    return 0;
}

// The format of the capture: MJPG with the size of the first queued item
// (0 x 0 when that is the end marker).
VResult CreateCurrentFormat(CameraDevice* device, bool* pPicture) {
    FrameQueueItem item{};
    {
        MonitorGuard lock(device->frameQueueMonitor);
        if (const VResult r = VQueuePeek(&device->frameQueue, 0, &item, sizeof item); r < 0) {
            return r;
        }
    }
    *pPicture = item.pixels != nullptr;
    VHandle format = nullptr;
    VResult r = 0;
    if ((r = VVideoFormatCreate(&format)) >= 0 &&
        (r = VMediaFormatSetMediaSubtype(format, kSubtypeMJPG)) >= 0 &&
        (r = VVideoFormatSetWidth(format, static_cast<int32_t>(item.width))) >= 0 &&
        (r = VVideoFormatSetHeight(format, static_cast<int32_t>(item.height))) >= 0) {
        std::lock_guard control(device->controlMutex);
        VObjectSet(nullptr, &device->currentFormat);
        device->currentFormat = format;
        return 0;
    }
    VObjectUnref(format);
    return r;
}

// An error a capture thread recorded becomes the calling thread's last
// error and the result; the pair is cleared. 0 when there is none.
VResult takeThreadError(std::atomic<int32_t>& code, VHandle& object) {
    const int32_t error = code.load(std::memory_order_acquire);
    if (error >= 0) {
        return 0;
    }
    VErrorSetLastEx(object, V_ERROR_FLAG_FOREIGN_THREAD);
    code.store(0, std::memory_order_relaxed);
    VObjectSet(nullptr, &object);
    return ensureLastError(error);
}

VResult takeThreadErrors(CameraDevice* device, bool network) {
    if (network) {
        if (const VResult r = takeThreadError(device->networkError, device->networkErrorObject);
            r < 0) {
            return r;
        }
    }
    return takeThreadError(device->decodingError, device->decodingErrorObject);
}

VResult callCaptureCallback(CameraDevice* device, VCaptureCallback callback,
                            VDeviceContext context) {
    if (callback == nullptr) {
        return 0; // a host that passed no callback hears nothing
    }
    const VResult r = callback(device, context);
    return r < 0 ? ensureLastError(r) : 0;
}

// A start that a stop of the host, or the device's end, reached before its
// first picture.
VResult failStopped() {
    return fail(V_E_INVALID_STATE, L"the capture was stopped before the first picture");
}

// A start's work once it holds deviceMonitor: the pipeline, the threads,
// the wait for the first picture, the format and the callback. A failure
// goes to StopCapture in the caller.
VResult startCapture(CameraDevice* device, VCaptureCallback callback, VDeviceContext context) {
    VResult r = 0;
    try {
        std::lock_guard pipeline(state().pipelineMutex);
        r = buildPipeline(device);
    } catch (...) {
        r = fail(V_E_FAIL, L"Failed to start Halden framework");
    }
    if (r < 0) {
        return r;
    }
    device->bytesReceived.store(0);
    device->bytesDecoded.store(0);
    device->picturesDropped.store(0);
    device->picturesDecoded = 0;
    device->writerDropsCounted = 0;
    device->streamEnded.store(0);
    VObjectSet(nullptr, &device->networkErrorObject);
    device->networkError.store(0);
    VObjectSet(nullptr, &device->decodingErrorObject);
    device->decodingError.store(0);
    VObjectReset(device->frameEvent);
    if ((r = ClearFrameQueue(device)) < 0) {
        return r;
    }
    if ((r = VThreadCreate(NetworkThread, device, &device->networkThread)) < 0 ||
        (r = VThreadCreate(DecodingThread, device, &device->decodingThread)) < 0) {
        return r;
    }
    // The decoding thread always queues an item at its end, so this wait
    // ends with the first picture, with the end of the stream (a stop of the
    // host ends it too) or, for a camera that sends bytes but no picture,
    // with the first-picture timeout.
    const int32_t seconds = device->config->firstPictureTimeout;
    if (seconds > 0) {
        VBool signalled = 0;
        const uint32_t ms =
            static_cast<uint32_t>(std::min<int64_t>(seconds, kMaxWaitSeconds)) * 1000u;
        if ((r = VWaitObjectWaitForEx(device->frameEvent, ms, &signalled)) < 0) {
            return r;
        }
        if (signalled == 0) {
            const std::wstring text =
                L"no picture from the camera within " + std::to_wstring(seconds) + L" s";
            return fail(V_E_TIMEOUT, text.c_str());
        }
    } else {
        VWaitObjectWaitFor(device->frameEvent);
    }
    bool picture = false;
    if ((r = CreateCurrentFormat(device, &picture)) < 0) {
        return r;
    }
    {
        std::lock_guard control(device->controlMutex);
        if (device->stopPending) {
            return failStopped(); // whatever the threads made of the stop
        }
    }
    // A connection that failed after the first picture still delivers what
    // it brought: its error waits behind the pictures for ReadFrame.
    if ((r = takeThreadErrors(device, !picture)) < 0) {
        return r;
    }
    {
        // A stop from now on finds the capture running and ends it.
        std::lock_guard control(device->controlMutex);
        if (device->stopPending) {
            return failStopped();
        }
        device->phase = CapturePhase::Capturing;
    }
    return callCaptureCallback(device, callback, context);
}

} // namespace

void releaseStatusHandlers() {
    if (gStatusHandlerInstalled) {
        mxmDeleteAllStatusMessageHandlers();
        gStatusHandlerInstalled = false;
    }
}

VResult StopCapture(CameraDevice* device) {
    bool wasCapturing = false;
    VCaptureCallback callback = nullptr;
    VDeviceContext context = nullptr;
    {
        std::lock_guard control(device->controlMutex);
        wasCapturing = device->phase == CapturePhase::Capturing;
        callback = device->captureCallback;
        context = device->captureContext;
        device->phase = CapturePhase::Idle;
        device->stopByHost.store(1); // first: the decoding thread drains nothing more
        device->stopRequested.store(1);
    }
    // Whatever the camera does, the joins below are short: the network
    // thread's blocked call returns, and its end-of-stream marker wakes the
    // decoding thread.
    WakeNetworkThread(device);
    VResult result = 0;
    bool joined = true;
    if (device->networkThread != nullptr) {
        if (const VResult r = VThreadJoin(device->networkThread); r < 0) {
            result = r;
            joined = false;
        }
    }
    if (joined && device->decodingThread != nullptr) {
        if (const VResult r = VThreadJoin(device->decodingThread); r < 0) {
            result = r;
            joined = false;
        }
    }
    VResult r = 0;
    if ((r = VObjectSet(nullptr, &device->networkThread)) < 0 ||
        (r = VObjectSet(nullptr, &device->decodingThread)) < 0) {
        return r;
    }
    {
        std::lock_guard control(device->controlMutex);
        if ((r = VObjectSet(nullptr, &device->currentFormat)) < 0) {
            return r;
        }
    }
    // A thread that could not be joined may still use the pipeline: it is
    // then left alive rather than freed under the thread.
    if (device->parser != nullptr && joined) {
        std::lock_guard pipeline(state().pipelineMutex);
        delete device->parser; // the parser and, through it, all five components
        device->parser = nullptr;
        device->streamSource = nullptr;
        device->memoryWriter = nullptr;
        device->writerDrops = nullptr;
        device->frameDumper = nullptr;
        device->scanDecoder = nullptr;
    }
    if (wasCapturing) {
        if (const VResult c = callCaptureCallback(device, callback, context); c < 0) {
            result = c;
        }
    }
    return result;
}

bool RequestStop(CameraDevice* device, const VDeviceContext* context, uint64_t* pGeneration) {
    {
        std::lock_guard control(device->controlMutex);
        if (device->phase == CapturePhase::Idle ||
            (context != nullptr && *context != device->captureContext)) {
            return false;
        }
        device->stopPending = true;
        device->stopByHost.store(1);
        device->stopRequested.store(1);
        if (pGeneration != nullptr) {
            *pGeneration = device->generation;
        }
    }
    WakeNetworkThread(device);
    return true;
}

VResult CheckCaptureErrors(CameraDevice* device, bool network) {
    const VResult error = takeThreadErrors(device, network);
    if (error >= 0) {
        return 0;
    }
    // The capture callback that StopCapture runs is host code and may set
    // another last error: the thread's error is put back afterwards.
    const uint32_t flags = VErrorGetLastFlags();
    VHandle saved = nullptr;
    VErrorGetLastEx(0, &saved);
    const VResult r = StopCapture(device);
    if (r >= 0) {
        // No copy (no memory for one): the code at least stays the result's.
        saved != nullptr ? VErrorSetLastEx(saved, flags) : failWithHostText(error);
    }
    VObjectUnref(saved);
    return r < 0 ? r : error;
}

VResult StartCapturing(VDeviceHandle hDevice, VCaptureCallback captureCallback,
                       VDeviceContext captureContext) {
    return withDevice(hDevice, [&](CameraDevice* device) {
        {
            // Refused at once: a second start never waits for the first.
            std::lock_guard control(device->controlMutex);
            if (device->retiring) {
                return fail(V_E_INVALID_ARG, L"VdmHalden device handle is invalid");
            }
            if (device->phase != CapturePhase::Idle) {
                return fail(V_E_INVALID_STATE, L"Capture device is already capturing");
            }
            device->phase = CapturePhase::Starting;
            device->captureCallback = captureCallback;
            device->captureContext = captureContext;
            device->stopPending = false;
            ++device->generation;
        }
        // Held to the end, through the wait for the first picture: it is
        // this device's alone, and a stop wakes the wait before it asks for it.
        MonitorGuard deviceLock(device->deviceMonitor);
        VResult r = 0;
        {
            // The previous capture's threads are joined (its stop held the
            // monitor), so the flag is this start's now, unless a stop came.
            std::lock_guard control(device->controlMutex);
            if (device->stopPending) {
                r = failStopped();
            } else {
                device->stopRequested.store(0);
                device->stopByHost.store(0);
            }
        }
        if (r >= 0) {
            try {
                r = startCapture(device, captureCallback, captureContext);
            } catch (...) {
                r = failWithHostText(V_E_FAIL);
            }
        }
        if (r < 0) {
            // Keep the failure as the last error unless the stop fails too.
            VHandle error = nullptr;
            const uint32_t flags = VErrorGetLastFlags();
            VErrorGetLastEx(0, &error);
            const VResult stop = StopCapture(device);
            if (stop < 0) {
                r = stop;
            } else {
                // No copy (no memory for one): the code at least stays r.
                error != nullptr ? VErrorSetLastEx(error, flags) : failWithHostText(r);
            }
            VObjectUnref(error);
        }
        return r;
    });
}

VResult StopCapturing(VDeviceHandle hDevice, VDeviceContext captureContext) {
    return withDevice(hDevice, [&](CameraDevice* device) {
        // The thread that owns the capture may be waiting (a start for its
        // first picture, a read for the next one), holding deviceMonitor:
        // the threads are told to end and the network thread is woken
        // first, so that the end reaches that thread, which then lets go.
        uint64_t generation = 0;
        if (!RequestStop(device, &captureContext, &generation)) {
            return VResult{0}; // no capture of this context runs
        }
        MonitorGuard deviceLock(device->deviceMonitor);
        {
            // A start that the stop reached has failed and cleaned up; a
            // capture that a read ended meanwhile has told the host.
            std::lock_guard control(device->controlMutex);
            if (device->generation != generation || device->phase != CapturePhase::Capturing) {
                return VResult{0};
            }
        }
        return StopCapture(device);
    });
}

VResult IsCapturing(VDeviceHandle hDevice, VBool* pValue, VDeviceContext captureContext) {
    if (pValue != nullptr) {
        *pValue = 0;
    }
    return withDevice(hDevice, [&](CameraDevice* device) {
        // Answered from the control state: it never waits for a start or a
        // read of the device. Another capture's context asks nothing: no
        // answer is written, so a missing place for one does not matter.
        std::lock_guard control(device->controlMutex);
        if (captureContext == device->captureContext) {
            if (pValue == nullptr) {
                return failNull(L"pValue");
            }
            *pValue = device->phase == CapturePhase::Capturing ? 1 : 0;
        }
        return VResult{0};
    });
}

VResult GetFormats(VDeviceHandle hDevice, VHandle** parhFormats, uint32_t* pFormatCount) {
    if (parhFormats == nullptr) {
        return failNull(L"parhFormats");
    }
    if (pFormatCount == nullptr) {
        return failNull(L"pFormatCount");
    }
    *parhFormats = nullptr;
    *pFormatCount = 0;
    return withDevice(hDevice, [&](CameraDevice* device) {
        VHandle format = nullptr;
        {
            std::lock_guard control(device->controlMutex);
            if (device->currentFormat == nullptr) {
                return VResult{0};
            }
            if (const VResult r = VObjectClone(device->currentFormat, &format); r < 0) {
                return r;
            }
        }
        VHandle* array = nullptr;
        if (const VResult r = VCAllocArray(sizeof(VHandle), 1, &array); r < 0) {
            VObjectUnref(format);
            return r;
        }
        array[0] = format;
        *parhFormats = array;
        *pFormatCount = 1;
        return VResult{0};
    });
}

VResult GetCurrentFormat(VDeviceHandle hDevice, VHandle* phFormat) {
    if (phFormat == nullptr) {
        return failNull(L"phFormat");
    }
    *phFormat = nullptr;
    return withDevice(hDevice, [&](CameraDevice* device) {
        std::lock_guard control(device->controlMutex);
        if (device->currentFormat == nullptr) {
            return VResult{0};
        }
        return VObjectClone(device->currentFormat, phFormat);
    });
}

VResult SetCurrentFormat(VDeviceHandle hDevice, VHandle hFormat, VDeviceContext captureContext) {
    return withDevice(hDevice, [&](CameraDevice* device) {
        VHandle current = nullptr;
        {
            std::lock_guard control(device->controlMutex);
            if (captureContext != device->captureContext || device->currentFormat == nullptr) {
                return VResult{0};
            }
            if (const VResult r = VObjectGet(device->currentFormat, &current); r < 0) {
                return r;
            }
        }
        struct Release {
            VHandle h;
            ~Release() { VObjectUnref(h); }
        } release{current};
        if (hFormat == nullptr) {
            return failNull(L"hFormat");
        }
        VBool compatible = 0;
        if (const VResult r = VMediaFormatIsCompatibleWith(hFormat, current, &compatible); r < 0) {
            return r;
        }
        if (compatible == 0) {
            return fail(V_E_INVALID_ARG, L"Provided media format is not supported");
        }
        return VResult{0};
    });
}

} // namespace vdm
