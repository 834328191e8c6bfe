#pragma once

#include <mxpeg/IUndecodedMxPEGFrameReceiver.h>
#include <mxpeg/StreamInterfaces.h>

namespace mx {

/// Takes the parser's undecoded MxPEG frames, in the place of a scan decoder,
/// and sends each as one complete baseline JPEG image, one segment per frame,
/// to its segmented stream receiver (which it owns once set).
class IMxPEGScanToJPEGConverter : public virtual IUndecodedMxPEGFrameReceiver,
                                  public virtual ISendsSegmentedStream {};

} // namespace mx
