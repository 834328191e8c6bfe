#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace mxpegcli {

// A one-line progress display on standard error ("decode: 120 frames, 48.2
// frames/s"), for work that takes longer than a second. It shows only when
// standard error is a terminal and the user did not ask for quiet; otherwise
// every call does nothing, so that logs and pipes get no carriage returns.
// The line is redrawn at most ten times a second and erased by finish() (and
// by the destructor), so the summary line that follows starts clean.
class Progress {
public:
    Progress(std::string label, bool quiet);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // `frames` done so far.
    void update(long frames);
    // The number of frames the work will have when it is known (0: not
    // known); the line then reads "12 of 50 frames".
    void setTotal(long total) { m_total = total; }
    void finish();

    // Whether a line can be shown at all (terminal, not quiet).
    bool enabled() const { return m_enabled; }
    // The same before there is a Progress (to skip work only the line needs).
    static bool wouldShow(bool quiet);

private:
    using Clock = std::chrono::steady_clock;

    std::string m_label;
    bool m_enabled;
    bool m_shown = false;
    long m_total = 0;
    Clock::time_point m_start;
    Clock::time_point m_lastDraw;
};

} // namespace mxpegcli
