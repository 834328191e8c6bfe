#include <mxpeg/LargeBuffer.h>

#include <cstring>
#include <mutex>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace mx {
namespace {

struct Spare {
    std::uint8_t* data;
    std::size_t mapped;
};

struct State {
    std::mutex lock;
    Spare spares[LargeBuffer::kMaxSpares]; // oldest first
    std::size_t count = 0;
    LargeBuffer::Stats stats;
};

// Never destroyed: buffers may be released from static destructors and from
// threads that outlive main. In static storage, not on the heap, so that a
// library holding this code can be unloaded without leaking it (its owner
// drops the spares first).
State& state() {
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* s = new (storage) State;
    return *s;
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer does not see these buffers as heap memory, so the
// bytes past a buffer's end (and a page more, for buffers that end on a page
// boundary) and every spare are marked unaddressable: an overrun or a use
// after release is still reported.
constexpr std::size_t kGuardPages = 1;
void markUsable(std::uint8_t* data, std::size_t size, std::size_t mapped) {
    ASAN_UNPOISON_MEMORY_REGION(data, size);
    ASAN_POISON_MEMORY_REGION(data + size, mapped - size);
}
void markUnusable(std::uint8_t* data, std::size_t mapped) {
    ASAN_POISON_MEMORY_REGION(data, mapped);
}
void markUnmapped(std::uint8_t* data, std::size_t mapped) {
    ASAN_UNPOISON_MEMORY_REGION(data, mapped);
}
#else
constexpr std::size_t kGuardPages = 0;
void markUsable(std::uint8_t*, std::size_t, std::size_t) {}
void markUnusable(std::uint8_t*, std::size_t) {}
void markUnmapped(std::uint8_t*, std::size_t) {}
#endif

std::size_t mappedSize(std::size_t size) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (size == 0 || size > SIZE_MAX - (1 + kGuardPages) * page) {
        throw std::bad_alloc();
    }
    return (size + page - 1) / page * page + kGuardPages * page;
}

void unmap(std::uint8_t* data, std::size_t mapped) {
    markUnmapped(data, mapped);
    ::munmap(data, mapped);
}

} // namespace

LargeBuffer::Ptr LargeBuffer::allocate(std::size_t size, bool zeroed) {
    const std::size_t mapped = mappedSize(size);
    State& s = state();
    {
        std::lock_guard guard(s.lock);
        // The newest spare of this size: its pages are the likeliest to be
        // resident and cached.
        for (std::size_t i = s.count; i-- > 0;) {
            if (s.spares[i].mapped == mapped) {
                std::uint8_t* data = s.spares[i].data;
                for (std::size_t j = i + 1; j < s.count; ++j) {
                    s.spares[j - 1] = s.spares[j];
                }
                s.count -= 1;
                s.stats.spares -= 1;
                s.stats.spareBytes -= mapped;
                s.stats.liveBuffers += 1;
                s.stats.liveBytes += mapped;
                s.stats.reused += 1;
                markUsable(data, size, mapped);
                if (zeroed) {
                    std::memset(data, 0, size);
                }
                return Ptr(data, Release{size});
            }
        }
    }
    // A fresh mapping is all zero.
    void* data =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
        throw std::bad_alloc();
    }
    std::lock_guard guard(s.lock);
    s.stats.liveBuffers += 1;
    s.stats.liveBytes += mapped;
    s.stats.mapped += 1;
    markUsable(static_cast<std::uint8_t*>(data), size, mapped);
    return Ptr(static_cast<std::uint8_t*>(data), Release{size});
}

void LargeBuffer::Release::operator()(std::uint8_t* data) const noexcept {
    if (data == nullptr) {
        return;
    }
    const std::size_t mapped = mappedSize(size);
    State& s = state();
    Spare evicted[kMaxSpares];
    std::size_t evictions = 0;
    {
        std::lock_guard guard(s.lock);
        s.stats.liveBuffers -= 1;
        s.stats.liveBytes -= mapped;
        if (mapped > kMaxSpareBytes) {
            evicted[evictions++] = Spare{data, mapped};
        } else {
            // Make room: the least recently released spares go first.
            std::size_t drop = 0;
            while (drop < s.count &&
                   (s.count - drop >= kMaxSpares || s.stats.spareBytes + mapped > kMaxSpareBytes)) {
                evicted[evictions++] = s.spares[drop];
                s.stats.spareBytes -= s.spares[drop].mapped;
                drop += 1;
            }
            for (std::size_t j = drop; j < s.count; ++j) {
                s.spares[j - drop] = s.spares[j];
            }
            s.count -= drop;
            markUnusable(data, mapped);
            s.spares[s.count++] = Spare{data, mapped};
            s.stats.spares = s.count;
            s.stats.spareBytes += mapped;
        }
    }
    for (std::size_t i = 0; i < evictions; ++i) {
        unmap(evicted[i].data, evicted[i].mapped);
    }
}

LargeBuffer::Stats LargeBuffer::stats() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.stats;
}

void LargeBuffer::dropSpares() {
    State& s = state();
    Spare dropped[kMaxSpares];
    std::size_t count = 0;
    {
        std::lock_guard guard(s.lock);
        for (std::size_t i = 0; i < s.count; ++i) {
            dropped[count++] = s.spares[i];
        }
        s.count = 0;
        s.stats.spares = 0;
        s.stats.spareBytes = 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
        unmap(dropped[i].data, dropped[i].mapped);
    }
}

} // namespace mx
