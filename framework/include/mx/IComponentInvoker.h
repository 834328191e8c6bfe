#pragma once

#include <mx/IComponent.h>

namespace mx {

// A factory registered in place of the component class it makes. It answers
// capability queries exactly as an instance of that class would.
class IComponentInvoker : public virtual IComponent {
public:
    // A new instance of the component class; the caller owns it.
    virtual IComponent* newComponentInstance() = 0;
};

} // namespace mx
