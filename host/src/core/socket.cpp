// TCP client sockets over POSIX, with a receive timeout that bounds every
// receive and the connect.
#include "core/internal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vhost {
const TypeInfo kSocketType{"Socket", &kObjectType, ValueKind::None, 0};
} // namespace vhost

using namespace vhost;

namespace {

// Upper bound in milliseconds for the sockets' timeouts; 0 means no cap.
std::atomic<uint32_t> gTimeoutCap{0};
std::once_flag gTimeoutCapFromEnvironment;

// Reads the environment at most once per process. An unset, empty or malformed value leaves the
// cap at 0.
void loadTimeoutCap() {
    std::call_once(gTimeoutCapFromEnvironment, [] {
        const char* text = std::getenv("VHOST_SOCKET_TIMEOUT_CAP_MS");
        if (text != nullptr && *text != '\0') {
            char* end = nullptr;
            const unsigned long n = std::strtoul(text, &end, 10);
            // The end pointer must reach the terminator, so the whole text has to be a number:
            // "5000" is taken, "5s" is ignored.
            if (end != nullptr && *end == '\0' && n <= 0xFFFFFFFFul) {
                gTimeoutCap.store(static_cast<uint32_t>(n));
            }
        }
    });
}

// Takes the error number as an argument because some, such as ECANCELED from connectWithin, are
// chosen by this code and were never in errno.
VResult systemError(VResult code, const std::string& what, int error) {
    return setError(code, what + ": " + std::system_category().message(error));
}

class SocketObject;

// Every socket of the process, so that VSocketInterruptAll can reach the
// ones a plug-in holds while it blocks its caller. A socket leaves before
// its descriptor closes, so an interrupt never shuts a reused descriptor.
std::mutex gRegistryMutex;
// Non-owning pointers, touched only under gRegistryMutex. The objects add and remove themselves.
std::unordered_set<SocketObject*> gRegistry;
// Stays set until VSocketResetInterrupt, so connects and receives begun after an interrupt fail
// too.
std::atomic<bool> gInterrupted{false};

// Registers itself for its whole lifetime. The descriptor changes once, from -1 to the connected
// socket, and is never reset: a shutdown ends the traffic but leaves the number reserved until the
// destructor closes it, so a thread still using it cannot hit an unrelated file.
class SocketObject final : public VObject {
public:
    SocketObject() : VObject(kSocketType) {
        const std::lock_guard<std::mutex> lock(gRegistryMutex);
        gRegistry.insert(this);
    }
    ~SocketObject() override {
        {
            // Taking the lock also waits for a VSocketInterruptAll in progress, which may be using
            // this pointer. The inner scope releases it before the close.
            const std::lock_guard<std::mutex> lock(gRegistryMutex);
            gRegistry.erase(this);
        }
        const int fd = descriptor.load();
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // -1 until connected; then the connected socket, closed by the destructor.
    // Atomic because VSocketShutdown may read it on another thread.
    std::atomic<int> descriptor{-1};
    // Effective receive timeout in milliseconds, 0 for none.
    std::atomic<uint32_t> timeoutMs{0};
    // Set by VSocketShutdown: a connect in progress gives up, a later one
    // fails, and a connection made meanwhile is shut down at once.
    std::atomic<bool> shutDown{false};
};

// Either flag stops a connect. The socket's own flag is permanent, while the global one can be
// reset.
bool interrupted(const SocketObject& s) {
    return s.shutDown.load() || gInterrupted.load();
}

VResult interruptedError(const char* what) {
    return setError(V_E_NETWORK, std::string(what) + " failed: the host interrupted its sockets");
}

// How often a connect in progress looks at the shutdown flag.
constexpr uint32_t kConnectSliceMs = 50;

// On failure returns null and puts the code to return in *r, telling a null handle from one of
// another kind. On success *r is left alone.
SocketObject* asSocket(VHandle h, VResult* r) {
    auto* s = as<SocketObject>(h, kSocketType);
    if (s == nullptr) {
        *r = h == nullptr ? nullArg("hSocket") : wrongKind("hSocket", kSocketType);
    }
    return s;
}

// Here 0 means no limit, but poll would return at once for 0, so it becomes -1. Values above the
// int range are clamped, since a negative result would mean waiting forever.
int pollTimeout(uint32_t ms) {
    return ms == 0 ? -1 : (ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms));
}

// Connects fd to address within timeoutMs (0: no limit), giving up with
// ECANCELED once *shutDown is set. Returns 0 or errno.
int connectWithin(int fd, const sockaddr* address, socklen_t length, uint32_t timeoutMs,
                  const std::atomic<bool>& shutDown) {
    // The original flags are kept for restoring at the end: VSocketReceive without a timeout
    // relies on recv blocking.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    // Non-blocking mode makes connect return immediately, so the waiting happens in poll, where it
    // can be limited and interrupted.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return errno;
    }
    int error = 0;
    if (::connect(fd, address, length) < 0) {
        // Only EINPROGRESS means the handshake is still running; any other error is final for this
        // address.
        if (errno != EINPROGRESS) {
            return errno;
        }
        pollfd p{fd, POLLOUT, 0};
        uint32_t waited = 0;
        int n = 0;
        for (;;) {
            // Tested before every slice, so a shutdown is noticed after at most about one slice
            // even when no timeout is set.
            if (shutDown.load() || gInterrupted.load()) {
                return ECANCELED;
            }
            // With a timeout of 120 ms the slices are 50, 50 and 20. The subtraction cannot wrap,
            // because the loop returns as soon as waited reaches timeoutMs.
            const uint32_t slice =
                timeoutMs == 0 ? kConnectSliceMs : std::min(kConnectSliceMs, timeoutMs - waited);
            n = ::poll(&p, 1, static_cast<int>(slice));
            // A signal is not a failure; the loop goes back through the flag check and starts a
            // fresh slice.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n != 0) {
                break;
            }
            waited += slice;
            if (timeoutMs != 0 && waited >= timeoutMs) {
                return ETIMEDOUT;
            }
        }
        if (n < 0) {
            return errno;
        }
        socklen_t size = sizeof error;
        // poll also wakes when the connection was refused, so readiness alone does not mean
        // success. SO_ERROR holds the real outcome, with 0 for connected.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) {
            return errno;
        }
        if (error != 0) {
            return error;
        }
    }
    if (::fcntl(fd, F_SETFL, flags) < 0) {
        return errno;
    }
    return 0;
}

} // namespace

extern "C" {

V_API VResult VSocketTypeOf(VHandle* phType) {
    return typeOf(kSocketType, phType);
}

// Applies to sockets created and timeouts set afterwards; existing sockets keep the value they
// already stored.
V_API void VSocketSetTimeoutCap(uint32_t milliseconds) {
    loadTimeoutCap(); // so that a later first use does not overwrite this
    gTimeoutCap.store(milliseconds);
}

V_API uint32_t VSocketGetTimeoutCap(void) {
    loadTimeoutCap();
    return gTimeoutCap.load();
}

// Creates only the object. The system socket is opened by VSocketConnectN, once name resolution
// has told which address family is needed.
V_API VResult VSocketCreate(int32_t family, int32_t type, int32_t protocol, uint32_t flags,
                            VHandle* phSocket) {
    if (phSocket == nullptr) {
        return nullArg("phSocket");
    }
    *phSocket = nullptr;
    if (family != V_SOCKET_FAMILY_INET || type != V_SOCKET_TYPE_STREAM ||
        protocol != V_SOCKET_PROTOCOL_TCP || flags != 0) {
        return setError(V_E_UNSUPPORTED, "Only TCP stream sockets (1, 1, 6, 0) are supported");
    }
    auto* s = newObject<SocketObject>();
    if (s == nullptr) {
        return outOfMemory();
    }
    // Without an option set, the host-wide cap still bounds the waits.
    s->timeoutMs.store(VSocketGetTimeoutCap());
    *phSocket = s;
    return 0;
}

// Accepts just the host's receive timeout, which also limits connect and send. A call already
// waiting keeps the value it read at its start.
V_API VResult VSocketSetSocketOption(VHandle hSocket, int32_t level, int32_t option,
                                     const void* pValue, size_t size) {
    VResult r = 0;
    SocketObject* s = asSocket(hSocket, &r);
    if (s == nullptr) {
        return r;
    }
    if (level != V_SOCKET_LEVEL_HOST || option != V_SOCKET_OPTION_RECEIVE_TIMEOUT) {
        return setError(V_E_UNSUPPORTED,
                        "Socket option " + std::to_string(option) + " at level " +
                            std::to_string(level) + " is not supported",
                        "option");
    }
    if (pValue == nullptr) {
        return nullArg("pValue");
    }
    if (size != sizeof(uint32_t)) {
        return setError(V_E_INVALID_ARG, "The receive timeout is a 4-byte value", "size");
    }
    uint32_t ms = 0;
    // Copied bytewise because pValue need not be aligned for a uint32_t.
    std::memcpy(&ms, pValue, sizeof ms);
    const uint32_t cap = VSocketGetTimeoutCap();
    // A request for 0 would wait without limit, so it counts as exceeding the cap. With a cap of
    // 5000, both 0 and 9000 become 5000, while 1000 is kept.
    if (cap != 0 && (ms == 0 || ms > cap)) {
        ms = cap;
    }
    s->timeoutMs.store(ms);
    return 0;
}

// Resolves the host, then tries its addresses in order until one connects. The descriptor is
// stored only on success, so after an ordinary failure the same socket can be tried again.
V_API VResult VSocketConnectN(VHandle hSocket, VHandle hAddress, int32_t port) {
    VResult r = 0;
    SocketObject* s = asSocket(hSocket, &r);
    if (s == nullptr) {
        return r;
    }
    // Checked separately because stringText would turn a null handle into an empty text.
    if (hAddress == nullptr) {
        return nullArg("hAddress");
    }
    std::string host;
    if (!stringText(hAddress, "hAddress", &host)) {
        return V_E_INVALID_ARG;
    }
    // The resolver expects a literal IPv6 address without its brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2); // "[::1]" as in URLs
    }
    if (host.empty()) {
        return setError(V_E_INVALID_ARG, "The address is empty", "hAddress");
    }
    if (port < 1 || port > 65535) {
        return setError(V_E_INVALID_ARG, "port " + std::to_string(port) + " is out of range",
                        "port");
    }
    if (s->descriptor.load() >= 0) {
        return setError(V_E_INVALID_STATE, "The socket is already connected", "hSocket");
    }
    // Checked before the name lookup, which this code has no means to cut short.
    if (gInterrupted.load()) {
        return interruptedError("Connect");
    }
    addrinfo hints{};
    // Lets the lookup return both IPv4 and IPv6 addresses.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int g = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (g != 0) {
        return setError(V_E_NETWORK, "Cannot resolve " + host + ": " + ::gai_strerror(g),
                        "hAddress");
    }
    // Reported if the loop ends without an attempt; otherwise the last address tried determines
    // the error.
    int lastError = EHOSTUNREACH;
    // Each address gets the full timeout: three silent addresses at 2000 ms can take about 6000
    // ms, in addition to the lookup.
    for (addrinfo* a = list; a != nullptr && !interrupted(*s); a = a->ai_next) {
        // SOCK_CLOEXEC keeps programs started by exec from inheriting the connection.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        lastError = connectWithin(fd, a->ai_addr, a->ai_addrlen, s->timeoutMs.load(), s->shutDown);
        if (lastError == 0) {
            // The order matters. This thread stores the descriptor and then reads the flags, while
            // the interrupting thread sets its flag and then reads the descriptor, so at least one
            // of them sees the other and shuts the connection down.
            s->descriptor.store(fd);
            ::freeaddrinfo(list);
            // A shutdown that saw no descriptor yet still takes effect.
            if (interrupted(*s)) {
                ::shutdown(fd, SHUT_RDWR);
            }
            return 0;
        }
        ::close(fd);
    }
    // Without this, a shutdown between two attempts would be reported as the previous address's
    // failure.
    if (s->shutDown.load()) {
        lastError = ECANCELED;
    }
    ::freeaddrinfo(list);
    if (gInterrupted.load()) {
        return interruptedError("Connect");
    }
    // A timeout gets its own code, so callers can tell a slow host from an unreachable one.
    return systemError(lastError == ETIMEDOUT ? V_E_TIMEOUT : V_E_NETWORK,
                       "Cannot connect to " + host + " port " + service, lastError);
}

// Success may cover only part of the data; the caller continues from *pSent. Null bytes are
// accepted when length is 0.
V_API VResult VSocketSend(VHandle hSocket, const void* bytes, size_t length, uint32_t,
                          size_t* pSent) {
    VResult r = 0;
    SocketObject* s = asSocket(hSocket, &r);
    if (s == nullptr) {
        return r;
    }
    if (pSent == nullptr) {
        return nullArg("pSent");
    }
    *pSent = 0;
    if (bytes == nullptr && length > 0) {
        return nullArg("bytes");
    }
    const int fd = s->descriptor.load();
    if (fd < 0) {
        return setError(V_E_INVALID_STATE, "The socket is not connected", "hSocket");
    }
    // Wait until some room is free (bounded by the socket's timeout), then
    // send what fits without blocking: a send may take fewer bytes than asked,
    // and a peer that reads nothing cannot hold a sender forever.
    const uint32_t timeout = s->timeoutMs.load();
    // Repeats only when send finds no room although poll reported some. Each round waits up to the
    // full timeout again.
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&p, 1, pollTimeout(timeout));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            return systemError(V_E_NETWORK, "Send failed", errno);
        }
        if (ready == 0) {
            return setError(V_E_TIMEOUT, "Send timed out after " + std::to_string(timeout) + " ms");
        }
        ssize_t n = 0;
        do {
            // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE that
            // could end the process. MSG_DONTWAIT is needed because the descriptor itself is in
            // blocking mode.
            n = ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
            *pSent = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return systemError(V_E_NETWORK, "Send failed", errno);
        }
    }
}

// Returns whatever has arrived, up to capacity, without waiting to fill the buffer. For a non-zero
// capacity, success with 0 bytes means the stream has ended, by the peer or by a shutdown on this
// side.
V_API VResult VSocketReceive(VHandle hSocket, void* buffer, size_t capacity, uint32_t,
                             size_t* pReceived) {
    VResult r = 0;
    SocketObject* s = asSocket(hSocket, &r);
    if (s == nullptr) {
        return r;
    }
    if (pReceived == nullptr) {
        return nullArg("pReceived");
    }
    *pReceived = 0;
    if (buffer == nullptr) {
        return nullArg("buffer");
    }
    const int fd = s->descriptor.load();
    if (fd < 0) {
        return setError(V_E_INVALID_STATE, "The socket is not connected", "hSocket");
    }
    if (gInterrupted.load()) {
        return interruptedError("Receive");
    }
    const uint32_t timeout = s->timeoutMs.load();
    // Without a timeout the poll is skipped and recv itself blocks until data, an end of stream or
    // an error. In both cases a shutdown from another thread wakes the wait.
    if (timeout != 0) {
        pollfd p{fd, POLLIN, 0};
        int n = 0;
        do {
            n = ::poll(&p, 1, pollTimeout(timeout));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return systemError(V_E_NETWORK, "Receive failed", errno);
        }
        if (n == 0) {
            return setError(V_E_TIMEOUT,
                            "Receive timed out after " + std::to_string(timeout) + " ms");
        }
    }
    ssize_t n = 0;
    do {
        n = ::recv(fd, buffer, capacity, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return systemError(V_E_NETWORK, "Receive failed", errno);
    }
    *pReceived = static_cast<size_t>(n);
    return 0;
}

V_API VResult VSocketShutdown(VHandle hSocket) {
    VResult r = 0;
    SocketObject* s = asSocket(hSocket, &r);
    if (s == nullptr) {
        return r;
    }
    // Set before the descriptor is read, to match the opposite order in VSocketConnectN.
    s->shutDown.store(true);
    const int fd = s->descriptor.load();
    // ENOTCONN counts as success, as the connection is already gone. The descriptor is not closed
    // here, because another thread may still be inside a call on it.
    if (fd >= 0 && ::shutdown(fd, SHUT_RDWR) < 0 && errno != ENOTCONN) {
        return systemError(V_E_NETWORK, "Shutdown failed", errno);
    }
    return 0;
}

V_API void VSocketInterruptAll(void) {
    // Raised before the walk, so a connect that stores its descriptor after being passed over
    // still finds the flag.
    gInterrupted.store(true);
    // Held during the whole walk, so no listed object can finish its destructor while its pointer
    // is in use.
    const std::lock_guard<std::mutex> lock(gRegistryMutex);
    for (SocketObject* s : gRegistry) {
        const int fd = s->descriptor.load();
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
}

// Allows new connections again. Sockets that were already shut down stay so.
V_API void VSocketResetInterrupt(void) {
    gInterrupted.store(false);
}

V_API VBool VSocketIsInterrupted(void) {
    return gInterrupted.load() ? 1 : 0;
}

} // extern "C"
