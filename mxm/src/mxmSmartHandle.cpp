/*
 * Shares one object among several handles by linking them into a ring instead of counting
 * references. A handle that is alone in its ring is the last one, and its release deletes the
 * object. A handle enters a group through holdAlone or joinGroup, both of which demand the default
 * state, and release brings it back there. An optional lock, common to the group, guards changes
 * to the ring.
 */
#include "mxm/mxmSmartHandle.h"

#include "mxm/mxmException.h"

mxmSmartHandleLockInterface::~mxmSmartHandleLockInterface() = default;

mxmSmartHandleCore::mxmSmartHandleCore()
    : m_previous(this), m_next(this), m_object(nullptr), m_lock(nullptr), m_ownsLock(false) {}

mxmSmartHandleCore::~mxmSmartHandleCore() {
    if (!isDefaultState()) {
        // Unreachable through mxm::smart<T>, whose destructor releases. The
        // throw cannot leave a destructor: the process ends after the line.
        mxmTerminalFailure("subclass implementation missing or incomplete.", this);
    }
}

bool mxmSmartHandleCore::isDefaultState() const {
    return isAlone() && m_object == nullptr && m_lock == nullptr;
}

void mxmSmartHandleCore::lockGroup() const {
    if (m_lock != nullptr) {
        m_lock->lock();
    }
}

void mxmSmartHandleCore::unlockGroup() const {
    if (m_lock != nullptr) {
        m_lock->unlock();
    }
}

void mxmSmartHandleCore::holdAlone(void* object, mxmSmartHandleLockInterface* lock, bool ownsLock) {
    if (!isDefaultState()) {
        mxmTerminalFailure("non-default-state handle attempted to join handle group!", this);
    }
    m_object = object;
    m_lock = lock;
    m_ownsLock = lock != nullptr && ownsLock;
}

// Pass lockHeld as true when the caller already holds the group's lock. Joining a handle without
// an object leaves this one in the default state.
void mxmSmartHandleCore::joinGroup(const mxmSmartHandleCore& other, void* object, bool lockHeld) {
    if (!isDefaultState()) {
        mxmTerminalFailure("non-default-state handle attempted to join handle group!", this);
    }
    // other's lock stays the group's lock while we hold it; remember it so
    // that the same lock is unlocked.
    mxmSmartHandleLockInterface* groupLock = other.m_lock;
    if (!lockHeld && groupLock != nullptr) {
        groupLock->lock();
    }
    if (other.m_object != nullptr) {
        // Link in directly before other.
        m_next = &other;
        m_previous = other.m_previous;
        other.m_previous->m_next = this;
        // Must come last of the four links, as the lines above still need the old neighbour.
        other.m_previous = this;
        m_object = object != nullptr ? object : other.m_object;
        m_lock = other.m_lock;
        m_ownsLock = other.m_ownsLock;
    }
    if (!lockHeld && groupLock != nullptr) {
        groupLock->unlock();
    }
}

void mxmSmartHandleCore::release() {
    // Kept in a local because the member is cleared before the unlock.
    mxmSmartHandleLockInterface* groupLock = m_lock;
    mxmSmartHandleLockInterface* lockToDelete = nullptr;
    if (groupLock != nullptr) {
        groupLock->lock();
    }
    if (isAlone()) {
        if (m_object != nullptr) {
            deleteObject();
        }
        if (m_ownsLock) {
            // Deleted only after the unlock below, since a lock must not be destroyed while held.
            lockToDelete = groupLock;
        }
    } else {
        // The neighbours close the gap, and the object lives on with them.
        m_previous->m_next = m_next;
        m_next->m_previous = m_previous;
    }
    m_previous = this;
    m_next = this;
    m_object = nullptr;
    m_lock = nullptr;
    m_ownsLock = false;
    if (groupLock != nullptr) {
        groupLock->unlock();
    }
    delete lockToDelete;
}

// Gives up the object without deleting it, but only for a sole holder; otherwise returns false and
// changes nothing. The lock stays with the handle until release.
bool mxmSmartHandleCore::detach() {
    lockGroup();
    const bool alone = isAlone();
    if (alone) {
        m_object = nullptr;
    }
    unlockGroup();
    return alone;
}
