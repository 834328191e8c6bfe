// The reload merge of the camera set: which cameras keep their feed, which
// are restarted in their place, which leave and which are appended.
#include "mxpegserve/CameraSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mxpegserve::CameraMerge;
using mxpegserve::mergeCameras;

// The merge as text: "a" unchanged (old index), "b*" changed, "+c" added;
// then "-d" for each removed.
std::string describe(const CameraMerge& merge, const std::vector<std::string>& oldIds,
                     const std::vector<std::string>& addedIds) {
    std::string out;
    for (const CameraMerge::Slot& slot : merge.cameras) {
        // The space goes before each slot except the first, so the text has no trailing blank to
        // match.
        out += out.empty() ? "" : " ";
        switch (slot.kind) {
        case CameraMerge::Kind::Unchanged:
            out += oldIds[slot.index];
            break;
        case CameraMerge::Kind::Changed:
            out += addedIds[slot.index] + "*";
            // The text shows only the new id, so the pairing is checked here: `replaces` points
            // into the old list, `index` into the added one, and both must name the same camera.
            EXPECT_EQ(oldIds[slot.replaces], addedIds[slot.index]);
            break;
        case CameraMerge::Kind::Added:
            out += "+" + addedIds[slot.index];
            break;
        }
    }
    for (const std::size_t i : merge.removed) {
        // The space is unconditional: with no slots left the text starts with a blank, as in " -a
        // -b" of the "to none" row.
        out += " -" + oldIds[i];
    }
    return out;
}

struct MergeCase {
    const char* what;
    std::vector<std::string> oldIds;
    // Parallel to oldIds. True covers a changed camera as well as a removed one; it counts as
    // changed when its id comes again in addedIds.
    std::vector<bool> gone;
    std::vector<std::string> addedIds;
    const char* expected;
};

TEST(CameraMerge, Table) {
    // In "changed and added together", a is gone but returns as addedIds[1], so it takes the first
    // place as "a*"; b stays, and c, though listed before a, is appended as "+c".
    const std::vector<MergeCase> cases = {
        {"nothing changed", {"a", "b"}, {false, false}, {}, "a b"},
        {"one changed keeps its place", {"a", "b", "c"}, {false, true, false}, {"b"}, "a b* c"},
        {"one removed", {"a", "b", "c"}, {false, true, false}, {}, "a c -b"},
        {"one added at the end", {"a", "b"}, {false, false}, {"c"}, "a b +c"},
        {"renamed: left and came", {"a", "b"}, {false, true}, {"x"}, "a +x -b"},
        {"all changed, the file's order", {"a", "b"}, {true, true}, {"b", "a"}, "a* b*"},
        {"changed and added together", {"a", "b"}, {true, false}, {"c", "a"}, "a* b +c"},
        {"two added with one id: the first takes the place", {"a"}, {true}, {"a", "a"}, "a* +a"},
        {"from none", {}, {}, {"a", "b"}, "+a +b"},
        {"to none", {"a", "b"}, {true, true}, {}, " -a -b"},
    };
    for (const MergeCase& c : cases) {
        // Names the row in failures, including those of the id check inside describe().
        SCOPED_TRACE(c.what);
        EXPECT_EQ(describe(mergeCameras(c.oldIds, c.gone, c.addedIds), c.oldIds, c.addedIds),
                  c.expected);
    }
}

} // namespace
