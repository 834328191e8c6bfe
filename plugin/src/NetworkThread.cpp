// The camera connection of a capture: one HTTP/1.0 request for the live
// stream, then every received block into the pipeline's stream source.
#include "Module.h"

#include <chrono>
#include <string>
#include <thread>

#include <mxpeg/StreamInterfaces.h>

namespace vdm {
namespace {

// Bytes per receive; each block becomes one chunk of the stream source.
constexpr size_t kReceiveBufferSize = 10240;
// Receive timeout in milliseconds asked of the host (which may cap it): how
// long a camera may send nothing before the capture ends with an error, and
// so the longest a stop waits for a stalled camera.
constexpr uint32_t kReceiveTimeoutMs = 30000;

// Most stream bytes that may wait undecoded in the stream source, whose
// chunk queue has no limit of its own. A camera (or anything answering on
// its port) that sends faster than the decoder reads is held back here, and
// through TCP's flow control at its end, instead of filling memory. 16 MiB
// is several seconds of a high-resolution camera (about 200 KiB a frame at
// 20 frames a second).
constexpr uint64_t kMaxPendingBytes = 16u << 20;
// How long the network thread sleeps between looks while the decoder
// catches up; also the longest a stop waits for it then.
constexpr auto kCatchUpPause = std::chrono::milliseconds(1);

constexpr const char* kRequestFormat =
    "GET /control/faststream.jpg?stream={AS}&camera={NS}&fps={I32}&error=current HTTP/1.0\r\n\r\n";

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The UTF-8 text of `text` with every byte outside RFC 3986's unreserved
// characters written as '%' and two upper-case hexadecimal digits.
VResult percentEncode(VHandle text, VHandle* phEncoded) {
    const char* bytes = "";
    size_t length = 0;
    if (text != nullptr) {
        if (const VResult r = VStringGetBufferA(text, &length, &bytes); r < 0) {
            return r;
        }
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (isUnreserved(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    return VStringCreateFromStrOrCharsA(encoded.c_str(), static_cast<ptrdiff_t>(encoded.size()),
                                        phEncoded);
}

VResult makeRequest(const CameraConfig& config, VHandle* phRequest) {
    VHandle camera = nullptr;
    VResult r = percentEncode(config.channel, &camera);
    if (r >= 0) {
        r = VStringFormatA(phRequest, kRequestFormat, config.useMxPeg != 0 ? "MxPEG" : "full",
                           camera, static_cast<int32_t>(config.frameRate));
    }
    VObjectUnref(camera);
    return r;
}

VResult sendAll(VHandle socket, VHandle request) {
    const char* bytes = nullptr;
    size_t length = 0;
    if (const VResult r = VStringGetBufferA(request, &length, &bytes); r < 0) {
        return r;
    }
    size_t remaining = length;
    size_t offset = 0;
    while (remaining > 0) {
        size_t sent = 0;
        if (const VResult r = VSocketSend(socket, bytes + offset, remaining, 0, &sent); r < 0) {
            return r;
        }
        if (sent > remaining) {
            return failWithHostText(V_E_FAIL);
        }
        remaining -= sent;
        offset += sent;
    }
    return 0;
}

// Connects, sends the request and streams until the stop flag, the camera
// closing the connection or an error.
VResult stream(CameraDevice& device, VHandle& socket, VHandle& request, unsigned char*& buffer) {
    const CameraConfig& config = *device.config;
    VResult r = 0;
    const uint32_t timeout = kReceiveTimeoutMs;
    if ((r = VSocketCreate(V_SOCKET_FAMILY_INET, V_SOCKET_TYPE_STREAM, V_SOCKET_PROTOCOL_TCP, 0,
                           &socket)) < 0 ||
        (r = VSocketSetSocketOption(socket, V_SOCKET_LEVEL_HOST, V_SOCKET_OPTION_RECEIVE_TIMEOUT,
                                    &timeout, sizeof timeout)) < 0 ||
        (r = VSocketConnectN(socket, config.ip, config.port)) < 0 ||
        (r = makeRequest(config, &request)) < 0 || (r = sendAll(socket, request)) < 0 ||
        (r = VAlloc(kReceiveBufferSize, &buffer)) < 0) {
        return r;
    }
    while (device.stopRequested.load() == 0) {
        if (device.bytesReceived.load(std::memory_order_relaxed) -
                device.bytesDecoded.load(std::memory_order_relaxed) >
            kMaxPendingBytes) {
            std::this_thread::sleep_for(kCatchUpPause);
            continue;
        }
        size_t received = 0;
        if ((r = VSocketReceive(socket, buffer, kReceiveBufferSize, 0, &received)) < 0) {
            return r;
        }
        if (received == 0) {
            // The camera closed the connection: the stream has ended, and
            // what it sent is still decoded.
            device.streamEnded.store(1);
            return 0;
        }
        try {
            device.streamSource->appendMemoryChunk(buffer, received);
            device.bytesReceived.fetch_add(received, std::memory_order_relaxed);
        } catch (...) {
            return failWithHostText(V_E_FAIL);
        }
    }
    return 0;
}

void recordError(CameraDevice& device, VResult result) {
    VHandle error = nullptr;
    VErrorGetLastEx(0, &error);
    device.networkErrorObject = error;
    device.networkError.store(result, std::memory_order_release);
}

} // namespace

int32_t NetworkThread(void* argument) {
    auto& device = *static_cast<CameraDevice*>(argument);
    VHandle socket = nullptr;
    VHandle request = nullptr;
    unsigned char* buffer = nullptr;
    VResult result = 0;
    try {
        result = stream(device, socket, request, buffer);
    } catch (...) {
        result = failWithHostText(V_E_FAIL);
    }
    // The end, whatever the result. The flag goes first, so that the
    // decoding thread, which the end-of-stream marker wakes, leaves at once.
    // The error is recorded before the marker as well: once the decoding
    // thread has seen the marker and queued its own end, a host thread that
    // sees that end also sees this thread's error.
    device.stopRequested.store(1);
    if (result < 0) {
        recordError(device, result);
    }
    try {
        device.streamSource->appendMemoryChunk(nullptr, 0);
    } catch (...) {
        // An error recorded above stays the one reported.
        if (result >= 0) {
            recordError(device, failWithHostText(V_E_FAIL));
        }
    }
    VFree(buffer);
    VObjectUnref(request);
    VObjectUnref(socket);
    return 0;
}

} // namespace vdm
