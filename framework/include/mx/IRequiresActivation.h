#pragma once

#include <mx/IInterface.h>

namespace mx {

// A component that must be readied before use.
class IRequiresActivation : public virtual IInterface {
public:
    // Readies the component; true on success.
    virtual bool activate() = 0;
};

} // namespace mx
