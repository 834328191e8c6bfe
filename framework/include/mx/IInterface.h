#pragma once

namespace mx {

// Root of every framework and pipeline interface. It carries nothing but the
// virtual destructor, so that whoever owns an object through any of its
// interfaces can destroy it through that interface.
//
// All interfaces derive from their bases virtually: a component that
// implements several interfaces sharing a base holds that base once, and a
// cast between any two of its interfaces is unambiguous.
class IInterface {
public:
    virtual ~IInterface() = default;

protected:
    IInterface() = default;
    IInterface(const IInterface&) = default;
    IInterface& operator=(const IInterface&) = default;
};

} // namespace mx
