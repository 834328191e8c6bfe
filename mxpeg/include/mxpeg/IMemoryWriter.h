#pragma once

#include <cstdint>
#include <string>

#include <mxpeg/StreamInterfaces.h>

namespace mx {

// A segmented stream receiver that keeps completed segments in memory until
// a consumer fetches them.
class IMemoryWriter : public virtual ISupportsMemorySpecification,
                      public virtual ISegmentedStreamReceiver {
public:
    // One fetched segment. `data` is the caller's once fetched (delete[];
    // IRecyclesSegments says how a recycling writer's buffers go back).
    struct Segment {
        unsigned char* data = nullptr;
        std::uint64_t size = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t bytesPerRow = 0;
        std::string text; // given with setSegmentText; empty when none was
    };

    // Hands out the oldest completed segment: its bytes (the caller owns them
    // and frees them with delete[]), its size and the three values it was
    // closed with. Returns true when there was none: data null, size 0, the
    // values then mean nothing.
    virtual bool fetchSegment(unsigned char*& data, std::uint64_t& size, std::uint32_t& width,
                              std::uint32_t& height, std::uint32_t& bytesPerRow) = 0;
    // The same, with the segment's text. Returns true when there was none.
    virtual bool fetchSegment(Segment& segment) = 0;
};

} // namespace mx
