#pragma once

#include <mxpeg/ISendsMxPEGTiles.h>
#include <mxpeg/IUndecodedMxPEGFrameReceiver.h>

namespace mx {

// Turns the parser's undecoded frames into tiles for a tile receiver.
class IMxPEGScanDecoder : public virtual IUndecodedMxPEGFrameReceiver,
                          public virtual ISendsMxPEGTiles {};

} // namespace mx
