// What the harnesses that check promises of their own share: a check that
// names its line when it fails, and the split of an input into parts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzzchecks {

// The line of a failed check goes to standard error before the abort, so
// that a finding says which promise it broke.
[[noreturn]] inline void fail(int line) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}

// The parts of `bytes` between the separators (an input with none is one part).
inline std::vector<std::string_view> split(std::string_view bytes, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = bytes.find(separator);
        if (at == std::string_view::npos) {
            parts.push_back(bytes);
            return parts;
        }
        parts.push_back(bytes.substr(0, at));
        bytes.remove_prefix(at + separator.size());
    }
}

} // namespace fuzzchecks

#define require(condition) ((condition) ? void() : fuzzchecks::fail(__LINE__))
