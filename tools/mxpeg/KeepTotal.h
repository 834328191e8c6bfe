#pragma once

// --keep-total of serve --record: one bound on the segments of every
// camera's folder together. After any camera closes a segment, the oldest
// segments across all folders go until the total fits, never a camera's
// newest segment (nor its open one, which is no segment yet) and never a
// file named more than a day ahead of the clock (one from elsewhere).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace mxpegcli {

class KeepTotal {
public:
    explicit KeepTotal(std::uint64_t bytes) : m_bytes(bytes) {}

    // The folders it covers; may change (a reload), from any thread.
    void setFolders(std::vector<std::string> folders);
    // Deletes the oldest segments beyond the bound; from any camera's
    // thread, one at a time. Returns the segments deleted.
    int apply();

private:
    const std::uint64_t m_bytes;
    std::mutex m_mutex;
    std::vector<std::string> m_folders;
};

} // namespace mxpegcli
