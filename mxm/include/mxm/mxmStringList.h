// A list that holds owned mxmString copies only.
#pragma once

#include "mxm/mxmList.h"
#include "mxm/mxmString.h"

// Every constructor installs an mxmStringDecider, so adding anything but an
// mxmString through the generic add(mxmObject*) is the terminal failure
// "type mismatch while adding to list.mxmList". Adding a string by value
// always adds a new copy.
class mxmStringList : public mxmList {
public:
    mxmStringList();
    // A list with one copy of s.
    explicit mxmStringList(const mxmString& s);
    // Copies of all strings of other, in order.
    mxmStringList(const mxmStringList& other);
    // Deletes this list's strings, then copies other's; nothing when given
    // itself.
    mxmStringList& operator=(const mxmStringList& other);
    ~mxmStringList() override;

    // The generic append: takes ownership of a heap mxmString.
    using mxmList::add;
    // Appends a copy of s.
    void add(const mxmString& s);

    // The string at index (0-based), by reference. A negative index counts
    // as 0; when index is not below size(), empty strings are appended until
    // the list has index + 1 elements.
    mxmString& operator[](int index);

    // A new list: copies of this list's strings, then a copy of s.
    mxmStringList followedBy(const mxmString& s) const;
    // All elements in order, separated by separator when it is not empty;
    // "" (not null) for an empty list.
    mxmString join(const mxmString& separator) const;
    // Whether some element equals s.
    bool contains(const mxmString& s) const;
    // How many elements of other (each occurrence counted) this list
    // contains.
    int countContained(const mxmStringList& other) const;
    // True for an empty list; else whether other contains every element of
    // this list.
    bool isSubsetOf(const mxmStringList& other) const;
    // Keeps the first occurrence of each distinct string, order unchanged.
    void removeDuplicates();

private:
    // The string held by node (always an mxmString: the decider ensures it).
    static const mxmString& stringAt(const Node* node);
};
