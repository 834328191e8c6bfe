#include <gtest/gtest.h>

#include "mxm/mxm.h"
#include "mxm_test_support.h"

namespace {

class MxmSmartHandleTest : public testing::Test {
protected:
    void SetUp() override { Counted::resetCounts(); }
    void TearDown() override {
        EXPECT_EQ(Counted::alive(), 0) << "leaked or double-deleted objects";
    }
};

// Not derived from Counted: casts to it fail.
class Unrelated : public mxmObject {};

// Counts calls and its own deletion.
class CountingLock : public mxmObject, public mxmSmartHandleLockInterface {
public:
    explicit CountingLock(int* deletions) : m_deletions(deletions) {}
    ~CountingLock() override { ++*m_deletions; }
    void lock() override {
        ++locks;
        ++depth;
    }
    void unlock() override { --depth; }
    int locks = 0;
    int depth = 0;

private:
    int* m_deletions;
};

TEST_F(MxmSmartHandleTest, LastHandleOfTheGroupDeletes) {
    auto* first = new mxm::smart<Counted>(new Counted(1));
    mxm::smart<Counted> second(*first);
    EXPECT_EQ(second.get(), first->get());
    EXPECT_EQ(second->tag(), 1);
    EXPECT_FALSE(second.detach()); // has a partner: nothing changes
    EXPECT_EQ(second->tag(), 1);

    delete first; // leaves the group
    EXPECT_EQ(Counted::alive(), 1);
    EXPECT_EQ((*second).tag(), 1);

    second.release();
    EXPECT_EQ(Counted::alive(), 0);
    EXPECT_TRUE(second.isNull());
    second.release(); // releasing a default handle is harmless
    EXPECT_EQ(Counted::destroyed, 1);
}

TEST_F(MxmSmartHandleTest, GroupsOfThreeInAnyReleaseOrder) {
    for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE(order);
        mxm::smart<Counted> handles[3];
        handles[0] = new Counted(order);
        handles[1] = handles[0];
        handles[2] = handles[1];
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(Counted::alive(), 1);
            handles[(order + k) % 3].release();
        }
        EXPECT_EQ(Counted::alive(), 0);
    }
}

TEST_F(MxmSmartHandleTest, AssignmentLeavesTheOldGroup) {
    mxm::smart<Counted> a(new Counted(1));
    mxm::smart<Counted> b(new Counted(2));
    mxm::smart<Counted> partner(a);

    a = b; // a leaves the group of 1, which partner keeps alive
    EXPECT_EQ(Counted::alive(), 2);
    EXPECT_EQ(a->tag(), 2);
    partner = b; // the last handle of 1 leaves: deleted
    EXPECT_EQ(Counted::alive(), 1);
    EXPECT_EQ(Counted::destroyed, 1);

    const mxm::smart<Counted>& alias = a;
    a = alias; // self-assignment keeps the group
    EXPECT_EQ(a->tag(), 2);

    // Assigning a pointer releases, then holds alone.
    mxm::smart<Counted> solo(new Counted(3));
    solo = new Counted(4);
    EXPECT_EQ(solo->tag(), 4);
    EXPECT_EQ(Counted::destroyed, 2);
    Counted* same = solo.get();
    solo = same; // the held object again: not deleted
    EXPECT_EQ(solo->tag(), 4);
    EXPECT_EQ(Counted::destroyed, 2);

    // Joining an empty handle leaves the joiner in the default state.
    mxm::smart<Counted> empty;
    mxm::smart<Counted> joiner(empty);
    EXPECT_TRUE(joiner.isNull());
    EXPECT_TRUE(joiner.detach());
}

TEST_F(MxmSmartHandleTest, DetachHandsTheObjectOver) {
    mxm::smart<Counted> handle(new Counted(5));
    Counted* object = handle.get();
    EXPECT_TRUE(handle.detach());
    EXPECT_TRUE(handle.isNull());
    handle.release();
    EXPECT_EQ(Counted::alive(), 1); // now ours
    delete object;
}

TEST_F(MxmSmartHandleTest, CastJoinsTheGroupOrGivesNull) {
    mxm::smart<mxmObject> base(new CountedChild(7));
    {
        mxm::smart<Counted> cast(base);
        ASSERT_FALSE(cast.isNull());
        EXPECT_EQ(cast->tag(), 7);
        EXPECT_FALSE(base.detach());
        base.release(); // the cast handle is in the group and keeps it
        EXPECT_EQ(Counted::alive(), 1);

        // And back again, through a different base.
        mxm::smart<mxmObject> again(cast);
        EXPECT_EQ(again.get(), static_cast<mxmObject*>(cast.get()));
        cast.release();
        EXPECT_EQ(Counted::alive(), 1);
    }
    EXPECT_EQ(Counted::alive(), 0);

    mxm::smart<mxmObject> other(new Unrelated());
    mxm::smart<Counted> failed(other);
    EXPECT_TRUE(failed.isNull());
    EXPECT_FALSE(failed);
    mxmObject* unrelated = other.get();
    EXPECT_NE(unrelated, nullptr);
    EXPECT_TRUE(other.detach()); // source untouched: still alone
    delete unrelated;

    mxm::smart<mxmObject> empty;
    mxm::smart<Counted> fromEmpty(empty);
    EXPECT_TRUE(fromEmpty.isNull());
}

TEST_F(MxmSmartHandleTest, GroupLockIsUsedAndDeletedWithTheLastHandle) {
    int lockDeletions = 0;
    auto* lock = new CountingLock(&lockDeletions);
    {
        mxm::smart<Counted> first(new Counted(1), lock, true);
        mxm::smart<Counted> second(first);
        mxm::smart<mxmObject> cast(second);
        EXPECT_GT(lock->locks, 0);
        EXPECT_EQ(lock->depth, 0);
        EXPECT_FALSE(cast.detach());
        first.release();
        second.release();
        EXPECT_EQ(lockDeletions, 0);
        EXPECT_EQ(lock->depth, 0);
        EXPECT_EQ(Counted::alive(), 1);
    }
    EXPECT_EQ(lockDeletions, 1);
    EXPECT_EQ(Counted::alive(), 0);

    // A lock the group does not own survives it.
    CountingLock borrowed(&lockDeletions);
    {
        mxm::smart<Counted> first(new Counted(2), &borrowed, false);
        mxm::smart<Counted> second(first);
    }
    EXPECT_EQ(lockDeletions, 1);
    EXPECT_EQ(borrowed.depth, 0);
}

// A handle type that forgets to release before the core's destructor runs.
class ForgetfulHandle : public mxmSmartHandleCore {
public:
    explicit ForgetfulHandle(Counted* object) { holdAlone(object, nullptr, false); }

protected:
    void deleteObject() override {}
};

TEST(MxmSmartHandleDeathTest, CoreDestroyedOutsideDefaultStateEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The terminal exception cannot leave the destructor.
    EXPECT_DEATH({ ForgetfulHandle handle(new Counted()); }, "mxmTerminalException");
}

} // namespace
