/*
 * Storage-independent part of a container: it owns one decider and empties itself by deleting what
 * removeFirst() hands out until that returns null.
 */
#include "mxm/mxmContainer.h"

mxmContainerInterface::~mxmContainerInterface() = default;

mxmContainer::mxmContainer() : m_decider(nullptr) {}

mxmContainer::~mxmContainer() {
    delete m_decider;
}

void mxmContainer::clear() {
    while (mxmObject* item = removeFirst()) {
        delete item;
    }
}

void mxmContainer::setDecider(mxmDecider* decider) {
    // Setting the current decider again must not delete it, or m_decider would dangle.
    if (decider == m_decider) {
        return;
    }
    delete m_decider;
    m_decider = decider;
}
