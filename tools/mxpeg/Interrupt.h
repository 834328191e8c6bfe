#pragma once

// Ctrl-C for the commands that run until stopped (capture, demo, camsim).
//
// While an Interrupts object lives, SIGINT and SIGTERM are blocked in the
// thread that made it and in every thread started afterwards (the plug-in's
// capture threads, the simulated camera's threads), and one watcher thread
// takes them with sigwait. So no system call of a capture is cut short
// by the signal: the first one only sets a flag, which the command's loop
// reads between pictures, and the command then stops, unplugs and finishes
// its files. A second signal ends the process at once (exit 130), for a
// camera that sends nothing and so never lets the loop look at the flag.
//
// With `hangUpToo`, SIGHUP (the terminal closed, or a service manager that
// ends a job with it) is taken the same way: a recording that loses its
// terminal still finishes its files.
//
// Make it before anything that starts threads; one at a time per process.
// SIGUSR1 is blocked as well: the destructor sends it to end the watcher.

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

namespace mxpegcli {

class Interrupts {
public:
    // `command` names the program in the notice ("mxpeg capture");
    // `quiet` leaves the notice out.
    Interrupts(std::string command, bool quiet, bool hangUpToo = false);
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    bool requested() const { return m_requested.load(); }
    // Around a plug-in start: a Ctrl-C meanwhile interrupts every socket of
    // the process (these commands capture one camera), which ends the start
    // in its connect, login or wait for the first picture, before the
    // capture session exists that a stop would need. startEnds() says
    // whether the start was interrupted; the sockets then work again for
    // what follows.
    void startBegins() const;
    bool startEnds() const;

private:
    void watch();

    std::string m_command;
    bool m_quiet;
    sigset_t m_signals;
    sigset_t m_previousMask;
    std::atomic<bool> m_requested{false};
    std::atomic<bool> m_done{false};
    mutable std::mutex m_startMutex;
    mutable bool m_starting = false;
    mutable bool m_startInterrupted = false;
    std::thread m_watcher;
};

} // namespace mxpegcli
