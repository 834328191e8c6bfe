// Capability answers shared by each component class and its invoker, so that
// an instance and its invoker are indistinguishable to a capability query.
#pragma once

#include <initializer_list>

#include <mxm/mxmSmartHandle.h>
#include <mxm/mxmString.h>
#include <mxm/mxmStringList.h>

namespace mx::detail {

// A new list of `names` in order (at least two); the handle is its only owner.
inline mxm::smart<mxmStringList> capabilityList(std::initializer_list<const char*> names) {
    const char* const* name = names.begin();
    mxmStringList list = mxmString(name[0]).followedBy(mxmString(name[1]));
    for (const char* const* rest = name + 2; rest != names.end(); ++rest)
        list = list.followedBy(mxmString(*rest));
    return mxm::smart<mxmStringList>(new mxmStringList(list));
}

// The one-element list `componentName` for the key "_id" (exact comparison),
// an empty list for every other key, "_obsoletes" included.
inline mxm::smart<mxmStringList> capabilityValues(const mxmString& key, const char* componentName) {
    if (key == mxmString("_id"))
        return mxm::smart<mxmStringList>(new mxmStringList(mxmString(componentName)));
    return mxm::smart<mxmStringList>(new mxmStringList());
}

} // namespace mx::detail
