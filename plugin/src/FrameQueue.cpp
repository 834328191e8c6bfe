// The decoding thread, the frame queue between it and the host, and the
// delivery of pictures to the host as images.
#include "Module.h"

#include <memory>
#include <string>

#include <dlfcn.h>

#include <mxm/mxm.h>
#include <mxpeg/IMemoryWriter.h>
#include <mxpeg/IMxPEGParser.h>
#include <mxpeg/MemoryWriter.h>
#include <mxpeg/MxPEGParser.h>
#include <mxpeg/SegmentPool.h>

namespace vdm {
namespace {

// Stream bytes per processStream: the decoding thread looks at the stop
// flag and fetches pictures after at most this many bytes.
constexpr int kProcessStreamBytes = 2048;

// Pixel format of the images: packed R, G, B bytes, top row first.
constexpr uint32_t kPixelFormatRGB24 = 0x303003;

// The pixels go back to the writer's pool; without a pool they are freed
// as they were made (new[], or a mapping): never a mapping to delete[].
void freeItem(CameraDevice& device, FrameQueueItem& item) {
    if (device.pixelPool) {
        device.pixelPool->give(item.pixels, item.size);
    } else {
        mx::releaseBuffer(item.pixels);
    }
    item.pixels = nullptr;
    delete item.ctx;
    item.ctx = nullptr;
}

// An image's pixels are a picture buffer of the writer's pool, given back
// when the host releases the image; the context keeps the pool alive.
void givePixelsBack(void* context, void* pixels, size_t size) {
    auto* pool = static_cast<std::shared_ptr<mx::SegmentPool>*>(context);
    (*pool)->giveLent(static_cast<unsigned char*>(pixels), size);
    delete pool;
}

void freePixels(void*, void* pixels, size_t) {
    mx::releaseBuffer(static_cast<unsigned char*>(pixels));
}

// The code of givePixelsBack must outlive every image the host holds, also
// when the host unloads the plug-in before it releases its last picture: the
// library is kept mapped (once, at the first picture handed out).
void keepModuleLoaded() {
    static const bool kept = [] {
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&givePixelsBack), &self) != 0 &&
            self.dli_fname != nullptr) {
            // A second reference that is never closed, marked not to unload.
            return dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
        }
        return false;
    }();
    (void)kept;
}

// An image that adopts the item's pixels (no copy); the item's pixels are
// then the image's. With no pool they are freed with the image.
VResult adoptIntoImage(CameraDevice& device, FrameQueueItem& item, VHandle* phImage) {
    keepModuleLoaded();
    std::shared_ptr<mx::SegmentPool>* context = nullptr;
    if (device.pixelPool) {
        try {
            context = new std::shared_ptr<mx::SegmentPool>(device.pixelPool);
        } catch (...) {
            // The pool's buffers must go back to it: no image then (the
            // item frees the pixels).
            return fail(V_E_OUT_OF_MEMORY, L"no memory for the picture's image");
        }
        device.pixelPool->lend(); // the host's from now on, not the capture's
    }
    void* pixels = item.pixels;
    item.pixels = nullptr; // from here on the image's, also when creating it fails
    return VImageCreateAdoptingData(
        kPixelFormatRGB24, static_cast<int32_t>(item.width), static_cast<int32_t>(item.height),
        item.stride, pixels, static_cast<size_t>(item.size),
        context != nullptr ? givePixelsBack : freePixels, context, phImage);
}

// Counts the frames the parser drops (damaged, unknown marker, too large)
// with the pictures the queue drops: both are pictures the host never gets.
// It also counts the frames the parser hands on, which the decoder either
// turns into a picture before processStream returns or refuses (a size out
// of range, a scan that does not decode).
class ParserDrops : public mx::MxPEGParserCore::Observer {
public:
    explicit ParserDrops(CameraDevice& device) : m_device(device) {}
    void frameStarted(std::uint64_t, std::uint64_t) override {}
    void frameEnded(std::uint64_t, std::uint64_t) override { ++m_handedOn; }
    void frameDropped(std::uint64_t, mx::MxPEGParserCore::DropReason reason,
                      std::uint64_t) override {
        m_device.picturesDropped.fetch_add(1, std::memory_order_relaxed);
        if (reason == mx::MxPEGParserCore::DropReason::Overflow) {
            m_overflow = true;
        }
    }
    void unknownMarker(std::uint8_t, std::uint64_t) override {}
    // A frame (or a run of bytes without one) beyond the largest buffer.
    bool overflowed() const { return m_overflow; }
    // After processStream and takePictures: `pictures` came of this
    // capture's frames so far; the frames handed on beyond them were refused
    // by the decoder and are counted as dropped.
    void countRefused(std::uint64_t pictures) {
        const std::uint64_t refused = m_handedOn > pictures ? m_handedOn - pictures : 0;
        if (refused > m_refused) {
            m_device.picturesDropped.fetch_add(refused - m_refused, std::memory_order_relaxed);
            m_refused = refused;
        }
    }

private:
    CameraDevice& m_device;
    bool m_overflow = false;
    std::uint64_t m_handedOn = 0;
    std::uint64_t m_refused = 0;
};

static_assert(mx::MxPEGParserCore::kMaxCapacity == 67108864u,
              "the overflow message names the largest buffer");

// The next finished picture of the writer as a queue item (its pixels, its
// text, its number); false when none is finished.
bool nextPicture(CameraDevice& device, FrameQueueItem* pItem) {
    mx::IMemoryWriter::Segment segment;
    if (device.memoryWriter->fetchSegment(segment) || segment.data == nullptr) {
        return false;
    }
    FrameQueueItem item{};
    item.pixels = segment.data;
    item.size = segment.size;
    item.width = segment.width;
    item.height = segment.height;
    // The writer's 32-bit value, widened with its sign.
    item.stride = static_cast<int64_t>(static_cast<int32_t>(segment.bytesPerRow));
    item.sequence = ++device.picturesDecoded;
    try {
        if (!segment.text.empty()) {
            item.ctx = new std::string(std::move(segment.text));
        }
    } catch (...) {
        item.ctx = nullptr; // only the text is lost
    }
    *pItem = item;
    return true;
}

// Moves every finished picture from the writer into the frame queue,
// counting them in *pTaken. The frames the decoder refused are counted
// before the last of the pictures is queued, so that it carries the count.
// The writer dropped `dropped` pictures of this step, because the step
// completed more than the queue holds: the queue would have dropped them
// when the newest 5 went in, after every picture queued before them. So
// that the host never reads an older picture whose count already holds the
// newer ones, those queued ones are dropped first, in the same hold of the
// queue's monitor.
VResult dropAsTheQueueWould(CameraDevice& device, std::uint64_t dropped) {
    MonitorGuard lock(device.frameQueueMonitor);
    uint32_t count = 0;
    if (const VResult r = VQueueGetCount(&device.frameQueue, &count); r < 0) {
        return r;
    }
    for (uint32_t i = 0; i < count; ++i) {
        FrameQueueItem item{};
        if (const VResult r = VQueuePeek(&device.frameQueue, 0, &item, sizeof item); r < 0) {
            return r;
        }
        if (item.pixels == nullptr) {
            break; // the end marker is never dropped
        }
        if (const VResult r = VQueueDequeue(&device.frameQueue, 0, &item, sizeof item); r < 0) {
            return r;
        }
        freeItem(device, item);
        device.picturesDropped.fetch_add(1, std::memory_order_relaxed);
    }
    device.picturesDropped.fetch_add(dropped, std::memory_order_relaxed);
    // The event is set exactly while items are queued: a host must not wake
    // to an empty queue before the kept pictures go in.
    if (VQueueGetCount(&device.frameQueue, &count) >= 0 && count == 0) {
        VObjectReset(device.frameEvent);
    }
    return 0;
}

VResult takePictures(CameraDevice& device, ParserDrops& drops, std::uint64_t* pTaken) {
    // Pictures the writer dropped in this step are older than the ones it
    // kept: they are numbered and counted first.
    if (device.writerDrops != nullptr) {
        const std::uint64_t dropped = device.writerDrops->segmentsDropped();
        if (dropped > device.writerDropsCounted) {
            const std::uint64_t fresh = dropped - device.writerDropsCounted;
            device.writerDropsCounted = dropped;
            device.picturesDecoded += fresh;
            *pTaken += fresh;
            if (const VResult r = dropAsTheQueueWould(device, fresh); r < 0) {
                return r;
            }
        }
    }
    FrameQueueItem pending{};
    if (!nextPicture(device, &pending)) {
        drops.countRefused(*pTaken);
        return 0; // no picture finished
    }
    ++*pTaken;
    for (FrameQueueItem next{};; pending = next) {
        const bool more = nextPicture(device, &next);
        if (more) {
            ++*pTaken;
        } else {
            drops.countRefused(*pTaken);
        }
        if (const VResult r = EnqueueFrame(&device, pending); r < 0) {
            if (more) {
                freeItem(device, next);
            }
            return r;
        }
        if (!more) {
            return 0;
        }
    }
}

VResult runDecoder(CameraDevice& device, ParserDrops& drops) {
    std::uint64_t pictures = 0; // taken from the writer in this capture
    for (;;) {
        // A stop of the host ends the decoding at once. When the stream
        // ended (a close, or a reset or silence after stream bytes), every
        // byte received is parsed first: the end-of-stream marker ends the
        // loop below.
        if (device.stopRequested.load() != 0 &&
            (device.streamEnded.load() == 0 || device.stopByHost.load() != 0)) {
            return 0;
        }
        int read = 0;
        try {
            // Returns as soon as it has parsed what the camera has sent;
            // it waits only while nothing at all is there.
            read = (*device.parser)->processStream(kProcessStreamBytes);
            if (read > 0) {
                device.bytesDecoded.fetch_add(static_cast<uint64_t>(read));
                NotifyBytesDecoded(device);
            }
        } catch (...) {
            return failWithHostText(V_E_FAIL);
        }
        // Every picture that call finished: one call may finish several.
        if (const VResult r = takePictures(device, drops, &pictures); r < 0) {
            return r;
        }
        // Such a camera cannot be shown; silence would look like a stall.
        if (drops.overflowed()) {
            return fail(V_E_FAIL, L"The camera sent more than 64 MiB (67108864 bytes) without a "
                                  L"complete frame: its frames are too large or not MxPEG");
        }
        if (read == 0 && device.stopRequested.load() != 0) {
            return 0; // the end-of-stream marker has been read
        }
    }
}

void recordError(CameraDevice& device, VResult result) {
    VHandle error = nullptr;
    VErrorGetLastEx(0, &error);
    device.decodingErrorObject = error;
    device.decodingError.store(result, std::memory_order_release);
}

// A counter as a decimal string property (the host's values carry no
// unsigned 64-bit type); a failure loses only the property.
void addCounter(VHandle properties, const wchar_t* name, uint64_t count) {
    VHandle value = nullptr;
    if (VValueCreateFromStringA(std::to_string(count).c_str(), 0, &value) >= 0) {
        VPropertyBagAddW(properties, name, value);
    }
    VObjectUnref(value);
}

} // namespace

int32_t DecodingThread(void* argument) {
    auto& device = *static_cast<CameraDevice*>(argument);
    VResult result = 0;
    ParserDrops drops(device);
    auto* parser = dynamic_cast<mx::MxPEGParser*>(device.parser->get());
    try {
        if (parser != nullptr) {
            parser->setObserver(&drops);
        }
        result = runDecoder(device, drops);
    } catch (...) {
        result = failWithHostText(V_E_FAIL);
    }
    if (parser != nullptr) {
        parser->setObserver(nullptr);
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
    return EnqueueFrame(device, FrameQueueItem{pixels, size, width, height, stride, nullptr, 0});
}

VResult EnqueueFrame(CameraDevice* device, FrameQueueItem item) {
    VResult result = 0;
    bool enqueued = false;
    {
        MonitorGuard lock(device->frameQueueMonitor);
        uint32_t count = 0;
        uint32_t capacity = 0;
        if ((result = VQueueGetCount(&device->frameQueue, &count)) >= 0 &&
            (result = VQueueGetCapacity(&device->frameQueue, &capacity)) >= 0) {
            if (count == capacity && count != 0 && item.pixels == nullptr) {
                // The end marker drops nothing: it waits for room.
                device->endMarkerWaiting = true;
                return VSyncEventSet(device->frameEvent);
            }
            if (count == capacity && count != 0) {
                FrameQueueItem oldest{};
                result = VQueueDequeue(&device->frameQueue, 0, &oldest, sizeof oldest);
                freeItem(*device, oldest);
                if (result >= 0) {
                    // The one place a capture drops a decoded picture.
                    device->picturesDropped.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        if (result >= 0 &&
            (result = VQueueEnqueue(&device->frameQueue, 0, &item, sizeof item)) >= 0) {
            enqueued = true; // the queue owns the pixels now
            result = VSyncEventSet(device->frameEvent);
        }
    }
    if (!enqueued) {
        freeItem(*device, item);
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
            if (device->endMarkerWaiting) {
                // There is room now: the marker goes behind the pictures.
                FrameQueueItem marker{};
                if (VQueueEnqueue(&device->frameQueue, 0, &marker, sizeof marker) >= 0) {
                    device->endMarkerWaiting = false;
                }
            }
            uint32_t count = 0;
            VQueueGetCount(&device->frameQueue, &count);
            if (count == 0) {
                VObjectReset(device->frameEvent);
            }
            if ((result = adoptIntoImage(*device, item, phImage)) >= 0 &&
                (result = VImageGetInfo(*phImage, &info)) >= 0 &&
                (result = VExpandableObjectGetProperties(info, &properties)) >= 0) {
                // A picture is delivered even when its properties cannot be
                // attached. The text is the one of the picture's own frame.
                VValueCreateFromStringA(item.ctx != nullptr ? item.ctx->c_str() : "", 0, &value);
                VPropertyBagAddW(properties, L"Halden.CTX", value);
                addCounter(properties, L"Halden.BytesReceived",
                           device->bytesReceived.load(std::memory_order_relaxed));
                addCounter(properties, L"Halden.PicturesDropped",
                           device->picturesDropped.load(std::memory_order_relaxed));
                addCounter(properties, L"Halden.Sequence", item.sequence);
                if (device->pixelPool) {
                    // What the capture's pictures cost in memory: the
                    // buffers that exist now (this image's, the others the
                    // host holds, the queued ones, the one being written and
                    // the spares) and those made since the device's first
                    // capture.
                    addCounter(properties, L"Halden.PictureBuffers", device->pixelPool->buffers());
                    addCounter(properties, L"Halden.PictureBuffersMade",
                               device->pixelPool->madeInAll());
                }
            }
        }
    }
    freeItem(*device, item); // the pixels, if any, are the image's now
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
        freeItem(*device, item);
    }
    device->endMarkerWaiting = false;
    return VQueueClear(&device->frameQueue);
}

VResult ReadFrame(VDeviceHandle hDevice, VHandle* phImage, VDeviceContext captureContext) {
    if (phImage != nullptr) {
        *phImage = nullptr;
    }
    return withDevice(hDevice, [&](CameraDevice* device) {
        uint64_t generation = 0;
        {
            std::lock_guard control(device->controlMutex);
            if (captureContext != device->captureContext ||
                device->phase != CapturePhase::Capturing) {
                return VResult{0}; // nothing to read: nothing is written either
            }
            generation = device->generation;
        }
        // A picture would be lost: refused before anything is taken, the
        // queue and a pending thread error stay as they are.
        if (phImage == nullptr) {
            return failNull(L"phImage");
        }
        // Held through the wait for a picture: only this device's other
        // operations that own the capture (a second reader, a stop once it
        // has woken this wait) queue behind it.
        MonitorGuard deviceLock(device->deviceMonitor);
        {
            std::lock_guard control(device->controlMutex);
            if (device->generation != generation || device->phase != CapturePhase::Capturing) {
                return VResult{0}; // the capture ended while this read waited its turn
            }
        }
        // A network error comes after the pictures already received: the
        // decoding thread decodes them all and queues its end behind them.
        if (const VResult r = CheckCaptureErrors(device, false); r < 0) {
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
            if (const VResult r = CheckCaptureErrors(device, true); r < 0) {
                return r;
            }
            return StopCapture(device);
        }
        *phImage = image;
        return VResult{0};
    });
}

} // namespace vdm
