#pragma once

#include <mx/IErrorState.h>

namespace mx {

// A component that can release its working state before it is destroyed.
class ISupportsShuttingDown : public virtual IErrorState {
public:
    virtual void shutDown() = 0;
};

} // namespace mx
