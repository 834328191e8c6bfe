#include "mxm/mxmObject.h"

#include "mxm/mxmString.h"

// Out-of-line destructors anchor each class's vtable and type information in
// this library.
mxmObject::~mxmObject() = default;
mxmInterface::~mxmInterface() = default;
mxmDecider::~mxmDecider() = default;
mxmTypeDecider::~mxmTypeDecider() = default;
mxmStringDecider::~mxmStringDecider() = default;

bool mxmTypeDecider::decide(const mxmObject* item) const {
    return isA<mxmObject>(item);
}

bool mxmStringDecider::decide(const mxmObject* item) const {
    return isA<mxmString>(item);
}
