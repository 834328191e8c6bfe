// The library's nullable 8-bit string.
#pragma once

#include "mxm/mxmObject.h"
#include "mxm/mxmSmartHandle.h"

class mxmStringList;

// A heap-held, NUL-terminated sequence of 8-bit characters that may also be
// null (hold no text). Null and empty behave alike in length, comparison and
// output (length 0, equal to each other, text() is ""); only isNull() tells
// them apart.
//
// Invariant: m_text is null or an owned buffer of exactly length() + 1
// bytes. Every change of content frees the old buffer and allocates a new
// one; buffers are never shared and the length is never cached.
class mxmString : public mxmObject {
public:
    // The empty string "" (not null).
    mxmString();
    // A copy of s. Callers pass literals or existing texts; a null s is
    // taken as "" rather than crashing.
    mxmString(const char* s);
    // Decimal text of value ("%d"). Explicit so that a char or a number is
    // never turned into a string by accident.
    explicit mxmString(int value);
    // A copy of a null string is null.
    mxmString(const mxmString& other);
    ~mxmString() override;

    // Nothing when other is this string; else a copy of other's text, or
    // null when other is null.
    mxmString& operator=(const mxmString& other);
    // A copy of s (not null); a null s is taken as "".
    mxmString& operator=(const char* s);
    // Appends other (null counts as empty); a null string becomes a copy of
    // other, or the empty string when other is null too.
    mxmString& operator+=(const mxmString& other);

    bool isNull() const { return m_text == nullptr; }
    // Number of characters, counted on each call; 0 for null.
    int length() const;
    // Frees the text; the string becomes null.
    void setNull();
    // The characters; "" for null. Valid until the string changes.
    const char* text() const;

    // True when needle is null or empty; false when this string is shorter
    // than needle; else whether needle occurs as a substring.
    bool contains(const mxmString& needle) const;
    // Strips, from both ends, every character that occurs in characters. A
    // null or empty string or character set leaves the string unchanged; a
    // string made only of such characters becomes empty (not null).
    void trim(const mxmString& characters);
    // The tokens between separators, each trimmed with trimCharacters when
    // that is not empty; empty tokens are dropped. The handle is the sole
    // owner of the new list.
    mxm::smart<mxmStringList> split(const mxmString& separators,
                                    const mxmString& trimCharacters) const;
    // A new list holding copies of this string and of other, in that order.
    mxmStringList followedBy(const mxmString& other) const;

private:
    // Replaces the buffer with a fresh copy of the length bytes at s followed
    // by a NUL.
    void assign(const char* s, int length);

    char* m_text; // owned; null for the null string
};

// a followed by b; a null operand counts as empty; never null.
mxmString operator+(const mxmString& a, const mxmString& b);
// Byte-wise equality; null equals null and equals "".
bool operator==(const mxmString& a, const mxmString& b);

// mxmString's split() and followedBy() return mxmStringList, which is built
// on mxmString; completing it here means every user of mxmString.h can call
// them.
#include "mxm/mxmStringList.h"
