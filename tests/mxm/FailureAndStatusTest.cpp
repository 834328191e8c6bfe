/*
 * These tests fix what a terminal failure prints and throws, how exceptions and type names read,
 * how the table of status handlers behaves, and how byte order is swapped. Calls expected to fail
 * go through runCapturingFailure, which returns the printed text, the exception's messages and
 * whether the terminal exception arrived. The handler table is shared by all tests in the process,
 * so a test that installs handlers must empty it before it ends. The table owns its handlers and
 * deletes them when it is emptied.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mxm/mxm.h"
#include "mxm_test_support.h"

namespace {

// A handler with a fixed threshold that records the level it is given and
// counts its deletions.
class RecordingHandler : public mxmObject, public mxmStatusMessageHandlerInterface {
public:
    // The counter belongs to the test and is written by the destructor, so it must outlive the
    // handler.
    RecordingHandler(int threshold, int* deletions)
        : m_threshold(threshold), m_deletions(deletions) {}
    ~RecordingHandler() override { ++*m_deletions; }
    void handleStatusMessage(const mxmString&) override { ++messages; }
    // Only records the level. The threshold reported by verbosityLevel() stays the one given at
    // construction.
    void setVerbosityLevel(int level) override { levelGiven = level; }
    int verbosityLevel() const override { return m_threshold; }

    // Still -1 as long as nobody has called setVerbosityLevel(), which shows whether an
    // installation got that far.
    int levelGiven = -1;
    int messages = 0;

private:
    int m_threshold;
    int* m_deletions;
};

TEST(MxmTerminalFailure, WritesTheLineToStdoutAndThrows) {
    const mxmString object("some object");
    struct Case {
        const char* name;
        const mxmObject* object;
        const char* expectedLine;
        const char* expectedMessage;
    };
    // The printed line always has a place for the type, filled with <null> when there is no
    // object. The exception's message gets the type in parentheses only when an object is given.
    const std::vector<Case> cases = {
        {"no object", nullptr, "*** TERMINAL FAILURE (<null>) : it broke\n", "it broke"},
        {"with object", &object, "*** TERMINAL FAILURE (mxmString) : it broke\n",
         "it broke (mxmString)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FailureOutcome outcome =
            runCapturingFailure([&] { mxmTerminalFailure("it broke", c.object); });
        EXPECT_TRUE(outcome.threwTerminal);
        EXPECT_EQ(outcome.output, c.expectedLine);
        EXPECT_EQ(outcome.messageCount, 1);
        EXPECT_EQ(outcome.messages, c.expectedMessage);
    }
}

TEST(MxmTerminalFailure, IsCaughtAsMxmExceptionAndStdException) {
    // Both failures print their line before the exception arrives here, so the output is captured
    // around the two calls and then dropped.
    testing::internal::CaptureStdout();
    bool caughtAsMxm = false;
    bool caughtAsStd = false;
    try {
        mxmTerminalFailure("x", nullptr);
    } catch (const mxmException& e) {
        // Catching by reference keeps the dynamic type; a copy would be cut down to mxmException
        // and the cast would fail.
        caughtAsMxm = dynamic_cast<const mxmTerminalException*>(&e) != nullptr;
    }
    try {
        mxmTerminalFailure("y", nullptr);
    } catch (const std::exception&) {
        caughtAsStd = true;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(caughtAsMxm);
    EXPECT_TRUE(caughtAsStd);
}

TEST(MxmException, HoldsOneLineWithOrWithoutTheTypeName) {
    const mxmPerlStyleHash map;
    const mxmException plain("x");
    const mxmException named("x", &map);
    EXPECT_EQ(plain.messages().size(), 1);
    EXPECT_STREQ(plain.messages().join("").text(), "x");
    EXPECT_EQ(named.messages().size(), 1);
    EXPECT_STREQ(named.messages().join("").text(), "x (mxmPerlStyleHash)");

    const mxmException copy(named);
    EXPECT_STREQ(copy.messages().join("").text(), "x (mxmPerlStyleHash)");
    mxmException assigned("other");
    // Assignment replaces the message list: "other" is gone and "x" is not appended to it.
    assigned = plain;
    EXPECT_STREQ(assigned.messages().join("").text(), "x");
}

TEST(MxmTypeName, NamesTheDynamicClass) {
    EXPECT_STREQ(mxmTypeName(nullptr).text(), "<null>");
    mxmStringList list;
    // The pointer's static type is the base class, so the name can only come from the object's
    // run-time type.
    const mxmObject* asObject = &list;
    EXPECT_STREQ(mxmTypeName(asObject).text(), "mxmStringList");
    mxmList::Iterator it(nullptr);
    // A nested class is named together with its enclosing class.
    EXPECT_STREQ(mxmTypeName(&it).text(), "mxmList::Iterator");
}

// The terminal failures raised by the containers and handles, with the exact
// line each writes.
TEST(MxmTerminalFailure, LibraryChecksWriteTheirLines) {
    struct Case {
        const char* name;
        // Each action builds its own objects, which are destroyed while the exception unwinds, so
        // no case affects the next.
        std::function<void()> action;
        const char* expectedLine;
    };
    const std::vector<Case> cases = {
        {"null item into a list",
         [] {
             mxmList list;
             list.add(nullptr);
         },
         "*** TERMINAL FAILURE (mxmList) : can't add null-item!\n"},
        {"non-string into a string list",
         [] {
             // The qualified call below goes past the string list's own interface, so the check
             // inside the base class's add has to catch the wrong type.
             mxmStringList list;
             Counted item;
             list.mxmList::add(&item); // rejected, so never owned by the list
         },
         "*** TERMINAL FAILURE (<null>) : type mismatch while adding to list.mxmList\n"},
        {"non-pair into a map",
         [] {
             mxmPerlStyleHash map;
             mxmString notAPair("k");
             map.add(&notAPair);
         },
         "*** TERMINAL FAILURE (mxmPerlStyleHash) : type mismatch while adding.\n"},
        {"joining with a handle that holds an object",
         [] {
             // This handle already holds a string and is therefore no longer in its default state,
             // the only one from which joining a group is accepted.
             mxm::smart<mxmString> holder(new mxmString("a"));
             mxm::smart<mxmString> other(new mxmString("b"));
             holder.joinGroup(other, nullptr, false);
         },
         "*** TERMINAL FAILURE (mxm::smart<mxmString>) : non-default-state handle attempted to "
         "join handle group!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FailureOutcome outcome = runCapturingFailure(c.action);
        EXPECT_TRUE(outcome.threwTerminal);
        EXPECT_EQ(outcome.output, c.expectedLine);
    }
}

TEST(MxmStatusHandlers, EleventhInstallationFailsAndEmptiesTheTable) {
    // A handler left over from elsewhere would take a slot, and the failure would come before the
    // eleventh installation.
    ASSERT_EQ(mxmStatusMessageHandlerCount(), 0);
    int deletions = 0;
    std::vector<RecordingHandler*> installed;
    for (int i = 0; i < 10; ++i) {
        auto* handler = new RecordingHandler(40, &deletions);
        installed.push_back(handler);
        mxmInstallStatusMessageHandler(handler);
        EXPECT_EQ(handler->levelGiven, 40);
    }
    EXPECT_EQ(mxmStatusMessageHandlerCount(), 10);

    // A separate counter tells the fate of the rejected handler apart from that of the ten stored
    // ones.
    int eleventhDeletions = 0;
    auto* eleventh = new RecordingHandler(40, &eleventhDeletions);
    const FailureOutcome outcome =
        runCapturingFailure([&] { mxmInstallStatusMessageHandler(eleventh); });
    EXPECT_TRUE(outcome.threwTerminal);
    EXPECT_EQ(outcome.output,
              "*** TERMINAL FAILURE (<null>) : no more status message handler slots!\n");
    // The failure also clears the ten stored handlers. They are deleted, so the pointers in
    // `installed` must not be followed from here on.
    EXPECT_EQ(mxmStatusMessageHandlerCount(), 0);
    EXPECT_EQ(deletions, 10);
    // Neither stored nor deleted: still ours.
    EXPECT_EQ(eleventhDeletions, 0);
    // The failure comes before the handler is given a level, so it is untouched and can be
    // installed again.
    EXPECT_EQ(eleventh->levelGiven, -1);

    // The table is usable again.
    mxmInstallStatusMessageHandler(eleventh);
    EXPECT_EQ(mxmStatusMessageHandlerCount(), 1);
    emptyStatusHandlerTable();
    EXPECT_EQ(eleventhDeletions, 1);
}

TEST(MxmStatusHandlers, NullHandlerIsIgnored) {
    mxmInstallStatusMessageHandler(nullptr);
    EXPECT_EQ(mxmStatusMessageHandlerCount(), 0);
}

// A level is wanted when it is at least the smallest threshold in the table. With thresholds 50
// and 30, level 30 is wanted and 29 is not.
TEST(MxmStatusHandlers, ThresholdIsTheSmallestHandlerLevel) {
    ASSERT_EQ(mxmStatusMessageHandlerCount(), 0);
    // No handler: the default of 40.
    EXPECT_FALSE(mxmStatusMessageWanted(39));
    EXPECT_TRUE(mxmStatusMessageWanted(40));
    EXPECT_FALSE(mxmStatusMessageWanted(20));

    // Only the no-op handler: still 40.
    mxmInstallStatusMessageHandler(new mxmNopStatusMessageHandler());
    EXPECT_TRUE(mxmStatusMessageWanted(40));
    EXPECT_FALSE(mxmStatusMessageWanted(39));
    EXPECT_FALSE(mxmStatusMessageWanted(20));
    emptyStatusHandlerTable();

    int deletions = 0;
    mxmInstallStatusMessageHandler(new RecordingHandler(50, &deletions));
    // One real handler replaces the default: with 50 as the only threshold, 49 is refused although
    // it lies above 40.
    EXPECT_FALSE(mxmStatusMessageWanted(49));
    mxmInstallStatusMessageHandler(new RecordingHandler(30, &deletions));
    EXPECT_TRUE(mxmStatusMessageWanted(30));
    EXPECT_FALSE(mxmStatusMessageWanted(29));
    // Negative levels compare signed.
    mxmInstallStatusMessageHandler(new RecordingHandler(-5, &deletions));
    EXPECT_TRUE(mxmStatusMessageWanted(-5));
    // Compared as unsigned, -6 would become 4294967290, lie above every threshold and wrongly
    // count as wanted.
    EXPECT_FALSE(mxmStatusMessageWanted(-6));
    emptyStatusHandlerTable();
    EXPECT_EQ(deletions, 3);
}

TEST(MxmStatusHandlers, StatusMessagesReachNoHandler) {
    int deletions = 0;
    // Threshold 0 admits every level from 0 upwards, yet the message is neither printed nor
    // delivered.
    auto* handler = new RecordingHandler(0, &deletions);
    mxmInstallStatusMessageHandler(handler);
    testing::internal::CaptureStdout();
    mxmStatusMessage("hello");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Must be read before the table is emptied, because that deletes the handler.
    EXPECT_EQ(handler->messages, 0);
    emptyStatusHandlerTable();
}

TEST(MxmLocalEndian, SwapsOnlyWhenAsked) {
    mxmLocalEndian endian;
    EXPECT_EQ(endian.swapBytes(), 0u);
    std::uint8_t bytes[4] = {1, 2, 3, 4};
    endian.convert(bytes, 4);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));

    // Swapping reverses the whole value in place, not pairs of bytes: 1, 2, 3, 4 becomes 4, 3, 2,
    // 1.
    endian.setSwapBytes(1);
    endian.convert(bytes, 4);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), (std::vector<std::uint8_t>{4, 3, 2, 1}));

    // The scratch buffer grows from 4 to 8 bytes; shorter values reuse it.
    std::uint8_t wide[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    endian.convert(wide, 8);
    EXPECT_EQ(std::vector<std::uint8_t>(wide, wide + 8),
              (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    std::uint8_t pair[2] = {0xaa, 0xbb};
    endian.convert(pair, 2);
    EXPECT_EQ(pair[0], 0xbb);
    EXPECT_EQ(pair[1], 0xaa);
    // With swapping still on, a length of zero or a null pointer must leave everything as it was.
    endian.convert(pair, 0);
    endian.convert(nullptr, 4);
    EXPECT_EQ(pair[0], 0xbb);
}

} // namespace
