// Strings: immutable UTF-8 texts with their wide form, and the formatter.
#include "core/internal.hpp"

#include <cstdarg>
#include <cwchar>
#include <new>

#include <string.h>

namespace vhost {

namespace {

// Appends one code point as one to four bytes: the lead byte carries the length and the top bits,
// each following byte six more. U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = 0xFFFD; // not a Unicode scalar value
    }
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A negative length means the text ends at its terminator. A null text has length 0 whatever
// length says.
size_t wideLength(const wchar_t* text, ptrdiff_t length) {
    if (text == nullptr) {
        return 0;
    }
    return length < 0 ? std::wcslen(text) : static_cast<size_t>(length);
}

} // namespace

// Treats each wchar_t as one complete code point, so surrogate halves are not joined; each becomes
// U+FFFD. With an explicit length, embedded zeros are kept.
std::string toUtf8(const wchar_t* text, ptrdiff_t length) {
    std::string out;
    const size_t n = wideLength(text, length);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        appendUtf8(out, static_cast<char32_t>(text[i]));
    }
    return out;
}

std::wstring toWide(std::string_view utf8) {
    // Decodes UTF-8; every malformed or overlong sequence becomes U+FFFD and
    // decoding resumes at the next byte, so any byte string converts.
    std::wstring out;
    // Each byte yields at most one wide character, so this is enough for any input and the buffer
    // never has to move.
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        int extra = 0;
        char32_t c = 0;
        // Smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
        // to 0, below 0x80, and is rejected.
        char32_t minimum = 0;
        if (b0 < 0x80) {
            c = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            extra = 1;
            c = b0 & 0x1F;
            minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2;
            c = b0 & 0x0F;
            minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3;
            c = b0 & 0x07;
            minimum = 0x10000;
        } else {
            // A continuation byte without a lead, or a byte from F8 up, cannot start a sequence.
            out.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        // The sequence must fit: its last byte is at i + extra.
        bool ok = i + static_cast<size_t>(extra) < utf8.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]);
            if ((b & 0xC0) != 0x80) {
                ok = false;
            } else {
                // Each continuation byte adds six bits: C3 A9 starts with c = 3 and ends with 3 *
                // 64 + 0x29 = 0xE9.
                c = (c << 6) | (b & 0x3F);
            }
        }
        if (!ok || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(L'\xFFFD');
            // Skips only the lead byte, so a broken sequence does not swallow the valid text after
            // it: E2 41 gives U+FFFD and then 'A'.
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(c));
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

// explicit_bzero, unlike a plain memset, is not dropped by the compiler when the memory is not
// read again.
void wipeBytes(void* p, size_t n) {
    if (p != nullptr && n != 0) {
        ::explicit_bzero(p, n);
    }
}

// Must overwrite before clearing, since clear() changes only the length and leaves the old
// characters in the buffer.
void wipe(std::string& s) {
    // capacity() + 1: the terminator's byte is part of the buffer too.
    wipeBytes(s.data(), s.capacity() + 1);
    s.clear();
}

void wipe(std::wstring& s) {
    // capacity() counts characters, so it is scaled to bytes.
    wipeBytes(s.data(), (s.capacity() + 1) * sizeof(wchar_t));
    s.clear();
}

// wide is built from the member utf8, because the parameter has been moved from by then. Members
// initialise in declaration order, so utf8 has to stay declared before wide.
StringObject::StringObject(std::string text)
    : VObject(kStringType), utf8(std::move(text)), wide(toWide(utf8)) {}

// Zeroes both forms, as each holds the full text.
StringObject::~StringObject() {
    // An object under destruction is no longer const.
    wipe(const_cast<std::string&>(utf8));
    wipe(const_cast<std::wstring&>(wide));
}

// Builds an independent object from the text. *out is written only on success.
VResult StringObject::clone(VHandle* out) const {
    StringObject* copy = newString(utf8);
    if (copy == nullptr) {
        return V_E_OUT_OF_MEMORY;
    }
    *out = copy;
    return 0;
}

// Reports the lack of memory itself and returns null, so callers only pass on V_E_OUT_OF_MEMORY.
StringObject* newString(std::string utf8) {
    auto* s = newObject<StringObject>(std::move(utf8));
    if (s == nullptr) {
        outOfMemory();
    }
    return s;
}

// A null handle reads as the empty text and succeeds; callers that must refuse null check it
// first. For another kind of object the error is recorded and *out stays unchanged.
bool stringText(VHandle h, const char* paramName, std::string* out) {
    if (h == nullptr) {
        out->clear();
        return true;
    }
    auto* s = as<StringObject>(h, kStringType);
    if (s == nullptr) {
        wrongKind(paramName, kStringType);
        return false;
    }
    *out = s->utf8;
    return true;
}

// Drops every '|' and keeps the rest in order: "a|b||c" becomes "abc".
std::string stripMarks(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    for (char c : name) {
        if (c != '|') {
            key.push_back(c);
        }
    }
    return key;
}

} // namespace vhost

using namespace vhost;

namespace {

// Leaves *ph alone on failure, so callers set it to null beforehand.
VResult handOut(std::string text, VHandle* ph) {
    StringObject* s = newString(std::move(text));
    if (s == nullptr) {
        return V_E_OUT_OF_MEMORY;
    }
    *ph = s;
    return 0;
}

// Compares bytes and folds only A to Z, so accented letters must match exactly even with
// ignoreCase. Folding never changes the length, which makes the size test valid in both modes.
bool asciiEqual(std::string_view a, std::string_view b, bool ignoreCase) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (ignoreCase) {
            x = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
            y = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

V_API VResult VStringSet(VHandle source, VHandle* pField) {
    // Checked before the assignment, so a handle of another kind never reaches the field. Null is
    // passed on.
    if (source != nullptr && as<StringObject>(source, kStringType) == nullptr) {
        return wrongKind("source", kStringType);
    }
    return VObjectSet(source, pField);
}

V_API VResult VStringClone(VHandle h, VHandle* pOut) {
    if (pOut == nullptr) {
        return nullArg("pOut");
    }
    *pOut = nullptr;
    std::string text;
    if (!stringText(h, "h", &text)) {
        return V_E_INVALID_ARG;
    }
    // A null handle clones to null, not to an empty string object.
    return h == nullptr ? 0 : handOut(std::move(text), pOut);
}

// A null text is allowed with a zero or negative length and gives an empty string; with a positive
// length it is an error.
V_API VResult VStringCreateFromStrOrCharsW(const wchar_t* text, ptrdiff_t length, VHandle* ph) {
    if (ph == nullptr) {
        return nullArg("ph");
    }
    *ph = nullptr;
    if (text == nullptr && length > 0) {
        return nullArg("text");
    }
    return handOut(toUtf8(text, length), ph);
}

// Stores the bytes as given, without checking that they are UTF-8. Malformed sequences are
// replaced only in the wide form.
V_API VResult VStringCreateFromStrOrCharsA(const char* text, ptrdiff_t length, VHandle* ph) {
    if (ph == nullptr) {
        return nullArg("ph");
    }
    *ph = nullptr;
    // Handled apart because measuring the length or building a std::string needs a real pointer.
    if (text == nullptr) {
        if (length > 0) {
            return nullArg("text");
        }
        return handOut(std::string(), ph);
    }
    const size_t n =
        length < 0 ? std::char_traits<char>::length(text) : static_cast<size_t>(length);
    return handOut(std::string(text, n), ph);
}

V_API VResult VStringCreateWrapperW(const wchar_t* text, ptrdiff_t length,
                                    VStringWrapperStorage* pStorage, VHandle* ph) {
    if (pStorage == nullptr) {
        return nullArg("pStorage");
    }
    const VResult r = VStringCreateFromStrOrCharsW(text, length, ph);
    // *ph is read only after success, which a null ph cannot reach. The storage receives the same
    // handle as the caller, not a second string.
    pStorage->reserved[0] = (r < 0) ? nullptr : *ph;
    return r;
}

// Converts the wide text and compares in UTF-8. A null handle equals an empty or null text, and on
// an error *pEqual is not written.
V_API VResult VStringEqualsStrOrCharsW(VHandle h, const wchar_t* text, ptrdiff_t length,
                                       uint32_t flags, VBool* pEqual) {
    if (pEqual == nullptr) {
        return nullArg("pEqual");
    }
    std::string mine;
    if (!stringText(h, "h", &mine)) {
        return V_E_INVALID_ARG;
    }
    *pEqual = asciiEqual(mine, toUtf8(text, length), (flags & V_STRING_IGNORE_CASE) != 0) ? 1 : 0;
    return 0;
}

// Null and an empty string count as equal.
V_API VResult VStringEqualsN(VHandle a, VHandle b, uint32_t flags, VBool* pEqual) {
    if (pEqual == nullptr) {
        return nullArg("pEqual");
    }
    std::string x;
    std::string y;
    if (!stringText(a, "a", &x) || !stringText(b, "b", &y)) {
        return V_E_INVALID_ARG;
    }
    *pEqual = asciiEqual(x, y, (flags & V_STRING_IGNORE_CASE) != 0) ? 1 : 0;
    return 0;
}

// Cannot report an error: a null handle or an object of another kind counts as empty.
V_API VBool VStringIsEmpty(VHandle h) {
    auto* s = as<StringObject>(h, kStringType);
    return (s == nullptr || s->utf8.empty()) ? 1 : 0;
}

// Takes the variable arguments strictly in placeholder order: "{AS}:{I32}" with "a" and 5 gives
// "a:5". Their types cannot be checked, so the caller must match them to the format. A literal '{'
// is written as "{{".
V_API VResult VStringFormatA(VHandle* ph, const char* format, ...) {
    if (ph == nullptr) {
        return nullArg("ph");
    }
    *ph = nullptr;
    if (format == nullptr) {
        return nullArg("format");
    }
    std::string out;
    va_list args;
    va_start(args, format);
    VResult r = 0;
    const std::string_view f(format);
    for (size_t i = 0; i < f.size() && r == 0;) {
        if (f[i] != '{') {
            out.push_back(f[i++]);
            continue;
        }
        const std::string_view rest = f.substr(i);
        if (rest.starts_with("{{")) {
            out.push_back('{');
            i += 2;
        } else if (rest.starts_with("{AS}")) {
            const char* text = va_arg(args, const char*);
            // A null text argument adds nothing but still uses up its placeholder.
            if (text != nullptr) {
                out += text;
            }
            i += 4;
        } else if (rest.starts_with("{NS}")) {
            VHandle h = va_arg(args, VHandle);
            std::string text;
            if (!stringText(h, "{NS}", &text)) {
                // Ends the loop through its r == 0 condition instead of returning, so that va_end
                // still runs.
                r = V_E_INVALID_ARG;
            }
            out += text;
            i += 4;
        } else if (rest.starts_with("{I32}")) {
            const int32_t n = va_arg(args, int32_t);
            out += std::to_string(n);
            i += 5;
        } else {
            // Has to stop here: without knowing the argument's type, the later ones could not be
            // read correctly.
            r = setError(V_E_INVALID_ARG,
                         "Unknown placeholder at offset " + std::to_string(i) + " of the format",
                         "format");
        }
    }
    va_end(args);
    if (r < 0) {
        return r;
    }
    return handOut(std::move(out), ph);
}

// Hands out a pointer into the object, not a copy, so it is valid only while the string lives.
// Null is an error here, as there is no object to point into. The length matters for texts with
// embedded zeros.
V_API VResult VStringGetBufferA(VHandle h, size_t* pLength, const char** pBytes) {
    if (pBytes == nullptr) {
        return nullArg("pBytes");
    }
    if (h == nullptr) {
        return nullArg("h");
    }
    auto* s = as<StringObject>(h, kStringType);
    if (s == nullptr) {
        return wrongKind("h", kStringType);
    }
    *pBytes = s->utf8.c_str();
    if (pLength != nullptr) {
        *pLength = s->utf8.size();
    }
    return 0;
}

// The length counts wide characters, not bytes: a string holding only U+00E9 has length 1 here and
// 2 in VStringGetBufferA.
V_API VResult VStringGetBufferW(VHandle h, size_t* pLength, const wchar_t** pChars) {
    if (pChars == nullptr) {
        return nullArg("pChars");
    }
    if (h == nullptr) {
        return nullArg("h");
    }
    auto* s = as<StringObject>(h, kStringType);
    if (s == nullptr) {
        return wrongKind("h", kStringType);
    }
    *pChars = s->wide.c_str();
    if (pLength != nullptr) {
        *pLength = s->wide.size();
    }
    return 0;
}

} // extern "C"
