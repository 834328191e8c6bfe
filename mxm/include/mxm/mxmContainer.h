// The generic container interface and the decider-holding container base.
#pragma once

#include "mxm/mxmObject.h"

class mxmContainerInterface : public mxmInterface {
public:
    ~mxmContainerInterface() override;
    // The container takes ownership of item.
    virtual void add(mxmObject* item) = 0;
    // Unlinks the first item and returns it (the caller owns it); null when
    // the container is empty.
    virtual mxmObject* removeFirst() = 0;
    // Deletes every item.
    virtual void clear() = 0;
    virtual int size() const = 0;
};

class mxmContainer : public mxmObject, public mxmContainerInterface {
public:
    mxmContainer();
    // Deletes the decider. Subclasses holding items clear before this runs.
    ~mxmContainer() override;
    // Owns items (through subclasses) and the decider: not copyable here;
    // subclasses that can copy their items define their own copies.
    mxmContainer(const mxmContainer&) = delete;
    mxmContainer& operator=(const mxmContainer&) = delete;

    // removeFirst() and delete the result until removeFirst() returns null.
    void clear() override;

    // Deletes the previous decider and takes ownership of decider (may be
    // null: accept everything).
    void setDecider(mxmDecider* decider);
    const mxmDecider* decider() const { return m_decider; }

private:
    mxmDecider* m_decider; // owned, may be null
};
