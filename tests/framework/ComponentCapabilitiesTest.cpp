/*
 * Checks that the two built-in components declare the expected capabilities and that requests by
 * capability reach them. The parameterised test puts the same questions to an invoker and to an
 * instance it made, and compares both with one expected list. The request test builds a framework
 * from both invokers; the static request calls then work on that framework, so it has to stay
 * alive through the test. The last steps push three bytes through a writer obtained by interface
 * and fetch them back.
 */
#include <mx/Framework.h>
#include <mxpeg/MemoryWriter.h>
#include <mxpeg/StreamMemory.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

std::string joined(const mxm::smart<mxmStringList>& list) {
    return list->join("|").text();
}

struct CapabilityCase {
    // Serves both as the suffix of the test name and as the single expected "_id" value, so it has
    // to be unique and made of characters a test name may hold.
    const char* name;
    std::function<mx::IComponentInvoker*()> makeInvoker;
    const char* capabilities;
};

void PrintTo(const CapabilityCase& c, std::ostream* os) {
    *os << c.name;
}

class CapabilityTest : public testing::TestWithParam<CapabilityCase> {};

// Component and invoker must be indistinguishable to a capability query, and
// the lists are what requests are matched against.
TEST_P(CapabilityTest, ComponentAndInvokerAnswerAlike) {
    const CapabilityCase& c = GetParam();
    std::unique_ptr<mx::IComponentInvoker> invoker(c.makeInvoker());
    std::unique_ptr<mx::IComponent> component(invoker->newComponentInstance());
    std::unique_ptr<mx::IComponent> another(invoker->newComponentInstance());
    ASSERT_NE(component, nullptr);
    EXPECT_NE(component, another);

    // The cast gives both elements the type IComponent*; without it the braced list has no common
    // type to deduce.
    for (mx::IComponent* asked : {static_cast<mx::IComponent*>(invoker.get()), component.get()}) {
        EXPECT_EQ(joined(asked->enumerateCapabilities()), c.capabilities);
        EXPECT_EQ(joined(asked->getCapabilityValues("_id")), c.name);
        // Keys are matched with case: "_id" yields the name, "_ID" an empty list.
        EXPECT_EQ(asked->getCapabilityValues("_ID")->size(), 0);
        EXPECT_EQ(asked->getCapabilityValues("_obsoletes")->size(), 0);
        EXPECT_EQ(asked->getCapabilityValues("IComponent")->size(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Components, CapabilityTest,
    testing::Values(
        CapabilityCase{"MemoryWriter", [] { return new mx::MemoryWriter::Invoker(); },
                       "MemoryWriter|IComponent|IMemoryWriter|ISupportsMemorySpecification|"
                       "ISegmentedStreamReceiver|IStreamReceiver|IErrorState"},
        CapabilityCase{"StreamMemory", [] { return new mx::StreamMemory::Invoker(); },
                       "StreamMemory|IComponent|IStreamSourceMemory|ISupportsMemorySpecification|"
                       "IStreamSource|IRequiresActivation|IStreamReceiver|ISupportsShuttingDown|"
                       "IErrorState"}),
    [](const testing::TestParamInfo<CapabilityCase>& info) { return info.param.name; });

// Both components registered in the built-in order, requested the way the
// plug-in requests them and cast to the interface it asks for.
TEST(ComponentRequestTest, RequestsDeliverTheRightComponent) {
    auto* list = new mxmList();
    list->add(new mx::MemoryWriter::Invoker());
    list->add(new mx::StreamMemory::Invoker());
    mx::Framework framework(list);

    struct Case {
        const char* capability;
        bool writer;
    };
    // Registration order decides ties: IStreamReceiver is declared by both and goes to
    // MemoryWriter, registered first, while IRequiresActivation is declared by StreamMemory alone.
    const Case cases[] = {
        {"IStreamSourceMemory", false},
        {"StreamMemory", false},
        {"IRequiresActivation", false},
        {"IMemoryWriter", true},
        {"MemoryWriter", true},
        {"IStreamReceiver", true},
        {"ISupportsMemorySpecification", true},
        {"IErrorState", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capability);
        std::unique_ptr<mx::IComponent> made(mx::Framework::newComponent(c.capability, "", 0));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(dynamic_cast<mx::MemoryWriter*>(made.get()) != nullptr, c.writer);
        EXPECT_NE(dynamic_cast<mx::StreamMemory*>(made.get()), nullptr);
    }

    std::unique_ptr<mx::IComponent> source(
        mx::Framework::newComponent("IStreamSourceMemory", "", 0));
    auto* memorySource = dynamic_cast<mx::IStreamSourceMemory*>(source.get());
    ASSERT_NE(memorySource, nullptr);
    mx::IStreamSource* streamSource = memorySource;
    EXPECT_TRUE(streamSource->activate());
    EXPECT_FALSE(streamSource->errorState());

    mxm::smart<mx::IComponent> handle = mx::Framework::getComponent("IMemoryWriter", "");
    mxm::smart<mx::IMemoryWriter> writer(handle);
    ASSERT_FALSE(writer.isNull());
    // From here on the writer handle alone has to keep the object alive for the calls below.
    handle.release();
    unsigned char row[3] = {1, 2, 3};
    writer->receiveBytes(row, 3);
    writer->segmentComplete(1, 1, 3);
    writer->setNonBlockingTake(true, 1);
    unsigned char* data = nullptr;
    std::uint64_t size = 0;
    std::uint32_t w = 0, h = 0, stride = 0;
    // False is the good result here: the call still delivers the three bytes.
    EXPECT_FALSE(writer->fetchSegment(data, size, w, h, stride));
    // The fetched buffer belongs to the caller and is freed with delete[].
    std::unique_ptr<unsigned char[]> owned(data);
    EXPECT_EQ(size, 3u);
}

} // namespace
