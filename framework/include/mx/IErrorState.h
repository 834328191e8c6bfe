#pragma once

#include <mx/IInterface.h>

namespace mx {

// A component whose error state is sticky: once set, it passes downstream and
// is never cleared. What puts a component into error state is its own affair.
class IErrorState : public virtual IInterface {
public:
    virtual bool errorState() = 0;
    virtual void setErrorState() = 0;
};

} // namespace mx
