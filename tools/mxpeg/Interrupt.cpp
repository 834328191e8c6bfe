#include "Interrupt.h"

#include "VCore.h"

#include "CameraFile.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace mxpegcli {

namespace {

// Ends the watcher: sent to it by the destructor, blocked like the others.
constexpr int kWake = SIGUSR1;

} // namespace

Interrupts::Interrupts(std::string command, bool quiet, bool hangUpToo)
    : m_command(std::move(command)), m_quiet(quiet) {
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    if (hangUpToo) {
        sigaddset(&m_signals, SIGHUP);
    }
    sigaddset(&m_signals, kWake);
    pthread_sigmask(SIG_BLOCK, &m_signals, &m_previousMask);
    m_watcher = std::thread([this] { watch(); });
}

Interrupts::~Interrupts() {
    m_done.store(true);
    pthread_kill(m_watcher.native_handle(), kWake);
    m_watcher.join();
    // A signal that came after the watcher's last look would be delivered
    // the moment the mask is restored and end the process with its default
    // action; the work is done, so it is taken here and dropped.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, kWake}) {
        if (sigismember(&pending, number) == 1 && sigismember(&m_signals, number) == 1) {
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, number);
            int taken = 0;
            sigwait(&one, &taken);
        }
    }
    pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
}

void Interrupts::watch() {
    for (;;) {
        int number = 0;
        if (sigwait(&m_signals, &number) != 0) {
            continue;
        }
        if (number == kWake) {
            if (m_done.load()) {
                return;
            }
            continue; // someone else's SIGUSR1: not ours to act on
        }
        if (m_requested.exchange(true)) {
            // The second one: the user does not want to wait.
            static const char text[] = "interrupted again: quitting at once\n";
            const ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
            (void)ignored;
            removePrivateCameraFolders();
            ::_exit(130);
        }
        {
            const std::lock_guard<std::mutex> lock(m_startMutex);
            if (m_starting) {
                m_startInterrupted = true;
                VSocketInterruptAll();
            }
        }
        if (!m_quiet) {
            // On a terminal the progress line is in the way: start a new line.
            std::fprintf(stderr,
                         "%s%s: stopping after the picture in progress "
                         "(interrupt again to quit at once)\n",
                         isatty(STDERR_FILENO) == 1 ? "\n" : "", m_command.c_str());
            std::fflush(stderr);
        }
    }
}

void Interrupts::startBegins() const {
    const std::lock_guard<std::mutex> lock(m_startMutex);
    m_starting = true;
    if (m_requested.load()) {
        // Ctrl-C came before the start: it ends at once.
        m_startInterrupted = true;
        VSocketInterruptAll();
    }
}

bool Interrupts::startEnds() const {
    const std::lock_guard<std::mutex> lock(m_startMutex);
    m_starting = false;
    if (!m_startInterrupted) {
        return false;
    }
    VSocketResetInterrupt();
    return true;
}

} // namespace mxpegcli
