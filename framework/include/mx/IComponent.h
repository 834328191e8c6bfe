#pragma once

#include <mx/IInterface.h>
#include <mxm/mxm.h>

namespace mx {

// What the framework asks of everything it registers: which capabilities the
// object offers and which values it declares for each of them.
class IComponent : public virtual IInterface {
public:
    // A new list of the capability identifiers: by convention the component's
    // own name, "IComponent", the interfaces it implements, "IErrorState" last.
    // The returned handle is the list's only owner.
    virtual mxm::smart<mxmStringList> enumerateCapabilities() = 0;

    // A new list of the values declared for `key`; empty when there are none.
    // Reserved keys: "_id" (exactly one value: the component's name) and
    // "_obsoletes" (names of components this one makes obsolete).
    virtual mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) = 0;
};

} // namespace mx
