/*
 * Keeps items in a doubly linked ring closed by a sentinel node that carries no item. add() links
 * at the tail, while removeFirst() and the iterator's remove() both go through unlink(), which
 * keeps links and count in step. Removed items pass to the caller, who must delete them; items
 * still linked die with the list.
 */
#include "mxm/mxmList.h"

#include "mxm/mxmException.h"

mxmIteratorInterface::~mxmIteratorInterface() = default;
mxmBidirectionalIteratorInterface::~mxmBidirectionalIteratorInterface() = default;
mxmMutableBidirectionalIteratorInterface::~mxmMutableBidirectionalIteratorInterface() = default;

// An empty list is the sentinel linked to itself, so linking and unlinking need no special case
// for either end.
mxmList::mxmList() : m_sentinel{&m_sentinel, &m_sentinel, nullptr}, m_count(0) {}

mxmList::~mxmList() {
    // Items go before the decider (deleted by ~mxmContainer). clear() is
    // called as mxmContainer::clear so that it uses this class's
    // removeFirst() even while a subclass is being torn down.
    mxmContainer::clear();
}

void mxmList::add(mxmObject* item) {
    // Both checks throw before anything is linked, so a rejected item stays with the caller and
    // the list is unchanged.
    if (item == nullptr) {
        mxmTerminalFailure("can't add null-item!", this);
    }
    const mxmDecider* itemDecider = decider();
    if (itemDecider != nullptr && !itemDecider->decide(item)) {
        mxmTerminalFailure("type mismatch while adding to list.mxmList", nullptr);
    }
    Node* last = m_sentinel.previous;
    Node* node = new Node{last, &m_sentinel, item};
    last->next = node;
    m_sentinel.previous = node;
    ++m_count;
}

mxmObject* mxmList::removeFirst() {
    if (m_sentinel.next == &m_sentinel) {
        return nullptr;
    }
    return unlink(m_sentinel.next);
}

int mxmList::size() const {
    return m_count;
}

// Frees the node only, not its item. The node must never be the sentinel, which is a member and
// not heap-allocated; both callers check this first.
mxmObject* mxmList::unlink(Node* node) {
    node->previous->next = node->next;
    node->next->previous = node->previous;
    mxmObject* item = node->item;
    delete node;
    --m_count;
    return item;
}

mxmList::Iterator::Iterator(mxmList* list)
    : m_list(list), m_current(list != nullptr ? list->sentinel() : nullptr), m_ended(false) {}

mxmList::Iterator::~Iterator() = default;

void mxmList::Iterator::reset() {
    if (m_list == nullptr) {
        return;
    }
    m_current = m_list->sentinel();
    m_ended = false;
}

mxmObject* mxmList::Iterator::next() {
    if (m_list == nullptr || m_ended) {
        return nullptr;
    }
    mxmList::Node* node = m_current->next;
    // Reaching the sentinel ends the walk in both directions: next() and previous() return null
    // until reset().
    if (node == m_list->sentinel()) {
        m_current = node;
        m_ended = true;
        return nullptr;
    }
    m_current = node;
    return node->item;
}

mxmObject* mxmList::Iterator::previous() {
    if (m_list == nullptr || m_ended) {
        return nullptr;
    }
    mxmList::Node* node = m_current->previous;
    if (node == m_list->sentinel()) {
        m_current = node;
        m_ended = true;
        return nullptr;
    }
    m_current = node;
    return node->item;
}

mxmObject* mxmList::Iterator::remove() {
    if (m_list == nullptr || m_current == m_list->sentinel()) {
        return nullptr;
    }
    // Stepping back keeps the iterator off the freed node and lets next() continue correctly: with
    // A, B, C and B current, remove() returns B and next() then gives C.
    mxmList::Node* before = m_current->previous;
    mxmObject* item = m_list->unlink(m_current);
    m_current = before;
    return item;
}
