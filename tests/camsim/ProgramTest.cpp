// camsim-server as a separate process: it prints its port and serves.

#include "CamsimSupport.h"
#include "camsim/Content.h"
#include "support/LoopbackClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

TEST(CamsimProgram, PrintsItsPortAndServesAFiniteStream) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its standard output into the pipe and closes its copy of the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {
        CAMSIM_SERVER_PROGRAM, "--size", "64x48", "--fault", "finite", "--frames", "3",
        "--seconds",           "20",     nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, CAMSIM_SERVER_PROGRAM, &actions, nullptr,
                          const_cast<char* const*>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end gone, the loop below sees end of file if the child dies before
    // printing a line, instead of blocking.
    close(out[1]);

    std::string line;
    char c = 0;
    // Blocks until the line is complete, so the client connects only after the port is announced.
    while (read(out[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    const std::string prefix = "listening on 127.0.0.1:";
    ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
    const int port = std::stoi(line.substr(prefix.size()));

    haldentest::LoopbackClient client("127.0.0.1", static_cast<std::uint16_t>(port));
    ASSERT_TRUE(client.send(camsimtest::streamRequest("MxPEG", "cli", 0)));
    EXPECT_EQ(client.readToEnd(std::chrono::seconds(10)), haldentest::End::Closed);
    // Built with the size, camera name and kind the server was given, so its first three frames
    // must match the served bytes exactly, after the response head.
    camsim::SceneStream stream(camsim::SceneConfig{.width = 64, .height = 48}, "cli",
                               camsim::StreamKind::MxPEG);
    std::vector<std::uint8_t> expected(camsimtest::kHead.begin(), camsimtest::kHead.end());
    for (int i = 0; i < 3; ++i) {
        const auto frame = stream.nextFrame();
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(client.received(), expected);

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // False if the signal itself killed the process: the server has to handle SIGTERM and exit
    // with 0.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(out[0]);
}

} // namespace
