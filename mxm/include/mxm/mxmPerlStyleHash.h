// A small string-to-string map, held as an ordered list of key/value pairs.
#pragma once

#include "mxm/mxmList.h"
#include "mxm/mxmObject.h"
#include "mxm/mxmString.h"

// Keys are looked up by linear search (the maps in use hold a few entries).
// An entry whose value string is null is absent: it counts for nothing in
// size(), iteration and toString(), and lookups purge it when they pass it.
class mxmPerlStyleHash : public mxmList {
public:
    // One entry. Owns its key and value strings.
    class KeyValuePair : public mxmObject {
    public:
        // Copies of key and value (a null value makes an absent entry).
        KeyValuePair(const mxmString& key, const mxmString& value);
        KeyValuePair(const KeyValuePair& other);
        KeyValuePair& operator=(const KeyValuePair& other);
        ~KeyValuePair() override;

        mxmString& key() { return *m_key; }
        const mxmString& key() const { return *m_key; }
        mxmString& value() { return *m_value; }
        const mxmString& value() const { return *m_value; }

    private:
        mxmString* m_key;   // owned, never null
        mxmString* m_value; // owned, never null; a null string means absent
    };

    // Accepts KeyValuePair items only.
    class KeyValuePairDecider : public mxmTypeDecider {
    public:
        ~KeyValuePairDecider() override;
        bool decide(const mxmObject* item) const override;
    };

    // Walks the entries that have a value, in order; items are KeyValuePair.
    class Iterator : public mxmList::Iterator {
    public:
        explicit Iterator(mxmPerlStyleHash* map);
        ~Iterator() override;
        // Steps until an entry with a value or the end.
        mxmObject* next() override;
    };

    mxmPerlStyleHash();
    // Copies every entry (absent ones too), in order.
    mxmPerlStyleHash(const mxmPerlStyleHash& other);
    mxmPerlStyleHash& operator=(const mxmPerlStyleHash& other);
    ~mxmPerlStyleHash() override;

    // item must be a KeyValuePair, else the terminal failure "type mismatch
    // while adding." (with the map; the caller keeps the item). The pair's
    // key is removed, its value copied into a new entry at the end of the
    // order, and the pair is deleted.
    void add(mxmObject* item) override;
    // Number of entries with a value (linear).
    int size() const override;

    // The value string of key, by reference, created (absent, null) at the
    // end when missing. Absent entries passed on the way are deleted.
    mxmString& operator[](const mxmString& key);
    // Deletes the first entry with key, if any.
    void remove(const mxmString& key);
    // "key" + assignment + "value" for each entry with a value, in order,
    // with separator between them; "" for none.
    mxmString toString(const mxmString& separator, const mxmString& assignment) const;

private:
    static KeyValuePair& pairAt(const Node* node);
    void copyEntriesOf(const mxmPerlStyleHash& other);
};
