// Texts that may hold a password (camera files, string objects) are zeroed
// before the host frees their memory. Every block freed through operator
// delete while a check is armed is searched for the secret.
#include "VCore.h"
#include "support/Scratch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <new>
#include <string>

#include <malloc.h>
#include <unistd.h>

namespace {

// Plain arrays, so that the hook itself allocates nothing.
char g_secret[64];
wchar_t g_wideSecret[64];
size_t g_secretLength = 0;
bool g_armed = false;
int g_leftInFreedMemory = 0;

bool holds(const void* p, size_t n, const void* pattern, size_t patternLength) {
    return patternLength != 0 && ::memmem(p, n, pattern, patternLength) != nullptr;
}

void inspect(void* p) {
    if (!g_armed || p == nullptr) {
        return;
    }
    const size_t n = ::malloc_usable_size(p);
    if (holds(p, n, g_secret, g_secretLength) ||
        holds(p, n, g_wideSecret, g_secretLength * sizeof(wchar_t))) {
        ++g_leftInFreedMemory;
    }
}

// Arms the search for one secret for the life of the object.
class FreedMemoryWatch {
public:
    explicit FreedMemoryWatch(const char* secret) {
        g_secretLength = std::strlen(secret);
        std::memcpy(g_secret, secret, g_secretLength);
        for (size_t i = 0; i < g_secretLength; ++i) {
            g_wideSecret[i] = static_cast<wchar_t>(secret[i]);
        }
        g_leftInFreedMemory = 0;
        g_armed = true;
    }
    ~FreedMemoryWatch() { g_armed = false; }
    int found() const { return g_leftInFreedMemory; }
};

std::string text(VHandle h) {
    const char* bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(VStringGetBufferA(h, &length, &bytes), 0);
    return std::string(bytes, length);
}

VHandle str(const std::string& s) {
    VHandle h = nullptr;
    EXPECT_EQ(VStringCreateFromStrOrCharsA(s.c_str(), static_cast<ptrdiff_t>(s.size()), &h), 0);
    return h;
}

} // namespace

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
    return operator new(size);
}

// The host allocates its objects with the nothrow forms; a sanitizer runtime
// supplies its own unless they are replaced too.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
    inspect(p);
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
    inspect(p);
    std::free(p);
}

void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    inspect(p);
    std::free(p);
}

void operator delete[](void* p) noexcept {
    inspect(p);
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    inspect(p);
    std::free(p);
}

namespace {

// A camera file with a login, read key by key the way a plug-in does, then
// every handle and the reader released: no freed block holds the password.
// Sizes cover a text in the string's own small buffer, one on the heap, a
// file larger than the first read and one larger than 64 KiB.
TEST(HostWipe, ReleasedReaderAndItsStringsLeaveNoPasswordInFreedMemory) {
    for (const size_t padding : {size_t{0}, size_t{200}, size_t{70000}}) {
        SCOPED_TRACE(padding);
        const haldentest::Scratch dir;
        const std::string file = dir / "cameras.ini";
        const std::string password = "Zq7UniqPw4711";
        {
            std::ofstream out(file, std::ios::binary);
            out << "; " << std::string(padding, 'x') << "\n[Camera]\nIp = 127.0.0.1\nUser = alice\n"
                << "Password = " << password << "\n[Second]\nId = b\n";
        }
        std::string seen;
        seen.reserve(256); // grows not while the watch is armed
        int found = 0;
        {
            FreedMemoryWatch watch(password.c_str());
            VHandle path = str(file);
            VHandle reader = nullptr;
            ASSERT_EQ(VConfigReaderCreateFromFileN(path, &reader), 0);
            VObjectUnref(path);
            for (int guard = 0; guard < 100; ++guard) {
                int32_t kind = 0;
                ASSERT_EQ(VConfigReaderRead(reader, &kind), 0);
                if (kind == V_CONFIG_ITEM_END_OF_FILE) {
                    break;
                }
                if (kind == V_CONFIG_ITEM_KEY_VALUE) {
                    VHandle value = nullptr;
                    ASSERT_EQ(VConfigReaderGetValue(reader, &value), 0);
                    VHandle copy = nullptr;
                    ASSERT_EQ(VStringClone(value, &copy), 0);
                    seen += text(copy) + ";";
                    VObjectUnref(copy);
                    VObjectUnref(value);
                }
            }
            VObjectUnref(reader);
            found = watch.found();
        }
        EXPECT_EQ(seen, "127.0.0.1;alice;" + password + ";b;"); // the password was read
        EXPECT_EQ(found, 0);
    }
}

} // namespace
