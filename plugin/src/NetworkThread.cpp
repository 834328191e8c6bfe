// The camera connection of a capture: one HTTP/1.0 request for the live
// stream (again with a login when the camera asks for one), over TLS when
// the camera is configured so, the answer's head when it has one, then
// every received block into the pipeline's stream source.
#include "Module.h"

#include "HttpClient.h"
#include "TlsClient.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

std::string_view textOf(VHandle string) {
    const char* bytes = "";
    size_t length = 0;
    if (string == nullptr || VStringGetBufferA(string, &length, &bytes) < 0) {
        return {};
    }
    return {bytes, length};
}

// The request of vdmhttp, which mxpeg record sends too, as a host string.
VResult makeRequest(const CameraConfig& config, VHandle* phRequest) {
    std::string request;
    try {
        request = http::streamRequest(config.useMxPeg != 0, textOf(config.channel),
                                      static_cast<long>(config.frameRate));
    } catch (const std::bad_alloc&) {
        return failWithHostText(V_E_OUT_OF_MEMORY);
    }
    return VStringCreateFromStrOrCharsA(request.c_str(), static_cast<ptrdiff_t>(request.size()),
                                        phRequest);
}

VResult appendToStream(CameraDevice& device, const void* bytes, size_t count) {
    if (count == 0) {
        return 0;
    }
    try {
        device.streamSource->appendMemoryChunk(static_cast<const unsigned char*>(bytes), count);
        device.bytesReceived.fetch_add(count, std::memory_order_relaxed);
    } catch (...) {
        return failWithHostText(V_E_FAIL);
    }
    return 0;
}

VResult failWith(VResult code, const std::string& text) {
    const std::wstring wide(text.begin(), text.end()); // ASCII only
    return fail(code, wide.c_str());
}

// The host socket under TLS: a receive blocks as a plain one does, so the
// stop's VSocketShutdown wakes a handshake or a read just the same.
class SocketTransport final : public tls::Transport {
public:
    explicit SocketTransport(VHandle socket) : m_socket(socket) {}
    long send(const unsigned char* bytes, size_t length) override {
        for (;;) {
            size_t sent = 0;
            if (const VResult r = VSocketSend(m_socket, bytes, length, 0, &sent); r < 0) {
                m_failure = r;
                return -1;
            }
            if (sent > length) {
                m_failure = failWithHostText(V_E_FAIL);
                return -1;
            }
            if (sent > 0) {
                return static_cast<long>(sent);
            }
        }
    }
    long receive(unsigned char* buffer, size_t capacity) override {
        size_t received = 0;
        if (const VResult r = VSocketReceive(m_socket, buffer, capacity, 0, &received); r < 0) {
            m_failure = r;
            return -1;
        }
        return static_cast<long>(std::min(received, capacity));
    }
    // The host's code of the last failure (its error object is the host's last error).
    VResult failure() const { return m_failure; }

private:
    VHandle m_socket;
    VResult m_failure = V_E_FAIL;
};

// One connection's bytes: the host socket, or a TLS session over it.
struct Connection {
    explicit Connection(VHandle s) : socket(s), transport(s) {}
    VHandle socket;
    SocketTransport transport;
    std::optional<tls::Session> session;

    VResult receive(unsigned char* buffer, size_t capacity, size_t* received) {
        if (!session) {
            return VSocketReceive(socket, buffer, capacity, 0, received);
        }
        const long n = session->read(buffer, capacity);
        if (n >= 0) {
            *received = static_cast<size_t>(n);
            return 0;
        }
        return session->transportFailed() ? transport.failure()
                                          : failWith(V_E_NETWORK, session->error());
    }
    VResult sendAll(const char* bytes, size_t length) {
        const auto* data = reinterpret_cast<const unsigned char*>(bytes);
        if (session) {
            if (session->writeAll(data, length)) {
                return 0;
            }
            return session->transportFailed() ? transport.failure()
                                              : failWith(V_E_NETWORK, session->error());
        }
        for (size_t offset = 0; offset < length;) {
            const long n = transport.send(data + offset, length - offset);
            if (n < 0) {
                return transport.failure();
            }
            offset += static_cast<size_t>(n);
        }
        return 0;
    }
};

// The first bytes of a TLS record (a handshake or an alert, TLS 1.x): what
// a camera that speaks only TLS answers a plain request with, if anything.
bool looksLikeTls(std::string_view bytes) {
    return bytes.size() >= 2 && (bytes[0] == '\x15' || bytes[0] == '\x16') && bytes[1] == '\x03';
}

// The socket of the current connection, visible to StopCapture while it
// exists. A stop that came first leaves no socket to publish: false.
bool publishSocket(CameraDevice& device, VHandle socket) {
    std::lock_guard lock(device.socketMutex);
    if (device.stopRequested.load() != 0) {
        return false;
    }
    device.socket = socket;
    return true;
}

void closeSocket(CameraDevice& device, VHandle& socket) {
    {
        std::lock_guard lock(device.socketMutex);
        device.socket = nullptr;
    }
    VObjectSet(nullptr, &socket);
}

// How the start of an answer ended.
enum class Head {
    Stream,   // bytes of the stream follow (after a 200 head, or without a head)
    Ended,    // the camera closed before a head was complete: an empty stream
    Stopped,  // the capture was stopped meanwhile
    Answered, // a complete head with another status than 200, in *pAnswer
};

// Reads the camera's first bytes. A status line is read with its head
// (bounded); whatever follows the head, or everything when there is no
// head, is handed to the stream source.
VResult readHead(CameraDevice& device, Connection& link, unsigned char* buffer, Head* pHead,
                 http::Answer* pAnswer) {
    std::string bytes;
    for (;;) {
        if (device.stopRequested.load() != 0) {
            *pHead = Head::Stopped;
            return 0;
        }
        size_t received = 0;
        if (const VResult r = link.receive(buffer, kReceiveBufferSize, &received); r < 0) {
            return r;
        }
        if (received == 0) {
            *pHead = Head::Ended; // what came is the parser's to judge, as at any end
            const VResult r = appendToStream(device, bytes.data(), bytes.size());
            device.streamEnded.store(1);
            return r;
        }
        bytes.append(reinterpret_cast<const char*>(buffer), received);
        // Interim answers (100 Continue, 103 Early Hints) are passed over:
        // the final head follows them, within the same bound.
        size_t headStart = 0;
        size_t headLength = 0;
        switch (http::scanFinalHead(bytes, &headStart, &headLength)) {
        case http::HeadScan::NeedMore:
            continue;
        case http::HeadScan::NotHttp:
            if (!link.session && looksLikeTls(bytes)) {
                return failWith(V_E_NETWORK, "the camera answers in TLS, not plain HTTP: set Tls = "
                                             "on for it");
            }
            if (headStart != 0) {
                return failWith(V_E_FORMAT, "the camera's interim answer is followed by no HTTP "
                                            "status line");
            }
            *pHead = Head::Stream;
            return appendToStream(device, bytes.data(), bytes.size());
        case http::HeadScan::TooLarge:
            return failWith(V_E_FORMAT, "the camera's answer head is longer than " +
                                            std::to_string(http::kMaxHeadBytes) + " bytes");
        case http::HeadScan::Complete:
            break;
        }
        std::optional<http::Answer> answer =
            http::parseAnswer(std::string_view(bytes).substr(headStart, headLength));
        if (!answer) {
            return failWith(V_E_FORMAT, "the camera's answer has no valid HTTP status line");
        }
        const size_t end = headStart + headLength;
        if (answer->status == 200) {
            *pHead = Head::Stream;
            return appendToStream(device, bytes.data() + end, bytes.size() - end);
        }
        *pHead = Head::Answered;
        *pAnswer = std::move(*answer);
        return 0;
    }
}

bool tooMuchPending(const CameraDevice& device) {
    return device.bytesReceived.load() - device.bytesDecoded.load() > kMaxPendingBytes;
}

// While more than kMaxPendingBytes wait undecoded: waits until the decoder
// has taken some or a stop. The flag goes up before the test, the decoder
// adds before it looks at the flag: one of the two sees the other, so no
// wake-up is lost.
void waitForDecoder(CameraDevice& device) {
    if (!tooMuchPending(device)) {
        return;
    }
    std::unique_lock lock(device.catchUpMutex);
    device.networkWaiting.store(true);
    device.catchUp.wait(
        lock, [&device] { return device.stopRequested.load() != 0 || !tooMuchPending(device); });
    device.networkWaiting.store(false);
}

// Receives until the stop flag, the camera closing the connection or an
// error, handing every block to the stream source.
VResult receiveStream(CameraDevice& device, Connection& link, unsigned char* buffer) {
    while (device.stopRequested.load() == 0) {
        waitForDecoder(device);
        size_t received = 0;
        if (const VResult r = link.receive(buffer, kReceiveBufferSize, &received); r < 0) {
            // A reset or a silent camera loses nothing that arrived: every
            // byte received is decoded and delivered as after a close, and
            // the host hears of the error behind the last picture.
            device.streamEnded.store(1);
            return r;
        }
        if (received == 0) {
            // The camera closed the connection: the stream has ended, and
            // what it sent is still decoded.
            device.streamEnded.store(1);
            return 0;
        }
        if (const VResult r = appendToStream(device, buffer, received); r < 0) {
            return r;
        }
    }
    return 0;
}

// Connects, sends the request (with a login when the camera asks for one)
// and streams until the stop flag, the camera closing the connection or an
// error. Failures that a stop caused (the socket shut down under a receive)
// are no errors.
VResult stream(CameraDevice& device, VHandle& socket, unsigned char*& buffer) {
    const CameraConfig& config = *device.config;
    const std::string_view user = textOf(config.user);
    const std::string_view password(config.password != nullptr ? config.password : "",
                                    config.passwordLength);
    const bool hasLogin = !user.empty();
    if (hasLogin && http::hasControlCharacters(user)) {
        return fail(V_E_INVALID_ARG, L"The user name contains control characters", L"User");
    }
    if (device.login == nullptr) {
        device.login = new http::Login();
    }
    http::Login& login = *device.login;
    VHandle request = nullptr;
    struct ReleaseRequest {
        VHandle& h;
        ~ReleaseRequest() { VObjectSet(nullptr, &h); }
    } releaseRequest{request};
    VResult r = 0;
    if ((r = makeRequest(config, &request)) < 0 || (r = VAlloc(kReceiveBufferSize, &buffer)) < 0) {
        return r;
    }
    const auto stopped = [&device] { return device.stopRequested.load() != 0; };
    const std::string_view plain = textOf(request);
    http::LoginRound round(login, user, password);
    // Checked again here: a record the host's reader made is taken as it is.
    std::optional<tls::Verify> verify;
    if (config.tls != 0) {
        const std::string_view text = textOf(config.tlsVerify);
        std::string error;
        verify = tls::parseVerify(text.empty() ? "system" : text, &error);
        if (!verify) {
            return fail(V_E_INVALID_ARG, std::wstring(error.begin(), error.end()).c_str(),
                        L"TlsVerify");
        }
    }
    const uint32_t timeout = kReceiveTimeoutMs;
    for (int connection = 0; connection < http::LoginRound::kMaxConnections; ++connection) {
        if ((r = VSocketCreate(V_SOCKET_FAMILY_INET, V_SOCKET_TYPE_STREAM, V_SOCKET_PROTOCOL_TCP, 0,
                               &socket)) < 0 ||
            (r = VSocketSetSocketOption(socket, V_SOCKET_LEVEL_HOST,
                                        V_SOCKET_OPTION_RECEIVE_TIMEOUT, &timeout,
                                        sizeof timeout)) < 0) {
            return r;
        }
        if (!publishSocket(device, socket)) {
            return 0;
        }
        if ((r = VSocketConnectN(socket, config.ip, config.port)) < 0) {
            return stopped() ? 0 : r;
        }
        Connection link(socket);
        if (verify) {
            if (verify->mode == tls::Verify::Mode::Off) {
                const std::string warning =
                    "camera " + std::string(textOf(config.ip)) + ":" + std::to_string(config.port) +
                    ": TlsVerify = off: the camera's certificate is not checked, so whoever is "
                    "on the way can read and change the stream and the login";
                VReportA(V_REPORT_WARNING, warning.c_str());
            }
            link.session.emplace(link.transport, *verify, textOf(config.ip));
            switch (link.session->handshake()) {
            case tls::Session::Result::Ok:
                break;
            case tls::Session::Result::TransportFailed:
                return stopped() ? 0 : link.transport.failure();
            case tls::Session::Result::Failed:
                return stopped() ? 0 : failWith(V_E_NETWORK, link.session->error());
            }
        }
        http::SecretBytes bytes;
        if (!round.request(plain, &bytes)) {
            return failWith(V_E_FAIL, "no random bytes for the camera login");
        }
        if ((r = link.sendAll(bytes.view().data(), bytes.view().size())) < 0) {
            return stopped() ? 0 : r;
        }
        Head head = Head::Stopped;
        http::Answer answer;
        if ((r = readHead(device, link, buffer, &head, &answer)) < 0) {
            return stopped() ? 0 : r;
        }
        if (head == Head::Stopped || head == Head::Ended) {
            return 0;
        }
        if (head == Head::Stream) {
            r = receiveStream(device, link, buffer);
            return stopped() ? 0 : r;
        }
        std::string error;
        if (!round.answered(answer, &error)) {
            return failWith(V_E_NETWORK, error);
        }
        closeSocket(device, socket);
    }
    return failWith(V_E_NETWORK, round.exhausted());
}

} // namespace

// Wakes the network thread of a capture that is being stopped: a connect,
// send or receive in progress returns at once.
void WakeNetworkThread(CameraDevice* device) {
    {
        std::lock_guard lock(device->socketMutex);
        if (device->socket != nullptr) {
            VSocketShutdown(device->socket);
        }
    }
    {
        std::lock_guard lock(device->catchUpMutex); // a waiter is in its wait, or sees the flag
    }
    device->catchUp.notify_all();
}

void NotifyBytesDecoded(CameraDevice& device) {
    if (device.networkWaiting.load()) {
        { std::lock_guard lock(device.catchUpMutex); }
        device.catchUp.notify_all();
    }
}

namespace {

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
    unsigned char* buffer = nullptr;
    VResult result = 0;
    try {
        result = stream(device, socket, buffer);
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
    closeSocket(device, socket);
    return 0;
}

} // namespace vdm
