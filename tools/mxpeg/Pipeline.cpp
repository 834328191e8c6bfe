#include "Pipeline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <vector>

#include <mxpeg/MxPEGParserCore.h>
#include <mxpeg/StaticComponentList.h>

#include "Cli.h"
#include "Progress.h"

namespace mxpegcli {

namespace {

// Input block size: large enough that reading costs nothing next to
// decoding, small enough that memory stays small whatever the input's size.
constexpr std::size_t kInputBlock = 64 * 1024;

// What a capture's decoding thread asks of the parser per call.
constexpr int kProcessBytes = 2048;

// Failures listed word for word; a stream that is damaged throughout would
// otherwise bury the summary.
constexpr std::size_t kFailuresListed = 20;

std::string hexByte(std::uint8_t value) {
    const char* digits = "0123456789ABCDEF";
    return std::string("0x") + digits[value >> 4] + digits[value & 15];
}

// The parser hands frame k on after passing the next frame's start-of-image
// marker (2 bytes) and the byte after it (its pending work runs only while
// input remains): 3 bytes from the marker's offset.
constexpr std::uint64_t kDeliveryLag = 3;

} // namespace

Input::Input(const std::string& path)
    : m_file(nullptr), m_ownsFile(path != "-"), m_name(inputName(path)) {
    if (m_ownsFile) {
        m_file = std::fopen(path.c_str(), "rb");
        if (m_file == nullptr) {
            throw RuntimeError(m_name + ": cannot open: " + std::strerror(errno));
        }
    } else {
        m_file = stdin;
    }
}

Input::~Input() {
    if (m_ownsFile && m_file != nullptr) {
        std::fclose(m_file);
    }
}

std::size_t Input::read(std::uint8_t* buffer, std::size_t capacity) {
    const std::size_t got = std::fread(buffer, 1, capacity, m_file);
    if (got == 0 && std::ferror(m_file) != 0) {
        throw RuntimeError(m_name + ": cannot read: " + std::strerror(errno));
    }
    return got;
}

ComponentFramework::ComponentFramework()
    : m_framework(std::make_unique<mx::Framework>(mxStaticComponentList())) {}

ComponentFramework::~ComponentFramework() = default;

mxm::smart<mx::IMxPEGParser> ComponentFramework::parser() {
    mxm::smart<mx::IMxPEGParser> handle;
    {
        const mxm::smart<mx::IComponent> component =
            mx::Framework::getComponent("IMxPEGParser", "");
        handle = mxm::smart<mx::IMxPEGParser>(component);
    }
    if (!handle) {
        failNoComponent("IMxPEGParser");
    }
    return handle;
}

void ComponentFramework::failNoComponent(const char* capability) {
    throw RuntimeError(std::string("the component framework delivered no ") + capability);
}

StreamFeeder::StreamFeeder(Input& input, mx::IStreamSourceMemory& source, mx::IMxPEGParser& parser,
                           mx::MxPEGParser& finish)
    : m_input(input), m_source(source), m_parser(parser), m_finish(finish) {}

void StreamFeeder::run() {
    std::vector<std::uint8_t> block(kInputBlock);
    for (;;) {
        const std::size_t got = m_input.read(block.data(), block.size());
        if (got == 0) {
            break;
        }
        m_locator.scan(block.data(), got);
        m_source.appendMemoryChunk(block.data(), got);
        m_appended += got;
        // Leave one queued byte unread: a read that finds at most as many
        // unread bytes as it asks for takes the next chunk first, and in
        // blocking mode would wait for it.
        parseUpTo(m_appended - 1);
    }
    // The padding byte, a zero between frames that the parser passes
    // without effect, lets the last real byte be read without a further
    // chunk; it is never read itself.
    const std::uint8_t padding = 0;
    m_source.appendMemoryChunk(&padding, 1);
    parseUpTo(m_appended);
    m_finish.finishStream();
    if (afterCall) {
        afterCall();
    }
    settleUpTo(m_locator.framesFound());
}

void StreamFeeder::advanceRange() {
    while (m_range < m_locator.framesFound() &&
           m_locator.frame(m_range + 1).offset + kDeliveryLag <= m_parsed) {
        ++m_range;
    }
    // Frames before the current range can no longer be handed on.
    if (m_range > 0) {
        settleUpTo(m_range - 1);
    }
}

void StreamFeeder::settleUpTo(std::uint64_t lastFrame) {
    while (m_settled < lastFrame) {
        ++m_settled;
        if (frameSettled) {
            frameSettled(m_settled, m_locator.frame(m_settled));
        }
        m_locator.forgetBefore(m_settled + 1);
    }
}

void StreamFeeder::parseUpTo(std::uint64_t limit) {
    while (m_parsed < limit) {
        advanceRange();
        std::uint64_t end = limit;
        if (m_range < m_locator.framesFound()) {
            end = std::min(end, m_locator.frame(m_range + 1).offset + kDeliveryLag);
        }
        const int ask = static_cast<int>(std::min<std::uint64_t>(kProcessBytes, end - m_parsed));
        const int got = m_parser.processStream(ask);
        if (got <= 0) {
            throw RuntimeError(m_input.name() + ": the parser took no more bytes at byte " +
                               std::to_string(m_parsed));
        }
        m_parsed += static_cast<std::uint64_t>(got);
        if (afterCall) {
            afterCall();
        }
    }
    advanceRange();
}

bool jpegSize(const std::uint8_t* bytes, std::size_t size, int& width, int& height) {
    // Walk the segments after SOI up to SOF0 (0xFF 0xC0, length, precision,
    // height, width).
    std::size_t at = 2;
    while (at + 9 <= size) {
        if (bytes[at] != 0xFF) {
            return false;
        }
        const std::uint8_t code = bytes[at + 1];
        const std::size_t length = static_cast<std::size_t>(bytes[at + 2]) << 8 | bytes[at + 3];
        if (code == 0xC0) {
            height = bytes[at + 5] << 8 | bytes[at + 6];
            width = bytes[at + 7] << 8 | bytes[at + 8];
            return true;
        }
        if (code == 0xDA || length < 2) {
            return false;
        }
        at += 2 + length;
    }
    return false;
}

std::string reasonWithoutPicture(const FrameLocator& locator, std::uint64_t number,
                                 const FrameLocator::Frame& frame) {
    const auto unknown = locator.unknownMarkerOffset();
    if (unknown && *unknown < frame.offset) {
        return "not read: the stream stops at the unknown marker before it";
    }
    if (frame.damagedAt) {
        return "damaged scan data at byte " + std::to_string(*frame.damagedAt);
    }
    if (unknown && !frame.complete) {
        return "unknown marker " + hexByte(locator.unknownMarkerCode()) + " at byte " +
               std::to_string(*unknown) + "; nothing after it is read";
    }
    const bool last = number == locator.framesFound();
    if (!frame.complete && last) {
        return "incomplete: the input ends inside it";
    }
    if (!frame.hasScan) {
        return "no scan data";
    }
    if (frame.complete && frame.end - frame.offset > mx::MxPEGParserCore::kDefaultCapacity) {
        return "its " + std::to_string(frame.end - frame.offset) +
               " bytes do not fit the parser's buffer of " +
               std::to_string(mx::MxPEGParserCore::kDefaultCapacity);
    }
    return "not decodable (its header, tables or scan data are refused)";
}

void FrameFailures::add(const std::string& message) {
    if (m_count == 0) {
        m_first = message;
    }
    ++m_count;
    if (m_kept.size() < kFailuresListed) {
        m_kept.push_back(message);
    }
}

void FrameFailures::print() const {
    for (const std::string& message : m_kept) {
        std::cerr << "mxpeg: " << m_input << ": " << message << "\n";
    }
    if (m_count > m_kept.size()) {
        std::cerr << "mxpeg: " << m_input << ": ... and " << m_count - m_kept.size()
                  << " more frames without a picture\n";
    }
}

ParsingChain::ParsingChain(std::unique_ptr<mx::IStreamSourceMemory> ownSource,
                           std::unique_ptr<mx::IUndecodedMxPEGFrameReceiver> receiver,
                           mx::IMemoryWriter* memoryWriter) {
    parser = ComponentFramework::parser();
    source = ownSource.get();
    parser->setStreamSource(ownSource.release());
    parser->setFrameReceiver(receiver.release());
    source->setQueueMode(true);
    memoryWriter->setQueueMode(true);
    memoryWriter->setNonBlockingTake(true, 1);
    writer = memoryWriter;
    finish = dynamic_cast<mx::MxPEGParser*>(parser.get());
    if (finish == nullptr) {
        throw RuntimeError("the component framework delivered a parser without an "
                           "end-of-input flush");
    }
}

SegmentRun::SegmentRun(Input& input, mx::IStreamSourceMemory& source, mx::IMxPEGParser& parser,
                       mx::MxPEGParser& finish, mx::IMemoryWriter& writer, std::string label,
                       bool quiet)
    : m_input(input), m_source(source), m_parser(parser), m_finish(finish), m_writer(writer),
      m_label(std::move(label)), m_quiet(quiet), m_failures(input.name()) {}

void SegmentRun::run() {
    const auto start = std::chrono::steady_clock::now();
    Progress progress(m_label, m_quiet);
    StreamFeeder feeder(m_input, m_source, m_parser, m_finish);
    std::uint64_t notRead = 0;
    std::string firstFrameReason; // why frame 1 gave nothing, for the message below
    feeder.afterCall = [&] {
        unsigned char* data = nullptr;
        std::uint64_t size = 0;
        Segment segment;
        // The writer never waits (non-blocking takes); true means empty.
        while (!m_writer.fetchSegment(data, size, segment.width, segment.height,
                                      segment.bytesPerRow)) {
            const std::unique_ptr<unsigned char[]> owned(data);
            if (data == nullptr || size == 0 || feeder.currentFrame() == 0) {
                continue;
            }
            segment.frame = feeder.currentFrame();
            segment.bytes = data;
            segment.size = size;
            ++m_segments;
            m_lastSegmentFrame = segment.frame;
            if (onSegment) {
                onSegment(segment);
            }
        }
        progress.update(static_cast<long>(m_segments));
    };
    feeder.frameSettled = [&](std::uint64_t number, const FrameLocator::Frame& frame) {
        m_anyComplete = m_anyComplete || frame.complete;
        if (m_lastSegmentFrame == number) {
            return;
        }
        const FrameLocator& locator = feeder.locator();
        if (number == 1) {
            firstFrameReason = reasonWithoutPicture(locator, number, frame);
        }
        const auto unknown = locator.unknownMarkerOffset();
        if (unknown && *unknown < frame.offset) {
            // Once the parser has stopped, one line says so for all.
            ++notRead;
            return;
        }
        m_failures.add("frame " + std::to_string(number) + " at byte " +
                       std::to_string(frame.offset) + ": " +
                       reasonWithoutPicture(locator, number, frame));
    };
    feeder.run();
    progress.finish();
    m_framesFound = feeder.locator().framesFound();
    const auto unknown = feeder.locator().unknownMarkerOffset();
    if (unknown && notRead > 0) {
        m_failures.add("unknown marker " + hexByte(feeder.locator().unknownMarkerCode()) +
                       " at byte " + std::to_string(*unknown) + ": the " + std::to_string(notRead) +
                       " frames after it are not read");
    }
    m_milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (m_segments == 0) {
        if (!m_anyComplete) {
            std::string detail;
            if (m_framesFound > 0) {
                detail = " (frame 1: " + firstFrameReason + ")";
            } else if (unknown) {
                detail = " (unknown marker " + hexByte(feeder.locator().unknownMarkerCode()) +
                         " at byte " + std::to_string(*unknown) + ")";
            }
            throw RuntimeError(m_input.name() + ": no MxPEG frame found" + detail);
        }
        m_failures.print();
        throw RuntimeError(m_input.name() + ": none of the " + std::to_string(m_framesFound) +
                           " frames could be decoded");
    }
}

std::string describeSizes(const std::vector<std::pair<int, int>>& sizes) {
    std::string text;
    for (std::size_t i = 0; i < sizes.size() && i < 3; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(sizes[i].first) + "x" + std::to_string(sizes[i].second);
    }
    if (sizes.size() > 3) {
        text += " and " + std::to_string(sizes.size() - 3) + " more sizes";
    }
    return text.empty() ? "no picture" : text;
}

void RunSummary::add(int width, int height) {
    if (std::find(m_sizes.begin(), m_sizes.end(), std::make_pair(width, height)) == m_sizes.end()) {
        m_sizes.emplace_back(width, height);
    }
    m_megapixels += static_cast<double>(width) * height / 1e6;
}

int RunSummary::finish(const Input& input, const SegmentRun& run, bool quiet,
                       const char* noun) const {
    if (!quiet) {
        const double seconds = run.milliseconds() / 1000.0;
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? m_megapixels / seconds : 0.0);
        std::cout << input.name() << ": " << run.segments() << " frames, " << describeSizes(m_sizes)
                  << ", " << static_cast<long long>(run.milliseconds()) << " ms, " << rate
                  << " megapixels/s";
        if (run.failures().count() > 0) {
            std::cout << " (" << run.failures().count() << " of " << run.framesFound()
                      << " frames without a " << noun << ")";
        }
        std::cout << "\n";
    }
    if (run.failures().count() > 0) {
        run.failures().print();
        return kExitRuntimeError;
    }
    return kExitSuccess;
}

} // namespace mxpegcli
