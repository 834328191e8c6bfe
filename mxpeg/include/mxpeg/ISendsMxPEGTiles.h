#pragma once

#include <mx/IInterface.h>
#include <mxpeg/IMxPEGTileReceiver.h>

namespace mx {

// A sender of decoded tiles.
class ISendsMxPEGTiles : public virtual IInterface {
public:
    // Sets the receiver of the tiles. The sender takes ownership and destroys
    // the receiver through its virtual destructor.
    virtual void setTileReceiver(IMxPEGTileReceiver* receiver) = 0;
};

} // namespace mx
