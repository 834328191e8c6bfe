// Bytes that hold a secret (a password, a text a password was hashed from):
// wiped when they go. The one type for secrets in the tree: the plug-in's
// login code, the tools' password routes and the host-application layer's
// camera parameters all keep a password in it, so no copy of one outlives
// its use in memory that was not wiped.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace secret {

// Grows only through append(), which keeps one allocation when the capacity
// was reserved, and moves its allocation on growth only after copying it,
// so no unwiped copy is left behind; a move hands the bytes over, leaving
// the source empty.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::string_view text);
    ~SecretBytes();
    SecretBytes(const SecretBytes& other);
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;

    std::string_view view() const { return {m_bytes.data(), m_bytes.size()}; }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    void reserve(std::size_t n);
    void append(std::string_view text);
    void push_back(char c);
    void pop_back();
    // Wipes the bytes and gives up the allocation.
    void clear();
    // Without a comparison by content: one that stops at the first
    // difference tells an observer how much of a guess was right.

private:
    std::vector<char> m_bytes;
};

// Overwrites `size` bytes at `data` in a way the compiler may not drop.
void wipe(void* data, std::size_t size);

} // namespace secret
