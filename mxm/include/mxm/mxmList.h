// Owning doubly linked list, the iterator interfaces and the list iterator.
#pragma once

#include <cstdint>

#include "mxm/mxmContainer.h"
#include "mxm/mxmObject.h"

class mxmIteratorInterface : public mxmInterface {
public:
    ~mxmIteratorInterface() override;
    virtual void reset() = 0;
    virtual mxmObject* next() = 0;
};

class mxmBidirectionalIteratorInterface : public mxmIteratorInterface {
public:
    ~mxmBidirectionalIteratorInterface() override;
    virtual mxmObject* previous() = 0;
};

class mxmMutableBidirectionalIteratorInterface : public mxmBidirectionalIteratorInterface {
public:
    ~mxmMutableBidirectionalIteratorInterface() override;
    // Unlinks the current item and returns it; the caller owns it.
    virtual mxmObject* remove() = 0;
};

// A list of heap objects that it owns: clear() and the destructor delete
// them through their virtual destructors. Append, removeFirst() and removal
// through an iterator are constant time; size() is constant time.
//
// Invariant: m_sentinel.next is the first node and m_sentinel.previous the
// last; an empty list's sentinel points to itself both ways; m_count equals
// the number of nodes.
class mxmList : public mxmContainer {
public:
    class Iterator;

    mxmList();
    ~mxmList() override;

    // Guarded append, taking ownership of item: a null item is the terminal
    // failure "can't add null-item!" (with the list), an item the decider
    // rejects the terminal failure "type mismatch while adding to
    // list.mxmList" (with no object). On failure the caller keeps the item.
    void add(mxmObject* item) override;
    mxmObject* removeFirst() override;
    int size() const override;

protected:
    struct Node {
        Node* previous;
        Node* next;
        mxmObject* item; // owned by the list while linked
    };

    Node* sentinel() { return &m_sentinel; }
    const Node* sentinel() const { return &m_sentinel; }
    // Unlinks node, frees it and returns its item (now owned by the caller).
    mxmObject* unlink(Node* node);

private:
    Node m_sentinel;
    std::int32_t m_count;
};

// Walks a list in both directions and can unlink items. The sentinel stands
// for the position before the first and after the last item; once a step
// runs off either end the ended flag is set and every step yields null until
// reset(). The iterator does not own the list, which must outlive it and not
// be changed other than through this iterator while it is used.
class mxmList::Iterator : public mxmObject, public mxmMutableBidirectionalIteratorInterface {
public:
    // Positioned before the first item. list may be null: every operation
    // then yields null.
    explicit Iterator(mxmList* list);
    ~Iterator() override;

    void reset() override;
    mxmObject* next() override;
    mxmObject* previous() override;
    // Null before the first or after the last item. Otherwise unlinks the
    // current item and returns it (the caller owns it); the node before it
    // becomes current, so the following next() yields the item after it.
    mxmObject* remove() override;

protected:
    mxmList* m_list; // not owned, may be null
    mxmList::Node* m_current;
    bool m_ended;
};
