// The mxpeg program as a child process: started with posix_spawn, its
// standard output and error in files, waited for with a deadline (a child
// that outlives it is killed and the test fails), signalled on request.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/Scratch.h"

extern char** environ;

namespace mainjob {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using haldentest::eventually;
using haldentest::Scratch; // a folder per test, removed afterwards
using haldentest::slurp;

struct Finished {
    int exitCode = -1; // 128 + signal for a child ended by a signal; -1: still running
    std::string out;
    std::string err;
    std::string show() const {
        return "exit " + std::to_string(exitCode) + "\n--- stdout:\n" + out + "--- stderr:\n" + err;
    }
};

class Child {
public:
    // `environment`: "NAME=value" entries added to this process's environment.
    Child(const std::string& program, const std::vector<std::string>& args,
          const fs::path& outputDirectory, const std::string& tag,
          const std::vector<std::string>& environment = {})
        : m_out(outputDirectory / (tag + ".stdout")), m_err(outputDirectory / (tag + ".stderr")) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> words = {program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) !=
            0) {
            m_pid = -1;
            ADD_FAILURE() << "cannot start " << program;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void signal(int number) const {
        if (m_pid > 0) {
            ::kill(m_pid, number);
        }
    }
    // The process id while it runs (-1 once waited for).
    pid_t pid() const { return m_pid; }
    std::string outputSoFar() const { return slurp(m_out); }
    std::string errorsSoFar() const { return slurp(m_err); }

    // Waits for the end; a child still running at the deadline is killed and
    // counts as a failure ("did not end").
    Finished wait(std::chrono::milliseconds timeout) {
        Finished f;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (m_pid > 0) {
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                f.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                m_pid = -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                m_pid = -1;
                ADD_FAILURE() << "the program did not end within " << timeout.count() << " ms";
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        f.out = slurp(m_out);
        f.err = slurp(m_err);
        return f;
    }

private:
    pid_t m_pid = -1;
    fs::path m_out;
    fs::path m_err;
};

inline const std::string kMxpeg = MXPEG_BINARY;

// Runs mxpeg to its end (at most `timeout`).
inline Finished runMxpeg(const Scratch& scratch, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {},
                         std::chrono::milliseconds timeout = 60s) {
    static int runs = 0;
    Child child(kMxpeg, args, scratch.path(), "run" + std::to_string(++runs), environment);
    return child.wait(timeout);
}

// The frame files of a directory: DIR/frame-NNNNNN.EXT must be exactly
// 1..count, nothing else (no temporary files) beside the capture's sidecar
// pictures.jsonl; returns count, or -1 with a test failure.
inline int countFrameFiles(const std::string& directory, const std::string& extension) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().filename() != "pictures.jsonl") {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i < names.size(); ++i) {
        char expected[40];
        std::snprintf(expected, sizeof expected, "frame-%06zu.%s", i + 1, extension.c_str());
        if (names[i] != expected) {
            ADD_FAILURE() << directory << ": file " << names[i] << " where " << expected
                          << " belongs";
            return -1;
        }
    }
    return static_cast<int>(names.size());
}

inline std::string frameFile(const std::string& directory, int number,
                             const std::string& extension) {
    char name[40];
    std::snprintf(name, sizeof name, "frame-%06d.%s", number, extension.c_str());
    return (fs::path(directory) / name).string();
}

// The first number group of `pattern` in `text`, or -1.
inline long numberAfter(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex(pattern))) {
        return std::stol(m[1]);
    }
    return -1;
}

} // namespace mainjob
