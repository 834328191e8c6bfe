/*
 * Hands out picture buffers, keeps returned ones as spares for reuse, and frees the rest. A user
 * asks take() first and turns to make() when it gets null; give() either stores the buffer or
 * frees it. The way to free a buffer travels with it in its BufferRelease, because a mapped buffer
 * needs munmap() with its length and a heap buffer needs delete[]. The pool's counters and spares
 * are under m_lock and the process-wide mapping table is under its own lock; the two are not held
 * together.
 */
#include <mxpeg/SegmentPool.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <mxm/mxmException.h>

namespace mx {

namespace {

// Every pool's live mappings, with their sizes, so that a buffer that left
// as a plain pointer is freed as it was made. Process-wide, so that a
// PictureBuffer that outlives its pool still finds its entry. Destroyed
// with the library (a plug-in is unloaded, the process exits), so that it
// leaks nothing; what comes back after that is left to the system.
struct Mapping {
    const unsigned char* data;
    std::size_t bytes;
};
// Kept outside the table it describes, so that it can still be read after the table's destructor
// has run.
std::atomic<bool> g_mappingsGone{false};
struct Mappings {
    std::mutex lock;
    std::vector<Mapping> live;
    Mappings() = default;
    Mappings(const Mappings&) = delete;
    Mappings& operator=(const Mappings&) = delete;
    ~Mappings() { g_mappingsGone = true; }
};
// Built on first use. Callers test g_mappingsGone first, since the reference is dead once the
// table is destroyed.
Mappings& mappings() {
    static Mappings all;
    return all;
}

} // namespace

void BufferRelease::operator()(unsigned char* data) const noexcept {
    if (data == nullptr) {
        return;
    }
    if (mappedBytes == 0) {
        delete[] data;
        return;
    }
    if (mappedBytes == kLeave) {
        return;
    }
    // The table is gone, so there is no entry to remove, but the deleter itself still knows the
    // length to unmap.
    if (g_mappingsGone) {
        ::munmap(data, mappedBytes);
        return;
    }
    {
        // Out of the table before it is unmapped: until then no new mapping
        // can have this address.
        Mappings& all = mappings();
        std::lock_guard<std::mutex> guard(all.lock);
        for (std::size_t i = 0; i < all.live.size(); ++i) {
            if (all.live[i].data == data) {
                // The order of the entries means nothing, so the last one fills the hole and
                // nothing is shifted.
                all.live[i] = all.live.back();
                all.live.pop_back();
                break;
            }
        }
    }
    ::munmap(data, mappedBytes);
}

BufferRelease BufferRelease::of(const unsigned char* data) noexcept {
    if (data == nullptr) {
        return BufferRelease{};
    }
    // Without the table a mapping can't be told from a heap buffer, and the wrong way of freeing
    // would corrupt memory, so the buffer is left alone.
    if (g_mappingsGone) {
        return BufferRelease{kLeave};
    }
    Mappings& all = mappings();
    std::lock_guard<std::mutex> guard(all.lock);
    for (const Mapping& mapping : all.live) {
        if (mapping.data == data) {
            return BufferRelease{mapping.bytes};
        }
    }
    return BufferRelease{};
}

std::size_t BufferRelease::liveMappings() noexcept {
    if (g_mappingsGone) {
        return 0;
    }
    Mappings& all = mappings();
    std::lock_guard<std::mutex> guard(all.lock);
    return all.live.size();
}

SegmentPool::SegmentPool(std::size_t spares) : m_limit(std::min(spares, kMaxSpares)) {}

SegmentPool::~SegmentPool() {
    for (std::size_t i = 0; i < m_count; ++i)
        m_spares[i].release(m_spares[i].data);
}

// Last in, first out. The buffer stays counted in m_made, and its capacity is not compared with
// any wanted size: that is up to the caller.
PictureBuffer SegmentPool::take(std::uint64_t& capacity) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_count == 0) {
        capacity = 0;
        return nullptr;
    }
    const Spare spare = m_spares[--m_count];
    capacity = spare.capacity;
    return PictureBuffer(spare.data, spare.release);
}

// The pointer must be the very start of a buffer, as the table is searched by exact address.
void SegmentPool::give(unsigned char* data, std::uint64_t capacity) {
    give(PictureBuffer(data, BufferRelease::of(data)), capacity);
}

void SegmentPool::give(PictureBuffer data, std::uint64_t capacity) {
    if (!data)
        return;
    std::unique_lock<std::mutex> lock(m_lock);
    for (std::size_t i = 0; i < m_count; ++i) {
        if (m_spares[i].data == data.get()) {
            lock.unlock();
            (void)data.release(); // the spare's: freeing it here would free it twice
            mxmTerminalFailure("picture buffer given back twice");
        }
    }
    // The buffers not lent out, this one among them.
    const bool overBudget = m_budget != 0 && m_made - std::min(m_made, m_lent) > m_budget;
    // With a budget of 4, 7 made and 2 lent, 5 are not lent out, so this one is freed; with 6 made
    // it is 4 and the buffer may stay. A budget of 0 sets no bound. The std::min above keeps the
    // unsigned difference from wrapping when more are lent than made.
    if (m_count < m_limit && capacity > 0 && !overBudget) {
        const BufferRelease release = data.get_deleter();
        m_spares[m_count++] = Spare{data.release(), capacity, release};
        return;
    }
    if (m_made > 0)
        --m_made;
    // Unlocked first, so that other threads don't wait while the memory is freed.
    lock.unlock();
    data.reset();
}

PictureBuffer SegmentPool::make(std::uint64_t capacity) {
    if (mapped()) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Refused before the rounding below, where a capacity this close to SIZE_MAX would wrap to
        // a small size.
        if (capacity == 0 || capacity > SIZE_MAX - page) {
            throw std::bad_alloc();
        }
        // Rounded up to whole pages: with 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192.
        const std::size_t bytes = (static_cast<std::size_t>(capacity) + page - 1) / page * page;
        void* data = nullptr;
        if (g_mappingsGone) {
            throw std::bad_alloc(); // no new mapping once the process is ending
        }
        {
            Mappings& all = mappings();
            std::lock_guard<std::mutex> guard(all.lock);
            all.live.reserve(all.live.size() + 1); // before the mapping: nothing to undo
            data =
                ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (data == MAP_FAILED) {
                throw std::bad_alloc();
            }
            all.live.push_back(Mapping{static_cast<unsigned char*>(data), bytes});
        }
        PictureBuffer made(static_cast<unsigned char*>(data), BufferRelease{bytes});
        std::lock_guard<std::mutex> guard(m_lock);
        // Counted only once the buffer exists, so a failed allocation leaves both counters alone.
        // m_made falls again when a buffer is freed through the pool; m_madeInAll only grows.
        ++m_made;
        ++m_madeInAll;
        return made;
    }
    PictureBuffer data =
        std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(capacity));
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_made;
    ++m_madeInAll;
    return data;
}

// Frees the buffer without considering it as a spare, and takes it out of the count that the
// budget is held against.
void SegmentPool::discard(PictureBuffer data) {
    if (!data)
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_made > 0)
            --m_made;
    }
    data.reset();
}

void SegmentPool::lend() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_lent;
}

// The loan ends before give() runs, so that its budget sum already counts this buffer as not lent
// out.
void SegmentPool::giveLent(unsigned char* data, std::uint64_t capacity) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_lent > 0)
            --m_lent;
    }
    give(data, capacity);
}

// Frees nothing by itself: the new budget is first applied at the next give().
void SegmentPool::setBudget(std::size_t buffers) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_budget = buffers;
}

// Affects later make() calls only; existing buffers keep the release they were made with.
void SegmentPool::setMapped(bool on) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_mapped = on;
}

bool SegmentPool::mapped() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mapped;
}

std::size_t SegmentPool::buffers() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_made;
}

std::uint64_t SegmentPool::madeInAll() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_madeInAll;
}

std::size_t SegmentPool::lent() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lent;
}

std::size_t SegmentPool::spares() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count;
}

} // namespace mx
