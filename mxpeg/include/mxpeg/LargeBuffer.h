#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mx {

// The large buffers a capture holds for its whole life (the parser's
// prefetch buffer, the frame buffer, the YUV planes) come from here instead
// of the C heap.
//
// Why: a capture allocates them on its own threads, and the C library keeps
// memory a thread freed in that thread's arena for the next allocation
// there. A camera that reconnects over and over starts new threads each
// time, which land in arenas that never held such buffers before, so a long
// run's resident memory steps up by a capture's buffers whenever that
// happens, long after the number of cameras stopped changing. Here a buffer
// is its own mapping, and a released one is kept for the next buffer of the
// same size (the reconnect of the same camera), so the memory of a steady
// set of cameras stays where it is, and what is released for good goes back
// to the system at once.
//
// Spares are kept up to kMaxSpareBytes and kMaxSpares, the least recently
// released given back first. Thread-safe.
class LargeBuffer {
public:
    struct Release {
        std::size_t size = 0; // as asked for
        void operator()(std::uint8_t* data) const noexcept;
    };
    using Ptr = std::unique_ptr<std::uint8_t[], Release>;

    // A buffer of at least `size` bytes (1 or more): all zero when `zeroed`,
    // else of unspecified content. Throws std::bad_alloc.
    static Ptr allocate(std::size_t size, bool zeroed);

    static constexpr std::size_t kMaxSpareBytes = std::size_t{128} << 20;
    static constexpr std::size_t kMaxSpares = 64;

    struct Stats {
        std::size_t liveBuffers = 0; // handed out and not released
        std::size_t liveBytes = 0;   // their mapped bytes
        std::size_t spares = 0;      // kept for reuse
        std::size_t spareBytes = 0;
        std::uint64_t mapped = 0; // buffers mapped so far
        std::uint64_t reused = 0; // handed out from the spares so far
    };
    static Stats stats();
    // Gives every spare back to the system: for a library that holds this
    // code before it may be unloaded, and for tests that start from a known
    // state.
    static void dropSpares();
};

} // namespace mx
