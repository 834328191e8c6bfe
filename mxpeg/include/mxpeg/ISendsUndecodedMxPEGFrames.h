#pragma once

#include <string>

#include <mx/IInterface.h>
#include <mxpeg/IUndecodedMxPEGFrameReceiver.h>

namespace mx {

// A sender of tables, undecoded MxPEG frames and audio blocks, which also
// keeps the CTX text of the stream's latest "#:M1IMG" comment.
class ISendsUndecodedMxPEGFrames : public virtual IInterface {
public:
    // Sets the receiver to send to; the sender takes ownership of it.
    virtual void setFrameReceiver(IUndecodedMxPEGFrameReceiver* receiver) = 0;
    // Returns the stored CTX text and empties it. Safe to call from any
    // thread, while the sender is parsing.
    virtual std::string takeCtxText() = 0;
};

} // namespace mx
