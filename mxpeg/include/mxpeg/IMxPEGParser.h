#pragma once

#include <mx/IErrorState.h>
#include <mxpeg/ISendsUndecodedMxPEGFrames.h>
#include <mxpeg/StreamInterfaces.h>

namespace mx {

// The MxPEG parser as the capture pipeline sees it: it pulls stream bytes
// from its source and sends what it finds to its frame receiver.
class IMxPEGParser : public virtual IProcessesStream,
                     public virtual ISendsUndecodedMxPEGFrames,
                     public virtual IErrorState {};

} // namespace mx
