// The parser component: wiring and activation, processStream on a real
// memory stream source fed by a producer thread, error propagation, the CTX
// text shared with another thread, ownership, and recovery from a full
// prefetch buffer.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <mxm/mxm.h>
#include <mxpeg/MxPEGParser.h>
#include <mxpeg/StreamMemory.h>

#include "ParserTestSupport.h"

namespace {

using parsertest::Bytes;
using parsertest::RecordingReceiver;
using parsertest::StreamBuilder;

// A receiver the parser can own; counts its destruction.
class OwnedReceiver : public RecordingReceiver {
public:
    // Counting is optional. A given counter must outlive the receiver, because the destructor
    // writes to it.
    explicit OwnedReceiver(int* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~OwnedReceiver() override {
        if (m_destroyed != nullptr) {
            ++*m_destroyed;
        }
    }

private:
    int* m_destroyed;
};

// A source that serves a byte vector in portions of at most `portion` bytes
// and reports a configurable error state; counts its destruction.
class VectorSource : public virtual mx::IStreamSource {
public:
    VectorSource(Bytes bytes, int portion, int* destroyed = nullptr)
        : m_bytes(std::move(bytes)), m_portion(portion), m_destroyed(destroyed) {}
    ~VectorSource() override {
        if (m_destroyed != nullptr) {
            ++*m_destroyed;
        }
    }
    int readBytes(unsigned char* buffer, int maxBytes) override {
        // The smallest of the caller's room, the portion and the remaining bytes. With 3 bytes, a
        // portion of 1 and room for 2048, the call returns 1. As m_at advances by n alone, the
        // remainder cannot drop below zero.
        const std::size_t n =
            std::min({static_cast<std::size_t>(maxBytes), static_cast<std::size_t>(m_portion),
                      m_bytes.size() - m_at});
        // At the end nothing is copied and 0 is returned. The check also keeps memcpy away from
        // the data pointer of an empty vector, which may be null.
        if (n > 0) {
            std::memcpy(buffer, m_bytes.data() + m_at, n);
            m_at += n;
        }
        return static_cast<int>(n);
    }
    bool isStreamActive() override { return m_at < m_bytes.size(); }
    bool errorState() override { return error; }
    void setErrorState() override { error = true; }
    bool activate() override { return true; }

    // Public, so that a test can raise the error while the parser owns the source.
    bool error = false;

private:
    Bytes m_bytes;
    std::size_t m_at = 0;
    int m_portion;
    int* m_destroyed;
};

std::string messageOf(const mxmException& e) {
    // The text is copied into the returned std::string before the temporary joined string is
    // destroyed at the end of the statement.
    return e.messages().join("").text();
}

// Runs `call` and returns the terminal failure's message ("" if none) and
// what it printed.
std::pair<std::string, std::string> terminalFailureOf(const std::function<void()>& call) {
    // Capturing starts before the call because the failure also prints a line, which is returned
    // next to the exception's message. A call that succeeds gives an empty message, and the tests
    // below use that as their check for success.
    testing::internal::CaptureStdout();
    std::string message;
    try {
        call();
    } catch (const mxmTerminalException& e) {
        message = messageOf(e);
    }
    return {message, testing::internal::GetCapturedStdout()};
}

TEST(ParserComponent, CapabilitiesOfParserAndInvoker) {
    mx::MxPEGParser::Invoker invoker;
    mx::MxPEGParser parser;
    const char* expected = "MxPEGParser,IComponent,IMxPEGParser,IProcessesStream,"
                           "ISendsUndecodedMxPEGFrames,IErrorState";
    // The invoker must describe the component just as an instance does, so both run through the
    // same checks. The casts give the list a single element type.
    for (mx::IComponent* component :
         {static_cast<mx::IComponent*>(&invoker), static_cast<mx::IComponent*>(&parser)}) {
        EXPECT_STREQ(component->enumerateCapabilities()->join(",").text(), expected);
        EXPECT_STREQ(component->getCapabilityValues("_id")->join(",").text(), "MxPEGParser");
        EXPECT_EQ(component->getCapabilityValues("_obsoletes")->size(), 0);
        // Keys are case-sensitive, and an unknown one gives an empty list rather than null.
        EXPECT_EQ(component->getCapabilityValues("_ID")->size(), 0);
    }
    // The new instance belongs to the caller, hence the unique_ptr.
    std::unique_ptr<mx::IComponent> made(invoker.newComponentInstance());
    EXPECT_NE(dynamic_cast<mx::IMxPEGParser*>(made.get()), nullptr);
    EXPECT_NE(dynamic_cast<mx::MxPEGParser*>(made.get()), nullptr);
}

TEST(ParserComponent, WiringAndActivationFailures) {
    // The printed line names the class in front, whereas the exception's message has it at the
    // end, so the two are compared with different texts.
    const std::string prefix = "*** TERMINAL FAILURE (mx::MxPEGParser) : ";
    {
        mx::MxPEGParser parser;
        // Source and receiver are both missing here, and the source is the one reported.
        auto [message, printed] = terminalFailureOf([&] { parser.processStream(2048); });
        EXPECT_EQ(message, "no stream source configured! (mx::MxPEGParser)");
        EXPECT_EQ(printed, prefix + "no stream source configured!\n");
    }
    // Each of the four activating operations refuses a parser without
    // receiver, and leaves it not activated, so wiring can be completed.
    const std::vector<std::pair<const char*, std::function<void(mx::MxPEGParser&)>>> activators = {
        {"processStream", [](mx::MxPEGParser& p) { p.processStream(2048); }},
        {"isStreamActive", [](mx::MxPEGParser& p) { p.isStreamActive(); }},
        {"errorState", [](mx::MxPEGParser& p) { p.errorState(); }},
        {"setErrorState", [](mx::MxPEGParser& p) { p.setErrorState(); }},
    };
    for (const auto& entry : activators) {
        SCOPED_TRACE(entry.first);
        const auto& activate = entry.second; // Clang 14 lambdas cannot capture bindings
        mx::MxPEGParser parser;
        // With a source in place, the receiver is the one part missing.
        parser.setStreamSource(new VectorSource({}, 1));
        auto [message, printed] = terminalFailureOf([&] { activate(parser); });
        EXPECT_EQ(message, "no frame receiver configured! (mx::MxPEGParser)");
        EXPECT_EQ(printed, prefix + "no frame receiver configured!\n");
        // This would fail if the refused call had left the parser activated. The same operation is
        // then repeated and has to succeed.
        EXPECT_EQ(terminalFailureOf([&] { parser.setFrameReceiver(new OwnedReceiver()); }).first,
                  "");
        EXPECT_EQ(terminalFailureOf([&] { activate(parser); }).first, "");
    }
    // Once activated, or once set, neither can be replaced.
    mx::MxPEGParser parser;
    parser.setFrameReceiver(new OwnedReceiver());
    // The spares live on the stack, so a refused setter must not take ownership: the parser would
    // otherwise delete objects that were not allocated with new.
    VectorSource spareSource({}, 1);
    OwnedReceiver spareReceiver;
    // The first refusal comes before activation, simply because a receiver is already set.
    EXPECT_EQ(terminalFailureOf([&] { parser.setFrameReceiver(&spareReceiver); }).second,
              prefix + "frame receiver is already set!\n");
    parser.setStreamSource(new VectorSource({}, 1));
    // This query has a side effect the next lines rely on: it activates the parser, so the setters
    // are now tried in that state too.
    EXPECT_FALSE(parser.errorState()) << "errorState activates a wired parser";
    EXPECT_EQ(terminalFailureOf([&] { parser.setStreamSource(&spareSource); }).second,
              prefix + "stream source is already set!\n");
    EXPECT_EQ(terminalFailureOf([&] { parser.setFrameReceiver(&spareReceiver); }).first,
              "frame receiver is already set! (mx::MxPEGParser)");
    // The refused receiver must not have been called either.
    EXPECT_EQ(spareReceiver.log.size(), 0u);
}

TEST(ParserComponent, DestroyingTheParserDestroysSourceAndReceiver) {
    int sources = 0;
    int receivers = 0;
    {
        mx::MxPEGParser parser;
        parser.setStreamSource(new VectorSource({1, 2, 3}, 1, &sources));
        parser.setFrameReceiver(new OwnedReceiver(&receivers));
        // The source hands out 1 byte although 2048 are allowed, and the parser does not read on
        // to fill the rest. Two bytes are still unread when the parser is destroyed.
        EXPECT_EQ(parser.processStream(2048), 1) << "one portion per call";
    }
    EXPECT_EQ(sources, 1);
    EXPECT_EQ(receivers, 1);
}

// The stream of the 3000-byte example: frames, so that we also see them.
Bytes framesOfAtLeast(std::size_t size) {
    StreamBuilder b;
    int seed = 0;
    // Whole frames are added, so the result may be longer than asked for. Callers must use the
    // real size of the returned bytes.
    while (b.bytes.size() < size) {
        b.frame(++seed, 100);
    }
    return b.bytes;
}

TEST(ParserComponent, ProcessStreamReadsFromAMemoryStreamSourceFedByAThread) {
    const Bytes stream = framesOfAtLeast(4000);
    // The parser will own the source. The plain pointer stays valid for feeding it as long as the
    // parser exists.
    auto* memory = new mx::StreamMemory();
    memory->setQueueMode(true);
    mx::MxPEGParser parser;
    parser.setStreamSource(memory);
    auto* receiver = new OwnedReceiver();
    parser.setFrameReceiver(receiver);

    memory->appendMemoryChunk(stream.data(), 3000);
    // Of the 3000 bytes queued, the limit of 2048 is used up in full, which leaves 952.
    EXPECT_EQ(parser.processStream(2048), 2048);
    EXPECT_TRUE(parser.isStreamActive());

    // The second call returns the 952 bytes that are left at once: what is
    // here is parsed without waiting for more.
    EXPECT_EQ(parser.processStream(2048), 952);
    // The third has nothing left and waits for the producer.
    std::atomic<bool> appended{false};
    std::thread producer([&] {
        // The flag is set before the bytes are appended. The other way round, the waiting call
        // could return and the check could read false before the producer got to set it.
        appended = true;
        memory->appendMemoryChunk(stream.data() + 3000, 1000);
        // A null chunk of length 0 marks the end of the stream.
        memory->appendMemoryChunk(nullptr, 0);
    });
    EXPECT_EQ(parser.processStream(2048), 1000);
    EXPECT_TRUE(appended.load()) << "it cannot return before the bytes were appended";
    producer.join();
    EXPECT_EQ(parser.processStream(2048), 0) << "the end of the stream";
    EXPECT_FALSE(parser.isStreamActive());
    EXPECT_FALSE(parser.errorState());

    // The end of the stream leaves the parser usable.
    memory->appendMemoryChunk(nullptr, 0);
    // The extra end mark is consumed by a call of its own, which returns 0. Bytes appended after
    // it are read normally.
    EXPECT_EQ(parser.processStream(2048), 0);
    memory->appendMemoryChunk(stream.data() + 4000, stream.size() - 4000);
    memory->appendMemoryChunk(nullptr, 0);
    // The limit is far above what is left, so a single call takes everything beyond the first 4000
    // bytes.
    EXPECT_EQ(parser.processStream(65536), static_cast<int>(stream.size() - 4000));

    // The same calls as parsing the stream in one portion.
    mx::MxPEGParserCore reference;
    RecordingReceiver expected;
    reference.setReceiver(&expected);
    // A bare parser core gets the whole stream at once and serves as the reference. Equal logs
    // mean that the cuts after 2048, 3000 and 4000 bytes changed nothing for the receiver.
    reference.feed(stream.data(), static_cast<int>(stream.size()));
    // Guards the comparison below, which two empty logs would also pass.
    EXPECT_GE(expected.frames, 3);
    EXPECT_EQ(receiver->log, expected.log);
}

TEST(ParserComponent, UnknownMarkerCostsOneFrameNotTheStream) {
    StreamBuilder b;
    // The damaged image starts between two good frames and breaks off at a marker the parser does
    // not know.
    b.frame(1).nextSoi().raw({0xFF, 0x01}).frame(2).frame(3);
    mx::MxPEGParser parser;
    // Portions of 7 bytes fall across markers and headers, so recovery must also work when the
    // data arrives in pieces.
    parser.setStreamSource(new VectorSource(b.bytes, 7));
    auto* receiver = new OwnedReceiver();
    parser.setFrameReceiver(receiver);
    int total = 0;
    while (int n = parser.processStream(2048)) {
        total += n;
    }
    EXPECT_EQ(total, static_cast<int>(b.bytes.size()));
    EXPECT_FALSE(parser.errorState()) << "bad data is no error of the component";
    EXPECT_EQ(receiver->errorCalls, 0);
    ASSERT_EQ(receiver->frames, 3);
    // The second frame delivered is the one built with seed 2, numbered 1002, so the damaged image
    // produced no descriptor of its own.
    EXPECT_EQ(receiver->descriptors[1].mxfNumber(), 1002u);
}

TEST(ParserComponent, SourceErrorStatePassesOnAfterEveryCall) {
    auto* source = new VectorSource({}, 5);
    mx::MxPEGParser parser;
    parser.setStreamSource(source);
    auto* receiver = new OwnedReceiver();
    parser.setFrameReceiver(receiver);
    EXPECT_EQ(parser.processStream(2048), 0);
    EXPECT_FALSE(parser.errorState());
    // Set directly on the source, without telling the parser, which has to find out by itself
    // during its next call.
    source->error = true;
    EXPECT_EQ(parser.processStream(2048), 0) << "nothing read, the error passes on all the same";
    EXPECT_TRUE(parser.errorState());
    // At least one call is required; how often the receiver is told is left open.
    EXPECT_GE(receiver->errorCalls, 1);
}

TEST(ParserComponent, TakeCtxTextEmptiesTheText) {
    StreamBuilder b;
    // Two CTX lines with another key between them: their values are collected with a newline after
    // each, and the X line is left out.
    b.textComment("\r\nCTX=first\r\nX=0\r\nCTX=second\r\n").raw({0});
    mx::MxPEGParser parser;
    // Portions of 4 bytes spread the comment over many calls, so its text must be pieced together
    // across reads.
    parser.setStreamSource(new VectorSource(b.bytes, 4));
    parser.setFrameReceiver(new OwnedReceiver());
    EXPECT_EQ(parser.takeCtxText(), "");
    while (parser.processStream(2048) > 0) {
    }
    EXPECT_EQ(parser.takeCtxText(), "first\nsecond\n");
    EXPECT_EQ(parser.takeCtxText(), "");
}

// The decoding thread parses while another thread takes the text: every
// text taken is one comment's text, never a torn mixture.
TEST(ParserComponent, CtxTextIsTakenSafelyWhileParsing) {
    StreamBuilder b;
    // The empty text is valid as well: it is what a take returns when no new comment has come
    // since the last one.
    std::set<std::string> valid{""};
    for (int i = 0; i < 400; ++i) {
        // Each comment has a run of 20 to 69 equal letters followed by its own number. For i = 27
        // that is 47 times b and then 27, so a mixture of two comments matches no entry in the
        // set.
        const std::string value(static_cast<std::size_t>(20 + i % 50),
                                static_cast<char>('a' + i % 26));
        b.frame(i, 30).textComment("\nCTX=" + value + "\nCTX=" + std::to_string(i));
        valid.insert(value + "\n" + std::to_string(i) + "\n");
    }
    b.raw({0});
    auto* memory = new mx::StreamMemory();
    memory->setQueueMode(true);
    mx::MxPEGParser parser;
    parser.setStreamSource(memory);
    parser.setFrameReceiver(new OwnedReceiver());

    std::atomic<bool> done{false};
    // The source blocks once it has handed out the end of the stream, so
    // the loop ends when the source is no longer active.
    std::thread decoding([&] {
        do {
            parser.processStream(2048);
        } while (parser.isStreamActive());
        // Set after the last parse, so the taking loop keeps running for as long as text can still
        // arrive.
        done = true;
    });
    for (std::size_t at = 0; at < b.bytes.size(); at += 1000) {
        // The last chunk is cut to the bytes that are left, so that no read goes past the end of
        // the vector.
        memory->appendMemoryChunk(b.bytes.data() + at,
                                  std::min<std::size_t>(1000, b.bytes.size() - at));
    }
    memory->appendMemoryChunk(nullptr, 0);
    std::set<std::string> taken;
    while (!done) {
        taken.insert(parser.takeCtxText());
    }
    decoding.join();
    // One more take after the join collects text that arrived between the loop's last take and the
    // end of decoding.
    taken.insert(parser.takeCtxText());
    // At most one entry can be the empty text, so a second one proves that a real comment was
    // taken.
    EXPECT_GT(taken.size(), 1u);
    for (const std::string& text : taken) {
        EXPECT_EQ(valid.count(text), 1u) << "torn text: " << text;
    }
}

TEST(ParserComponent, PrefetchBufferGrowsForALargeFrame) {
    // 5 MiB of scan do not fit the buffer a parser starts with; it grows.
    StreamBuilder b;
    b.frame(1).frame(2, 5 * 1024 * 1024).frame(3).frame(4).nextSoi();
    auto* memory = new mx::StreamMemory();
    auto* block = new unsigned char[b.bytes.size()];
    // The source gets a separate heap copy, so the vector stays intact for the size comparison
    // below.
    std::memcpy(block, b.bytes.data(), b.bytes.size());
    memory->setMemory(block, b.bytes.size());
    mx::MxPEGParser parser;
    parser.setStreamSource(memory);
    auto* receiver = new OwnedReceiver();
    parser.setFrameReceiver(receiver);
    std::size_t total = 0;
    // At 2048 bytes a call the large scan alone takes 2560 calls, and the frame has to be kept
    // together through all of them. A return of 0 before the end would stop the loop and leave the
    // total short.
    while (int n = parser.processStream(2048)) {
        total += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(total, b.bytes.size()) << "the capture did not stall";
    EXPECT_FALSE(parser.errorState());
    std::vector<std::uint32_t> numbers;
    for (const auto& d : receiver->descriptors) {
        numbers.push_back(d.mxfNumber());
    }
    // The numbers show that the large frame was neither dropped nor skipped and that the frames
    // behind it still came in order.
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1001, 1002, 1003, 1004}));
    ASSERT_EQ(receiver->frameBytes.size(), 4u);
    // Larger than the scan alone, since the frame is delivered with its headers around the 5 MiB.
    EXPECT_GT(receiver->frameBytes[1].size(), 5u * 1024u * 1024u);
}

TEST(ParserComponent, LastFrameNeedsNoFlush) {
    StreamBuilder b;
    // No further image start follows, so nothing but the frame's own end can complete it.
    b.frame(1).frame(2);
    mx::MxPEGParser parser;
    parser.setStreamSource(new VectorSource(b.bytes, 100));
    auto* receiver = new OwnedReceiver();
    parser.setFrameReceiver(receiver);
    while (parser.processStream(2048) > 0) {
    }
    ASSERT_EQ(receiver->frames, 2) << "handed on at its end-of-image marker";
    parser.finishStream();
    // Finishing the stream must not hand on the last frame a second time.
    ASSERT_EQ(receiver->frames, 2);
    EXPECT_EQ(receiver->descriptors[1].mxfNumber(), 1002u);
}

} // namespace
