#include "Progress.h"

#include <unistd.h>

namespace mxpegcli {

namespace {

// Work shorter than this shows no line at all; redraws come no closer than
// the interval, which is as fast as a reader can follow and costs nothing.
constexpr auto kShowAfter = std::chrono::seconds(1);
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

} // namespace

Progress::Progress(std::string label, bool quiet)
    : m_label(std::move(label)), m_enabled(!quiet && isatty(STDERR_FILENO) == 1),
      m_start(Clock::now()), m_lastDraw(m_start) {}

bool Progress::wouldShow(bool quiet) {
    return !quiet && isatty(STDERR_FILENO) == 1;
}

Progress::~Progress() {
    finish();
}

void Progress::update(long frames) {
    if (!m_enabled) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now - m_start < kShowAfter || (m_shown && now - m_lastDraw < kRedrawInterval)) {
        return;
    }
    m_lastDraw = now;
    m_shown = true;
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    // "\r" back to the line start, ESC [ K erases the rest of the old line.
    const double rate = seconds > 0.0 ? static_cast<double>(frames) / seconds : 0.0;
    if (m_total > 0) {
        std::fprintf(stderr, "\r\033[K%s: %ld of %ld frames, %.1f frames/s", m_label.c_str(),
                     frames, m_total, rate);
    } else {
        std::fprintf(stderr, "\r\033[K%s: %ld frames, %.1f frames/s", m_label.c_str(), frames,
                     rate);
    }
    std::fflush(stderr);
}

void Progress::finish() {
    if (m_shown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_shown = false;
    }
}

} // namespace mxpegcli
