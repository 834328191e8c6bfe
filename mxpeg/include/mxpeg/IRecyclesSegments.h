#pragma once

#include <cstdint>
#include <memory>

#include <mxpeg/SegmentPool.h>

namespace mx {

// Beside IMemoryWriter: a consumer that is done with a fetched segment may
// give its bytes back instead of freeing them, and the writer fills them
// with a later segment. Giving back is optional; a fetched segment the
// consumer keeps is still its own, to free with mx::releaseBuffer (the
// buffers of a mapped pool are mappings, which delete[] must never see).
class IRecyclesSegments {
public:
    virtual ~IRecyclesSegments() = default;

    // Ownership of `data` (a fetched segment's bytes, `size` of them) passes
    // back to the writer. It must not be used afterwards.
    virtual void recycleSegment(unsigned char* data, std::uint64_t size) = 0;

    // The pool the writer fills segments from, for consumers that may give
    // buffers back after the writer is destroyed (it lives as long as any
    // holder).
    virtual std::shared_ptr<SegmentPool> segmentPool() = 0;
};

} // namespace mx
