#pragma once

#include <cstdint>

#include <mx/IComponent.h>
#include <mx/IComponentInvoker.h>
#include <mxm/mxm.h>
#include <mxpeg/IMemoryWriter.h>
#include <mxpeg/StreamMemory.h>

namespace mx {

// Collects the bytes of each segment in memory and keeps the completed
// segments, the three newest at most, until a consumer fetches them. In the
// capture pipeline each segment is one decoded picture (rows of R, G, B).
//
// Built on StreamMemory in accumulating mode: the accumulating block holds the
// current segment (it belongs to the writing thread), the chunk queue the
// completed ones, each with its three values in the same queue node, so that
// bytes and values are queued, dropped and fetched together under the queue
// lock. Writing and fetching may run on different threads.
class MemoryWriter : public virtual IComponent,
                     public virtual IMemoryWriter,
                     public virtual StreamMemory {
public:
    class Invoker : public mxmObject, public virtual IComponentInvoker {
    public:
        mxm::smart<mxmStringList> enumerateCapabilities() override;
        mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;
        // A new MemoryWriter; the caller owns it.
        IComponent* newComponentInstance() override;
    };

    // Completed segments kept when the consumer falls behind: older pictures
    // are dropped, never the newest.
    static constexpr std::uint32_t kKeptSegments = 3;

    // Accumulating mode on, no block, empty queue, blocking takes, queue mode
    // off.
    MemoryWriter();
    ~MemoryWriter() override;

    // IComponent
    mxm::smart<mxmStringList> enumerateCapabilities() override;
    mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;

    // ISegmentedStreamReceiver: queues a copy of the bytes received since the
    // last segment end together with the three values, then drops the oldest
    // segments beyond kKeptSegments. Nothing received: nothing is queued.
    void segmentComplete(int width, int height, int bytesPerRow) override;

    // IMemoryWriter: in blocking mode waits for a segment; with a
    // non-blocking level of 1 or more returns at once.
    bool fetchSegment(unsigned char*& data, std::uint64_t& size, std::uint32_t& width,
                      std::uint32_t& height, std::uint32_t& bytesPerRow) override;

    // IErrorState: the writer reports no errors; always false, and
    // setErrorState is ignored.
    bool errorState() override;
    void setErrorState() override;
};

} // namespace mx
