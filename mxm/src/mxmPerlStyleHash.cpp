/*
 * Maps string keys to string values in a list that keeps insertion order, finding a key by walking
 * from the front. A null value marks an entry as absent: counting, iterating and printing skip it.
 * Indexing an unknown key appends such an entry and hands out its value, so the entry comes to
 * life when the caller assigns to it.
 */
#include "mxm/mxmPerlStyleHash.h"

#include "mxm/mxmException.h"

namespace {

// A default mxmString is empty but not null, so the null state has to be set explicitly.
mxmString nullString() {
    mxmString s;
    s.setNull();
    return s;
}

} // namespace

mxmPerlStyleHash::KeyValuePair::KeyValuePair(const mxmString& key, const mxmString& value)
    : m_key(new mxmString(key)), m_value(new mxmString(value)) {}

mxmPerlStyleHash::KeyValuePair::KeyValuePair(const KeyValuePair& other)
    : mxmObject(other), m_key(new mxmString(*other.m_key)), m_value(new mxmString(*other.m_value)) {
}

// Copies the text into the existing strings, so both pointers stay owned by this pair and
// self-assignment is harmless.
mxmPerlStyleHash::KeyValuePair&
mxmPerlStyleHash::KeyValuePair::operator=(const KeyValuePair& other) {
    *m_key = *other.m_key;
    *m_value = *other.m_value;
    return *this;
}

mxmPerlStyleHash::KeyValuePair::~KeyValuePair() {
    delete m_key;
    delete m_value;
}

mxmPerlStyleHash::KeyValuePairDecider::~KeyValuePairDecider() = default;

bool mxmPerlStyleHash::KeyValuePairDecider::decide(const mxmObject* item) const {
    return isA<KeyValuePair>(item);
}

mxmPerlStyleHash::Iterator::Iterator(mxmPerlStyleHash* map) : mxmList::Iterator(map) {}

mxmPerlStyleHash::Iterator::~Iterator() = default;

// Steps over absent entries; a null result means the end.
mxmObject* mxmPerlStyleHash::Iterator::next() {
    while (mxmObject* item = mxmList::Iterator::next()) {
        // The map's decider lets only pairs in.
        if (!static_cast<KeyValuePair*>(item)->value().isNull()) {
            return item;
        }
    }
    return nullptr;
}

mxmPerlStyleHash::mxmPerlStyleHash() {
    setDecider(new KeyValuePairDecider());
}

mxmPerlStyleHash::mxmPerlStyleHash(const mxmPerlStyleHash& other) : mxmPerlStyleHash() {
    copyEntriesOf(other);
}

mxmPerlStyleHash& mxmPerlStyleHash::operator=(const mxmPerlStyleHash& other) {
    // Without this test, self-assignment would clear the source before copying it.
    if (&other != this) {
        clear();
        copyEntriesOf(other);
    }
    return *this;
}

mxmPerlStyleHash::~mxmPerlStyleHash() = default;

mxmPerlStyleHash::KeyValuePair& mxmPerlStyleHash::pairAt(const Node* node) {
    return *static_cast<KeyValuePair*>(node->item);
}

// Makes new pairs in the same order, absent entries included.
void mxmPerlStyleHash::copyEntriesOf(const mxmPerlStyleHash& other) {
    for (const Node* node = other.sentinel()->next; node != other.sentinel(); node = node->next) {
        mxmList::add(new KeyValuePair(pairAt(node)));
    }
}

// Takes over the item: its key and value are copied into an entry of the map, then the item is
// deleted. A null item fails the cast and ends in the terminal failure as well.
void mxmPerlStyleHash::add(mxmObject* item) {
    auto* pair = dynamic_cast<KeyValuePair*>(item);
    if (pair == nullptr) {
        mxmTerminalFailure("type mismatch while adding.", this);
    }
    const mxmString key(pair->key());
    // Otherwise indexing would find the old entry and keep its place. With keys a, b, adding a
    // again gives b, a.
    remove(key);
    // Indexing re-creates the entry at the end of the order.
    (*this)[key] = pair->value();
    delete pair;
}

int mxmPerlStyleHash::size() const {
    int count = 0;
    for (const Node* node = sentinel()->next; node != sentinel(); node = node->next) {
        if (!pairAt(node).value().isNull()) {
            ++count;
        }
    }
    return count;
}

// The reference points into the stored pair. Assign to it before looking up another key: if h["a"]
// is left null, a lookup of "b" that passes it deletes that pair.
mxmString& mxmPerlStyleHash::operator[](const mxmString& key) {
    Node* node = sentinel()->next;
    while (node != sentinel()) {
        Node* following = node->next;
        KeyValuePair& pair = pairAt(node);
        // Tested before the purge, so an absent entry for the wanted key is reused rather than
        // deleted.
        if (pair.key() == key) {
            return pair.value();
        }
        // Lookups purge the absent entries they pass.
        if (pair.value().isNull()) {
            delete unlink(node);
        }
        node = following;
    }
    auto* created = new KeyValuePair(key, nullString());
    mxmList::add(created);
    return created->value();
}

// Can stop at the first match because add and indexing keep keys unique. An unknown key has no
// effect.
void mxmPerlStyleHash::remove(const mxmString& key) {
    for (Node* node = sentinel()->next; node != sentinel(); node = node->next) {
        if (pairAt(node).key() == key) {
            delete unlink(node);
            return;
        }
    }
}

mxmString mxmPerlStyleHash::toString(const mxmString& separator,
                                     const mxmString& assignment) const {
    mxmString result;
    // A flag rather than the list position, since leading entries may be skipped: a=1, b null, c=3
    // gives "a=1, c=3" with separator ", " and assignment "=".
    bool first = true;
    for (const Node* node = sentinel()->next; node != sentinel(); node = node->next) {
        const KeyValuePair& pair = pairAt(node);
        if (pair.value().isNull()) {
            continue;
        }
        if (!first) {
            result += separator;
        }
        result += pair.key() + assignment + pair.value();
        first = false;
    }
    return result;
}
