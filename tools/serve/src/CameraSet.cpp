/*
 * Merges camera lists by id: kept cameras hold their order, a gone one gives its place to an added
 * one of the same id, and the other added ones follow at the end.
 */
#include "mxpegserve/CameraSet.h"

namespace mxpegserve {

CameraMerge mergeCameras(const std::vector<std::string>& oldIds, const std::vector<bool>& gone,
                         const std::vector<std::string>& addedIds) {
    CameraMerge merge;
    std::vector<bool> placed(addedIds.size(), false);
    for (std::size_t i = 0; i < oldIds.size(); ++i) {
        if (!gone[i]) {
            merge.cameras.push_back({CameraMerge::Kind::Unchanged, i});
            continue;
        }
        std::size_t j = 0;
        // Old a, b with a gone and c, a added give Changed(1, 0), Unchanged(0 + 1), Added(0).
        while (j < addedIds.size() && (placed[j] || addedIds[j] != oldIds[i])) {
            ++j;
        }
        if (j < addedIds.size()) {
            placed[j] = true;
            merge.cameras.push_back({CameraMerge::Kind::Changed, j, i});
        } else {
            merge.removed.push_back(i);
        }
    }
    for (std::size_t j = 0; j < addedIds.size(); ++j) {
        if (!placed[j]) {
            merge.cameras.push_back({CameraMerge::Kind::Added, j});
        }
    }
    return merge;
}

} // namespace mxpegserve
