#pragma once

#include <mxpeg/IMxPEGTileReceiver.h>
#include <mxpeg/StreamInterfaces.h>

namespace mx {

// A tile receiver that keeps the whole picture and writes it, once per frame,
// to a segmented stream receiver as one segment.
class IMxPEGRawFrameDumper : public virtual IMxPEGTileReceiver,
                             public virtual ISendsSegmentedStream {
public:
    // Writes the current picture to the receiver as one segment.
    virtual void dumpFrame() = 0;
    // When on, endFrame no longer dumps; the owner calls dumpFrame itself.
    virtual void setManualDumping(bool on) = 0;
    // Chooses YV12 planes (true) or rows of R, G, B bytes (false) for later
    // dumps.
    virtual void setYuvOutput(bool on) = 0;
};

} // namespace mx
