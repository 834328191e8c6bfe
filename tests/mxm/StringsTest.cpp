/*
 * Checks the string and string list classes, mostly with tables that put the expected result next
 * to the input. Null text is written as std::nullopt in the tables and turned into an mxmString by
 * make, while listOf and toVector convert between std::vector and mxmStringList, so results are
 * compared as plain standard types. The central rule is that null and empty text compare equal and
 * read alike but stay distinguishable through isNull, which is why many cases check both the text
 * and the null state.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mxm/mxm.h"
#include "mxm_test_support.h"

namespace {

using Strings = std::vector<std::string>;

// Builds a string that is null for std::nullopt.
mxmString make(const std::optional<std::string>& s) {
    // An optional that holds "" gives an empty string that is not null. Just std::nullopt reaches
    // nullString(), so a table can list both as separate cases.
    return s ? mxmString(s->c_str()) : nullString();
}

TEST(MxmString, NullAndEmptyBehaveAlike) {
    const mxmString empty;
    const mxmString null = nullString();
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.length(), 0);
    EXPECT_EQ(empty.length(), 0);
    // EXPECT_STREQ tells a null pointer from "", so this also proves that text() of a null string
    // returns a readable empty C string.
    EXPECT_STREQ(null.text(), "");
    EXPECT_TRUE(null == empty);
    EXPECT_TRUE(null == nullString());
    EXPECT_FALSE(null == mxmString("a"));

    // Copies keep null-ness; assignment of null gives null.
    const mxmString nullCopy(null);
    EXPECT_TRUE(nullCopy.isNull());
    mxmString assigned("text");
    // The target holds text beforehand, so the assignment has to drop "text" as well as take over
    // the null state.
    assigned = null;
    EXPECT_TRUE(assigned.isNull());
    assigned = "again";
    EXPECT_FALSE(assigned.isNull());
    EXPECT_STREQ(assigned.text(), "again");

    // Concatenation is never null, also of two nulls.
    const mxmString sum = null + nullString();
    // The sum of two nulls has length 0 like its operands, but isNull turns false: the result is a
    // new empty string.
    EXPECT_FALSE(sum.isNull());
    EXPECT_STREQ((null + mxmString("b")).text(), "b");
    EXPECT_STREQ((mxmString("a") + null).text(), "a");

    // Appending: a null string becomes a copy of other, or empty.
    mxmString grow = nullString();
    grow += nullString();
    EXPECT_FALSE(grow.isNull());
    EXPECT_STREQ(grow.text(), "");
    mxmString grow2 = nullString();
    grow2 += mxmString("x");
    EXPECT_STREQ(grow2.text(), "x");
    // Source and target are the same object here, so the old text must stay readable until it has
    // been copied: "x" grows to "xx".
    grow2 += grow2;
    EXPECT_STREQ(grow2.text(), "xx");
}

TEST(MxmString, SelfAssignmentKeepsTheText) {
    mxmString s("keep");
    const mxmString& alias = s;
    // alias names s itself. An assignment that freed the target's text before reading the source
    // would lose "keep" here.
    s = alias;
    EXPECT_STREQ(s.text(), "keep");
    // Assigning from its own buffer copies before freeing.
    s = s.text() + 1;
    // The pointer lay one character inside the buffer of s, so "keep" becomes "eep".
    EXPECT_STREQ(s.text(), "eep");
}

TEST(MxmString, DecimalFromInt) {
    // INT_MIN is the hard case: its magnitude 2147483648 does not fit an int, so a conversion that
    // simply negates the value before taking digits would overflow.
    const std::vector<std::pair<int, const char*>> cases = {
        {-12, "-12"}, {0, "0"}, {7, "7"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const auto& [value, text] : cases) {
        EXPECT_STREQ(mxmString(value).text(), text) << value;
    }
}

TEST(MxmString, Contains) {
    struct Case {
        std::optional<std::string> haystack;
        std::optional<std::string> needle;
        bool expected;
    };
    // A null or empty needle is found in any haystack listed here, a null one included. The
    // characters of a needle must be adjacent, so "ac" is not in "abc". For "Xc" in "aXbXc" the X
    // at index 1 is followed by b, and the search has to go on to the X at index 3.
    const std::vector<Case> cases = {
        {"abc", "", true},           {std::nullopt, "", true},   {std::nullopt, std::nullopt, true},
        {"abc", std::nullopt, true}, {"ab", "abc", false},       {"abc", "bc", true},
        {"abc", "ac", false},        {std::nullopt, "a", false}, {"aXbXc", "Xc", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make(c.haystack).contains(make(c.needle)), c.expected)
            << (c.haystack ? *c.haystack : "<null>") << " / " << (c.needle ? *c.needle : "<null>");
    }
}

TEST(MxmString, Trim) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> set;
        std::string expected;
        // Kept apart from the expected text because text() gives "" for null and empty alike; the
        // text comparison could not tell them apart.
        bool expectNull;
    };
    // Trimming works from both ends and stops at the first character outside the set, so the blank
    // inside "a b" stays. When the set covers the whole text, as with "a" and "a", an empty string
    // is left.
    const std::vector<Case> cases = {
        {"  ", " ", "", false}, // only trimmed characters: empty, not null
        {"  a b  ", " ", "a b", false},
        {"xyaxy", "xy", "a", false},
        {"abc", "", "abc", false}, // empty set: unchanged
        {"abc", std::nullopt, "abc", false},
        {std::nullopt, " ", "", true}, // null stays null
        {"", " ", "", false},
        {"a", "a", "", false},
        {"-a-", "-", "a", false},
    };
    for (const Case& c : cases) {
        mxmString s = make(c.text);
        // trim changes the string in place, so both checks below read s after the call.
        s.trim(make(c.set));
        EXPECT_STREQ(s.text(), c.expected.c_str()) << (c.text ? *c.text : "<null>");
        EXPECT_EQ(s.isNull(), c.expectNull) << (c.text ? *c.text : "<null>");
    }
}

TEST(MxmString, Split) {
    struct Case {
        std::optional<std::string> text;
        std::string separators;
        std::string trimCharacters;
        Strings expected;
    };
    // Any single character of separators ends a token: "a;b,c" with ",;" gives three. Empty tokens
    // are dropped, so "a,,b," gives two, and without separators the text is one token. Trimming
    // comes after splitting: "a, ,b" first yields "a", " " and "b", then the middle one shrinks to
    // nothing and goes too.
    const std::vector<Case> cases = {
        {std::nullopt, ",", "", {}},
        {"", ",", "", {}},
        {",,,", ",", "", {}},
        {"x", "", "", {"x"}},
        {"a,,b,", ",", "", {"a", "b"}},
        {" a , b", ",", "", {" a ", " b"}},
        {" a , b", ",", " ", {"a", "b"}},
        {"a;b,c", ",;", "", {"a", "b", "c"}},
        {"a, ,b", ",", " ", {"a", "b"}}, // a token trimmed to nothing is dropped
        {",a", ",", "", {"a"}},
        {"IStreamSourceMemory", ",", " ", {"IStreamSourceMemory"}},
    };
    for (const Case& c : cases) {
        mxm::smart<mxmStringList> tokens =
            make(c.text).split(c.separators.c_str(), c.trimCharacters.c_str());
        // Text without tokens, even null text, still gives a list, just an empty one. ASSERT is
        // needed because the next line dereferences the handle.
        ASSERT_FALSE(tokens.isNull());
        EXPECT_EQ(toVector(*tokens), c.expected) << (c.text ? *c.text : "<null>");
    }
}

TEST(MxmStringList, Join) {
    struct Case {
        Strings items;
        std::optional<std::string> separator;
        std::string expected;
    };
    // Separators stand between items, one fewer than there are items, and empty items count: three
    // empty strings joined with "-" give "--". A null separator acts like an empty one.
    const std::vector<Case> cases = {
        {{"a", "b"}, ", ", "a, b"},       {{"a", "b"}, "", "ab"},
        {{"a", "b"}, std::nullopt, "ab"}, {{}, ",", ""},
        {{"only"}, ",", "only"},          {{"", "", ""}, "-", "--"},
    };
    for (const Case& c : cases) {
        const mxmStringList list = listOf(c.items);
        const mxmString joined = list.join(make(c.separator));
        // Joining an empty list also gives an empty string that is not null.
        EXPECT_FALSE(joined.isNull());
        EXPECT_STREQ(joined.text(), c.expected.c_str());
    }
}

TEST(MxmStringList, IndexingGrowsTheList) {
    struct Case {
        Strings initial;
        int index;
        Strings after;
        std::string returned;
    };
    // An index past the end appends empty strings until it exists: index 3 on an empty list leaves
    // four elements. A negative index acts as 0, so -1 on {"a", "b"} returns "a", and -5 on an
    // empty list creates one element.
    const std::vector<Case> cases = {
        {{}, 3, {"", "", "", ""}, ""},    {{}, -5, {""}, ""},
        {{"a", "b"}, 1, {"a", "b"}, "b"}, {{"a", "b"}, -1, {"a", "b"}, "a"},
        {{"a"}, 2, {"a", "", ""}, ""},
    };
    for (const Case& c : cases) {
        mxmStringList list = listOf(c.initial);
        // Indexing can change the list even when the element is merely read, so the contents are
        // compared after this call.
        mxmString& element = list[c.index];
        EXPECT_STREQ(element.text(), c.returned.c_str());
        EXPECT_EQ(toVector(list), c.after) << "index " << c.index;
    }
    // The reference is the element itself.
    mxmStringList list = listOf({"a", "b"});
    list[1] = "B";
    EXPECT_EQ(toVector(list), (Strings{"a", "B"}));
}

TEST(MxmStringList, RemoveDuplicates) {
    // The first occurrence stays and the order is kept: a b a c b becomes a b c. Nothing is
    // sorted, as {"c", "b", "a"} shows.
    const std::vector<std::pair<Strings, Strings>> cases = {
        {{"a", "b", "a", "c", "b"}, {"a", "b", "c"}},
        {{}, {}},
        {{"x", "x", "x"}, {"x"}},
        {{"", "a", ""}, {"", "a"}},
        {{"c", "b", "a"}, {"c", "b", "a"}},
    };
    for (const auto& [input, expected] : cases) {
        mxmStringList list = listOf(input);
        list.removeDuplicates();
        EXPECT_EQ(toVector(list), expected);
        // toVector walks the elements, while size() is the list's own answer. Checking both shows
        // a count that got out of step with the elements.
        EXPECT_EQ(list.size(), static_cast<int>(expected.size()));
    }
}

TEST(MxmStringList, ContainmentAndSubsets) {
    const mxmStringList abc = listOf({"a", "b", "c"});
    EXPECT_TRUE(abc.contains("b"));
    EXPECT_FALSE(abc.contains("d"));
    // List containment compares whole elements, so "" is absent here, although mxmString::contains
    // finds "" in any text.
    EXPECT_FALSE(abc.contains(""));
    // A null string matches the empty element, since the two compare equal.
    EXPECT_TRUE(listOf({""}).contains(nullString()));

    // Every occurrence in other is counted.
    EXPECT_EQ(abc.countContained(listOf({"a", "a", "d", "c"})), 3);
    // The empty list counts as a subset even of another empty list.
    EXPECT_TRUE(listOf({}).isSubsetOf(listOf({})));
    EXPECT_TRUE(listOf({"c", "a"}).isSubsetOf(abc));
    EXPECT_FALSE(listOf({"c", "d"}).isSubsetOf(abc));
    EXPECT_FALSE(abc.isSubsetOf(listOf({"a", "b"})));
}

TEST(MxmStringList, CopiesFollowedByAndOwnership) {
    mxmStringList list = mxmString("a").followedBy("b").followedBy("c");
    EXPECT_EQ(toVector(list), (Strings{"a", "b", "c"}));

    // The list adds copies: changing the source leaves the list alone.
    mxmString source("s");
    list.add(source);
    source = "changed";
    EXPECT_EQ(toVector(list).back(), "s");

    mxmStringList copy(list);
    // The copy has elements of its own: writing "z" to its first one must leave "a" in the
    // original.
    copy[0] = "z";
    EXPECT_EQ(toVector(list).front(), "a");

    mxmStringList assigned = listOf({"old", "items"});
    // Assignment replaces the contents: neither "old" nor "items" may be left over.
    assigned = list;
    EXPECT_EQ(toVector(assigned), toVector(list));
    const mxmStringList& alias = assigned;
    // A self-assignment that emptied the target before copying would end with an empty list.
    assigned = alias;
    EXPECT_EQ(toVector(assigned), toVector(list));

    // A heap string given through the generic add is taken over.
    list.add(new mxmString("owned"));
    EXPECT_EQ(toVector(list).back(), "owned");
}

TEST(MxmHexString, TwoLowercaseDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x5C};
    // count limits how many bytes are read: 3 stops before 0x5C. Small values keep their leading
    // zero, so 0x0a gives "0a", and letters are lower case, so 0x5C gives "5c".
    const std::vector<std::pair<unsigned int, const char*>> cases = {
        {3, "000aff"}, {4, "000aff5c"}, {0, ""}, {1, "00"}};
    for (const auto& [count, expected] : cases) {
        // Starting from null shows that a count of 0 still sets the output to an empty string that
        // is not null.
        mxmString out = nullString();
        mxmHexString(out, bytes, count);
        EXPECT_FALSE(out.isNull());
        EXPECT_STREQ(out.text(), expected);
    }
    mxmString out("x");
    // With a null pointer the count of 5 is ignored, and the old "x" is replaced by empty text.
    mxmHexString(out, nullptr, 5);
    EXPECT_STREQ(out.text(), "");
}

} // namespace
