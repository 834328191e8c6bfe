/*
 * Keeps an ordered list of strings, storing a heap copy of each one added. Walks start after the
 * sentinel node and end on reaching it again, so an empty list needs no special case. The set-like
 * queries compare by text and search linearly.
 */
#include "mxm/mxmStringList.h"

// The other constructors delegate here so that the decider is in place before their first add.
mxmStringList::mxmStringList() {
    setDecider(new mxmStringDecider());
}

mxmStringList::mxmStringList(const mxmString& s) : mxmStringList() {
    add(s);
}

mxmStringList::mxmStringList(const mxmStringList& other) : mxmStringList() {
    for (const Node* node = other.sentinel()->next; node != other.sentinel(); node = node->next) {
        add(stringAt(node));
    }
}

mxmStringList& mxmStringList::operator=(const mxmStringList& other) {
    // Self-assignment would otherwise clear the strings about to be copied.
    if (&other == this) {
        return *this;
    }
    clear();
    for (const Node* node = other.sentinel()->next; node != other.sentinel(); node = node->next) {
        add(stringAt(node));
    }
    return *this;
}

mxmStringList::~mxmStringList() = default;

const mxmString& mxmStringList::stringAt(const Node* node) {
    return *static_cast<const mxmString*>(node->item);
}

void mxmStringList::add(const mxmString& s) {
    mxmList::add(new mxmString(s));
}

// A negative index means 0, and an index past the end fills the list with empty strings: [2] on a
// list of one adds two. Even a read can therefore lengthen the list.
mxmString& mxmStringList::operator[](int index) {
    if (index < 0) {
        index = 0;
    }
    while (size() <= index) {
        add(mxmString());
    }
    Node* node = sentinel()->next;
    for (int i = 0; i < index; ++i) {
        node = node->next;
    }
    return *static_cast<mxmString*>(node->item);
}

mxmStringList mxmStringList::followedBy(const mxmString& s) const {
    mxmStringList list(*this);
    list.add(s);
    return list;
}

mxmString mxmStringList::join(const mxmString& separator) const {
    mxmString result;
    const bool withSeparator = separator.length() > 0;
    for (const Node* node = sentinel()->next; node != sentinel(); node = node->next) {
        // Puts the separator before every string but the first, so none trails.
        if (withSeparator && node != sentinel()->next) {
            result += separator;
        }
        result += stringAt(node);
    }
    return result;
}

bool mxmStringList::contains(const mxmString& s) const {
    for (const Node* node = sentinel()->next; node != sentinel(); node = node->next) {
        if (stringAt(node) == s) {
            return true;
        }
    }
    return false;
}

// Counts the strings of other, repeats included: {a, b} against {a, a, c} gives 2.
int mxmStringList::countContained(const mxmStringList& other) const {
    int count = 0;
    for (const Node* node = other.sentinel()->next; node != other.sentinel(); node = node->next) {
        if (contains(stringAt(node))) {
            ++count;
        }
    }
    return count;
}

bool mxmStringList::isSubsetOf(const mxmStringList& other) const {
    if (size() == 0) {
        return true;
    }
    // Repeats count on both sides of the comparison, so {a, a} is a subset of {a}.
    return other.countContained(*this) == size();
}

// The first occurrence keeps its place: b, a, b becomes b, a. Collected in a second list, so this
// one is not changed during the walk.
void mxmStringList::removeDuplicates() {
    mxmStringList kept;
    for (const Node* node = sentinel()->next; node != sentinel(); node = node->next) {
        if (!kept.contains(stringAt(node))) {
            kept.add(stringAt(node));
        }
    }
    *this = kept;
}
