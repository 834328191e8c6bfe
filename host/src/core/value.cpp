// Typed values, their conversions, and the try-parse of booleans and integers.
#include "core/internal.hpp"

#include <cstring>
#include <new>

namespace vhost {

// Wraps a single string, boolean, 32-bit integer or 64-bit size in an object together with its
// kind and attributes, and converts between these kinds. The creating calls obtain a blank object
// from makeValue and then fill either its number or its string reference; the conversions switch
// on the stored kind to decide which of the two to read. String values are parsed on demand by the
// same parsers that serve the try-parse calls. A conversion that does not fit is an error, whereas
// a try-parse reports unreadable text through its flag and still succeeds.
const TypeInfo kValueType{"Value", &kObjectType, ValueKind::None, 0};

namespace {

// One value of a value kind. A string value holds a reference to its string.
class ValueObject final : public VObject {
public:
    ValueObject(const TypeInfo& kind, uint32_t valueAttributes)
        : VObject(kValueType), valueType(&kind), attributes(valueAttributes) {}

    VResult clone(VHandle* out) const override {
        auto* copy = newObject<ValueObject>(*valueType, attributes);
        if (copy == nullptr) {
            return outOfMemory();
        }
        copy->number = number;
        copy->string = string; // strings are immutable: sharing is a copy
        *out = copy;
        return 0;
    }

    // Kept by address, so the descriptor has to outlive the value.
    const TypeInfo* valueType;
    uint32_t attributes;
    // Boolean and Int32 values use the low 32 bits (as int32_t), Size all 64.
    uint64_t number = 0;
    // Filled for string values only, and may be null even there: VValueToString then hands back
    // null, while the other conversions read it as empty text, which does not parse.
    Ref string;
};

// Shared check of the calls that take a value. *r is written only when the result is null, and the
// caller then returns it as it stands.
ValueObject* asValue(VHandle h, const char* name, VResult* r) {
    auto* v = as<ValueObject>(h, kValueType);
    if (v == nullptr) {
        *r = (h == nullptr) ? nullArg(name) : wrongKind(name, kValueType);
    }
    return v;
}

// Strips spaces and tabs only, so a trailing line break stays and makes the parsers refuse the
// text. The result is a view into the caller's buffer.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Accepts exactly the words listed, in either case and with blanks around them: " On " gives 1.
// *out is written only on a match, which the callers rely on to keep their output unchanged on
// failure.
bool parseBoolean(std::string_view text, VBool* out) {
    static constexpr const char* kTrue[] = {"1", "true", "yes", "on"};
    static constexpr const char* kFalse[] = {"0", "false", "no", "off"};
    text = trim(text);
    // Captures text by reference, after trimming. Only the text is folded, so the words in the
    // tables have to stay in lower case.
    auto same = [&](const char* word) {
        const std::string_view w(word);
        if (w.size() != text.size()) {
            return false;
        }
        for (size_t i = 0; i < w.size(); ++i) {
            char c = text[i];
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (c != w[i]) {
                return false;
            }
        }
        return true;
    };
    for (const char* w : kTrue) {
        if (same(w)) {
            *out = 1;
            return true;
        }
    }
    for (const char* w : kFalse) {
        if (same(w)) {
            *out = 0;
            return true;
        }
    }
    return false;
}

// Reads an optional sign, an optional 0x prefix and then digits up to the end; anything else fails
// and leaves *out unwritten. For " -0x1F " the blanks go, the sign is noted, and the digits give 1
// and then 1 * 16 + 15 = 31, so the result is -31.
bool parseInt32(std::string_view text, int32_t* out) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    // Needs a character after the prefix. A bare "0x" therefore stays decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return false;
    }
    // The magnitude stays below 2^31 + 1 before each step, so the 64-bit
    // accumulator never overflows.
    uint64_t magnitude = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        magnitude = magnitude * base + digit;
        // 0x80000000 itself has to pass here, as it is the magnitude of -2147483648; the check
        // after the loop refuses it for numbers without a minus sign. Checking at each digit
        // bounds the next product, at most 0x80000000 * 16 + 15.
        if (magnitude > 0x80000000ull) {
            return false;
        }
    }
    if (!negative && magnitude > 0x7FFFFFFFull) {
        return false;
    }
    *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                    : static_cast<int32_t>(magnitude);
    return true;
}

VResult makeValue(const TypeInfo& kind, uint32_t attributes, ValueObject** out) {
    auto* v = newObject<ValueObject>(kind, attributes);
    if (v == nullptr) {
        return outOfMemory();
    }
    *out = v;
    return 0;
}

VResult notConvertible(const ValueObject* v, const char* target) {
    return setError(V_E_INVALID_ARG,
                    std::string("A ") + v->valueType->name + " value does not convert to " + target,
                    "h");
}

} // namespace
} // namespace vhost

using namespace vhost;

extern "C" {

V_API VResult VValueTypeOf(VHandle* phType) {
    return typeOf(kValueType, phType);
}

// Builds a value from raw bytes whose meaning comes from hType. All arguments but the string's
// kind are checked before anything is allocated, so those error paths have nothing to free.
V_API VResult VValueCreate(VHandle hType, const void* pData, size_t size, uint32_t count,
                           uint32_t attributes, VHandle* ph) {
    if (ph == nullptr) {
        return nullArg("ph");
    }
    *ph = nullptr;
    const TypeInfo* info = typeInfoOf(hType, "hType");
    if (info == nullptr) {
        // typeInfoOf signals failure only by a null pointer, so the code is taken from the last
        // recorded error.
        return VErrorGetLastCode();
    }
    if (info->valueKind == ValueKind::None) {
        return setError(V_E_INVALID_ARG, std::string(info->name) + " is not a value type", "hType");
    }
    if (pData == nullptr) {
        return nullArg("pData");
    }
    if (count != 1) {
        return setError(V_E_UNSUPPORTED, "Only single values are supported", "count");
    }
    // The copies below read a fixed number of bytes from pData, so the caller's size has to agree
    // with the kind first.
    if (size != info->valueSize) {
        return setError(V_E_INVALID_ARG,
                        "size " + std::to_string(size) + " is not the size of a " + info->name,
                        "size");
    }
    ValueObject* v = nullptr;
    if (const VResult r = makeValue(*info, attributes, &v); r < 0) {
        return r;
    }
    switch (info->valueKind) {
    case ValueKind::Handle: {
        VHandle h = nullptr;
        // pData points to a handle, not to the string itself. memcpy is used because pData need
        // not be aligned for the type read.
        std::memcpy(&h, pData, sizeof h);
        if (h != nullptr && as<StringObject>(h, kStringType) == nullptr) {
            // No handle to v has been given out yet, so it can be deleted directly.
            delete v;
            return wrongKind("pData", kStringType);
        }
        // The value takes a reference of its own; the caller keeps the one it had.
        v->string = Ref::share(h);
        break;
    }
    case ValueKind::Boolean:
    case ValueKind::Int32: {
        int32_t n = 0;
        std::memcpy(&n, pData, sizeof n);
        // Passing through uint32_t keeps the upper half zero: -1 is stored as 0x00000000FFFFFFFF,
        // and the conversions get -1 back by narrowing to 32 bits.
        v->number = static_cast<uint64_t>(static_cast<uint32_t>(n));
        break;
    }
    case ValueKind::Size:
        std::memcpy(&v->number, pData, sizeof v->number);
        break;
    case ValueKind::None:
        break;
    }
    *ph = v;
    return 0;
}

V_API VResult VValueCreateFromSizeType(uint64_t n, uint32_t attributes, VHandle* ph) {
    if (ph == nullptr) {
        return nullArg("ph");
    }
    ValueObject* v = nullptr;
    if (const VResult r = makeValue(kSizeType, attributes, &v); r < 0) {
        return r;
    }
    v->number = n;
    *ph = v;
    return 0;
}

// A null string is accepted and makes a string value that holds none. The calls that take raw
// characters differ: null text becomes an empty string there.
V_API VResult VValueCreateFromStringN(VHandle hString, uint32_t attributes, VHandle* ph) {
    if (ph == nullptr) {
        return nullArg("ph");
    }
    *ph = nullptr;
    if (hString != nullptr && as<StringObject>(hString, kStringType) == nullptr) {
        return wrongKind("hString", kStringType);
    }
    ValueObject* v = nullptr;
    if (const VResult r = makeValue(kStringType, attributes, &v); r < 0) {
        return r;
    }
    v->string = Ref::share(hString);
    *ph = v;
    return 0;
}

V_API VResult VValueCreateFromStringA(const char* text, uint32_t attributes, VHandle* ph) {
    if (ph == nullptr) {
        return nullArg("ph");
    }
    *ph = nullptr;
    VHandle s = nullptr;
    if (const VResult r = VStringCreateFromStrOrCharsA(text, -1, &s); r < 0) {
        return r;
    }
    const VResult r = VValueCreateFromStringN(s, attributes, ph);
    // On success the value holds its own reference, and on failure nobody needs the string, so the
    // local reference is dropped either way.
    release(s);
    return r;
}

V_API VResult VValueCreateFromStringW(const wchar_t* text, uint32_t attributes, VHandle* ph) {
    if (ph == nullptr) {
        return nullArg("ph");
    }
    *ph = nullptr;
    VHandle s = nullptr;
    if (const VResult r = VStringCreateFromStrOrCharsW(text, -1, &s); r < 0) {
        return r;
    }
    const VResult r = VValueCreateFromStringN(s, attributes, ph);
    release(s);
    return r;
}

V_API VResult VValueCreateFromBoolean(VBool b, uint32_t attributes, VHandle* ph) {
    if (ph == nullptr) {
        return nullArg("ph");
    }
    ValueObject* v = nullptr;
    if (const VResult r = makeValue(kBooleanType, attributes, &v); r < 0) {
        return r;
    }
    // Any nonzero input is stored as 1, so a later conversion to Int32 or Size gives 1 as well.
    v->number = b != 0 ? 1 : 0;
    *ph = v;
    return 0;
}

V_API VResult VValueCreateFromInt32(int32_t n, uint32_t attributes, VHandle* ph) {
    if (ph == nullptr) {
        return nullArg("ph");
    }
    ValueObject* v = nullptr;
    if (const VResult r = makeValue(kInt32Type, attributes, &v); r < 0) {
        return r;
    }
    v->number = static_cast<uint64_t>(static_cast<uint32_t>(n));
    *ph = v;
    return 0;
}

V_API VResult VValueGetType(VHandle hValue, VHandle* phType) {
    VResult r = 0;
    ValueObject* v = asValue(hValue, "hValue", &r);
    if (v == nullptr) {
        return r;
    }
    // Answers with the kind of the content, such as Int32, and not with the common type that all
    // value objects share.
    return typeOf(*v->valueType, phType);
}

V_API VResult VValueToString(VHandle h, uint32_t, intptr_t, VHandle* phString) {
    if (phString == nullptr) {
        return nullArg("phString");
    }
    *phString = nullptr;
    VResult r = 0;
    ValueObject* v = asValue(h, "h", &r);
    if (v == nullptr) {
        return r;
    }
    std::string text;
    switch (v->valueType->valueKind) {
    case ValueKind::Handle:
        // The string is shared, not copied, so the caller needs a reference of its own to release.
        retain(v->string.get());
        *phString = v->string.get();
        return 0;
    case ValueKind::Boolean:
        text = v->number != 0 ? "true" : "false";
        break;
    case ValueKind::Int32:
        // Narrowing first restores the sign; printing the stored number directly would turn -1
        // into 4294967295.
        text = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(v->number)));
        break;
    case ValueKind::Size:
        text = std::to_string(v->number);
        break;
    case ValueKind::None:
        return notConvertible(v, "String");
    }
    StringObject* s = newString(std::move(text));
    if (s == nullptr) {
        return V_E_OUT_OF_MEMORY;
    }
    *phString = s;
    return 0;
}

// Numbers convert by being nonzero, but strings only by the listed words: an Int32 value of 2 is
// true, while the string "2" is refused.
V_API VResult VValueToBoolean(VHandle h, uint32_t, intptr_t, VBool* pOut) {
    if (pOut == nullptr) {
        return nullArg("pOut");
    }
    VResult r = 0;
    ValueObject* v = asValue(h, "h", &r);
    if (v == nullptr) {
        return r;
    }
    switch (v->valueType->valueKind) {
    case ValueKind::Boolean:
    case ValueKind::Int32:
    case ValueKind::Size:
        *pOut = v->number != 0 ? 1 : 0;
        return 0;
    case ValueKind::Handle: {
        std::string text;
        // The result can be ignored, because the reference was checked to be a string or null when
        // the value was made.
        stringText(v->string.get(), "h", &text);
        if (parseBoolean(text, pOut)) {
            return 0;
        }
        break;
    }
    case ValueKind::None:
        break;
    }
    return notConvertible(v, "Boolean");
}

V_API VResult VValueToInt32(VHandle h, uint32_t, intptr_t, int32_t* pOut) {
    if (pOut == nullptr) {
        return nullArg("pOut");
    }
    VResult r = 0;
    ValueObject* v = asValue(h, "h", &r);
    if (v == nullptr) {
        return r;
    }
    switch (v->valueType->valueKind) {
    case ValueKind::Boolean:
    case ValueKind::Int32:
        *pOut = static_cast<int32_t>(static_cast<uint32_t>(v->number));
        return 0;
    case ValueKind::Size:
        // Larger sizes are refused instead of cut off: 2147483647 converts and 2147483648 does
        // not.
        if (v->number <= 0x7FFFFFFFull) {
            *pOut = static_cast<int32_t>(v->number);
            return 0;
        }
        break;
    case ValueKind::Handle: {
        std::string text;
        stringText(v->string.get(), "h", &text);
        if (parseInt32(text, pOut)) {
            return 0;
        }
        break;
    }
    case ValueKind::None:
        break;
    }
    return notConvertible(v, "Int32");
}

V_API VResult VValueToSizeType(VHandle h, uint32_t, intptr_t, uint64_t* pOut) {
    if (pOut == nullptr) {
        return nullArg("pOut");
    }
    VResult r = 0;
    ValueObject* v = asValue(h, "h", &r);
    if (v == nullptr) {
        return r;
    }
    switch (v->valueType->valueKind) {
    case ValueKind::Size:
    case ValueKind::Boolean:
        *pOut = v->number;
        return 0;
    case ValueKind::Int32: {
        // The sign has to be restored before the test, since the stored number is unsigned and -1
        // would pass as 4294967295.
        const auto n = static_cast<int32_t>(static_cast<uint32_t>(v->number));
        if (n >= 0) {
            *pOut = static_cast<uint64_t>(n);
            return 0;
        }
        break;
    }
    case ValueKind::Handle: {
        std::string text;
        stringText(v->string.get(), "h", &text);
        int32_t n = 0;
        // Text is read by the Int32 parser, so 2147483647 is the largest text that converts,
        // although a Size value can hold more. The local n keeps a negative result away from
        // *pOut.
        if (parseInt32(text, &n) && n >= 0) {
            *pOut = static_cast<uint64_t>(n);
            return 0;
        }
        break;
    }
    case ValueKind::None:
        break;
    }
    return notConvertible(v, "Size");
}

// Unreadable text, including that of a null handle, is no error: the call returns 0 with *pParsed
// at 0 and leaves *pValue alone, so a caller can preset a default. A handle of another kind does
// fail, and then neither output is written.
V_API VResult VBooleanTryParseN(VHandle hString, uint32_t, VBool* pValue, VBool* pParsed) {
    if (pValue == nullptr) {
        return nullArg("pValue");
    }
    if (pParsed == nullptr) {
        return nullArg("pParsed");
    }
    std::string text;
    if (!stringText(hString, "hString", &text)) {
        return V_E_INVALID_ARG;
    }
    VBool b = 0;
    *pParsed = parseBoolean(text, &b) ? 1 : 0;
    if (*pParsed != 0) {
        *pValue = b;
    }
    return 0;
}

// Follows the same contract as VBooleanTryParseN. Text out of range, such as "2147483648", counts
// as not parsed and is not clamped.
V_API VResult VInt32TryParseN(VHandle hString, uint32_t, int32_t* pValue, VBool* pParsed) {
    if (pValue == nullptr) {
        return nullArg("pValue");
    }
    if (pParsed == nullptr) {
        return nullArg("pParsed");
    }
    std::string text;
    if (!stringText(hString, "hString", &text)) {
        return V_E_INVALID_ARG;
    }
    int32_t n = 0;
    *pParsed = parseInt32(text, &n) ? 1 : 0;
    if (*pParsed != 0) {
        *pValue = n;
    }
    return 0;
}

} // extern "C"
