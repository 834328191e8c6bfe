/*
 * Keeps secret bytes in a vector and zeroes each block before it is freed or given up. Copies go
 * through append() into a block of their own, moves hand the block over, and growth runs through
 * reserve(), which wipes the old block by way of clear().
 */
#include "SecretBytes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace secret {

void wipe(void* data, std::size_t size) {
    if (size != 0) {
        ::explicit_bzero(data, size);
    }
}

SecretBytes::SecretBytes(std::string_view text) {
    append(text);
}

SecretBytes::~SecretBytes() {
    clear();
}

SecretBytes::SecretBytes(const SecretBytes& other) {
    append(other.view());
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        clear();
        append(other.view());
    }
    return *this;
}

// A vector's move hands its allocation over as it is: no copy is made.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {
    other.m_bytes.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        m_bytes.swap(other.m_bytes);
    }
    return *this;
}

void SecretBytes::reserve(std::size_t n) {
    if (n <= m_bytes.capacity()) {
        return;
    }
    // Copied by hand, since the vector's own growth would free the old block unwiped.
    std::vector<char> bigger;
    bigger.reserve(n);
    bigger.assign(m_bytes.begin(), m_bytes.end());
    clear();
    m_bytes.swap(bigger);
}

void SecretBytes::append(std::string_view text) {
    if (m_bytes.size() + text.size() > m_bytes.capacity()) {
        // At least doubles: a full block of 8 taking 1 more asks for max(9, 16) = 16.
        reserve(std::max(m_bytes.size() + text.size(), 2 * m_bytes.capacity()));
    }
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
}

void SecretBytes::push_back(char c) {
    append(std::string_view(&c, 1));
}

void SecretBytes::pop_back() {
    if (!m_bytes.empty()) {
        m_bytes.back() = 0;
        m_bytes.pop_back();
    }
}

void SecretBytes::clear() {
    wipe(m_bytes.data(), m_bytes.capacity());
    // The swap frees the block, which the vector's clear() would keep.
    std::vector<char>().swap(m_bytes);
}

} // namespace secret
