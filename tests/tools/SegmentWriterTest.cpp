// The segment writer of mxpeg record when a write fails: a file size limit
// set in this process (RLIMIT_FSIZE, SIGXFSZ ignored) makes each segment's
// write fail once the segment reaches it. Every frame handed to the writer
// is either in a finished segment, whole and indexed, or counted as
// missed; the state another thread reads says paused and why, then
// recording again.
#include <csignal>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <SegmentFolder.h>
#include <SegmentWriter.h>

#include "support/Scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mxpegcli::RecordingState;

// A frame as the writer sees it: bytes from a start- to an end-of-image
// marker, `size` long, numbered in its payload.
std::vector<std::uint8_t> frame(std::size_t size, std::uint32_t number) {
    std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(number));
    bytes[0] = 0xFF;
    bytes[1] = 0xD8;
    bytes[size - 2] = 0xFF;
    bytes[size - 1] = 0xD9;
    return bytes;
}

// Limits the size of files this process writes while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_before);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_before;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_before{};
    void (*m_handler)(int) = SIG_DFL;
};

TEST(SegmentWriter, AFailedWritePausesAndEveryFrameIsKeptWholeOrCountedMissed) {
    haldentest::Scratch scratch;
    mxpegcli::RecordSettings settings;
    settings.directory = scratch / "rec";
    settings.retry = 20ms;
    mxpegcli::prepareRecordingFolder(settings.directory);
    mxpegcli::SegmentWriter writer(settings);
    std::vector<RecordingState> changes;
    writer.onStateChange([&](const RecordingState& now) { changes.push_back(now); });

    // Another thread reads the state all along, as a status page does:
    // never one torn between a pause and a resume.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const RecordingState state = writer.state();
            EXPECT_EQ(state.recording, state.error.empty()) << state.error;
            std::this_thread::yield();
        }
    });

    // Frames of 1000 to 2999 bytes: a limit of 20000 cuts several segments
    // inside a frame, and the index (about 100 bytes a line) never reaches it.
    constexpr rlim_t kLimit = 20000;
    long fed = 0;
    {
        const FileSizeLimit limit(kLimit);
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::count_if(changes.begin(), changes.end(),
                             [](const RecordingState& s) { return s.recording; }) < 3 &&
               std::chrono::steady_clock::now() < until) {
            const std::vector<std::uint8_t> bytes =
                frame(1000 + static_cast<std::size_t>(fed * 7919 % 2000),
                      static_cast<std::uint32_t>(fed));
            ++fed;
            if (!writer.open() && !writer.mayStart(true)) {
                std::this_thread::sleep_for(1ms); // a camera's frames come apart in time
                continue;
            }
            if (!writer.open()) {
                writer.start(std::chrono::system_clock::now());
            }
            const std::uint64_t offset = writer.bytes();
            writer.write(bytes.data(), bytes.size());
            mxpegcli::FrameEntry entry;
            entry.offset = offset;
            entry.length = writer.bytes() - offset;
            entry.arrived = std::chrono::system_clock::now();
            entry.full = true;
            writer.index(entry);
        }
        writer.close();
    }
    done = true;
    reader.join();

    // Paused and resumed in turn, three times; the reason in words.
    ASSERT_GE(changes.size(), 6u);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(changes[i].recording, i % 2 == 1);
        EXPECT_EQ(changes[i].error,
                  i % 2 == 1 ? ""
                             : "a segment reached the file size limit: File too large (" +
                                   settings.directory + ")");
    }
    const RecordingState last = writer.state();
    EXPECT_TRUE(last.recording);
    EXPECT_GT(last.framesMissed, 0u);
    EXPECT_EQ(writer.frames() + static_cast<long>(last.framesMissed), fed);

    // Every segment is whole frames only, within the limit, its index
    // covering it to its last byte.
    long indexed = 0;
    const std::vector<mxpegcli::SegmentFile> segments =
        mxpegcli::listSegments(settings.directory, true);
    EXPECT_EQ(static_cast<long>(segments.size()), writer.segments());
    for (const mxpegcli::SegmentFile& segment : segments) {
        SCOPED_TRACE(segment.path);
        EXPECT_FALSE(segment.part);
        const std::uint64_t size = fs::file_size(segment.path);
        EXPECT_LE(size, kLimit);
        const std::vector<mxpegcli::IndexLine> lines =
            mxpegcli::readSegmentIndex(segment.indexPath(), size);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().offset + lines.back().length, size);
        const std::vector<std::uint8_t> data = haldentest::readFile(segment.path);
        for (const mxpegcli::IndexLine& line : lines) {
            EXPECT_EQ(data[line.offset + 1], 0xD8);
            EXPECT_EQ(data[line.offset + line.length - 1], 0xD9);
        }
        indexed += static_cast<long>(lines.size());
    }
    EXPECT_EQ(indexed, writer.frames());
}

// While paused a new segment begins only at a whole picture, unless none
// comes within the grace after the retry is due.
TEST(SegmentWriter, APausedWriterStartsAtAWholePicture) {
    haldentest::Scratch scratch;
    mxpegcli::RecordSettings settings;
    settings.directory = scratch / "rec";
    settings.segment = 4s; // a grace of 1 s
    settings.retry = 10ms;
    mxpegcli::prepareRecordingFolder(settings.directory);
    mxpegcli::SegmentWriter writer(settings);
    EXPECT_TRUE(writer.mayStart(false)) << "not paused: any frame begins a segment";
    {
        const FileSizeLimit limit(100);
        writer.start(std::chrono::system_clock::now());
        const std::vector<std::uint8_t> bytes = frame(500, 1);
        writer.write(bytes.data(), bytes.size());
        mxpegcli::FrameEntry entry;
        entry.length = writer.bytes();
        entry.arrived = std::chrono::system_clock::now();
        entry.full = true;
        writer.index(entry);
    }
    EXPECT_FALSE(writer.open());
    EXPECT_FALSE(writer.state().recording);
    EXPECT_EQ(writer.state().framesMissed, 1u);
    EXPECT_FALSE(writer.mayStart(true)) << "before the retry is due";
    // The retry is a time, not an event: a wait past it is what is tested.
    std::this_thread::sleep_for(settings.retry + 10ms);
    EXPECT_FALSE(writer.mayStart(false)) << "a partial frame within the grace";
    EXPECT_TRUE(writer.mayStart(true));
    EXPECT_EQ(writer.state().framesMissed, 3u);
    EXPECT_TRUE(fs::is_empty(settings.directory)) << "the segment without a frame is removed";
}

} // namespace
