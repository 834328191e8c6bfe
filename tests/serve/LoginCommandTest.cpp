// `mxpeg passwd` and the login options of `mxpeg serve`: the users file it
// writes, the refusal to serve beyond loopback without logins, the users
// file's errors, and HTTPS with a login end to end, the password and the
// private key in no output.
#include "ChildProcess.h"
#include "ServeCommand.h"
#include "ServeSupport.h"

#include "mxpegserve/Users.h"

#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>

namespace servetest {
namespace {

// `mxpeg passwd FILE NAME ...` with the password on standard input.
Shell passwd(const std::string& file, const std::string& name, const std::string& password,
             const std::string& options = "--iterations 1000") {
    // The password sits in single quotes and passes through %s, so percent signs and backslashes
    // arrive unchanged, but a single quote in it would end the quoting. File and name are unquoted
    // and must hold no spaces. A pipeline's exit code is that of its last command, here mxpeg
    // passwd.
    return shell("printf '%s\\n' '" + password + "' | " MXPEG_PATH " passwd " + file + " " + name +
                 " " + options);
}

std::uint16_t portOfUrl(const std::string& line) {
    const std::size_t slash = line.find('/', line.find("://") + 3);
    const std::size_t colon = line.rfind(':', slash);
    if (slash == std::string::npos || colon == std::string::npos) {
        return 0;
    }
    return static_cast<std::uint16_t>(std::atoi(line.substr(colon + 1, slash - colon - 1).c_str()));
}

TEST(ServePasswd, WritesAnOwnerOnlyFileAndChangesAUserInPlace) {
    const haldentest::Scratch dir;
    const std::string file = dir / "users";
    Shell run = passwd(file, "alice", "Pw-Otter-5521");
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_EQ(run.output, "mxpeg passwd: " + file + ": added alice (viewer)\n");
    run = passwd(file, "bob", "Pw-Badger-5522", "--iterations 1000 --role admin");
    ASSERT_EQ(run.exit, 0) << run.output;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits: read and
    // write for the owner, nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Taken while both users have their first hashes; bob's hash is compared with this text after
    // alice's has changed.
    const std::string before = haldentest::slurp(file);
    EXPECT_EQ(before.find("Pw-"), std::string::npos);
    run = passwd(file, "alice", "Pw-Otter-5523");
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_EQ(run.output, "mxpeg passwd: " + file + ": changed alice (viewer)\n");
    const mxpegserve::UsersFile users = mxpegserve::UsersFile::load(file);
    // Two entries, not three, show that alice's line was replaced and not appended. The assertion
    // also stops the test before the lookups below are dereferenced.
    ASSERT_EQ(users.users().size(), 2u);
    EXPECT_TRUE(mxpegserve::verifyPassword("Pw-Otter-5523", users.find("alice")->hash));
    EXPECT_FALSE(mxpegserve::verifyPassword("Pw-Otter-5521", users.find("alice")->hash));
    EXPECT_EQ(users.find("bob")->role, mxpegserve::Role::Admin);
    EXPECT_NE(before.find(users.find("bob")->hash), std::string::npos); // bob's line kept
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // Usage errors (2) and a file that does not read (1) change nothing.
    struct Case {
        std::string name;
        std::string password;
        std::string options;
        int exit;
        std::string message;
    };
    // Empty options replace the helper's default, so the first two rows pass no --iterations at
    // all. A colon in a name would clash with the separator of the users file, and an empty
    // password reaches the program as a lone newline.
    const std::vector<Case> cases = {
        {"a:b", "x", "", 2, "user name a:b"},
        {"carol", "", "", 2, "no password given"},
        {"carol", "x", "--role root", 2, "--role root: viewer or admin"},
        {"carol", "x", "--iterations 10", 2, "--iterations"},
    };
    for (const Case& c : cases) {
        run = passwd(file, c.name, c.password, c.options);
        EXPECT_EQ(run.exit, c.exit) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    const std::string broken = dir.write("broken", "alice:nohash\n");
    run = passwd(broken, "carol", "x");
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_NE(run.output.find(broken + ":1: the hash is not"), std::string::npos) << run.output;
    EXPECT_EQ(haldentest::slurp(broken), "alice:nohash\n");
}

TEST(ServeCommand, ServesBeyondLoopbackOnlyWithLoginsOrNoLoginSaidAndReadsTheUsersFile) {
    const haldentest::Scratch dir;
    // An empty host with port 0 asks for every address and lets the system pick a free port, so
    // parallel runs do not collide.
    ProgramRun run = serve({"--demo", "--listen", ":0"});
    EXPECT_EQ(run.exit, 2) << run.output;
    EXPECT_NE(run.output.find("--listen :0 reaches beyond this host: give --users FILE"),
              std::string::npos)
        << run.output;
    // --seconds 1 makes the server end by itself, which is what lets the exit code be read here.
    run = serve({"--demo", "--listen", ":0", "--no-login", "--seconds", "1"});
    EXPECT_EQ(run.exit, 0) << run.output;
    EXPECT_NE(run.output.find("warning: no login (--no-login): anyone who reaches :: port"),
              std::string::npos)
        << run.output;
    // Exit 1, not 2: the options are well formed and the file is what fails. The server must not
    // start without the logins it was asked for.
    run = serve({"--demo", "--users", dir / "missing"});
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_NE(run.output.find("--users " + dir / "missing" + ": cannot read the users file"),
              std::string::npos)
        << run.output;
    const std::string users = dir / "users";
    ASSERT_EQ(passwd(users, "alice", "Pw-Stoat-6610").exit, 0);
    const std::string bad = dir.write("bad", haldentest::slurp(users) + "bob:" + "x\n");
    run = serve({"--demo", "--users", bad});
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_NE(run.output.find(bad + ":2: the hash is not"), std::string::npos) << run.output;
    run = serve({"--demo", "--users", users, "--no-login"});
    EXPECT_EQ(run.exit, 2) << run.output;
    // The users file serves merely as an existing path; the missing --tls-key is refused before
    // its contents matter.
    run = serve({"--demo", "--tls-cert", users});
    EXPECT_EQ(run.exit, 2) << run.output;
    EXPECT_NE(run.output.find("--tls-cert and --tls-key go together"), std::string::npos);
}

// HTTPS and a login on every address, through curl with the test's own CA;
// SIGHUP takes a renewed certificate and a changed users file. Neither the
// password nor the key shows in any output.
TEST(ServeCommand, ServesHttpsWithLoginsAndRereadsBothOnSighup) {
    const haldentest::Scratch dir;
    for (const std::string name : {"one", "two"}) {
        // A self-signed certificate is its own CA, so the .pem can go to curl's --cacert. The
        // subjectAltName is needed because curl checks the address it connects to against it, and
        // -nodes leaves the key readable without a passphrase.
        const Shell made = shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                                 "-nodes -days 2 -subj /CN=127.0.0.1 -addext "
                                 "subjectAltName=IP:127.0.0.1 -keyout " +
                                 dir / (name + ".key") + " -out " + dir / (name + ".pem"));
        ASSERT_EQ(made.exit, 0) << made.output;
    }
    // The server gets copies under fixed names, so the pair can be swapped beneath it while the
    // originals stay available to curl.
    std::filesystem::copy_file(dir / "one.pem", dir / "cert.pem");
    std::filesystem::copy_file(dir / "one.key", dir / "key.pem");
    const std::string users = dir / "users";
    const std::string password = "Pw-Marten-7731";
    ASSERT_EQ(passwd(users, "alice", password).exit, 0);
    Child child({MXPEG_PATH, "serve", "--demo", "--size", "160x120", "--listen", ":0", "--users",
                 users, "--tls-cert", dir / "cert.pem", "--tls-key", dir / "key.pem"},
                true, {"VHOST_PLUGIN_PATH=" VDMHALDEN_DIR}, true);
    const std::string line = child.firstLine(15000ms);
    EXPECT_NE(line.find("mxpeg serve: https://127.0.0.1:"), std::string::npos) << line;
    EXPECT_TRUE(child.waitFor("  viewers log in as the users of " + users + "\n", 15000ms))
        << child.output();
    const std::uint16_t port = portOfUrl(line);
    ASSERT_NE(port, 0) << line;
    const std::string url = "https://127.0.0.1:" + std::to_string(port);
    // Returns the bare status code, since the body goes to /dev/null. When curl itself fails, as
    // on an untrusted certificate, the result starts with "curl" and its exit code and so equals
    // no status.
    auto curl = [&](const std::string& ca, const std::string& user, const std::string& path) {
        const Shell r = shell("curl -sS -o /dev/null -w '%{http_code}' --max-time 20 --cacert " +
                              ca + (user.empty() ? "" : " -u " + user) + " " + url + path);
        return r.exit == 0 ? r.output : "curl " + std::to_string(r.exit) + ": " + r.output;
    };
    EXPECT_EQ(curl(dir / "one.pem", "", "/healthz"), "200");
    EXPECT_EQ(curl(dir / "one.pem", "", "/status.json"), "401");
    EXPECT_EQ(curl(dir / "one.pem", "alice:Wrong-7732", "/status.json"), "401");
    EXPECT_EQ(curl(dir / "one.pem", "alice:" + password, "/status.json"), "200");
    // The demo camera may not have a picture yet right after the start, so the snapshot is polled.
    EXPECT_TRUE(eventually(
        [&] {
            return curl(dir / "one.pem", "alice:" + password, "/camera/demo/snapshot.jpg") == "200";
        },
        15000ms));

    // Certificate and key are both replaced before the signal, so the server rereads a matching
    // pair. Without overwrite_existing, copy_file would throw because the target exists.
    std::filesystem::copy_file(dir / "two.pem", dir / "cert.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(dir / "two.key", dir / "key.pem",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string renewed = "Pw-Marten-7733";
    ASSERT_EQ(passwd(users, "alice", renewed).exit, 0);
    // A wait of 0 ms just delivers the signal, as the server is meant to go on running.
    child.signalAndWait(SIGHUP, 0ms);
    ASSERT_TRUE(child.waitFor("SIGHUP: users file " + users + " read again", 15000ms))
        << child.output();
    // The certificate's message is looked up without waiting, so it has to be out by the time the
    // users file's message is.
    std::string output = child.output();
    EXPECT_NE(output.find("SIGHUP: TLS certificate " + dir / "cert.pem" + " read again"),
              std::string::npos)
        << output;
    EXPECT_EQ(curl(dir / "two.pem", "alice:" + renewed, "/status.json"), "200");
    EXPECT_EQ(curl(dir / "two.pem", "alice:" + password, "/status.json"), "401");
    EXPECT_NE(curl(dir / "one.pem", "", "/healthz"), "200");
    EXPECT_EQ(child.signalAndWait(SIGINT, 20000ms), 0);
    output += child.allOutput(5000ms);
    EXPECT_NE(output.find("login failed for alice from 127.0.0.1: wrong password"),
              std::string::npos)
        << output;
    // The mistyped password counts as a secret too, since a failed attempt is often close to the
    // real one.
    for (const std::string& secret :
         {password, renewed, std::string("Wrong-7732"), std::string("PRIVATE KEY")}) {
        EXPECT_EQ(output.find(secret), std::string::npos) << secret << "\n" << output;
    }
    // The marker check above would miss key data printed without its PEM header. The data starts
    // after the first newline, and 40 characters stay within the first base64 line of 64, so no
    // line break can hide a match.
    const std::string key = haldentest::slurp(dir / "two.key");
    const std::size_t body = key.find('\n') + 1;
    EXPECT_EQ(output.find(key.substr(body, 40)), std::string::npos);
}

} // namespace
} // namespace servetest
