// Shared handles: handles that refer to the same object form a handle group,
// and the last handle to leave the group deletes the object.
#pragma once

#include "mxm/mxmObject.h"

// Optional lock of a handle group. The handle code calls lock() before and
// unlock() after touching the group's ring. Nothing in this module creates
// one: without a lock, handles of one group must not be used from several
// threads at once.
class mxmSmartHandleLockInterface : public mxmInterface {
public:
    ~mxmSmartHandleLockInterface() override;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

// The untyped part of a handle. All handles of a group are linked into a
// ring through m_previous/m_next and hold the same object (each seen through
// its own handle type) and the same lock.
//
// Default state: alone in its ring, no object, no lock. Invariant: exactly
// one handle of a group deletes the object, the last one to release().
class mxmSmartHandleCore : public mxmObject {
public:
    mxmSmartHandleCore();
    // The handle must be in the default state (every mxm::smart<T>
    // destructor releases first); otherwise this is the terminal failure
    // "subclass implementation missing or incomplete.", and since no
    // exception can leave a destructor the process ends.
    ~mxmSmartHandleCore() override;
    // A handle's identity is its ring position: copying is the business of
    // the typed subclass (which joins the group instead).
    mxmSmartHandleCore(const mxmSmartHandleCore&) = delete;
    mxmSmartHandleCore& operator=(const mxmSmartHandleCore&) = delete;

    // This handle must be in the default state, else the terminal failure
    // "non-default-state handle attempted to join handle group!". If other
    // holds an object, this handle joins other's group directly before other
    // and holds object (when not null) or else other's object; joining a
    // handle without object leaves this handle in the default state. With
    // lockHeld the caller already holds other's group lock.
    void joinGroup(const mxmSmartHandleCore& other, void* object, bool lockHeld);
    // Leaves the group: the last handle deletes the object (and the lock when
    // the group owns it). Afterwards this handle is in the default state.
    void release();
    // When this handle is alone in its group: forgets the object without
    // deleting it (the caller takes it over) and returns true. Else returns
    // false and changes nothing.
    bool detach();
    bool isNull() const { return m_object == nullptr; }

protected:
    // Deletes m_object through the handle type's virtual destructor.
    virtual void deleteObject() = 0;

    void* objectPointer() const { return m_object; }
    // Starts a new group of one around object (may be null) with an
    // optional lock; the handle must be in the default state.
    void holdAlone(void* object, mxmSmartHandleLockInterface* lock, bool ownsLock);
    void lockGroup() const;
    void unlockGroup() const;

private:
    bool isAlone() const { return m_next == this; }
    bool isDefaultState() const;

    // The ring links change when other handles join or leave, also through a
    // const reference to this handle.
    mutable const mxmSmartHandleCore* m_previous;
    mutable const mxmSmartHandleCore* m_next;
    void* m_object;                      // owned by the group, may be null
    mxmSmartHandleLockInterface* m_lock; // shared by the group, may be null
    bool m_ownsLock;                     // the group deletes m_lock with its last handle
};

namespace mxm {

// A handle to a T. T needs a virtual destructor when objects are deleted
// through a base class (mx::IComponent and mxmObject have one).
template <class T>
class smart : public mxmSmartHandleCore {
public:
    smart() = default;
    // Holds object alone and becomes its owner.
    smart(T* object) { holdAlone(object, nullptr, false); }
    // Holds object alone with a group lock; when ownsLock the last handle of
    // the group deletes the lock too.
    smart(T* object, mxmSmartHandleLockInterface* lock, bool ownsLock) {
        holdAlone(object, lock, ownsLock);
    }
    // Joins other's group.
    smart(const smart& other) : mxmSmartHandleCore() { joinGroup(other, nullptr, false); }
    // Joins source's group holding dynamic_cast<T*>(source object); a failed
    // cast gives a null handle and leaves source untouched.
    template <class A>
    explicit smart(const smart<A>& source) : mxmSmartHandleCore() {
        source.lockGroup();
        T* cast = dynamic_cast<T*>(source.get());
        if (cast != nullptr) {
            joinGroup(source, cast, true);
        }
        source.unlockGroup();
    }
    ~smart() override { release(); }

    // Releases, then holds object alone. Assigning the object this handle
    // already holds changes nothing (releasing first would delete it).
    smart& operator=(T* object) {
        if (object != nullptr && object == get()) {
            return *this;
        }
        release();
        holdAlone(object, nullptr, false);
        return *this;
    }
    // Releases, then joins other's group.
    smart& operator=(const smart& other) {
        if (&other != this) {
            release();
            joinGroup(other, nullptr, false);
        }
        return *this;
    }

    // The held object (null for none); the group keeps owning it.
    T* get() const { return static_cast<T*>(objectPointer()); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    explicit operator bool() const { return !isNull(); }

protected:
    void deleteObject() override { delete get(); }

private:
    template <class U>
    friend class smart;
};

} // namespace mxm
