/*
 * Holds text in a heap buffer of its own that ends in NUL. A null pointer is a separate null
 * state, which text() and length() present as "" and 0, so comparing and joining treat null like
 * empty. New text is stored through assign, which copies before it frees and therefore accepts
 * pointers into the old buffer. The length is not stored but measured on each request.
 */
#include "mxm/mxmString.h"

#include <cstdio>
#include <cstring>

#include "mxm/mxmStringList.h"

namespace {

int countLength(const char* s) {
    return s == nullptr ? 0 : static_cast<int>(std::strlen(s));
}

bool isIn(char c, const char* set) {
    // strchr would also find the terminating NUL; c is never NUL here.
    return c != '\0' && std::strchr(set, c) != nullptr;
}

} // namespace

// The pointer must be null before assign, which deletes whatever it holds.
mxmString::mxmString() : m_text(nullptr) {
    assign("", 0);
}

mxmString::mxmString(const char* s) : m_text(nullptr) {
    // A null s gives an empty string, not a null one.
    assign(s, countLength(s));
}

mxmString::mxmString(int value) : m_text(nullptr) {
    // "-2147483648" is 11 characters; 16 leaves room for the NUL.
    char digits[16];
    const int written = std::snprintf(digits, sizeof digits, "%d", value);
    assign(digits, written);
}

mxmString::mxmString(const mxmString& other) : mxmObject(other), m_text(nullptr) {
    // Skipping assign leaves the copy null, like its source.
    if (!other.isNull()) {
        assign(other.m_text, other.length());
    }
}

mxmString::~mxmString() {
    delete[] m_text;
}

mxmString& mxmString::operator=(const mxmString& other) {
    if (&other == this) {
        return *this;
    }
    if (other.isNull()) {
        setNull();
    } else {
        assign(other.m_text, other.length());
    }
    return *this;
}

mxmString& mxmString::operator=(const char* s) {
    // s may be this string's own buffer: assign() copies before it frees.
    assign(s, countLength(s));
    return *this;
}

// The sum is complete before the old text goes, so s += s works. The result is not null even if
// both operands were.
mxmString& mxmString::operator+=(const mxmString& other) {
    *this = *this + other;
    return *this;
}

void mxmString::assign(const char* s, int length) {
    // Allocate and copy first, so that s may point into the old buffer.
    const auto size = static_cast<std::size_t>(length);
    // If this throws, the old text is still in place.
    char* fresh = new char[size + 1];
    // s may be null when the length is 0, and memcpy must not get a null pointer.
    if (size > 0) {
        std::memcpy(fresh, s, size);
    }
    fresh[size] = '\0';
    delete[] m_text;
    m_text = fresh;
}

int mxmString::length() const {
    return countLength(m_text);
}

void mxmString::setNull() {
    delete[] m_text;
    m_text = nullptr;
}

const char* mxmString::text() const {
    return m_text == nullptr ? "" : m_text;
}

bool mxmString::contains(const mxmString& needle) const {
    const int needleLength = needle.length();
    // An empty or null needle is found in any string, even a null one.
    if (needleLength == 0) {
        return true;
    }
    if (length() < needleLength) {
        return false;
    }
    return std::strstr(text(), needle.text()) != nullptr;
}

// Strips from both ends each character that occurs in the set: "--a-b-" with "-" becomes "a-b".
// Text made up of such characters alone becomes empty.
void mxmString::trim(const mxmString& characters) {
    if (length() == 0 || characters.length() == 0) {
        return;
    }
    const char* set = characters.text();
    const char* begin = m_text;
    const char* end = m_text + length();
    while (begin < end && isIn(*begin, set)) {
        ++begin;
    }
    // Never past the first kept character.
    while (end > begin && isIn(end[-1], set)) {
        --end;
    }
    assign(begin, static_cast<int>(end - begin));
}

// Each separator character cuts on its own, and empty tokens are dropped: "a,,b" at "," gives a
// and b. Without separators the whole text is one token.
mxm::smart<mxmStringList> mxmString::split(const mxmString& separators,
                                           const mxmString& trimCharacters) const {
    mxm::smart<mxmStringList> result(new mxmStringList());
    if (length() == 0) {
        return result;
    }
    const char* set = separators.text();
    mxmString remainder(*this);
    bool anotherPass = true;
    while (anotherPass) {
        // Removes leading separators, so the scan below starts on a token.
        remainder.trim(separators);
        mxmString token;
        anotherPass = false;
        if (remainder.length() > 0) {
            const char* start = remainder.text();
            const char* cut = start;
            while (*cut != '\0' && !isIn(*cut, set)) {
                ++cut;
            }
            // Has to precede the change of remainder, because start and cut point into its buffer.
            token.assign(start, static_cast<int>(cut - start));
            if (*cut != '\0') {
                remainder = mxmString(cut + 1);
                anotherPass = true;
            }
        }
        if (trimCharacters.length() > 0) {
            token.trim(trimCharacters);
        }
        // Trimming may have emptied the token: "a, ,b" cut at "," and trimmed of spaces gives a
        // and b.
        if (token.length() > 0) {
            result->add(token);
        }
    }
    return result;
}

mxmStringList mxmString::followedBy(const mxmString& other) const {
    mxmStringList list(*this);
    list.add(other);
    return list;
}

mxmString operator+(const mxmString& a, const mxmString& b) {
    const std::size_t lengthA = static_cast<std::size_t>(a.length());
    const std::size_t lengthB = static_cast<std::size_t>(b.length());
    // Built in one buffer; the result is never null.
    char* joined = new char[lengthA + lengthB + 1];
    std::memcpy(joined, a.text(), lengthA);
    std::memcpy(joined + lengthA, b.text(), lengthB);
    joined[lengthA + lengthB] = '\0';
    mxmString result(joined);
    delete[] joined;
    return result;
}

// Compares bytes, so case matters, and a null string equals an empty one.
bool operator==(const mxmString& a, const mxmString& b) {
    return std::strcmp(a.text(), b.text()) == 0;
}
