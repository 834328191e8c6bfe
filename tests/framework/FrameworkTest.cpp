/*
 * Checks how mx::Framework registers components, chooses one for a request and hands over
 * ownership, using fakes that answer capability queries from plain data. Descriptions become
 * invokers in a list, the framework takes that list, and the static request calls run against the
 * framework currently alive. The concrete fakes count themselves in one global counter, which the
 * fixture zeroes before a test and checks after destroying the framework, so a test body must have
 * let go of its instances by then. Terminal failures are checked as an exception together with the
 * text printed to stdout.
 */
#include <mx/Framework.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// What a fake component declares. An empty id makes it anonymous.
struct FakeDescription {
    // Answered only under the "_id" key. A component is found by name only if the name is also
    // listed in capabilities, which named() takes care of.
    std::string id;
    std::vector<std::string> capabilities;
    // Capability name to the values offered for it. A capability may be declared without an entry
    // here; it then answers with an empty list.
    std::map<std::string, std::vector<std::string>> values;
    // Ids of the components this one displaces when both are candidates for the same request.
    std::vector<std::string> obsoletes;
};

// Live objects of every counted class; a leak or a double delete shows here.
int liveObjects = 0;

struct Counted {
    Counted() { ++liveObjects; }
    // Copies have to be counted as well: the destructor runs for them too, and an uncounted copy
    // would push the count below the true number.
    Counted(const Counted&) { ++liveObjects; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { --liveObjects; }
};

mxm::smart<mxmStringList> toList(const std::vector<std::string>& items) {
    auto* list = new mxmStringList();
    for (const auto& item : items) {
        list->add(mxmString(item.c_str()));
    }
    return list;
}

// Answers the capability queries for both the fake components and the fake invokers, so the two
// cannot disagree. The base is virtual so that FakeInvoker, which also derives from
// IComponentInvoker, can share it.
class FakeAnswers : public virtual mx::IComponent {
public:
    explicit FakeAnswers(FakeDescription d) : description(std::move(d)) {}

    mxm::smart<mxmStringList> enumerateCapabilities() override {
        return toList(description.capabilities);
    }
    mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override {
        const std::string k = key.text();
        if (k == "_id") {
            // An anonymous component answers with an empty list rather than a list holding an
            // empty string; idOf relies on the size to tell the difference.
            return toList(description.id.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{description.id});
        }
        if (k == "_obsoletes") {
            return toList(description.obsoletes);
        }
        // A lookup with find leaves the map unchanged, and an unknown key gives an empty list
        // instead of a failure.
        auto found = description.values.find(k);
        return toList(found == description.values.end() ? std::vector<std::string>{}
                                                        : found->second);
    }

    FakeDescription description;
};

// Registered directly, without an invoker, it acts as a shared single instance; made by
// FakeInvoker, it is a separate object for each request.
class FakeComponent : public mxmObject, public FakeAnswers, private Counted {
public:
    explicit FakeComponent(FakeDescription d) : FakeAnswers(std::move(d)) {}
};

class FakeInvoker : public mxmObject,
                    public FakeAnswers,
                    public virtual mx::IComponentInvoker,
                    private Counted {
public:
    explicit FakeInvoker(FakeDescription d) : FakeAnswers(std::move(d)) {}
    // Each call copies the description into a new object that the caller owns, so the instance
    // stays usable after its invoker is gone.
    mx::IComponent* newComponentInstance() override { return new FakeComponent(description); }
};

// Can be put into an mxmList like the other fakes but has no IComponent base, so registration has
// to drop and delete it.
class NotAComponent : public mxmObject, private Counted {};

FakeDescription named(const std::string& id, std::vector<std::string> interfaces = {},
                      std::map<std::string, std::vector<std::string>> values = {},
                      std::vector<std::string> obsoletes = {}) {
    // The id comes first and IErrorState last, as in the lists of the built-in components:
    // named("B", {"IFoo", "IBar"}) declares B, IComponent, IFoo, IBar, IErrorState.
    std::vector<std::string> caps{id, "IComponent"};
    caps.insert(caps.end(), interfaces.begin(), interfaces.end());
    caps.push_back("IErrorState");
    return {id, caps, std::move(values), std::move(obsoletes)};
}

// Keeps the order of the registry, which decides between several matching components. The list is
// handed to a framework constructor, which takes over the list and its entries even when it fails.
mxmList* invokersOf(const std::vector<FakeDescription>& registry) {
    auto* list = new mxmList();
    for (const auto& d : registry) {
        list->add(new FakeInvoker(d));
    }
    return list;
}

std::string idOf(mx::IComponent* component) {
    if (component == nullptr) {
        return "<none>";
    }
    mxm::smart<mxmStringList> ids = component->getCapabilityValues("_id");
    return ids->size() == 1 ? std::string((*ids)[0].text()) : "<anonymous>";
}

// Runs `action`, which must fail terminally; returns what it printed.
template <class Action>
std::string terminalFailureOutput(Action action) {
    testing::internal::CaptureStdout();
    bool threw = false;
    try {
        action();
    } catch (const mxmTerminalException&) {
        threw = true;
    }
    // Capturing ends after the catch block, so the text is collected whether or not the action
    // threw, and the check below reports to the normal output again.
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(threw) << "no mxmTerminalException";
    return printed;
}

class FrameworkTest : public testing::Test {
protected:
    // The counter is global to the process; zeroing it keeps a leak in one test from failing the
    // next one.
    void SetUp() override { liveObjects = 0; }
    void TearDown() override {
        // The framework goes first because it holds the registered entries, which would otherwise
        // be counted as leaks. This also makes room for the next test's framework, as only one may
        // exist.
        framework.reset();
        EXPECT_EQ(liveObjects, 0) << "leaked or doubly deleted objects";
    }
    std::unique_ptr<mx::Framework> framework;
};

// A shared registry for the resolution table: A and B offer IFoo with
// different values, only B offers IBar.
const std::vector<FakeDescription> kTwoComponents{
    named("A", {"IFoo"}, {{"IFoo", {"x", "y"}}}),
    named("B", {"IFoo", "IBar"}, {{"IFoo", {"y", "z"}}}),
};

// One row of the resolution table. Candidates are the registered components that declare every
// requested capability with all its non-empty values; those whose id another candidate, or they
// themselves, list as obsolete drop out, and the first one left is delivered.
struct ResolutionCase {
    const char* name;
    std::vector<FakeDescription> registry;
    // Requirements: capability -> required values.
    std::vector<std::pair<std::string, std::vector<std::string>>> request;
    std::string delivered; // "<none>": the request fails
};

void PrintTo(const ResolutionCase& c, std::ostream* os) {
    *os << c.name;
}

// Combines the fixture with the parameter interface, so that every row also gets the leak check of
// FrameworkTest.
class ResolutionTest : public FrameworkTest, public testing::WithParamInterface<ResolutionCase> {};

TEST_P(ResolutionTest, DeliversTheFirstNonObsoletedCandidate) {
    const ResolutionCase& c = GetParam();
    framework = std::make_unique<mx::Framework>(invokersOf(c.registry));

    mx::Framework::ComponentDescriptor request;
    for (const auto& [capability, values] : c.request) {
        mxmStringList list;
        for (const auto& v : values) {
            list.add(mxmString(v.c_str()));
        }
        request.setRequirement(capability.c_str(), list);
    }

    testing::internal::CaptureStdout();
    std::unique_ptr<mx::IComponent> made(
        mx::Framework::newComponent(request, mx::Framework::kMayFail));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "")
        << "a request allowed to fail prints nothing";
    EXPECT_EQ(idOf(made.get()), c.delivered);

    // Only for requests that can be met: this getComponent call is given no may-fail flag, so a
    // failure would be terminal.
    if (c.delivered != "<none>") {
        mxm::smart<mx::IComponent> shared = mx::Framework::getComponent(request);
        EXPECT_EQ(idOf(shared.get()), c.delivered);
        // The first instance is still alive here, so differing addresses do prove two objects.
        EXPECT_NE(shared.get(), made.get()) << "an invoker makes a new instance per request";
    }
}

// With A offering x and y and B offering y and z for IFoo, the values z and y leave only B, y
// alone goes to A as the first, and x with z fails because no single component has both.
// Obsoleting counts among candidates only: when B obsoletes A, a request for IComponent finds both
// and delivers B, but a request for A finds A alone and delivers it. Two components that obsolete
// each other leave nothing to deliver.
INSTANTIATE_TEST_SUITE_P(
    Requests, ResolutionTest,
    testing::Values(
        ResolutionCase{"ByName", kTwoComponents, {{"B", {}}}, "B"},
        ResolutionCase{"ByInterface", kTwoComponents, {{"IBar", {}}}, "B"},
        ResolutionCase{"IComponentMeetsTheFirst", kTwoComponents, {{"IComponent", {}}}, "A"},
        ResolutionCase{"NoRequirementMeetsTheFirst", kTwoComponents, {}, "A"},
        ResolutionCase{"SingleValue", kTwoComponents, {{"IFoo", {"z"}}}, "B"},
        ResolutionCase{"SharedValueFirst", kTwoComponents, {{"IFoo", {"y"}}}, "A"},
        ResolutionCase{"ValueSubset", kTwoComponents, {{"IFoo", {"z", "y"}}}, "B"},
        ResolutionCase{
            "ValuesOfTwoComponentsMeetNone", kTwoComponents, {{"IFoo", {"x", "z"}}}, "<none>"},
        ResolutionCase{"EmptyValuesSkipped", kTwoComponents, {{"IFoo", {"", "z", ""}}}, "B"},
        ResolutionCase{
            "EveryRequirementCounts", kTwoComponents, {{"IFoo", {"y"}}, {"IBar", {}}}, "B"},
        ResolutionCase{
            "ValueOfAnotherCapabilityDoesNotCount", kTwoComponents, {{"IBar", {"z"}}}, "<none>"},
        ResolutionCase{"UnknownCapability", kTwoComponents, {{"X", {}}}, "<none>"},
        ResolutionCase{
            "IdIsNotACapability", {{"Hidden", {"IComponent"}, {}, {}}}, {{"Hidden", {}}}, "<none>"},
        ResolutionCase{
            "ObsoletesItself", {named("A", {}, {}, {"A"}), named("B")}, {{"IComponent", {}}}, "B"},
        ResolutionCase{"SecondObsoletesFirst",
                       {named("A"), named("B", {}, {}, {"A"})},
                       {{"IComponent", {}}},
                       "B"},
        ResolutionCase{"AnonymousObsoleter",
                       {named("A"), {"", {"IComponent"}, {}, {"A"}}},
                       {{"IComponent", {}}},
                       "<anonymous>"},
        ResolutionCase{"ObsoleterThatIsNoCandidateCountsNot",
                       {named("A"), named("B", {}, {}, {"A"})},
                       {{"A", {}}},
                       "A"},
        ResolutionCase{"AllObsoleted",
                       {named("A", {}, {}, {"B"}), named("B", {}, {}, {"A"})},
                       {{"IComponent", {}}},
                       "<none>"}),
    [](const testing::TestParamInfo<ResolutionCase>& info) { return info.param.name; });

TEST_F(FrameworkTest, ResolutionFailureIsCodeThirteenAndTerminalUnlessAllowed) {
    framework = std::make_unique<mx::Framework>(invokersOf(kTwoComponents));
    EXPECT_EQ(mx::Framework::kRequestUnsatisfiable, 13);

    const std::string expected =
        "*** TERMINAL FAILURE (mx::Framework) : failed to satisfy component request for <X=>\n";
    EXPECT_EQ(terminalFailureOutput([] { mx::Framework::getComponent("X", ""); }), expected);
    EXPECT_EQ(terminalFailureOutput([] { mx::Framework::newComponent("X", "", 0); }), expected);
    // IFoo is declared, but neither component offers the value q, so a known capability with an
    // unmet value fails in the same way as an unknown one.
    EXPECT_EQ(terminalFailureOutput([] { mx::Framework::newComponent("IFoo", "q", 0); }),
              "*** TERMINAL FAILURE (mx::Framework) : failed to satisfy component request for "
              "<IFoo=q>\n");

    // A failed request leaves the framework as it was.
    EXPECT_EQ(framework->componentCount(), 2);
    std::unique_ptr<mx::IComponent> b(mx::Framework::newComponent("IBar", "", 0));
    EXPECT_EQ(idOf(b.get()), "B");
}

TEST_F(FrameworkTest, RegisteredPlainInstanceIsSharedAndNeverNewlyMade) {
    auto* list = new mxmList();
    // The raw pointer is kept only to compare identities; the list, and then the framework, holds
    // the object.
    auto* plain = new FakeComponent(named("Plain", {"IPlain"}));
    list->add(plain);
    framework = std::make_unique<mx::Framework>(list);

    mxm::smart<mx::IComponent> first = mx::Framework::getComponent("IPlain", "");
    mxm::smart<mx::IComponent> second = mx::Framework::getComponent("Plain", "");
    EXPECT_EQ(first.get(), static_cast<mx::IComponent*>(plain));
    EXPECT_EQ(second.get(), first.get());
    EXPECT_FALSE(first.detach()) << "the handle joined the registered entry's group";

    testing::internal::CaptureStdout();
    // The request does match, but a plain instance has no invoker to make another one. That counts
    // as a failure the flag may silence, and without the flag it has a message of its own.
    EXPECT_EQ(mx::Framework::newComponent("IPlain", "", mx::Framework::kMayFail), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(terminalFailureOutput([] { mx::Framework::newComponent("IPlain", "", 0); }),
              "*** TERMINAL FAILURE (mx::Framework) : can't create another instance of a "
              "singleton-type component!\n");

    // The shared instance outlives the framework while a handle holds it.
    const int withFramework = liveObjects;
    // Only the plain component is counted, so the count stays at 1 after the framework and the
    // first handle are gone and drops to 0 when the second handle, the last holder, lets go.
    framework.reset();
    EXPECT_EQ(liveObjects, withFramework);
    first.release();
    EXPECT_EQ(liveObjects, withFramework);
    second.release();
    EXPECT_EQ(liveObjects, withFramework - 1);
}

TEST_F(FrameworkTest, NewInstancesBelongToTheirCallers) {
    framework = std::make_unique<mx::Framework>(invokersOf(kTwoComponents));
    const int invokersOnly = liveObjects;

    // Raw pointers on purpose: the caller alone owns what newComponent returns. The count goes
    // from 2 invokers to 4 with these two instances, to 5 while the handle below lives, and back
    // to 4 after its scope.
    mx::IComponent* made = mx::Framework::newComponent("IFoo", "", 0);
    mx::IComponent* another = mx::Framework::newComponent("IFoo", "", 0);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made, another);
    EXPECT_EQ(liveObjects, invokersOnly + 2);
    {
        mxm::smart<mx::IComponent> handle = mx::Framework::getComponent("IFoo", "");
        EXPECT_NE(handle.get(), made);
        EXPECT_EQ(liveObjects, invokersOnly + 3);
    }
    EXPECT_EQ(liveObjects, invokersOnly + 2) << "the handle deleted its instance";

    // Made instances do not depend on the framework that made them.
    framework.reset();
    // The two invokers went with the framework, leaving just the two made instances.
    EXPECT_EQ(liveObjects, 2);
    EXPECT_EQ(idOf(made), "A");
    // Deleting through the interface pointer has to run the full destructor; otherwise the count
    // would not be back at 0 in TearDown.
    delete made;
    delete another;
}

TEST_F(FrameworkTest, RegistrationDropsNonComponentsAndNeedsOneComponent) {
    auto* mixed = new mxmList();
    mixed->add(new NotAComponent());
    mixed->add(new FakeInvoker(named("A")));
    mixed->add(new mxmString("text"));
    mixed->add(new FakeComponent(named("Plain")));
    framework = std::make_unique<mx::Framework>(mixed);
    // The invoker and the plain component stay. The string is dropped as well, but it is not a
    // counted class, so the live count only shows the loss of the NotAComponent object.
    EXPECT_EQ(framework->componentCount(), 2);
    EXPECT_EQ(liveObjects, 2) << "the non-component was deleted";
    EXPECT_EQ(mx::Framework::instance(), framework.get());
    // Needed before the next construction, which would otherwise be refused because a framework
    // already exists and never reach the check for an empty registration.
    framework.reset();

    auto* useless = new mxmList();
    useless->add(new NotAComponent());
    useless->add(new NotAComponent());
    EXPECT_EQ(terminalFailureOutput([&] { framework = std::make_unique<mx::Framework>(useless); }),
              "*** TERMINAL FAILURE (mx::Framework) : failed to install any statically linked "
              "components!\n");
    // The constructor threw, so no destructor of the framework ran; the list and both entries
    // still had to be deleted.
    EXPECT_EQ(liveObjects, 0);
    EXPECT_EQ(terminalFailureOutput([] { mx::Framework::instance(); }),
              "*** TERMINAL FAILURE (<null>) : no mx::Framework instance present!\n")
        << "a framework that failed to construct is not the current one";

    // A null list registers nothing and is no failure.
    framework = std::make_unique<mx::Framework>(nullptr);
    EXPECT_EQ(framework->componentCount(), 0);
    EXPECT_EQ(mx::Framework::newComponent("IComponent", "", mx::Framework::kMayFail), nullptr);
}

TEST_F(FrameworkTest, OneFrameworkAtATime) {
    framework = std::make_unique<mx::Framework>(invokersOf(kTwoComponents));
    std::unique_ptr<mx::Framework> second;
    EXPECT_EQ(terminalFailureOutput(
                  [&] { second = std::make_unique<mx::Framework>(invokersOf({named("C")})); }),
              "*** TERMINAL FAILURE (mx::Framework) : framework instance already instantiated!\n");
    // The two remaining objects are the invokers of the first framework; the one made for C is
    // gone.
    EXPECT_EQ(liveObjects, 2) << "the refused framework's list was deleted";
    EXPECT_EQ(mx::Framework::instance(), framework.get());
    std::unique_ptr<mx::IComponent> a(mx::Framework::newComponent("A", "", 0));
    EXPECT_NE(a, nullptr);
}

TEST_F(FrameworkTest, RequestsWithoutFrameworkFailTerminally) {
    const std::string expected =
        "*** TERMINAL FAILURE (<null>) : no mx::Framework instance present!\n";
    EXPECT_EQ(terminalFailureOutput([] { mx::Framework::instance(); }), expected);
    EXPECT_EQ(terminalFailureOutput([] { mx::Framework::getComponent("A", ""); }), expected);
    EXPECT_EQ(terminalFailureOutput(
                  [] { mx::Framework::newComponent("A", "", mx::Framework::kMayFail); }),
              expected)
        << "the may-fail flag covers failed requests, not a missing framework";

    // Destroying a framework has to clear the current instance, so a request afterwards fails just
    // as it did before one was ever made.
    framework = std::make_unique<mx::Framework>(invokersOf(kTwoComponents));
    framework.reset();
    EXPECT_EQ(terminalFailureOutput([] { mx::Framework::getComponent("A", ""); }), expected);
}

TEST(ComponentDescriptorTest, SetRequirementKeepsDistinctNonEmptyValues) {
    struct Case {
        std::vector<std::string> values;
        const char* stored;
    };
    // Empty values are skipped and repeats dropped, keeping the order of first appearance: b, "",
    // a, b, c, a is stored as b, a, c. A capability left without values is still a requirement and
    // prints as "cap=".
    const Case cases[] = {
        {{}, "cap="},
        {{""}, "cap="},
        {{"a", "a"}, "cap=a"},
        {{"b", "", "a", "b", "c", "a"}, "cap=b,a,c"},
    };
    for (const Case& c : cases) {
        mx::Framework::ComponentDescriptor descriptor;
        mxmStringList values;
        for (const auto& v : c.values) {
            values.add(mxmString(v.c_str()));
        }
        descriptor.setRequirement("cap", values);
        EXPECT_EQ(std::string(descriptor.toString(",", "=").text()), c.stored);
    }

    mx::Framework::ComponentDescriptor twice;
    twice.setRequirement("first", mxmStringList("1"));
    twice.setRequirement("second", mxmStringList());
    // Setting a capability again replaces its values instead of adding to them, and it keeps its
    // place: 1 becomes 3, still ahead of "second".
    twice.setRequirement("first", mxmStringList("3"));
    EXPECT_EQ(std::string(twice.toString(",", "=").text()), "first=3,second=");

    mx::Framework::ComponentDescriptor refused;
    mxmStringList withComma;
    withComma.add("a");
    // The value with the comma stands second, so checking only the first value would not be
    // enough.
    withComma.add("a,b");
    EXPECT_EQ(terminalFailureOutput([&] { refused.setRequirement("cap", withComma); }),
              "*** TERMINAL FAILURE (mx::Framework::ComponentDescriptor) : capability identifiers "
              "must not contain comma characters!\n");
}

// A comma in the value string is not taken as a separator between two values. The request is
// refused terminally even with kMayFail, because the flag covers requests that cannot be met, not
// malformed ones.
TEST_F(FrameworkTest, StringRequestWithCommaIsRefused) {
    framework = std::make_unique<mx::Framework>(invokersOf(kTwoComponents));
    const std::string printed = terminalFailureOutput(
        [] { mx::Framework::newComponent("IFoo", "x,y", mx::Framework::kMayFail); });
    EXPECT_NE(printed.find("capability identifiers must not contain comma characters!"),
              std::string::npos)
        << printed;
}

} // namespace
