/*
 * These tests pin down the list, its iterator, the type deciders and the hash that is built on the
 * list. A list owns what is added to it, while an item taken out belongs to the test, so the list
 * tests delete such items themselves. They count live objects through Counted, whose counters are
 * shared by the whole fixture and reset before each test. The hash has two sizes: its own size()
 * counts the entries with a value, and mxmList::size() counts the stored entries, including those
 * still null.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mxm/mxm.h"
#include "mxm_test_support.h"

namespace {

class MxmListTest : public testing::Test {
protected:
    void SetUp() override { Counted::resetCounts(); }
    // Runs after the test body has returned, so lists local to the test have already deleted their
    // items and anything still alive was lost.
    void TearDown() override { EXPECT_EQ(Counted::alive(), 0) << "leaked or double-deleted items"; }

    // A list holding tags 1, 2, 3 (A, B, C).
    static void fill(mxmList& list) {
        for (int tag = 1; tag <= 3; ++tag) {
            list.add(new Counted(tag));
        }
    }
};

TEST_F(MxmListTest, EmptyList) {
    mxmList list;
    EXPECT_EQ(list.removeFirst(), nullptr);
    EXPECT_EQ(list.size(), 0);
    mxmList::Iterator forward(&list);
    EXPECT_EQ(forward.next(), nullptr);
    // A fresh iterator is needed: one that has run off the end answers null to everything until
    // reset(), so reusing the first would prove nothing about previous().
    mxmList::Iterator backward(&list);
    EXPECT_EQ(backward.previous(), nullptr);
    EXPECT_EQ(backward.remove(), nullptr);

    // An iterator without a list is allowed, and reset() must cope with it as well.
    mxmList::Iterator none(nullptr);
    none.reset();
    EXPECT_EQ(none.next(), nullptr);
    EXPECT_EQ(none.previous(), nullptr);
    EXPECT_EQ(none.remove(), nullptr);
}

TEST_F(MxmListTest, IteratesBothWaysAndStaysEndedUntilReset) {
    mxmList list;
    fill(list);
    mxmList::Iterator it(&list);
    EXPECT_EQ(tagOf(it.next()), 1);
    EXPECT_EQ(tagOf(it.next()), 2);
    EXPECT_EQ(tagOf(it.next()), 3);
    EXPECT_EQ(it.next(), nullptr);
    EXPECT_EQ(it.next(), nullptr);
    // Stepping back from the end does not return to item 3; the ended state holds for both
    // directions and for remove().
    EXPECT_EQ(it.previous(), nullptr);
    EXPECT_EQ(it.remove(), nullptr);

    // After reset() the direction of the first step picks the end to start from: next() gives the
    // first item, previous() the last.
    it.reset();
    EXPECT_EQ(tagOf(it.previous()), 3);
    EXPECT_EQ(tagOf(it.previous()), 2);
    EXPECT_EQ(tagOf(it.previous()), 1);
    EXPECT_EQ(it.previous(), nullptr);
    EXPECT_EQ(it.next(), nullptr);

    // Direction can change mid-walk.
    it.reset();
    EXPECT_EQ(tagOf(it.next()), 1);
    EXPECT_EQ(tagOf(it.next()), 2);
    EXPECT_EQ(tagOf(it.previous()), 1);
    EXPECT_EQ(list.size(), 3);
}

TEST_F(MxmListTest, RemovalThroughTheIterator) {
    struct Case {
        const char* name;
        int steps; // next() calls before remove(); negative: previous() calls
        int removedTag;
        std::vector<int> remaining;
        int tagAfter; // what next() yields after the removal (-1 for null)
    };
    // Example "middle": two next() calls stand on 2, remove() unlinks it and leaves 1, 3, and the
    // following next() gives 3. Walking backwards passes 3 and stops on 2, with the same result,
    // because next() goes on to the successor of the removed item whichever way the walk came.
    const std::vector<Case> cases = {
        {"middle", 2, 2, {1, 3}, 3},
        {"first", 1, 1, {2, 3}, 2},
        {"last", 3, 3, {1, 2}, -1},
        {"middle walking backwards", -2, 2, {1, 3}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mxmList list;
        fill(list);
        mxmList::Iterator it(&list);
        for (int i = 0; i < (c.steps > 0 ? c.steps : -c.steps); ++i) {
            ASSERT_NE(c.steps > 0 ? it.next() : it.previous(), nullptr);
        }
        mxmObject* removed = it.remove();
        ASSERT_NE(removed, nullptr);
        EXPECT_EQ(tagOf(removed), c.removedTag);
        // Unlinked, not deleted: ours now.
        EXPECT_EQ(Counted::alive(), 3);
        delete removed;
        EXPECT_EQ(list.size(), static_cast<int>(c.remaining.size()));
        EXPECT_EQ(tagOf(it.next()), c.tagAfter);

        std::vector<int> tags;
        // A second iterator is used because the first has already moved on, or ended, behind the
        // removed item.
        mxmList::Iterator walk(&list);
        while (mxmObject* item = walk.next()) {
            tags.push_back(tagOf(item));
        }
        EXPECT_EQ(tags, c.remaining);
    }
}

TEST_F(MxmListTest, RemovingEverythingWhileWalking) {
    mxmList list;
    fill(list);
    mxmList::Iterator it(&list);
    // Removing the current item must not make next() skip its successor or end early, otherwise
    // items would remain in the list.
    while (it.next() != nullptr) {
        delete it.remove();
    }
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.removeFirst(), nullptr);
    // The emptied list still works.
    list.add(new Counted(9));
    EXPECT_EQ(list.size(), 1);
}

TEST_F(MxmListTest, RemoveFirstClearAndDestructorOwnership) {
    {
        // The inner block makes the list's destructor run before the totals below are compared.
        mxmList list;
        fill(list);
        mxmObject* first = list.removeFirst();
        EXPECT_EQ(tagOf(first), 1);
        EXPECT_EQ(list.size(), 2);
        delete first;
        list.clear();
        EXPECT_EQ(list.size(), 0);
        EXPECT_EQ(Counted::alive(), 0);
        fill(list);
    }
    // Two fills of three items make six. One is deleted by the test, two by clear() and three by
    // the destructor.
    EXPECT_EQ(Counted::constructed, 6);
    EXPECT_EQ(Counted::destroyed, 6);
}

TEST_F(MxmListTest, DeciderGuardsAndGenericInterface) {
    mxmList list;
    // The plain type decider takes any object.
    list.setDecider(new mxmTypeDecider());
    list.add(new mxmString("any"));
    mxmContainerInterface& container = list;
    container.add(new Counted(1));
    EXPECT_EQ(container.size(), 2);

    // A string decider rejects a Counted: the caller keeps the item.
    mxmList strings;
    strings.setDecider(new mxmStringDecider());
    // It lives on the stack, so a list that kept it despite the failure would later delete memory
    // that never came from new.
    Counted rejected;
    const FailureOutcome outcome = runCapturingFailure([&] { strings.add(&rejected); });
    EXPECT_TRUE(outcome.threwTerminal);
    EXPECT_EQ(strings.size(), 0);

    // Through the interface, deleted through the interface's destructor.
    mxmContainerInterface* owned = new mxmStringList();
    owned->add(new mxmString("s"));
    EXPECT_EQ(owned->size(), 1);
    delete owned;
}

TEST(MxmPerlStyleHash, LookupsPurgeAbsentEntries) {
    mxmPerlStyleHash map;
    // Indexing an absent key creates a null entry and returns a reference into it. The reference
    // dies with the entry, so it must not be used after the lookup of another key below.
    mxmString& never = map["k"];
    EXPECT_TRUE(never.isNull());
    EXPECT_EQ(map.size(), 0);
    EXPECT_EQ(map.mxmList::size(), 1); // the entry exists, without a value

    mxmPerlStyleHash::Iterator it(&map);
    // The hash's iterator and toString() skip entries without a value, in line with its size().
    EXPECT_EQ(it.next(), nullptr);
    EXPECT_STREQ(map.toString(",", "=").text(), "");

    // Looking up another key passes 'k' and deletes it.
    map["other"] = "v";
    EXPECT_EQ(map.mxmList::size(), 1);
    EXPECT_EQ(map.size(), 1);
    EXPECT_STREQ(map.toString(",", "=").text(), "other=v");

    // A lookup that finds its key returns it even when null, and stops there.
    map["absent"];
    // The search reaches 'absent' itself and stops, so the null entry survives and the list keeps
    // two entries, 'other' and 'absent'.
    EXPECT_TRUE(map["absent"].isNull());
    EXPECT_EQ(map.mxmList::size(), 2);
    // An empty value is a value.
    map["empty"] = "";
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(map.mxmList::size(), 2); // 'absent' was passed and purged
    EXPECT_STREQ(map.toString(";", ":").text(), "other:v;empty:");
}

TEST(MxmPerlStyleHash, OrderTextAndReplacement) {
    mxmPerlStyleHash map;
    map["alpha"] = "one";
    map["beta"] = "two";
    EXPECT_STREQ(map.toString(",", "=").text(), "alpha=one,beta=two");
    EXPECT_EQ(map.size(), 2);

    // Assigning through indexing keeps the position.
    map["alpha"] = "uno";
    EXPECT_STREQ(map.toString(",", "=").text(), "alpha=uno,beta=two");

    // Adding a pair replaces the value and moves the key to the end.
    map.add(new mxmPerlStyleHash::KeyValuePair("alpha", "eins"));
    EXPECT_STREQ(map.toString(",", "=").text(), "beta=two,alpha=eins");
    EXPECT_EQ(map.size(), 2);
    mxmContainerInterface& container = map;
    container.add(new mxmPerlStyleHash::KeyValuePair("gamma", "drei"));
    EXPECT_STREQ(map.toString(",", "=").text(), "beta=two,alpha=eins,gamma=drei");

    // Removing a key that does not exist changes nothing and raises no failure.
    map.remove("alpha");
    map.remove("missing");
    EXPECT_STREQ(map.toString(",", "=").text(), "beta=two,gamma=drei");

    std::vector<std::string> seen;
    mxmPerlStyleHash::Iterator it(&map);
    while (mxmObject* item = it.next()) {
        // The iterator hands out the general object type, so the cast is needed to reach key and
        // value.
        auto* pair = dynamic_cast<mxmPerlStyleHash::KeyValuePair*>(item);
        ASSERT_NE(pair, nullptr);
        seen.push_back(std::string(pair->key().text()) + pair->value().text());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"betatwo", "gammadrei"}));

    const mxmPerlStyleHash copy(map);
    EXPECT_STREQ(copy.toString(",", "=").text(), "beta=two,gamma=drei");
    mxmPerlStyleHash assigned;
    // The old pair shows that assignment replaces the contents and does not merge them.
    assigned["x"] = "y";
    assigned = copy;
    EXPECT_STREQ(assigned.toString(",", "=").text(), "beta=two,gamma=drei");
    mxmObject* first = map.removeFirst(); // the caller owns it
    EXPECT_NE(first, nullptr);
    delete first;
}

TEST(MxmPerlStyleHash, KeyValuePairDeciderAcceptsPairsOnly) {
    const mxmPerlStyleHash::KeyValuePairDecider decider;
    const mxmPerlStyleHash::KeyValuePair pair("k", "v");
    const mxmString text("k");
    EXPECT_TRUE(decider.decide(&pair));
    EXPECT_FALSE(decider.decide(&text));
    // Null is turned down with a plain false, not with a terminal failure.
    EXPECT_FALSE(decider.decide(nullptr));
}

} // namespace
