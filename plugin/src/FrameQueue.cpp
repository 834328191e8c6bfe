// The decoding thread, the frame queue between it and the host, and the
// delivery of pictures to the host as images.
#include "Module.h"

#include <string>

#include <mxm/mxm.h>
#include <mxpeg/IMemoryWriter.h>
#include <mxpeg/IMxPEGParser.h>

namespace vdm {
namespace {

// Stream bytes per processStream: the decoding thread looks at the stop
// flag and fetches pictures after at most this many bytes.
constexpr int kProcessStreamBytes = 2048;

// Pixel format of the images: packed R, G, B bytes, top row first.
constexpr uint32_t kPixelFormatRGB24 = 0x303003;

void freeItem(FrameQueueItem& item) {
    delete[] item.pixels; // allocated with new[] by the memory writer
    item.pixels = nullptr;
}

VResult runDecoder(CameraDevice& device) {
    for (;;) {
        if (device.stopRequested.load() != 0) {
            return 0;
        }
        try {
            const int read = (*device.parser)->processStream(kProcessStreamBytes);
            if (read > 0) {
                device.bytesDecoded.fetch_add(static_cast<uint64_t>(read),
                                              std::memory_order_relaxed);
            }
        } catch (...) {
            return failWithHostText(V_E_FAIL);
        }
        unsigned char* data = nullptr;
        uint64_t size = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t bytesPerRow = 0;
        if (device.memoryWriter->fetchSegment(data, size, width, height, bytesPerRow)) {
            continue; // no picture finished yet
        }
        if (data == nullptr) {
            return 0;
        }
        // The writer's 32-bit value, widened with its sign.
        const auto stride = static_cast<int64_t>(static_cast<int32_t>(bytesPerRow));
        if (const VResult r = EnqueueFrame(&device, data, size, width, height, stride); r < 0) {
            return r;
        }
    }
}

void recordError(CameraDevice& device, VResult result) {
    VHandle error = nullptr;
    VErrorGetLastEx(0, &error);
    device.decodingErrorObject = error;
    device.decodingError.store(result, std::memory_order_release);
}

} // namespace

int32_t DecodingThread(void* argument) {
    auto& device = *static_cast<CameraDevice*>(argument);
    VResult result = 0;
    try {
        result = runDecoder(device);
    } catch (...) {
        result = failWithHostText(V_E_FAIL);
    }
    // The error is published before the end marker: a host thread that finds
    // the marker also finds the error, and the error is not lost to a read
    // that ends the capture at the marker.
    if (result < 0) {
        recordError(device, result);
    }
    const VResult queued = EnqueueFrame(&device, nullptr, 0, 0, 0, 0);
    if (queued >= 0) {
        device.stopRequested.store(1);
    } else {
        if (result >= 0) {
            recordError(device, queued);
        }
        // StartCapturing and ReadFrame wait for the event: wake them even
        // without a marker, so that they find the error instead of waiting
        // for ever.
        VSyncEventSet(device.frameEvent);
    }
    return 0;
}

VResult EnqueueFrame(CameraDevice* device, unsigned char* pixels, uint64_t size, uint32_t width,
                     uint32_t height, int64_t stride) {
    FrameQueueItem item{pixels, size, width, height, stride};
    VResult result = 0;
    bool enqueued = false;
    {
        MonitorGuard lock(device->frameQueueMonitor);
        uint32_t count = 0;
        uint32_t capacity = 0;
        if ((result = VQueueGetCount(&device->frameQueue, &count)) >= 0 &&
            (result = VQueueGetCapacity(&device->frameQueue, &capacity)) >= 0) {
            if (count == capacity && count != 0) {
                FrameQueueItem oldest{};
                result = VQueueDequeue(&device->frameQueue, 0, &oldest, sizeof oldest);
                freeItem(oldest);
            }
        }
        if (result >= 0 &&
            (result = VQueueEnqueue(&device->frameQueue, 0, &item, sizeof item)) >= 0) {
            enqueued = true; // the queue owns the pixels now
            result = VSyncEventSet(device->frameEvent);
        }
    }
    if (!enqueued) {
        freeItem(item);
    }
    return result < 0 ? result : 0;
}

VResult DequeueImage(CameraDevice* device, VHandle* phImage) {
    if (phImage == nullptr) {
        return failNull(L"phImage");
    }
    *phImage = nullptr;
    VWaitObjectWaitFor(device->frameEvent);
    FrameQueueItem item{};
    VHandle info = nullptr;
    VHandle properties = nullptr;
    VHandle value = nullptr;
    VResult result = 0;
    {
        MonitorGuard lock(device->frameQueueMonitor);
        if ((result = VQueuePeek(&device->frameQueue, 0, &item, sizeof item)) < 0) {
            item = FrameQueueItem{};
        } else if (item.pixels == nullptr) {
            item = FrameQueueItem{}; // the end marker stays at the head
        } else if ((result = VQueueDequeue(&device->frameQueue, 0, &item, sizeof item)) >= 0) {
            uint32_t count = 0;
            VQueueGetCount(&device->frameQueue, &count);
            if (count == 0) {
                VObjectReset(device->frameEvent);
            }
            std::string ctx;
            try {
                ctx = (*device->parser)->takeCtxText();
            } catch (...) {
                ctx.clear(); // only the property is lost
            }
            if ((result =
                     VImageCreateFromDataEx(kPixelFormatRGB24, static_cast<int32_t>(item.width),
                                            static_cast<int32_t>(item.height), 0, item.stride,
                                            item.pixels, item.size, 0, phImage)) >= 0 &&
                (result = VImageGetInfo(*phImage, &info)) >= 0 &&
                (result = VExpandableObjectGetProperties(info, &properties)) >= 0) {
                // A picture is delivered even when its property cannot be
                // attached.
                VValueCreateFromStringA(ctx.c_str(), 0, &value);
                VPropertyBagAddW(properties, L"Halden.CTX", value);
            }
        }
    }
    freeItem(item); // the image holds its own copy
    VObjectUnref(info);
    VObjectUnref(properties);
    VObjectUnref(value);
    return result < 0 ? result : 0;
}

VResult ClearFrameQueue(CameraDevice* device) {
    uint32_t count = 0;
    if (const VResult r = VQueueGetCount(&device->frameQueue, &count); r < 0) {
        return r;
    }
    for (uint32_t i = 0; i < count; ++i) {
        FrameQueueItem item{};
        if (const VResult r = VQueueDequeue(&device->frameQueue, 0, &item, sizeof item); r < 0) {
            return r;
        }
        freeItem(item);
    }
    return VQueueClear(&device->frameQueue);
}

VResult ReadFrame(VDeviceHandle hDevice, VHandle* phImage, VDeviceContext captureContext) {
    return guarded([&] {
        if (phImage == nullptr) {
            return failNull(L"phImage");
        }
        *phImage = nullptr;
        std::optional<MonitorGuard> lock;
        CameraDevice* device = nullptr;
        if (const VResult r = enterDeviceOperation(lock, hDevice, &device); r < 0) {
            return r;
        }
        MonitorGuard deviceLock(device->deviceMonitor);
        // Waiting for a picture must not hold up the other devices.
        lock.reset();
        if (captureContext != device->captureContext || device->capturing == 0) {
            return VResult{0};
        }
        if (const VResult r = CheckCaptureErrors(device); r < 0) {
            return r;
        }
        VHandle image = nullptr;
        if (const VResult r = DequeueImage(device, &image); r < 0) {
            VObjectUnref(image);
            return r;
        }
        if (image == nullptr) {
            // The end of the stream. A thread error published with it wins
            // over the plain end.
            if (const VResult r = CheckCaptureErrors(device); r < 0) {
                return r;
            }
            return StopCapture(device);
        }
        *phImage = image;
        return VResult{0};
    });
}

} // namespace vdm
