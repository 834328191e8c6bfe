// What a new user of the camera commands meets first: how --config names the
// camera file, where a camera file's login goes, a login without its
// password, and what Ctrl-C makes of the exit status.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <camsim/Server.h>

#include "ProgramRunner.h"

using namespace mainjob;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool contains(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

camsim::ServerConfig smallCamera() {
    camsim::ServerConfig config;
    config.scene.width = 160;
    config.scene.height = 96;
    return config;
}

// Waits (bounded) until the child's standard output or error holds `pattern`.
bool waitForOutput(const Child& child, const std::string& pattern, bool onError = false) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        if (contains(onError ? child.errorsSoFar() : child.outputSoFar(), pattern)) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::size_t entriesOf(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ignored;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder, ignored)) {
        ++n;
    }
    return n;
}

} // namespace

// --config takes the camera file itself (any name) or the folder holding
// VdmHalden.ini, for every command that plugs with it; the plug-in's warnings
// name the file as the user gave it, and a file of another name is handed to
// the plug-in through a private folder that is gone when the command ends.
// A path that does not exist, or a folder without the file, is an error
// that names what is missing.
TEST(CameraFile, ConfigTakesTheFileOrItsFolderAndNamesWhatIsMissing) {
    Scratch scratch;
    camsim::Server camera(smallCamera());
    const std::string text = "[Camera]\nIp = 127.0.0.1\nPort = " + std::to_string(camera.port()) +
                             "\nId = yard\nFps = 9\n";
    fs::create_directories(scratch / "folder");
    std::ofstream(scratch / "folder/VdmHalden.ini") << text;
    std::ofstream(scratch / "cameras.ini") << text;
    fs::create_directories(scratch / "nofile");
    fs::create_directories(scratch / "tmp");
    const std::vector<std::string> environment = {"TMPDIR=" + scratch / "tmp"};

    struct Form {
        const char* name;
        std::string path; // what --config gets
        std::string file; // how the messages name the camera file; "" for an error
        std::string error;
    };
    const std::vector<Form> forms = {
        {"the folder", scratch / "folder", scratch / "folder/VdmHalden.ini", ""},
        {"the file VdmHalden.ini", scratch / "folder/VdmHalden.ini",
         scratch / "folder/VdmHalden.ini", ""},
        {"a file of another name", scratch / "cameras.ini", scratch / "cameras.ini", ""},
        {"a path that does not exist", scratch / "nonexistent", "",
         "mxpeg: " + scratch / "nonexistent" + ": no such camera file or folder\n"},
        {"a folder without the file", scratch / "nofile", "",
         "mxpeg: " + scratch / "nofile/VdmHalden.ini" + ": no such file"},
    };
    struct Command {
        std::vector<std::string> args; // --config PATH follows
        std::string success;           // regex on standard output
    };
    const std::vector<Command> commands = {
        {{"devices"}, "^yard\n(.|\n)*: 1 camera\n$"},
        {{"capture", "--device", "yard", "--frames", "2", "--overwrite", "-o", scratch / "pics"},
         "^camera yard \\(127.0.0.1:\\d+\\): 2 frames, 160x96"},
        {{"record", "--device", "yard", "--seconds", "1", "-o", scratch / "rec"},
         "^camera yard \\(127.0.0.1:\\d+\\): [1-9]\\d* frames in 1 segment"},
        {{"serve", "--listen", "127.0.0.1:0", "--seconds", "1"},
         "camera yard \\(127.0.0.1, 127.0.0.1:\\d+\\): "
         "http://127.0.0.1:\\d+/camera/yard/stream.mjpeg\n"},
    };
    for (const Command& command : commands) {
        for (const Form& form : forms) {
            SCOPED_TRACE(command.args[0] + " --config " + form.name);
            std::vector<std::string> args = command.args;
            args.push_back("--config");
            args.push_back(form.path);
            const Finished r = runMxpeg(scratch, args, environment);
            if (form.file.empty()) {
                EXPECT_EQ(r.exitCode, 1) << r.show();
                EXPECT_NE(r.err.find(form.error), std::string::npos) << r.show();
                EXPECT_EQ(r.err.find("no camera in"), std::string::npos) << r.show();
                continue;
            }
            EXPECT_EQ(r.exitCode, 0) << r.show();
            EXPECT_TRUE(contains(r.out, command.success)) << r.show();
            // The plug-in's warning names the user's file, not a folder of ours.
            EXPECT_EQ(
                r.err.rfind("mxpeg: warning: " + form.file + ":5: unknown key Fps ignored\n", 0),
                0u)
                << r.show();
            if (command.args[0] == "devices") {
                EXPECT_NE(r.out.find("\n" + form.file + ": 1 camera\n"), std::string::npos)
                    << r.out;
            }
            // The plug-in's own empty folder and ours are gone.
            EXPECT_EQ(entriesOf(scratch / "tmp"), 0u);
        }
    }
}

// SIGHUP reads a camera file given by its own name again: a camera added to
// it starts.
TEST(CameraFile, ServeReloadsAFileGivenByName) {
    Scratch scratch;
    camsim::Server camera(smallCamera());
    const std::string port = std::to_string(camera.port());
    const std::string file = scratch / "wall.ini";
    std::ofstream(file) << "[Camera]\nIp = 127.0.0.1\nPort = " << port << "\nId = one\n";
    Child serve(kMxpeg, {"serve", "--config", file, "--listen", "127.0.0.1:0"}, scratch.path(),
                "serve");
    ASSERT_TRUE(waitForOutput(serve, "Ctrl-C stops, SIGHUP reads the camera file again"))
        << serve.errorsSoFar();
    std::ofstream(file) << "[Camera]\nIp = 127.0.0.1\nPort = " << port
                        << "\nId = one\n[Camera]\nIp = 127.0.0.1\nPort = " << port
                        << "\nId = two\n";
    serve.signal(SIGHUP);
    ASSERT_TRUE(waitForOutput(serve, "SIGHUP: serving 2 cameras", true)) << serve.errorsSoFar();
    serve.signal(SIGINT);
    const Finished r = serve.wait(30s);
    EXPECT_EQ(r.exitCode, 0) << r.show();
    EXPECT_NE(r.err.find("SIGHUP: reading " + file + " again"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("camera one: unchanged, kept running"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("camera two: added"), std::string::npos) << r.err;
}

// record --config --device logs in with the camera file's User and
// Password, as a capture of that device does; the password is in no output,
// segment or index.
TEST(CameraFile, RecordUsesTheLoginOfTheCameraFile) {
    Scratch scratch;
    const std::string password = "pw-Heron-5521 with spaces";
    camsim::ServerConfig config = smallCamera();
    config.auth = {camsim::AuthScheme::DigestSha256, "viewer", password, "camsim", 0};
    camsim::Server camera(config);
    fs::create_directories(scratch / "config");
    std::ofstream(scratch / "config/VdmHalden.ini")
        << "[Camera]\nIp = 127.0.0.1\nPort = " << camera.port()
        << "\nId = gate\nUser = viewer\nPassword = \"" << password << "\"\n";
    const std::string dir = scratch / "rec";
    const Finished r = runMxpeg(scratch, {"record", "--config", scratch / "config", "--device",
                                          "gate", "-o", dir, "--seconds", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.show();
    EXPECT_TRUE(contains(r.out, "^camera gate \\(127.0.0.1:\\d+\\): [1-9]\\d* frames in 1 segment"))
        << r.out;
    const std::vector<camsim::RequestRecord> log = camera.requests();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].status, 401);
    EXPECT_EQ(log[1].status, 200);
    EXPECT_EQ(log[1].auth, "digest");
    std::vector<std::string> texts = {r.out, r.err};
    for (const auto& entry : fs::directory_iterator(dir)) {
        texts.push_back(slurp(entry.path()));
    }
    for (const std::string& text : texts) {
        EXPECT_EQ(text.find("Heron"), std::string::npos);
    }
    // With --config the file holds the login, as for capture and serve.
    const Finished both = runMxpeg(scratch, {"record", "--config", scratch / "config", "--device",
                                             "gate", "-o", dir, "--user", "other"});
    EXPECT_EQ(both.exitCode, 2) << both.show();
    EXPECT_NE(both.err.find("--user goes with --ip; with --config the camera file says it"),
              std::string::npos)
        << both.err;
}

// --user without --password-file, with standard input no terminal: a usage
// error that says how to give the password, for every command that takes a
// login; never a login with an empty password.
TEST(Login, UserWithoutPasswordFileIsAUsageError) {
    Scratch scratch;
    camsim::ServerConfig config = smallCamera();
    config.auth = {camsim::AuthScheme::Digest, "viewer", "", "camsim", 0};
    camsim::Server camera(config);
    const std::string port = std::to_string(camera.port());
    const std::vector<std::vector<std::string>> cases = {
        {"capture", "--ip", "127.0.0.1", "--port", port, "--frames", "1", "-o", scratch / "c"},
        {"record", "--ip", "127.0.0.1", "--port", port, "--seconds", "1", "-o", scratch / "r"},
        {"serve", "--ip", "127.0.0.1", "--port", port, "--seconds", "1", "--listen", "127.0.0.1:0"},
        {"demo", "--frames", "1", "-o", scratch / "d"},
    };
    for (std::vector<std::string> args : cases) {
        SCOPED_TRACE(args[0]);
        args.push_back("--user");
        args.push_back("viewer");
        const Finished r = runMxpeg(scratch, args);
        EXPECT_EQ(r.exitCode, 2) << r.show();
        EXPECT_NE(r.err.find("mxpeg " + args[0] +
                             ": --user viewer needs its password: --password-file FILE (the "
                             "password is its first line)"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("usage: mxpeg " + args[0]), std::string::npos) << r.err;
    }
    EXPECT_EQ(camera.connectionsAccepted(), 0) << "no command may try the empty password";
}

// A password with a NUL byte would be cut there on its way to the camera
// ("se\0cret" logging in as "se"): every command that reads a password
// refuses it before any connection, from a password file and from the
// camera file alike, and no message shows the password.
TEST(Login, APasswordWithANulByteIsRefusedByEveryCommand) {
    Scratch scratch;
    camsim::ServerConfig config = smallCamera();
    config.auth = {camsim::AuthScheme::Basic, "admin", "se", "camsim", 0}; // the cut password
    camsim::Server camera(config);
    const std::string port = std::to_string(camera.port());
    const std::string file = scratch / "password";
    std::ofstream(file, std::ios::binary) << std::string("se\0cret\n", 8);
    fs::create_directories(scratch / "config");
    std::ofstream(scratch / "config/VdmHalden.ini", std::ios::binary)
        << "[Camera]\nIp = 127.0.0.1\nPort = " << port << "\nId = gate\nUser = admin\n"
        << std::string("Password = se\0cret\n", 19);
    const std::string login[] = {"--user", "admin", "--password-file", file};
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string nul = file + ": the password's first line holds a NUL byte";
    const std::string line = "VdmHalden.ini:6: a NUL byte in the line";
    const std::vector<Case> cases = {
        {{"capture", "--ip", "127.0.0.1", "--port", port, "--frames", "1", "-o", scratch / "c"},
         nul},
        {{"record", "--ip", "127.0.0.1", "--port", port, "--seconds", "1", "-o", scratch / "r"},
         nul},
        {{"serve", "--ip", "127.0.0.1", "--port", port, "--seconds", "1", "--listen",
          "127.0.0.1:0"},
         nul},
        {{"camsim", "--port", "0", "--seconds", "1"}, nul},
        {{"capture", "--config", scratch / "config", "--device", "gate", "--frames", "1", "-o",
          scratch / "c2"},
         line},
        {{"record", "--config", scratch / "config", "--device", "gate", "--seconds", "1", "-o",
          scratch / "r2"},
         line},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        if (c.message == nul) {
            args.insert(args.end(), std::begin(login), std::end(login));
        }
        SCOPED_TRACE(args[0] + " " + args[1]);
        const Finished r = runMxpeg(scratch, args);
        EXPECT_EQ(r.exitCode, 1) << r.show();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find("cret"), std::string::npos) << r.show();
    }
    EXPECT_EQ(camera.connectionsAccepted(), 0) << "no command may try the cut password";
}

// With standard input a terminal, --user without --password-file asks for
// the password there, without echo, and logs in with it.
TEST(Login, UserWithoutPasswordFileAsksOnATerminal) {
    Scratch scratch;
    const std::string password = "pw-Lynx-3390";
    camsim::ServerConfig config = smallCamera();
    config.auth = {camsim::AuthScheme::DigestSha256, "viewer", password, "camsim", 0};
    camsim::Server camera(config);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string err = scratch / "capture.stderr";
    const std::string out = scratch / "capture.stdout";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&actions, master);
    std::vector<std::string> words = {
        kMxpeg,   "capture", "--ip",     "127.0.0.1", "--port", std::to_string(camera.port()),
        "--user", "viewer",  "--frames", "2",         "-o",     scratch / "pics"};
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, kMxpeg.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    // The prompt says what it asks for; the answer goes in only after it.
    const auto deadline = Clock::now() + 30s;
    while (slurp(err).find("Password for viewer at camera 127.0.0.1:") == std::string::npos &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(slurp(err).find("Password for viewer at camera 127.0.0.1:"), std::string::npos)
        << slurp(err);
    const std::string answer = password + "\n";
    ASSERT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "capture did not end";
    }
    // What the terminal showed: no echo of the password.
    std::string shown;
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[512];
    for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;) {
        shown.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(err) << slurp(out);
    EXPECT_EQ(shown.find(password), std::string::npos) << shown;
    EXPECT_EQ(slurp(err).find(password), std::string::npos);
    EXPECT_EQ(slurp(out).find(password), std::string::npos);
    EXPECT_TRUE(contains(slurp(out), "^camera 127.0.0.1:\\d+: 2 frames")) << slurp(out);
}

// One rule for Ctrl-C: a command that runs until stopped ends cleanly with 0
// when it delivered something and with 1 and a message when it delivered
// nothing. Each child is signalled only once it is known to wait: the camera
// has its request.
TEST(Interrupt, ARunThatDeliveredNothingExitsOne) {
    struct Case {
        const char* name;
        camsim::Fault fault;
        std::vector<std::string> args; // "PORT" replaced
        int exitCode;
        const char* message; // regex on standard error
        const char* summary; // regex on standard output
    };
    const std::vector<Case> cases = {
        {"capture, no picture",
         camsim::Fault::StallOnAccept,
         {"capture", "--ip", "127.0.0.1", "--port", "PORT", "--first-picture-timeout", "60", "-o",
          "OUT"},
         1,
         "mxpeg: camera 127.0.0.1:\\d+: no picture before the interrupt\n$",
         "^camera 127.0.0.1:\\d+: 0 frames, into .* \\(interrupted\\)\n$"},
        {"record, no frame",
         camsim::Fault::StallAfterHead,
         {"record", "--ip", "127.0.0.1", "--port", "PORT", "-o", "OUT"},
         1,
         "mxpeg: camera 127.0.0.1:\\d+: no frame recorded before the interrupt\n$",
         "^camera 127.0.0.1:\\d+: 0 frames in 0 segments, .*\\(interrupted\\)\n$"},
        {"serve, no picture",
         camsim::Fault::StallOnAccept,
         {"serve", "--ip", "127.0.0.1", "--port", "PORT", "--listen", "127.0.0.1:0"},
         0,
         "camera 127.0.0.1: 0 frames received, 0 delivered, 0 reconnects \\(interrupted\\)\n$",
         "Ctrl-C stops.\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        camsim::ServerConfig config = smallCamera();
        config.fault = c.fault;
        config.faultFrames = 0;
        camsim::Server camera(config);
        std::vector<std::string> args;
        for (const std::string& a : c.args) {
            args.push_back(a == "PORT"  ? std::to_string(camera.port())
                           : a == "OUT" ? scratch / "out"
                                        : a);
        }
        Child child(kMxpeg, args, scratch.path(), "child");
        ASSERT_TRUE(camera.waitForRequests(1, 20s)) << child.errorsSoFar();
        child.signal(SIGINT);
        const Finished r = child.wait(30s);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.show();
        EXPECT_TRUE(contains(r.err, c.message)) << r.show();
        EXPECT_TRUE(contains(r.out, c.summary)) << r.show();
        EXPECT_EQ(entriesOf(scratch / "out"), 0u) << "nothing came, so nothing is written";
    }
}
