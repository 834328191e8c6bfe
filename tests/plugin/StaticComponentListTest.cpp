// The framework built from the module's static component list: what it
// registers and which component each capability request delivers.
#include <mx/Framework.h>
#include <mxm/mxm.h>
#include <mxpeg/DiagnosticsMxPEGTileReceiver.h>
#include <mxpeg/MemoryWriter.h>
#include <mxpeg/MxPEGParser.h>
#include <mxpeg/MxPEGRawFrameDumper.h>
#include <mxpeg/MxPEGScanDecoderSoftwareOnly.h>
#include <mxpeg/MxPEGScanToJPEGConverterSoftwareOnly.h>
#include <mxpeg/StaticComponentList.h>
#include <mxpeg/StreamMemory.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// Checks a framework built from the static component list, from registration to delivery. The
// first test walks a list of its own to fix the order and the names of the invokers; the second
// relies on that order, since several components can answer one capability and the earliest wins.
// The last test asks by component name and for things that cannot be delivered. String lists are
// turned into standard strings first, so that they compare and print in the assertions.
std::vector<std::string> strings(const mxm::smart<mxmStringList>& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->size(); ++i) {
        out.emplace_back((*list)[i].text());
    }
    return out;
}

// GoogleTest constructs the fixture anew for each test, so a framework exists before the body
// runs. The requests are static calls and do not name this object.
class StaticComponents : public ::testing::Test {
protected:
    StaticComponents() : framework(mxStaticComponentList()) {}
    mx::Framework framework;
};

} // namespace

TEST_F(StaticComponents, RegistersTheSevenInvokersInOrder) {
    // A second list, separate from the one given to the framework and owned by this test. It must
    // outlive the iterator below.
    std::unique_ptr<mxmList> list(mxStaticComponentList());
    ASSERT_EQ(list->size(), 7);
    // The order is part of the expectation: moving an entry can change which component a shared
    // capability delivers.
    const std::vector<std::string> names = {"MemoryWriter",
                                            "StreamMemory",
                                            "DiagnosticsMxPEGTileReceiver",
                                            "MxPEGParser",
                                            "MxPEGRawFrameDumper",
                                            "MxPEGScanDecoderSoftwareOnly",
                                            "MxPEGScanToJPEGConverterSoftwareOnly"};
    mxmList::Iterator it(list.get());
    for (const std::string& name : names) {
        // The cast gives null for a missing entry as well as for one of another type, so one check
        // covers both before the invoker is used.
        auto* invoker = dynamic_cast<mx::IComponentInvoker*>(it.next());
        ASSERT_NE(invoker, nullptr) << name;
        EXPECT_EQ(strings(invoker->getCapabilityValues(mxmString("_id"))),
                  std::vector<std::string>{name});
        EXPECT_TRUE(strings(invoker->getCapabilityValues(mxmString("_obsoletes"))).empty());
        // A component's own name leads its capabilities, which is what lets a request name the
        // component directly.
        EXPECT_EQ(strings(invoker->enumerateCapabilities()).front(), name);
    }
    EXPECT_EQ(framework.componentCount(), 7);
}

TEST_F(StaticComponents, EachRequestDeliversTheFirstRegisteredCandidate) {
    using Check = std::function<bool(mx::IComponent*)>;
    // The class name serves twice: in the failure text and as the expected "_id" of the delivered
    // instance.
    struct Row {
        const char* capability;
        Check delivered;
        const char* className;
    };
    // Compares the dynamic type, so a derived class does not pass as its base. Null is tested
    // first because typeid on a dereferenced null pointer throws. Capturing the type by reference
    // is sound, as type_info objects live until the program ends.
    auto exactly = [](const std::type_info& type) {
        return [&type](mx::IComponent* c) { return c != nullptr && typeid(*c) == type; };
    };
    // IComponent shows the rule: every component is one, and MemoryWriter is delivered because it
    // is registered first. IStreamSourceMemory skips it and goes to StreamMemory, the second
    // entry.
    const Row rows[] = {
        {"IStreamSourceMemory", exactly(typeid(mx::StreamMemory)), "StreamMemory"},
        {"IMemoryWriter", exactly(typeid(mx::MemoryWriter)), "MemoryWriter"},
        {"IMxPEGParser", exactly(typeid(mx::MxPEGParser)), "MxPEGParser"},
        {"IMxPEGRawFrameDumper", exactly(typeid(mx::MxPEGRawFrameDumper)), "MxPEGRawFrameDumper"},
        {"IMxPEGScanDecoder", exactly(typeid(mx::MxPEGScanDecoderSoftwareOnly)),
         "MxPEGScanDecoderSoftwareOnly"},
        {"IMxPEGTileReceiver", exactly(typeid(mx::DiagnosticsMxPEGTileReceiver)),
         "DiagnosticsMxPEGTileReceiver"},
        {"IUndecodedMxPEGFrameReceiver", exactly(typeid(mx::MxPEGScanDecoderSoftwareOnly)),
         "MxPEGScanDecoderSoftwareOnly"},
        {"ISendsSegmentedStream", exactly(typeid(mx::MxPEGRawFrameDumper)), "MxPEGRawFrameDumper"},
        {"IStreamReceiver", exactly(typeid(mx::MemoryWriter)), "MemoryWriter"},
        {"ISupportsMemorySpecification", exactly(typeid(mx::MemoryWriter)), "MemoryWriter"},
        {"IComponent", exactly(typeid(mx::MemoryWriter)), "MemoryWriter"},
        {"IErrorState", exactly(typeid(mx::MemoryWriter)), "MemoryWriter"},
        {"IMxPEGScanToJPEGConverter", exactly(typeid(mx::MxPEGScanToJPEGConverterSoftwareOnly)),
         "MxPEGScanToJPEGConverterSoftwareOnly"},
    };
    for (const Row& row : rows) {
        // newComponent returns a plain pointer that the caller must delete, hence the unique_ptr.
        std::unique_ptr<mx::IComponent> first(
            mx::Framework::newComponent(mxmString(row.capability), mxmString(""), 0));
        std::unique_ptr<mx::IComponent> second(
            mx::Framework::newComponent(mxmString(row.capability), mxmString(""), 0));
        EXPECT_TRUE(row.delivered(first.get())) << row.capability << " -> " << row.className;
        // Both instances are still alive here, so different addresses prove different objects; had
        // the first been freed, its address could have been reused.
        EXPECT_NE(first.get(), second.get()) << row.capability << ": every request makes one";
        // The instance answers capability questions like its invoker.
        EXPECT_EQ(strings(first->getCapabilityValues(mxmString("_id"))),
                  std::vector<std::string>{row.className});
        // getComponent gives a handle owning a new instance as well.
        mxm::smart<mx::IComponent> handle =
            mx::Framework::getComponent(mxmString(row.capability), mxmString(""));
        EXPECT_TRUE(row.delivered(handle.get())) << row.capability;
        EXPECT_NE(handle.get(), first.get());
    }
}

TEST_F(StaticComponents, RequestsByComponentNameAndUnknownCapability) {
    std::unique_ptr<mx::IComponent> byName(
        mx::Framework::newComponent(mxmString("StreamMemory"), mxmString(""), 0));
    // A null result and an object of another class both fail this check.
    EXPECT_NE(dynamic_cast<mx::StreamMemory*>(byName.get()), nullptr);
    // With kMayFail an unknown capability is answered by null, which leaves nothing to release.
    EXPECT_EQ(mx::Framework::newComponent(mxmString("INoSuchThing"), mxmString(""),
                                          mx::Framework::kMayFail),
              nullptr);
    // StreamMemory is registered, but its name given as the value finds nothing: the second
    // argument is not matched against component names.
    EXPECT_EQ(mx::Framework::newComponent(mxmString("IComponent"), mxmString("StreamMemory"),
                                          mx::Framework::kMayFail),
              nullptr); // "IComponent" declares no values
}
