#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace mx {

// Frees a picture buffer the way it was made: a mapping (mappedBytes, its
// whole size in pages) is unmapped, anything else was allocated with new[].
// So that a buffer dropped on any path, an exception's too, is never given
// to delete[] when it is a mapping. A heap array's std::default_delete
// converts to it, so buffers from new[] pass as they are.
struct BufferRelease {
    std::size_t mappedBytes = 0;

    BufferRelease() noexcept = default;
    // Not explicit: a heap array converts as it is.
    BufferRelease(std::default_delete<unsigned char[]>) noexcept {}
    explicit BufferRelease(std::size_t mapped) noexcept : mappedBytes(mapped) {}

    // Frees nothing: a buffer of unknown making once the table of mappings
    // has gone with the library (at exit), left to the system.
    static constexpr std::size_t kLeave = static_cast<std::size_t>(-1);

    void operator()(unsigned char* data) const noexcept;

    // How `data` (null, a buffer from new[], or a live mapping of any pool)
    // must be freed; for buffers that travel as plain pointers (a fetched
    // segment, a host's image) and come back to be freed.
    static BufferRelease of(const unsigned char* data) noexcept;
    // Mappings made by every pool and not yet unmapped.
    static std::size_t liveMappings() noexcept;
};

// A picture buffer with the knowledge of how to free it; what the pool,
// the writer's queue and its consumers hand each other.
using PictureBuffer = std::unique_ptr<unsigned char[], BufferRelease>;

// Frees a buffer that travelled as a plain pointer the way it was made.
inline void releaseBuffer(unsigned char* data) noexcept {
    BufferRelease::of(data)(data);
}

// Spare picture buffers, so that a steady stream of pictures of one size
// reuses a few buffers instead of allocating, filling and freeing one per
// picture (which also makes the kernel fault fresh pages in each time).
//
// A buffer is any array allocated with new[] (or, in mapped mode, a mapping
// the pool made, which frees itself correctly as a PictureBuffer); the pool owns a buffer from
// `give` until `take` hands it out again, and frees the spares it holds when
// it is destroyed. Shared (std::shared_ptr), so that a consumer may give a
// buffer back after the producer is gone. Thread-safe.
//
// Giving back a buffer that the pool already holds is the fault of handing
// one buffer to two owners; the pool refuses it with mxmTerminalFailure
// instead of handing it out twice later.
class SegmentPool {
public:
    // At most `spares` buffers are kept; the ones given beyond are freed.
    explicit SegmentPool(std::size_t spares);
    ~SegmentPool();
    SegmentPool(const SegmentPool&) = delete;
    SegmentPool& operator=(const SegmentPool&) = delete;

    // The spare given back last (its pages are the most likely to be in the
    // cache), with its capacity; null and 0 when there is none.
    PictureBuffer take(std::uint64_t& capacity);

    // Takes ownership of `data` (null: nothing), a buffer of at least
    // `capacity` bytes. The plain pointer form is for a buffer that left
    // as one (a fetched segment, a host's image): how it was made is looked
    // up.
    void give(PictureBuffer data, std::uint64_t capacity);
    void give(unsigned char* data, std::uint64_t capacity);

    std::size_t spares() const;

    // A new buffer of `capacity` bytes (new[], or a mapping), counted as one
    // of the pool's buffers until it is freed by the pool or discarded.
    PictureBuffer make(std::uint64_t capacity);
    // Frees a buffer that make() made, instead of keeping it (one too
    // small for the next segment, or one whose bytes are no picture).
    void discard(PictureBuffer data);

    // Buffers lent out for long, to an owner the pool does not count
    // against its budget (a host's image): lend() when one goes there,
    // giveLent() for its return, which gives it back as give() does.
    void lend();
    void giveLent(unsigned char* data, std::uint64_t capacity);

    // A budget of n (0: none, the default) keeps at most n of the pool's
    // buffers that are not lent out: a buffer given back beyond that is
    // freed instead of kept. With the buffers of a capture's frame queue,
    // the one being written and the spares all counted, a buffer that
    // comes back while n are already there is one the capture no longer
    // needs, however many it once had in flight.
    void setBudget(std::size_t buffers);
    // Buffers made from now on are mappings of their own (mmap) instead of
    // the C heap, so that a buffer freed returns its memory to the system
    // at once: the C library keeps large blocks freed on a thread in that
    // thread's arena, where a capture's memory would follow its peak, not
    // its need. Such a buffer must come back to the pool (give, giveLent,
    // discard) or be dropped as the PictureBuffer it was handed out as,
    // never be freed with delete[]. One dropped outside the pool (on an
    // exception's path) is unmapped but stays counted in buffers().
    void setMapped(bool on);
    bool mapped() const;
    // Buffers made and not yet freed, how many of them are lent out, and
    // how many were made in all.
    std::size_t buffers() const;
    std::size_t lent() const;
    std::uint64_t madeInAll() const;

    // Above what a capture can have in flight (its frame queue's five, the
    // picture being written, the host's), so that an owner may keep every
    // buffer it ever needed at once.
    static constexpr std::size_t kMaxSpares = 16;

private:
    struct Spare {
        unsigned char* data = nullptr;
        std::uint64_t capacity = 0;
        BufferRelease release;
    };
    mutable std::mutex m_lock;
    Spare m_spares[kMaxSpares];
    std::size_t m_count = 0;
    std::size_t m_limit;
    std::size_t m_budget = 0;
    std::size_t m_made = 0; // made() and not freed; 0 for buffers that came from elsewhere
    std::size_t m_lent = 0;
    std::uint64_t m_madeInAll = 0;
    bool m_mapped = false;
};

} // namespace mx
