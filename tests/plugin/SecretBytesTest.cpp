// The one type for secrets leaves no copy in freed memory: not when it
// grows, is copied, moved, assigned or cleared, and not on the password
// file's route into it. Every block freed through operator delete while a
// watch is armed is searched for the secret.
#include "Cli.h"
#include "support/Scratch.h"

#include <SecretBytes.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <malloc.h>

namespace {

char g_secret[64];
std::size_t g_secretLength = 0;
bool g_armed = false;
int g_leftInFreedMemory = 0;

void inspect(void* p) {
    if (!g_armed || p == nullptr) {
        return;
    }
    if (::memmem(p, ::malloc_usable_size(p), g_secret, g_secretLength) != nullptr) {
        ++g_leftInFreedMemory;
    }
}

class FreedMemoryWatch {
public:
    explicit FreedMemoryWatch(const char* secret) {
        g_secretLength = std::strlen(secret);
        std::memcpy(g_secret, secret, g_secretLength);
        g_leftInFreedMemory = 0;
        g_armed = true;
    }
    ~FreedMemoryWatch() { g_armed = false; }
    int found() const { return g_leftInFreedMemory; }
};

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

TEST(SecretBytes, NoCopyIsLeftInFreedMemory) {
    // A secret long enough that a std::string would hold it on the heap.
    const char* secret = "pw-Secret-Marten-8812-long-enough";
    const FreedMemoryWatch watch(secret);
    {
        secret::SecretBytes grown;
        for (const char* c = secret; *c != 0; ++c) {
            grown.push_back(*c); // grows by doubling, wiping each old block
        }
        grown.append(" and more"); // one more growth past the secret's length
        secret::SecretBytes copy(grown);
        secret::SecretBytes assigned;
        assigned = copy;
        secret::SecretBytes moved(std::move(copy));
        secret::SecretBytes moveAssigned;
        moveAssigned = std::move(assigned);
        // Compared as views: a std::string made for the comparison would
        // itself leave the secret behind.
        EXPECT_TRUE(moved.view().starts_with(secret) && moved.view().ends_with(" and more"));
        EXPECT_EQ(moveAssigned.view(), moved.view());
        EXPECT_TRUE(copy.empty());     // NOLINT(bugprone-use-after-move): moved from
        EXPECT_TRUE(assigned.empty()); // NOLINT(bugprone-use-after-move): moved from
        grown.pop_back();
        grown.clear();
        EXPECT_TRUE(grown.empty());
    }
    EXPECT_EQ(watch.found(), 0);
}

TEST(SecretBytes, APasswordFileLeavesNoCopyInFreedMemory) {
    const haldentest::Scratch scratch;
    const char* secret = "pw-File-Kestrel-5531-long-enough-for-the-heap";
    const std::string file = scratch.write("password", std::string(secret) + "\r\nsecond line\n");
    const FreedMemoryWatch watch(secret);
    {
        const secret::SecretBytes password = mxpegcli::readPasswordFile(file);
        EXPECT_EQ(password.view(), secret);
    }
    EXPECT_EQ(watch.found(), 0);
}
