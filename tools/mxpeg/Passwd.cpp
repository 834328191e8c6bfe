// mxpeg passwd: adds a user to the users file of `serve --users`, or gives
// one a new password or role. The password is asked for without echo on a
// terminal (twice), else it is the first line of standard input, so that a
// script can pipe it in; it never comes from the command line, where every
// user of the machine could read it.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <mxpegserve/Users.h>

#include "Commands.h"

namespace mxpegcli {
namespace {

// OPENSSL_cleanse is used because a plain memset before clear() could be optimized away. It must
// come first: after clear() the size is 0 and nothing would be overwritten.
void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// The first line of standard input, bounded.
std::string passwordFromInput() {
    std::string line;
    bool ended = false;
    // Reads one byte at a time straight from the descriptor, so nothing after the first newline is
    // consumed. End of input ends the line too, so a password piped without a newline is accepted.
    for (char c = 0; !ended;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || c == '\n') {
            ended = true;
        } else if (c == '\0' || line.size() == mxpegserve::kMaxPasswordBytes) {
            // The newline was tested before the length, so a password of exactly the maximum
            // passes; only one more byte is refused. What was read so far is wiped before the
            // throw.
            const bool nul = c == '\0';
            wipe(line);
            throw UsageError(nul ? "the password holds a NUL byte"
                                 : "the password is longer than 1024 bytes");
        } else {
            line += c;
        }
    }
    // Input with CRLF line ends leaves a '\r' behind: "abc\r\n" gives "abc". The empty check comes
    // after this, so a bare "\r\n" counts as no password.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        throw UsageError("no password given (its first line of standard input)");
    }
    return line;
}

std::string readPassword(const std::string& name) {
    if (::isatty(STDIN_FILENO) != 1) {
        return passwordFromInput();
    }
    const secret::SecretBytes first = askPassword("New password for " + name + ": ");
    const secret::SecretBytes again = askPassword("The same again: ");
    if (first.view() != again.view()) {
        throw UsageError("the two passwords differ; nothing changed");
    }
    // The copy leaves SecretBytes for a plain string, so the caller has to wipe it, as runPasswd
    // does after hashing.
    return std::string(first.view());
}

// The file's text ("" when it does not exist yet), checked as serve reads it.
std::string currentText(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return {};
    }
    // The loaded result is dropped; the call is there for its checks, so that a file serve would
    // reject is reported instead of rewritten.
    try {
        mxpegserve::UsersFile::load(path);
    } catch (const std::runtime_error& problem) {
        throw RuntimeError(std::string(problem.what()) + "; nothing changed");
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file at once (a temporary file beside it, renamed over it),
// readable by its owner only: a reader sees the old file or the new one.
void writeAtomically(const std::string& path, const std::string& text) {
    const std::filesystem::path target(path);
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // The temporary file sits in the target's own folder because rename replaces a file in one
    // step only within a file system. "etc/users" gives "etc/.users.XXXXXX" and a bare "users"
    // gives "./.users.XXXXXX"; mkstemp fills in the X's in place, so the string must be writable.
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data()); // mode 0600
    if (fd < 0) {
        throw RuntimeError(path + ": cannot write beside it: " + std::strerror(errno));
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    std::size_t done = 0;
    bool ok = true;
    // write may take only part of the text, so the loop goes on from `done`; an interrupted call
    // is repeated, and a result of 0 counts as failure so that the loop cannot spin.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    // The content is flushed before the rename, so that after a crash the name does not point to
    // text that never reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // Saved here because close may change errno before the message is made.
    const int savedErrno = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // When `ok` still holds, it was the rename that failed and errno is its own; otherwise the
        // cause is the one saved before close. It is read before unlink can change it.
        const int why = ok ? errno : savedErrno;
        ::unlink(temporary.c_str());
        throw RuntimeError(path + ": cannot write: " + std::strerror(why) + "; nothing changed");
    }
    // Flushing the folder makes the rename itself last through a crash. The new file is already in
    // place by now, so a folder that cannot be opened is no error.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace

const CommandDefinition& passwdDefinition() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const CommandDefinition definition{
        "passwd",
        "FILE NAME [--role viewer|admin] [--iterations N]",
        "add a viewer to a users file of serve --users, or change one",
        "Adds user NAME to the users file FILE (made if missing) or gives NAME a new\n"
        "password; every other line stays. The password is asked for twice without\n"
        "echo on a terminal, else it is the first line of standard input. It is\n"
        "kept as a salted PBKDF2-HMAC-SHA256 hash with its iterations in the line\n"
        "(NAME:pbkdf2-sha256$ITERATIONS$SALT$KEY[:admin]). The file is replaced at\n"
        "once and readable by its owner only (mode 0600). A running serve takes it\n"
        "on SIGHUP. NAME is 1 to 64 of the letters, digits and . _ - @.",
        {
            {"role", 0, true, "viewer|admin",
             "viewer (the default) sees the cameras; admin may also reload"},
            {"iterations", 0, true, "N",
             "PBKDF2 iterations (default 600000; 1000..10000000): the cost of each login"},
        }};
    return definition;
}

// Checks the arguments and the existing file before it asks for the password, so a mistake there
// shows up before anything is typed. The file is replaced in the last step, after everything that
// can refuse the input.
int runPasswd(const Arguments& arguments) {
    if (arguments.operands().size() != 2) {
        throw UsageError("give the users file and the user's name: mxpeg passwd FILE NAME");
    }
    const std::string& path = arguments.operands()[0];
    const std::string& name = arguments.operands()[1];
    if (!mxpegserve::validUserName(name)) {
        throw UsageError("user name " + name + ": 1 to 64 of the letters, digits and . _ - @");
    }
    mxpegserve::UserEntry user;
    user.name = name;
    // Without --role the new entry is a viewer, whatever role the user's present line gives.
    const std::string role = arguments.value("role").value_or("viewer");
    if (role != "viewer" && role != "admin") {
        throw UsageError("--role " + role + ": viewer or admin");
    }
    user.role = role == "admin" ? mxpegserve::Role::Admin : mxpegserve::Role::Viewer;
    const int iterations = static_cast<int>(
        arguments.integer("iterations", mxpegserve::kDefaultHashIterations,
                          mxpegserve::kMinHashIterations, mxpegserve::kMaxHashIterations));
    const std::string text = currentText(path);
    std::string password = readPassword(name);
    user.hash = mxpegserve::hashPassword(password, iterations);
    wipe(password);
    // Looked up in the old text, as the new one holds the name in either case; the answer only
    // chooses between "changed" and "added" in the notice.
    const bool known = mxpegserve::UsersFile::parse(text, path).find(name) != nullptr;
    writeAtomically(path, mxpegserve::UsersFile::withUser(text, user));
    if (!arguments.quiet()) {
        std::cerr << "mxpeg passwd: " << path << ": " << (known ? "changed " : "added ") << name
                  << " (" << role << ")\n";
    }
    return kExitSuccess;
}

} // namespace mxpegcli
