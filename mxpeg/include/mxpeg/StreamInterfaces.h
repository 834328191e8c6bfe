#pragma once

#include <cstdint>
#include <string>

#include <mx/IErrorState.h>
#include <mx/IInterface.h>
#include <mx/IRequiresActivation.h>
#include <mx/ISupportsShuttingDown.h>

// The byte-stream interfaces through which pipeline components pass raw bytes.
// Sizes are byte counts. A component that is handed another component's
// interface and owns it destroys it through mx::IInterface's destructor.

namespace mx {

// Something a stream processor reads bytes from.
class IStreamSource : public virtual IErrorState, public virtual IRequiresActivation {
public:
    // Copies up to `maxBytes` of the next stream bytes into `buffer` (owned by
    // the caller, at least `maxBytes` long) and returns how many it copied.
    // 0: nothing can be read now (end of stream, or nothing in this mode).
    // A source may block until bytes arrive.
    virtual int readBytes(unsigned char* buffer, int maxBytes) = 0;
    // True while the source holds stream data that it is reading from.
    virtual bool isStreamActive() = 0;
};

// A source that is fed whole memory blocks or a queue of chunks.
class ISupportsMemorySpecification : public virtual IInterface {
public:
    // Hands over a whole block (allocated with new[]) to read from; the object
    // owns it from now on and frees its previous block.
    virtual void setMemory(unsigned char* block, std::uint64_t size) = 0;
    // Yields the current block, which stays owned by the object, and its size
    // (in accumulating mode: the number of bytes written into it).
    virtual void getMemory(unsigned char*& block, std::uint64_t& size) = 0;
    // Queues a copy of `data` (still owned by the caller). Null data or a zero
    // size queues the end-of-stream marker.
    virtual void appendMemoryChunk(const unsigned char* data, std::uint64_t size) = 0;
    // Removes the oldest queued chunk and hands over its bytes: the caller
    // owns them and frees them with delete[]. Returns true when there was no
    // chunk (data null, size 0). The end-of-stream marker yields data null,
    // size 0 and false.
    virtual bool takeMemoryChunk(unsigned char*& data, std::uint64_t& size) = 0;
    // When on, readBytes refills its block from the chunk queue.
    virtual void setQueueMode(bool on) = 0;
    // `level` >= 1: taking never waits. Below 1: taking waits for a chunk.
    // `flag` is not used.
    virtual void setNonBlockingTake(bool flag, int level) = 0;
};

// A stream source fed through memory.
class IStreamSourceMemory : public virtual IStreamSource,
                            public virtual ISupportsMemorySpecification {};

// Something that stream bytes are written to.
class IStreamReceiver : public virtual ISupportsShuttingDown {
public:
    // Delivers the next `count` bytes of the stream; `data` stays the caller's.
    virtual void receiveBytes(const unsigned char* data, int count) = 0;
};

// A receiver of a stream cut into segments.
class ISegmentedStreamReceiver : public virtual IStreamReceiver {
public:
    // Ends the current segment: the bytes received since the previous segment
    // end form one segment, described by three values. The senders in this
    // system pass the frame's width and height in pixels and its bytes per row.
    virtual void segmentComplete(int width, int height, int bytesPerRow) = 0;
    // A text that goes with the segment being written (for a picture: the
    // CTX text of its frame), given before segmentComplete and kept with the
    // segment. Receivers that keep no text ignore it.
    virtual void setSegmentText(const std::string& text) { static_cast<void>(text); }
};

// A sender of a segmented stream.
class ISendsSegmentedStream : public virtual IInterface {
public:
    // Sets the receiver to write to; the sender takes ownership of it.
    virtual void setSegmentedStreamReceiver(ISegmentedStreamReceiver* receiver) = 0;
};

// A component that pulls bytes from a source and processes them.
class IProcessesStream : public virtual IInterface {
public:
    // Sets the source; the processor takes ownership of it.
    virtual void setStreamSource(IStreamSource* source) = 0;
    // Reads at most `maxBytes` from the source, processes them and returns
    // the number of bytes read.
    virtual int processStream(int maxBytes) = 0;
    // Asks the source's isStreamActive.
    virtual bool isStreamActive() = 0;
};

} // namespace mx
