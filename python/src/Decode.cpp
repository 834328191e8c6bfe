// halden.decode: a stream file or a recording folder through the decoding
// chain a capture uses, on a thread that keeps a few pictures ahead.

#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <utility>

#include "Cli.h"
#include "Native.h"
#include "Pipeline.h"

namespace halden {

namespace {

// Pictures decoded ahead of the reader: enough to overlap decoding with the
// reader's work, few enough that memory stays small.
constexpr std::size_t kAhead = 4;

// The component framework is made once and kept: only one may exist in the
// process, and it is not made for several threads, so chains are built and
// destroyed under this lock (they run without it). Never destroyed: decoding
// threads may still be ending while the interpreter exits.
std::mutex g_pipelineMutex;
mxpegcli::ComponentFramework* g_framework = nullptr;

// The caller holds g_pipelineMutex: the pointer is tested and set here without a lock of its own,
// so two decodings that start together could otherwise each make a framework.
void needFramework() {
    if (g_framework == nullptr) {
        g_framework = new mxpegcli::ComponentFramework();
    }
}

} // namespace

// What the reader and the decoding thread share. The mutex guards everything but input and jfif,
// which are set before the thread starts and from then on used by that thread alone. The one
// condition variable serves both directions: a picture or the end for the reader, room in the
// queue or a stop for the thread.
struct Decoding::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Frame>> queue;
    bool done = false;
    bool stop = false;
    std::exception_ptr error;
    std::uint64_t failures = 0;
    std::string firstFailure;
    std::unique_ptr<mxpegcli::Input> input;
    bool jfif = false;
};

// Arguments are checked and the input is made on the caller's thread, so what goes wrong here is
// thrown from the constructor and no thread has been started yet.
Decoding::Decoding(const std::string& path, std::optional<std::int64_t> fromMillis,
                   std::optional<std::int64_t> toMillis, bool jfif)
    : m_state(std::make_shared<State>()) {
    std::error_code error;
    // With the error code, a path that cannot be examined counts as not a folder instead of
    // throwing here.
    const bool folder = std::filesystem::is_directory(path, error);
    if (!folder && (fromMillis || toMillis)) {
        throw py::value_error("start and end choose frames of a recording folder, not of a "
                              "stream file: " +
                              path);
    }
    if (fromMillis && toMillis && *toMillis <= *fromMillis) {
        throw py::value_error("end must lie after start: the frames from start (included) up "
                              "to end (not included)");
    }
    mxpegcli::TimeRange range;
    range.from = fromMillis;
    range.to = toMillis;
    if (folder && range.empty()) {
        // Read as a range that holds everything, so that each frame's time
        // of arrival is known from the index.
        range.from = std::numeric_limits<std::int64_t>::min();
    }
    m_state->input = std::make_unique<mxpegcli::Input>(path, range);
    m_state->jfif = jfif;
    // The thread owns a share of the state and does not capture this.
    m_thread = std::thread([state = m_state] {
        // Declared outside the try so that it is still there after a failure and can be destroyed
        // under the pipeline lock further down. The SegmentRun that refers to its parts is local
        // to the try and is gone by then.
        std::unique_ptr<mxpegcli::ParsingChain> chain;
        try {
            {
                std::lock_guard<std::mutex> lock(g_pipelineMutex);
                needFramework();
                chain = std::make_unique<mxpegcli::ParsingChain>(mxpegcli::decodingChain(
                    state->jfif ? mx::ColourFormula::Jfif : mx::ColourFormula::Camera));
            }
            mxpegcli::Input& input = *state->input;
            mxpegcli::SegmentRun run(input, *chain->source, *chain->parser, *chain->finish,
                                     *chain->writer, "decode", true);
            run.stopRequested = [&] {
                std::lock_guard<std::mutex> lock(state->mutex);
                return state->stop;
            };
            std::uint64_t pictures = 0;
            run.onSegment = [&](const mxpegcli::SegmentRun::Segment& segment) {
                // Three bytes a pixel, so a width of 640 needs 1920 bytes a row. The source rows
                // may be longer, but a shorter row or buffer would make the copy below read past
                // its end; the product is taken in 64 bits so that it does not wrap.
                const std::size_t row = std::size_t{segment.width} * 3;
                if (segment.width < 1 || segment.height < 1 || segment.bytesPerRow < row ||
                    segment.size < std::uint64_t{segment.bytesPerRow} * segment.height) {
                    throw mxpegcli::RuntimeError(
                        input.name() + ": frame " + std::to_string(segment.frame) +
                        ": the decoder delivered a picture of the wrong size");
                }
                auto frame = std::make_shared<Frame>();
                // The bytes are left uninitialised because the loop writes each of them: rows are
                // packed, so a source row of 2048 bytes gives 1920 here.
                frame->buffer =
                    std::make_unique_for_overwrite<std::uint8_t[]>(row * segment.height);
                for (std::uint32_t y = 0; y < segment.height; ++y) {
                    std::memcpy(frame->buffer.get() + row * y,
                                segment.bytes + std::size_t{segment.bytesPerRow} * y, row);
                }
                frame->pixels = frame->buffer.get();
                frame->width = static_cast<int>(segment.width);
                frame->height = static_cast<int>(segment.height);
                frame->bytesPerRow = row;
                frame->sequence = segment.frame;
                // A running total, not the gap to the previous picture: frames 1, 2 and 5 give 0,
                // 0 and 2, as 5 is the third picture.
                frame->dropped = segment.frame - ++pictures;
                // Frame numbers count from 1, the list from 0. Milliseconds become microseconds;
                // without an entry the time stays unset and Python sees None.
                if (input.ranged() && segment.frame >= 1 &&
                    segment.frame <= input.rangeFrames().size()) {
                    frame->timeMicros = input.rangeFrames()[segment.frame - 1].time * 1000;
                }
                frame->ctx = segment.text;
                std::unique_lock<std::mutex> lock(state->mutex);
                // Holds the decoding back while four pictures wait. A stop ends the wait too, and
                // the picture in hand is then dropped.
                state->cv.wait(lock, [&] { return state->queue.size() < kAhead || state->stop; });
                if (!state->stop) {
                    state->queue.push_back(std::move(frame));
                    state->cv.notify_all();
                }
            };
            run.run();
            // The counts are handed over only when the run returns normally; before that, and
            // after an exception, they stay at 0 and empty.
            std::lock_guard<std::mutex> lock(state->mutex);
            state->failures = run.failures().count();
            state->firstFailure = run.failures().first();
        } catch (...) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->error = std::current_exception();
        }
        {
            // Does nothing when the chain was never built. Done is set after this, so a reader
            // that sees the end finds the error or the counts already in place.
            std::lock_guard<std::mutex> lock(g_pipelineMutex);
            chain.reset();
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->cv.notify_all();
    });
}

Decoding::~Decoding() {
    close();
}

void Decoding::close() {
    // Already closed: the thread was joined by an earlier call.
    if (!m_thread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stop = true;
        // Pictures not yet read are discarded, so a later next() does not hand them out. The
        // thread is joined after the lock is released, because it needs the mutex to finish.
        m_state->queue.clear();
        m_state->cv.notify_all();
    }
    m_thread.join();
}

// Pictures already queued come first, then a stored error, once, and after that null for the end.
std::shared_ptr<Frame> Decoding::next() {
    State& state = *m_state;
    waitInterruptibly(
        state.mutex, state.cv, [&] { return !state.queue.empty() || state.done || state.stop; },
        std::nullopt);
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.queue.empty()) {
        std::shared_ptr<Frame> frame = std::move(state.queue.front());
        state.queue.pop_front();
        // Wakes the decoding thread, which may be waiting for room.
        state.cv.notify_all();
        return frame;
    }
    if (std::exception_ptr error = std::exchange(state.error, nullptr)) {
        lock.unlock();
        std::rethrow_exception(error);
    }
    return nullptr;
}

std::uint64_t Decoding::failures() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->failures;
}

std::string Decoding::firstFailure() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->firstFailure;
}

} // namespace halden
