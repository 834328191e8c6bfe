#pragma once

// Small helpers over host objects shared by the layer's sources.

#include <string>

#include <VCore.h>

namespace hostapp::detail {

// The characters of a host string; "" for null or a handle that is none.
inline std::string text(VHandle h) {
    const char* bytes = nullptr;
    size_t length = 0;
    if (h == nullptr || VStringGetBufferA(h, &length, &bytes) < 0 || bytes == nullptr) {
        return {};
    }
    return std::string(bytes, length);
}

// A reference released at scope end.
class Ref {
public:
    Ref() = default;
    ~Ref() { VObjectUnref(m_h); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    VHandle* out() { return &m_h; }
    VHandle get() const { return m_h; }

private:
    VHandle m_h = nullptr;
};

} // namespace hostapp::detail
