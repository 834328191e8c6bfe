/*
 * Holds the closed segments of several folders within one byte total by deleting the oldest first.
 * setFolders replaces the list of folders; apply reads the disk afresh on each call, merges the
 * deletable segments into one order by start time and removes from the front until the sum fits.
 * One mutex covers both, so the list cannot change during a pass.
 */
#include "KeepTotal.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "SegmentFolder.h"

namespace mxpegcli {

namespace fs = std::filesystem;

void KeepTotal::setFolders(std::vector<std::string> folders) {
    std::lock_guard lock(m_mutex);
    m_folders = std::move(folders);
}

int KeepTotal::apply() {
    std::lock_guard lock(m_mutex);
    const UtcMillis now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    constexpr UtcMillis kFutureMargin = 86400 * 1000;
    struct Candidate {
        UtcMillis start;
        std::size_t folder;
        std::size_t order; // within its folder: "…Z-1" comes after "…Z"
        std::string path;
        std::uint64_t size;
    };
    std::vector<Candidate> candidates;
    std::uint64_t total = 0;
    std::error_code error;
    for (std::size_t f = 0; f < m_folders.size(); ++f) {
        std::vector<SegmentFile> segments = listSegments(m_folders[f]); // closed ones only
        // Done before the newest is picked below, so a file named far ahead is neither counted nor
        // able to stand in for the folder's newest segment.
        std::erase_if(segments,
                      [&](const SegmentFile& s) { return s.start > now + kFutureMargin; });
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const std::uint64_t size = fs::file_size(segments[i].path, error);
            if (error) {
                continue;
            }
            total += size;
            if (i + 1 < segments.size()) { // the newest stays
                candidates.push_back({segments[i].start, f, i, segments[i].path, size});
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.start != b.start
                   ? a.start < b.start
                   : (a.folder != b.folder ? a.folder < b.folder : a.order < b.order);
    });
    int deleted = 0;
    // With a bound of 100 and folders holding 40, 30 and 50, 20, the total is 140. If the 40 is
    // the oldest, deleting it leaves 100, which fits, and the loop stops.
    for (const Candidate& c : candidates) {
        if (total <= m_bytes) {
            break;
        }
        const SegmentFile file{c.path, c.start, false};
        fs::remove(c.path, error);
        fs::remove(file.indexPath(), error);
        total -= c.size;
        ++deleted;
    }
    return deleted;
}

} // namespace mxpegcli
