// Objects, errors, strings, values, bags, lists and queues of VCore.
#include "VCore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests the VCore library through its C interface: reference-counted objects, the per-thread last
// error, zeroed memory, strings, typed values, parameter and property bags, and the list and queue
// containers. Most tests create handles, call one group of functions and compare result codes,
// out-parameters and reference counts, which refs reads. The creator of a handle owns one
// reference, and containers and values add their own, so the order of releases is part of what is
// checked. Lists and queues live in caller storage and go through init, use and dispose.
// HostParameterBag builds a set of parameter descriptors once per test and supplies helpers that
// read converted values back.
uint32_t refs(VHandle h) {
    uint32_t n = 0;
    EXPECT_EQ(VObjectGetRefCount(h, &n), 0);
    return n;
}

// The length -1 makes the library measure the text up to its terminator. The caller owns the
// returned reference.
VHandle str(const wchar_t* text) {
    VHandle h = nullptr;
    EXPECT_EQ(VStringCreateFromStrOrCharsW(text, -1, &h), 0);
    return h;
}

// Returns a copy, so the result stays valid after the handle is released.
std::string text(VHandle h) {
    const char* bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(VStringGetBufferA(h, &length, &bytes), 0);
    return std::string(bytes, length);
}

// ------------------------------------------------------------- objects

TEST(HostObjects, ReferenceCountsAndSetReleases) {
    VHandle s = str(L"x");
    ASSERT_EQ(refs(s), 1u);

    VHandle field = nullptr;
    // VObjectSet treats the field as an owning slot: it takes a reference to the new object and
    // releases the one held before. The field must therefore start as null or as a valid handle.
    ASSERT_EQ(VObjectSet(s, &field), 0);
    EXPECT_EQ(field, s);
    EXPECT_EQ(refs(s), 2u);
    // Setting the same object again keeps exactly one reference for the field.
    ASSERT_EQ(VObjectSet(field, &field), 0);
    EXPECT_EQ(refs(s), 2u);
    // Setting null is how a field gives up its reference; it also clears the pointer.
    ASSERT_EQ(VObjectSet(nullptr, &field), 0);
    EXPECT_EQ(field, nullptr);
    EXPECT_EQ(refs(s), 1u);

    VHandle got = nullptr;
    ASSERT_EQ(VObjectGet(s, &got), 0);
    EXPECT_EQ(refs(s), 2u);
    VObjectUnref(got);
    VObjectUnref(s); // the last release frees (the leak checker sees it otherwise)
    EXPECT_EQ(VObjectUnref(nullptr), 0);
}

TEST(HostObjects, CountsAreThreadSafe) {
    VHandle s = str(L"shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread makes 20000 balanced pairs of get and unref. The reference held by the main
        // thread keeps the object alive meanwhile, so a lost update shows up as a final count
        // other than 1.
        threads.emplace_back([s] {
            for (int i = 0; i < 20000; ++i) {
                VHandle mine = nullptr;
                VObjectGet(s, &mine);
                VObjectUnref(mine);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(refs(s), 1u);
    VObjectUnref(s);
}

TEST(HostObjects, ArraysOfReferences) {
    VHandle a = str(L"a");
    VHandle b = str(L"b");
    VHandle source[2] = {a, b};
    VHandle* copy = nullptr;
    uint32_t count = 0;
    // The callee allocates the copy and takes one reference per element, so a and b go from 1 to
    // 2.
    ASSERT_EQ(VObjectGetArray(source, 2, &copy, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(copy[0], a);
    EXPECT_EQ(copy[1], b);
    EXPECT_EQ(refs(a), 2u);
    ASSERT_EQ(VObjectUnrefArray(copy, count), 0); // frees the array too
    EXPECT_EQ(refs(a), 1u);
    EXPECT_EQ(refs(b), 1u);

    VHandle clone = nullptr;
    // A clone is a separate object with equal text, not another reference to the same one, and
    // needs its own release.
    ASSERT_EQ(VObjectClone(a, &clone), 0);
    EXPECT_NE(clone, a);
    EXPECT_EQ(text(clone), "a");
    VObjectUnref(clone);
    VObjectUnref(a);
    VObjectUnref(b);
}

TEST(HostObjects, KindsAreChecked) {
    VHandle s = str(L"not a type");
    size_t size = 0;
    // A valid handle of the wrong kind is refused, and the error names the offending parameter.
    EXPECT_EQ(VTypeGetValueSize(s, &size), V_E_INVALID_ARG);
    EXPECT_STREQ(VErrorGetLastParameterA(), "hType");
    VBool is = 0;
    // The type is passed as the function that yields it, not as a type handle.
    ASSERT_EQ(VObjectIsOfType(s, VStringTypeOf, &is), 0);
    EXPECT_EQ(is, 1);
    ASSERT_EQ(VObjectIsOfType(s, VBooleanTypeOf, &is), 0);
    EXPECT_EQ(is, 0);
    EXPECT_EQ(VObjectReset(s), V_E_NOT_SUPPORTED);
    VObjectUnref(s);
}

// ------------------------------------------------------------- errors

TEST(HostErrors, SettersRecordAndReturnTheCode) {
    // The setter returns the code it was given, so a failing function can record the error and
    // return it in one statement.
    EXPECT_EQ(VErrorSetLastW(-11, L"phDevice is NULL", L"phDevice", 0, 0, 0), -11);
    EXPECT_EQ(VErrorGetLastCode(), -11);
    EXPECT_STREQ(VErrorGetLastMessageA(), "phDevice is NULL");
    EXPECT_STREQ(VErrorGetLastParameterA(), "phDevice");

    // A null message falls back to the standard text of the code, and a null parameter clears the
    // name left by the call before.
    EXPECT_EQ(VErrorSetLastMPNA(-5, nullptr, nullptr, 0, 0, 0), -5);
    EXPECT_STREQ(VErrorGetLastMessageA(), VErrorGetCodeTextA(-5));
    EXPECT_STREQ(VErrorGetLastParameterA(), "");

    // Host calls report a null out-pointer the way the module does.
    EXPECT_EQ(VStringCreateFromStrOrCharsW(L"x", -1, nullptr), V_E_NULL_POINTER);
    EXPECT_STREQ(VErrorGetLastMessageA(), "ph is NULL");
    EXPECT_STREQ(VErrorGetLastParameterA(), "ph");
}

TEST(HostErrors, LastErrorIsPerThreadAndTravelsAsAnObject) {
    // Sets an error on this thread first, so that a worker's error leaking across threads would
    // overwrite a known text.
    VErrorSetLastW(-1, L"main thread", nullptr, 0, 0, 0);
    VHandle fromWorker = nullptr;
    std::thread worker([&] {
        EXPECT_EQ(VErrorGetLastCode(), 0); // a new thread starts clean
        VErrorSetLastW(-14, L"Cannot connect", L"hAddress", 0, 0, 0);
        // Captures the worker's error as an object, which outlives the thread. Reading fromWorker
        // is sound only after the join.
        EXPECT_EQ(VErrorGetLastEx(0, &fromWorker), 0);
    });
    worker.join();
    EXPECT_STREQ(VErrorGetLastMessageA(), "main thread");

    // Installs the captured error on this thread and returns its code, here -14, while the flag is
    // stored with it.
    EXPECT_EQ(VErrorSetLastEx(fromWorker, V_ERROR_FLAG_FOREIGN_THREAD), -14);
    EXPECT_EQ(VErrorGetLastCode(), -14);
    EXPECT_STREQ(VErrorGetLastMessageA(), "Cannot connect");
    EXPECT_STREQ(VErrorGetLastParameterA(), "hAddress");
    EXPECT_EQ(VErrorGetLastFlags(), V_ERROR_FLAG_FOREIGN_THREAD);

    VResult code = 0;
    ASSERT_EQ(VErrorGetCode(fromWorker, &code), 0);
    EXPECT_EQ(code, -14);
    VObjectUnref(fromWorker);

    EXPECT_EQ(VErrorSetLastEx(nullptr, 4), V_E_NULL_POINTER);
    EXPECT_EQ(VErrorReport(-1), 0);
}

// ------------------------------------------------------------- memory

TEST(HostMemory, ZeroFillAndOverflow) {
    unsigned char* p = nullptr;
    // 4 elements of 16 bytes make the 64 bytes checked below.
    ASSERT_EQ(VCAllocArray(4, 16, &p), 0);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(p[i], 0);
    }
    VFree(p);
    ASSERT_EQ(VCAlloc(3, &p), 0);
    EXPECT_EQ(p[0] | p[1] | p[2], 0);
    VFree(p);
    // The product does not fit in size_t, so the request has to fail instead of wrapping. p still
    // holds the freed address from before, which makes the null check below prove that a failure
    // clears the out-pointer.
    EXPECT_EQ(VCAllocArray(SIZE_MAX / 2, 3, &p), V_E_OUT_OF_MEMORY);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(VFree(nullptr), 0);
}

// ------------------------------------------------------------- strings

TEST(HostStrings, WideAndUtf8) {
    // The four characters take 1, 2, 3 and 4 bytes in UTF-8, which covers each encoded length.
    VHandle s = str(L"a\u00e4\u20ac\U0001F600");
    EXPECT_EQ(text(s), "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
    const wchar_t* wide = nullptr;
    size_t length = 0;
    ASSERT_EQ(VStringGetBufferW(s, &length, &wide), 0);
    // Counts wchar_t units, not bytes. The last character fits in one unit only because wchar_t
    // has 32 bits here; with 16 bits it would need two.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::wstring(wide), L"a\u00e4\u20ac\U0001F600");

    // Invalid UTF-8 never fails: each bad byte becomes U+FFFD.
    VHandle bad = nullptr;
    // 0xC3 opens a two-byte sequence, but "(" cannot continue it, so only the first byte is
    // replaced and "(" survives. 0xFF is not valid anywhere in UTF-8.
    ASSERT_EQ(VStringCreateFromStrOrCharsA("x\xC3(\xFF", -1, &bad), 0);
    ASSERT_EQ(VStringGetBufferW(bad, &length, &wide), 0);
    EXPECT_EQ(std::wstring(wide), L"x\uFFFD(\uFFFD");

    VHandle part = nullptr;
    // An explicit length takes just the first 6 characters and leaves out the "1".
    ASSERT_EQ(VStringCreateFromStrOrCharsW(L"Camera1", 6, &part), 0);
    EXPECT_EQ(text(part), "Camera");

    VObjectUnref(s);
    VObjectUnref(bad);
    VObjectUnref(part);
}

TEST(HostStrings, EqualityEmptinessAndWrappers) {
    VHandle s = str(L"Camera");
    VBool equal = 0;
    ASSERT_EQ(VStringEqualsStrOrCharsW(s, L"Camera", -1, 0, &equal), 0);
    EXPECT_EQ(equal, 1);
    ASSERT_EQ(VStringEqualsStrOrCharsW(s, L"camera", -1, 0, &equal), 0);
    EXPECT_EQ(equal, 0);
    ASSERT_EQ(VStringEqualsStrOrCharsW(s, L"camera", -1, V_STRING_IGNORE_CASE, &equal), 0);
    EXPECT_EQ(equal, 1);
    // The length limits the text argument: 6 characters of "Cameras" are "Camera", hence equal.
    ASSERT_EQ(VStringEqualsStrOrCharsW(s, L"Cameras", 6, 0, &equal), 0);
    EXPECT_EQ(equal, 1);
    // A null handle counts as the empty string, in comparisons as well as in VStringIsEmpty below.
    ASSERT_EQ(VStringEqualsStrOrCharsW(nullptr, L"", -1, 0, &equal), 0);
    EXPECT_EQ(equal, 1);

    VHandle empty = str(L"");
    EXPECT_NE(VStringIsEmpty(nullptr), 0);
    EXPECT_NE(VStringIsEmpty(empty), 0);
    EXPECT_EQ(VStringIsEmpty(s), 0);

    VStringWrapperStorage storage;
    VHandle wrapped = nullptr;
    {
        // The inner scope destroys the source text before the wrapper is read.
        std::wstring temporary = L"UseMxP|E|G";
        ASSERT_EQ(VStringCreateWrapperW(temporary.c_str(), -1, &storage, &wrapped), 0);
    }
    EXPECT_EQ(text(wrapped), "UseMxP|E|G"); // outlives the text it was made from

    VHandle field = nullptr;
    EXPECT_EQ(VStringSet(s, &field), 0);
    EXPECT_EQ(refs(s), 2u);
    EXPECT_EQ(VStringSet(nullptr, &field), 0);
    EXPECT_EQ(field, nullptr);
    VHandle type = nullptr;
    // Type handles from the TypeOf functions are used in these tests without a release.
    VStringTypeOf(&type);
    EXPECT_EQ(VStringSet(type, &field), V_E_INVALID_ARG); // not a string

    VObjectUnref(s);
    VObjectUnref(empty);
    // Setting null releases the wrapper's reference and clears the variable.
    VStringSet(nullptr, &wrapped);
}

TEST(HostStrings, FormatPlaceholders) {
    VHandle channel = str(L"right");
    VHandle h = nullptr;
    // {AS} takes a narrow C string, {NS} a string handle and {I32} an int32_t, matched to the
    // arguments by position.
    ASSERT_EQ(VStringFormatA(&h,
                             "GET /control/faststream.jpg?stream={AS}&camera={NS}&fps={I32}"
                             "&error=current HTTP/1.0\r\n\r\n",
                             "MxPEG", channel, int32_t{20}),
              0);
    EXPECT_EQ(text(h), "GET /control/faststream.jpg?stream=MxPEG&camera=right&fps=20"
                       "&error=current HTTP/1.0\r\n\r\n");
    VObjectUnref(h);

    // The casts give each null the type its placeholder expects; both print as nothing. "{{"
    // yields a single "{". The minimum is written as a subtraction because 2147483648 is not an
    // int literal and the minus sign is a separate operator.
    ASSERT_EQ(VStringFormatA(&h, "{I32}|{I32}|{{|{AS}|{NS}", int32_t{-2147483647 - 1}, int32_t{0},
                             static_cast<const char*>(nullptr), static_cast<VHandle>(nullptr)),
              0);
    EXPECT_EQ(text(h), "-2147483648|0|{||");
    VObjectUnref(h);

    // An unknown placeholder and an unterminated one both fail the call, and the output handle is
    // null afterwards instead of the released one.
    EXPECT_EQ(VStringFormatA(&h, "{XY}"), V_E_INVALID_ARG);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(VStringFormatA(&h, "{AS"), V_E_INVALID_ARG);
    VObjectUnref(channel);
}

// ------------------------------------------------------------- values

TEST(HostValues, TryParseTable) {
    struct Case {
        // Surrounding blanks are dropped, but a blank inside, as in "4 2", makes the text invalid.
        const wchar_t* text;
        VBool boolParsed;
        // Has meaning only when boolParsed is 1; intValue depends on intParsed in the same way.
        VBool boolValue;
        VBool intParsed;
        int32_t intValue;
    };
    // Only "1" and "0" parse as both types. One past either limit must be refused, not wrapped:
    // 2147483647 parses and 2147483648 does not.
    const Case cases[] = {
        {L"1", 1, 1, 1, 1},
        {L"0", 1, 0, 1, 0},
        {L"true", 1, 1, 0, 0},
        {L" FALSE\t", 1, 0, 0, 0},
        {L"Yes", 1, 1, 0, 0},
        {L"off", 1, 0, 0, 0},
        {L"maybe", 0, 0, 0, 0},
        {L"", 0, 0, 0, 0},
        {L" 8080 ", 0, 0, 1, 8080},
        {L"-17", 0, 0, 1, -17},
        {L"+5", 0, 0, 1, 5},
        {L"0x1F", 0, 0, 1, 31},
        {L"2147483647", 0, 0, 1, 2147483647},
        {L"-2147483648", 0, 0, 1, -2147483647 - 1},
        {L"2147483648", 0, 0, 0, 0},
        {L"99999999999999999999", 0, 0, 0, 0},
        {L"abc", 0, 0, 0, 0},
        {L"4 2", 0, 0, 0, 0},
        {L"0x", 0, 0, 0, 0},
        {L"-", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        VHandle s = str(c.text);
        // 7 and 77 are values no row expects, so an output written despite a failed parse is
        // noticed.
        VBool b = 7;
        VBool parsed = 7;
        // Text that does not parse is no error: the call still returns 0 and reports the outcome
        // through parsed.
        ASSERT_EQ(VBooleanTryParseN(s, 0, &b, &parsed), 0);
        EXPECT_EQ(parsed, c.boolParsed);
        EXPECT_EQ(b, c.boolParsed ? c.boolValue : 7); // untouched when not parsed
        int32_t n = 77;
        ASSERT_EQ(VInt32TryParseN(s, 0, &n, &parsed), 0);
        EXPECT_EQ(parsed, c.intParsed);
        EXPECT_EQ(n, c.intParsed ? c.intValue : 77);
        VObjectUnref(s);
    }
}

TEST(HostValues, CreateAndConvert) {
    VHandle stringType = nullptr, boolType = nullptr, intType = nullptr;
    VStringTypeOf(&stringType);
    VBooleanTypeOf(&boolType);
    VInt32TypeOf(&intType);

    VHandle right = str(L"right");
    VHandle v = nullptr;
    // The data argument is the address of the value. For a string that is the address of the
    // handle, so the size is 8, the size of a pointer, not the length of the text.
    ASSERT_EQ(VValueCreate(stringType, &right, 8, 1, 0x30000000, &v), 0);
    EXPECT_EQ(refs(right), 2u); // the value holds its string
    VHandle out = nullptr;
    // Converting a string value hands back the very same string object with a further reference,
    // which is why both out and v must be released before the count is 1 again.
    ASSERT_EQ(VValueToString(v, 0, 0, &out), 0);
    EXPECT_EQ(out, right);
    VObjectUnref(out);
    VObjectUnref(v);
    EXPECT_EQ(refs(right), 1u);

    const VBool yes = 1;
    ASSERT_EQ(VValueCreate(boolType, &yes, 4, 1, 0, &v), 0);
    VBool b = 0;
    ASSERT_EQ(VValueToBoolean(v, 0, 0, &b), 0);
    EXPECT_EQ(b, 1);
    // For a boolean there is no string to hand out, so the conversion produces the text.
    ASSERT_EQ(VValueToString(v, 0, 0, &out), 0);
    EXPECT_EQ(text(out), "true");
    VObjectUnref(out);
    VObjectUnref(v);

    const int32_t twenty = 20;
    EXPECT_EQ(VValueCreate(intType, &twenty, 8, 1, 0, &v), V_E_INVALID_ARG); // wrong size
    // The value keeps the text, and the conversion happens on reading. That is why "abc" below is
    // created without error and fails only in VValueToInt32.
    ASSERT_EQ(VValueCreateFromStringA("8080", 0, &v), 0);
    int32_t n = 0;
    ASSERT_EQ(VValueToInt32(v, 0, 0, &n), 0);
    EXPECT_EQ(n, 8080);
    VObjectUnref(v);
    ASSERT_EQ(VValueCreateFromStringA("abc", 0, &v), 0);
    EXPECT_EQ(VValueToInt32(v, 0, 0, &n), V_E_INVALID_ARG);
    VObjectUnref(v);

    ASSERT_EQ(VValueCreateFromSizeType(3, 0, &v), 0);
    uint64_t size = 0;
    ASSERT_EQ(VValueToSizeType(v, 0, 0, &size), 0);
    EXPECT_EQ(size, 3u);
    VObjectUnref(v);
    VObjectUnref(right);
}

// VTypeCopyValue copies exactly one value. The module's property getter
// passes the host's buffer size for both sides; the source here is a 4-byte
// heap block, so any read beyond it is caught by the address sanitizer.
TEST(HostValues, CopyValueStaysWithinTheType) {
    VHandle intType = nullptr;
    VInt32TypeOf(&intType);
    auto* field = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
    *field = 80;
    unsigned char buffer[16];
    std::memset(buffer, 0xAB, sizeof buffer);
    // Both sizes are upper bounds, not the number of bytes to copy; the type alone decides that 4
    // bytes move.
    ASSERT_EQ(VTypeCopyValue(intType, field, sizeof buffer, buffer, sizeof buffer), 0);
    int32_t copied = 0;
    std::memcpy(&copied, buffer, 4);
    EXPECT_EQ(copied, 80);
    // Bytes 4 to 15 must keep the fill pattern, which proves that nothing was written past the
    // value.
    for (size_t i = 4; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], 0xAB) << "byte " << i << " written";
    }

    std::memset(buffer, 0xAB, sizeof buffer);
    // One byte short on the destination side: the call fails before it writes, so no partial value
    // is left behind.
    EXPECT_EQ(VTypeCopyValue(intType, field, 4, buffer, 3), V_E_BUFFER_TOO_SMALL);
    EXPECT_STREQ(VErrorGetLastParameterA(), "destinationSize");
    EXPECT_EQ(buffer[0], 0xAB);
    // The source size is checked as well; 2 bytes cannot hold an int32_t.
    EXPECT_EQ(VTypeCopyValue(intType, field, 2, buffer, 4), V_E_BUFFER_TOO_SMALL);
    std::free(field);

    // A string value copies its handle with a new reference.
    VHandle stringType = nullptr;
    VStringTypeOf(&stringType);
    VHandle ip = str(L"10.0.0.5");
    VHandle got = nullptr;
    ASSERT_EQ(VTypeCopyValue(stringType, &ip, 8, &got, 8), 0);
    EXPECT_EQ(got, ip);
    EXPECT_EQ(refs(ip), 2u);
    VObjectUnref(got);
    VObjectUnref(ip);
}

// ------------------------------------------------------------- bags

class HostParameterBag : public testing::Test {
protected:
    // The seven connect parameters, built the way a device manager builds them.
    void SetUp() override {
        VHandle stringType = nullptr, boolType = nullptr, intType = nullptr;
        VStringTypeOf(&stringType);
        VBooleanTypeOf(&boolType);
        VInt32TypeOf(&intType);
        VHandle right = str(L"right");
        // The table below stores the addresses of these locals, so they must live until the loop
        // has created the default values.
        const VBool yes = 1;
        const int32_t twenty = 20, eighty = 80;
        struct Param {
            const wchar_t* name;
            VHandle type;
            uint32_t attributes;
            // Null means the parameter has no default: no value object is created and the
            // descriptor gets a null one.
            const void* defaultData;
            size_t size;
        };
        const Param params[] = {
            {L"Ip", stringType, 0, nullptr, 0},
            {L"Channel", stringType, 0x30000000, &right, 8},
            {L"UseMxP|E|G", boolType, 0x30000000, &yes, 4},
            {L"FrameRate", intType, 0x30000000, &twenty, 4},
            {L"Port", intType, 0x30000000, &eighty, 4},
            {L"DisplayName", stringType, 0x20000000, nullptr, 0},
            {L"Id", stringType, 0x20000000, nullptr, 0},
        };
        for (const Param& s : params) {
            // The storage lasts for one pass of the loop, so the wrapped name is released before
            // the pass ends. The descriptor has to keep what it needs of the name, since tests
            // read its key much later.
            VStringWrapperStorage storage;
            VHandle name = nullptr;
            ASSERT_EQ(VStringCreateWrapperW(s.name, -1, &storage, &name), 0);
            VHandle def = nullptr;
            if (s.defaultData != nullptr) {
                ASSERT_EQ(VValueCreate(s.type, s.defaultData, s.size, 1, s.attributes, &def), 0);
            }
            VHandle d = nullptr;
            ASSERT_EQ(VCustomParameterDescriptorCreate(name, s.type, s.attributes, 0, def, 0, 0, 0,
                                                       0, 0, &d),
                      0);
            // The vector owns the creation reference until TearDown, independently of what the bag
            // holds.
            descriptors.push_back(d);
            // def is null for parameters without a default, which VObjectUnref accepts.
            VObjectUnref(def);
            VObjectUnref(name);
        }
        VObjectUnref(right);
        // The 7 must match the number of rows in params.
        ASSERT_EQ(VParameterBagCreate(descriptors.data(), 7, &bag), 0);
        ASSERT_EQ(VPropertyBagCreate(&properties), 0);
    }
    // GoogleTest runs this even when SetUp stopped at a failed assertion, so the handles start as
    // null and may still be null here.
    void TearDown() override {
        for (VHandle d : descriptors) {
            VObjectUnref(d);
        }
        VObjectUnref(bag);
        VObjectUnref(properties);
    }
    // Consumes the caller's reference: once the bag holds the value, the one passed in is
    // released. This lets tests pass a freshly created value directly. The assertion stops only
    // this helper, not the calling test.
    void add(const wchar_t* name, VHandle value) {
        ASSERT_EQ(VPropertyBagAddW(properties, name, value), 0);
        VObjectUnref(value);
    }
    // Returns a value, so it cannot use the ASSERT macros, which need a void function; the same
    // goes for the two helpers below.
    VHandle stringValue(const char* s) {
        VHandle v = nullptr;
        EXPECT_EQ(VValueCreateFromStringA(s, 0, &v), 0);
        return v;
    }
    int32_t intOf(const wchar_t* name) {
        VHandle v = nullptr;
        EXPECT_EQ(VParameterBagGetW(bag, name, &v), 0);
        // A failed conversion leaves -999 in place, which no test expects as a result.
        int32_t n = -999;
        EXPECT_EQ(VValueToInt32(v, 0, 0, &n), 0);
        VObjectUnref(v);
        return n;
    }
    std::string stringOf(const wchar_t* name) {
        VHandle v = nullptr;
        EXPECT_EQ(VParameterBagGetW(bag, name, &v), 0);
        // A known parameter without a value succeeds with a null handle. The marker text tells
        // that apart from an empty string.
        if (v == nullptr) {
            return "<null>";
        }
        VHandle s = nullptr;
        EXPECT_EQ(VValueToString(v, 0, 0, &s), 0);
        std::string t = text(s);
        VObjectUnref(s);
        VObjectUnref(v);
        return t;
    }

    std::vector<VHandle> descriptors;
    VHandle bag = nullptr;
    VHandle properties = nullptr;
};

TEST_F(HostParameterBag, DefaultsBeforeAnythingIsApplied) {
    EXPECT_EQ(stringOf(L"Ip"), "<null>");
    EXPECT_EQ(stringOf(L"Channel"), "right");
    EXPECT_EQ(stringOf(L"UseMxPEG"), "true"); // keyed without the marks
    EXPECT_EQ(intOf(L"FrameRate"), 20);
    EXPECT_EQ(intOf(L"Port"), 80);
    EXPECT_EQ(stringOf(L"DisplayName"), "<null>");
    VHandle v = nullptr;
    // An unknown name is an error, unlike a known parameter that merely has no value.
    EXPECT_EQ(VParameterBagGetW(bag, L"NoSuch", &v), V_E_NOT_FOUND);

    VHandle key = nullptr;
    // Index 2 is the row "UseMxP|E|G" of the table in SetUp; its key drops the "|" marks.
    ASSERT_EQ(VPropertyDescriptorGetKey(descriptors[2], &key), 0);
    EXPECT_EQ(text(key), "UseMxPEG");
    VObjectUnref(key);
}

TEST_F(HostParameterBag, AppliedValuesAreConvertedToTheParameterType) {
    add(L"Ip", stringValue("10.0.0.9"));
    add(L"Port", stringValue("8080")); // a string for an integer parameter
    VHandle no = nullptr;
    VValueCreateFromBoolean(0, 0, &no);
    // Added under the marked name and read back below as "UseMxPEG": both spellings must reach the
    // same parameter.
    add(L"UseMxP|E|G", no);
    add(L"Unrelated", stringValue("x"));
    // Without this flag the entry "Unrelated" would fail the whole call, as the next test shows.
    ASSERT_EQ(VParameterBagApplyPropertyBag(bag, properties, V_APPLY_IGNORE_UNKNOWN), 0);
    EXPECT_EQ(stringOf(L"Ip"), "10.0.0.9");
    EXPECT_EQ(intOf(L"Port"), 8080);
    EXPECT_EQ(stringOf(L"UseMxPEG"), "false");
    // A parameter that the property bag does not mention keeps its default.
    EXPECT_EQ(intOf(L"FrameRate"), 20);
}

TEST_F(HostParameterBag, AFailedApplyChangesNothing) {
    add(L"Ip", stringValue("10.0.0.9"));
    add(L"Unrelated", stringValue("x"));
    // With no flags the unknown name fails the call, and the acceptable Ip entry must not have
    // been applied either.
    EXPECT_EQ(VParameterBagApplyPropertyBag(bag, properties, 0), V_E_NOT_FOUND);
    EXPECT_EQ(stringOf(L"Ip"), "<null>");

    VHandle fresh = nullptr;
    VPropertyBagCreate(&fresh);
    VObjectUnref(properties);
    // The fixture's member takes over the reference, so TearDown releases the new bag.
    properties = fresh;
    add(L"Ip", stringValue("10.0.0.9"));
    add(L"Port", stringValue("abc"));
    // Here the names are fine but "abc" is no integer. The error names the parameter at fault, and
    // Ip, although convertible, stays unset.
    EXPECT_EQ(VParameterBagApplyPropertyBag(bag, properties, V_APPLY_IGNORE_UNKNOWN),
              V_E_INVALID_ARG);
    EXPECT_STREQ(VErrorGetLastParameterA(), "Port");
    EXPECT_EQ(stringOf(L"Ip"), "<null>");
    EXPECT_EQ(intOf(L"Port"), 80);
}

TEST(HostPropertyBag, AddReplacesAndExpandableObjectsShareTheirBag) {
    VHandle object = nullptr;
    ASSERT_EQ(VExpandableObjectCreate(&object), 0);
    VHandle first = nullptr, second = nullptr;
    ASSERT_EQ(VExpandableObjectGetProperties(object, &first), 0);
    ASSERT_EQ(VExpandableObjectGetProperties(object, &second), 0);
    // Each call returns a reference to the one bag of the object, so what is written through first
    // is read through second, and both need a release.
    EXPECT_EQ(first, second);

    VHandle a = nullptr, b = nullptr;
    VValueCreateFromStringA("one", 0, &a);
    VValueCreateFromStringA("two", 0, &b);
    ASSERT_EQ(VPropertyBagAddW(first, L"Halden.CTX", a), 0);
    // Adding under an existing name replaces the value: the count stays 1 and the lookup yields b.
    ASSERT_EQ(VPropertyBagAddW(first, L"Halden.CTX", b), 0);
    uint32_t count = 0;
    ASSERT_EQ(VPropertyBagGetCount(second, &count), 0);
    EXPECT_EQ(count, 1u);
    VHandle got = nullptr;
    ASSERT_EQ(VPropertyBagGetW(second, L"Halden.CTX", &got), 0);
    EXPECT_EQ(got, b);
    VObjectUnref(got);
    // A property bag reports a missing name as success with null, whereas VParameterBagGetW
    // returns V_E_NOT_FOUND.
    ASSERT_EQ(VPropertyBagGetW(second, L"Missing", &got), 0);
    EXPECT_EQ(got, nullptr);

    VObjectUnref(a);
    VObjectUnref(b);
    VObjectUnref(first);
    VObjectUnref(second);
    VObjectUnref(object);
}

// ------------------------------------------------------------- lists

TEST(HostList, RemovalClosesTheGapAndKeepsOrder) {
    VList list;
    std::memset(&list, 0, sizeof list);
    uint32_t count = 99;
    ASSERT_EQ(VListGetCount(&list, &count), 0); // zero storage reads as empty
    EXPECT_EQ(count, 0u);
    // Fixes the element size at 8 bytes; later calls pass the size again and are refused if it
    // differs.
    ASSERT_EQ(VListInit(&list, 8, 0), 0);
    for (uint64_t v : {10u, 20u, 30u, 40u, 50u}) {
        ASSERT_EQ(VListAdd(&list, 0, &v, 8), 0);
    }
    const uint64_t thirty = 30;
    // Removal by value compares the contents behind the pointer. From 10 20 30 40 50 this leaves
    // 10 20 40 50, and removing index 0 then leaves 20 40 50.
    ASSERT_EQ(VListRemove(&list, 0, &thirty, 8, nullptr), 0);
    ASSERT_EQ(VListRemoveAt(&list, 0), 0);

    uint64_t* start = nullptr;
    uint64_t* end = nullptr;
    ASSERT_EQ(VListGetStart(&list, 8, 0, &start), 0);
    ASSERT_EQ(VListGetEnd(&list, 8, 0, &end), 0);
    // The end pointer lies one past the last element, so the difference is the element count.
    ASSERT_EQ(end - start, 3);
    EXPECT_EQ(start[0], 20u);
    EXPECT_EQ(start[1], 40u);
    EXPECT_EQ(start[2], 50u);

    // Without an output flag a missing element is an error; with one, as below, the call succeeds
    // and reports 0.
    EXPECT_EQ(VListRemove(&list, 0, &thirty, 8, nullptr), V_E_NOT_FOUND);
    VBool removed = 1;
    ASSERT_EQ(VListRemove(&list, 0, &thirty, 8, &removed), 0);
    EXPECT_EQ(removed, 0);
    // Three elements remain, so index 3 is the first one out of range.
    EXPECT_EQ(VListRemoveAt(&list, 3), V_E_INVALID_ARG);
    EXPECT_EQ(VListAdd(&list, 0, &thirty, 4), V_E_INVALID_ARG);

    // Many appends keep one contiguous array.
    for (uint64_t v = 0; v < 1000; ++v) {
        ASSERT_EQ(VListAdd(&list, 0, &v, 8), 0);
    }
    // Fetched again because appending can move the array and leave the earlier pointers dangling.
    ASSERT_EQ(VListGetStart(&list, 8, 0, &start), 0);
    ASSERT_EQ(VListGetEnd(&list, 8, 0, &end), 0);
    // The 3 survivors plus 1000 appended values make 1003, so the last value, 999, sits at index
    // 1002.
    ASSERT_EQ(end - start, 1003);
    EXPECT_EQ(start[1002], 999u);

    ASSERT_EQ(VListDispose(&list), 0);
    // Reading a disposed list is allowed and yields null; adding needs another init.
    ASSERT_EQ(VListGetStart(&list, 8, 0, &start), 0);
    EXPECT_EQ(start, nullptr);
    EXPECT_EQ(VListAdd(&list, 0, &thirty, 8), V_E_INVALID_STATE); // disposed
}

TEST(HostList, HandleListsHoldReferencesAndDetach) {
    VList list;
    ASSERT_EQ(VListInitP(&list, 0, VStringTypeOf), 0);
    VHandle a = str(L"a");
    VHandle b = str(L"b");
    // Takes the address of the handle, like VValueCreate, and adds a reference for the list.
    ASSERT_EQ(VListAddP(&list, VStringTypeOf, &a, 8), 0);
    ASSERT_EQ(VListAddP(&list, VStringTypeOf, &b, 8), 0);
    EXPECT_EQ(refs(a), 2u);
    VHandle type = nullptr;
    VBooleanTypeOf(&type);
    // A type object is a valid handle but not a string, so the element type check refuses it.
    EXPECT_EQ(VListAddP(&list, VStringTypeOf, &type, 8), V_E_INVALID_ARG);
    EXPECT_EQ(VListAddP(&list, nullptr, &a, 8), V_E_NULL_POINTER);
    EXPECT_STREQ(VErrorGetLastParameterA(), "typeOf");

    VHandle* array = nullptr;
    uint32_t count = 0;
    // A mismatched type must leave the list intact, since the next call still detaches both
    // elements.
    EXPECT_EQ(VListDetachArrayP(&list, 0, VBooleanTypeOf, &array, &count), V_E_INVALID_ARG);
    ASSERT_EQ(VListDetachArrayP(&list, 0, VStringTypeOf, &array, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(array[0], a);
    EXPECT_EQ(array[1], b);
    uint32_t left = 9;
    VListGetCount(&list, &left);
    EXPECT_EQ(left, 0u);
    // The list is already empty here, so disposing it must not release the detached handles.
    VListDispose(&list);
    EXPECT_EQ(refs(a), 2u); // the reference went with the array
    // Releases the references that came with the array and frees the array itself.
    VObjectUnrefArray(array, count);
    EXPECT_EQ(refs(a), 1u);

    // Removing from a handle list releases the list's reference.
    ASSERT_EQ(VListInitP(&list, 0, VStringTypeOf), 0);
    ASSERT_EQ(VListAddP(&list, VStringTypeOf, &a, 8), 0);
    ASSERT_EQ(VListRemove(&list, 0, &a, 8, nullptr), 0);
    EXPECT_EQ(refs(a), 1u);
    ASSERT_EQ(VListAddP(&list, VStringTypeOf, &b, 8), 0);
    // Disposing a list that still holds b releases the list's reference to it.
    VListDispose(&list);
    EXPECT_EQ(refs(b), 1u);
    VObjectUnref(a);
    VObjectUnref(b);
}

// ------------------------------------------------------------- queue

struct Item {
    void* pixels;
    uint64_t size;
    uint32_t width;
    uint32_t height;
    int64_t stride;
};
// 8 + 8 + 4 + 4 + 8 bytes without padding. The queue calls below pass a literal 32, which must
// stay equal to this size.
static_assert(sizeof(Item) == 32);

TEST(HostQueue, FifoWithFixedCapacity) {
    VQueue queue;
    // With both capacity arguments at 5 the queue starts with 5 slots and cannot grow.
    ASSERT_EQ(VQueueInitEx(&queue, 32, 0, 5, 5, 0, nullptr), 0);
    uint32_t capacity = 0;
    ASSERT_EQ(VQueueGetCapacity(&queue, &capacity), 0);
    EXPECT_EQ(capacity, 5u);

    // Drop-oldest over several wraps of the ring: the survivors come out in order.
    uint32_t next = 0;
    for (uint32_t i = 1; i <= 13; ++i) {
        uint32_t count = 0;
        VQueueGetCount(&queue, &count);
        // From i = 6 on, the queue is full and the oldest item makes room. The 13 additions thus
        // drop 8 items and leave 9 to 13.
        if (count == 5) {
            Item old{};
            ASSERT_EQ(VQueueDequeue(&queue, 0, &old, 32), 0);
        }
        Item item{nullptr, i, i, 0, 0};
        ASSERT_EQ(VQueueEnqueue(&queue, 0, &item, 32), 0);
    }
    Item item{};
    EXPECT_EQ(VQueueEnqueue(&queue, 0, &item, 32), V_E_INVALID_STATE); // full
    VQueueGetCapacity(&queue, &capacity);
    EXPECT_EQ(capacity, 5u);
    // Peeking does not remove the item: the loop below gets 9 again as its first one.
    ASSERT_EQ(VQueuePeek(&queue, 0, &item, 32), 0);
    EXPECT_EQ(item.width, 9u);
    for (next = 9; next <= 13; ++next) {
        ASSERT_EQ(VQueueDequeue(&queue, 0, &item, 32), 0);
        EXPECT_EQ(item.width, next);
        EXPECT_EQ(item.size, next);
    }
    EXPECT_EQ(VQueueDequeue(&queue, 0, &item, 32), V_E_NOT_FOUND);
    // The queue is empty here, yet the wrong size is what gets reported, so the size is checked
    // first.
    EXPECT_EQ(VQueuePeek(&queue, 0, &item, 16), V_E_INVALID_ARG);

    ASSERT_EQ(VQueueEnqueue(&queue, 0, &item, 32), 0);
    ASSERT_EQ(VQueueClear(&queue), 0);
    uint32_t count = 9;
    VQueueGetCount(&queue, &count);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(VQueueDispose(&queue), 0);
    EXPECT_EQ(VQueueEnqueue(&queue, 0, &item, 32), V_E_INVALID_STATE);
}

TEST(HostQueue, GrowsUpToItsMaximum) {
    VQueue queue;
    // Starts with a single slot and no fixed upper limit, so 100 additions force the queue to grow
    // several times.
    ASSERT_EQ(VQueueInitEx(&queue, 4, 0, 1, 0, 0, nullptr), 0);
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(VQueueEnqueue(&queue, 0, &i, 4), 0);
    }
    for (uint32_t i = 0; i < 100; ++i) {
        uint32_t v = 0;
        ASSERT_EQ(VQueueDequeue(&queue, 0, &v, 4), 0);
        // Growing must carry the waiting items over in order, or the values would no longer match
        // the index.
        ASSERT_EQ(v, i);
    }
    VQueueDispose(&queue);
}

} // namespace
