// A child process for the tests that run programs.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace servetest {

// A shell command's output (standard error too) and exit status: openssl
// and curl for the TLS tests, mxpeg passwd with its password piped in.
struct Shell {
    int exit = -1;
    std::string output;
};
inline Shell shell(const std::string& command) {
    Shell result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A child process; killed (SIGKILL) and reaped at scope end unless ended.
class Child {
public:
    // Starts argv[0] with the given arguments; its standard output comes
    // through a pipe when captureOutput is set, else goes to /dev/null.
    // mergeErrors: standard error goes into the same pipe.
    Child(const std::vector<std::string>& argv, bool captureOutput,
          const std::vector<std::string>& environment = {}, bool mergeErrors = false) {
        int fds[2] = {-1, -1};
        if (captureOutput && ::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(captureOutput ? fds[1] : null, STDOUT_FILENO);
            ::dup2(captureOutput && mergeErrors ? fds[1] : null, STDERR_FILENO);
            ::dup2(null, STDIN_FILENO);
            for (const auto& e : environment) {
                ::putenv(const_cast<char*>(e.c_str()));
            }
            std::vector<char*> args;
            for (const auto& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (captureOutput) {
            ::close(fds[1]);
            m_output = fds[0];
        }
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_output >= 0) {
            ::close(m_output);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    // Everything the child writes to standard output until it closes it
    // (or the timeout).
    std::string allOutput(std::chrono::milliseconds timeout) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_output, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(m_output, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // Reads standard output into output() until it holds `text` after
    // position `from`; false when the timeout comes first or the output ends.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_seen.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            pollfd p{m_output, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(m_output, buffer, sizeof buffer);
            if (n <= 0) {
                return m_seen.find(text, from) != std::string::npos;
            }
            m_seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    const std::string& output() const { return m_seen; }
    // The first line of standard output, within the timeout.
    std::string firstLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_output, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char c = 0;
            if (::read(m_output, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return line;
    }
    // Sends the signal and waits (at most the timeout) for the exit status;
    // -1 when it did not end in time.
    int signalAndWait(int signal, std::chrono::milliseconds timeout) {
        ::kill(m_pid, signal);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_seen; // what waitFor has read
};

} // namespace servetest
