#pragma once

#include <cstdint>

namespace mx {

// Beside IMemoryWriter: how many completed segments the writer keeps for a
// consumer that has not fetched them. By default the newest few; a
// consumer that fetches every segment after each step (a capture, whose
// frame queue decides what to drop) asks for all of them.
class IKeepsSegments {
public:
    virtual ~IKeepsSegments() = default;

    // At most `count` completed segments are kept, the oldest dropped
    // first, never the newest; 0 keeps every one (a byte bound still
    // applies).
    virtual void setKeptSegments(std::uint32_t count) = 0;
    virtual std::uint32_t keptSegments() const = 0;
};

} // namespace mx
