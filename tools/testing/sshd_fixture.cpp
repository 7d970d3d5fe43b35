/*
 * Builds a throwaway ssh host in a temporary folder: keys, server and client configuration, a
 * running sshd and an ssh wrapper that applies the client side. The constructor does this in
 * order, because the client configuration needs the port and process id of the sshd that finally
 * started. That process id also names the private network, which hostAccepts() and onHost() enter
 * to act as the remote side. Failures on the way throw; the destructor ends sshd and then deletes
 * the folder.
 */
#include "tools/testing/sshd_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/testing/files.hpp"
#include "tools/testing/ports.hpp"

extern char** environ;

namespace zembu::testing {

namespace {

// Waits for the command to finish and throws unless it exits with 0. Its output is dropped, but
// its errors reach the test's log.
void run(const std::vector<std::string>& argv) {
    std::error_code ec;
    SpawnOptions o{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
    o.out = StdioMode::null;
    o.err = StdioMode::inherit;
    auto p = spawnProcess(o, ec);
    if (!p) throw std::runtime_error("cannot run " + argv[0] + ": " + ec.message());
    if (exitCodeOf(p->wait()) != 0) throw std::runtime_error(argv[0] + " failed");
}

// chmod sets the exact mode whatever the umask is, and does so for an existing file too. The ssh
// wrapper depends on it to be executable.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

bool acceptsConnections(int port) {
    const int fd = connectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Where this process's daemons keep their token: $XDG_DATA_HOME, else ~/.local/share.
std::string localDataHome() {
    // An empty or relative XDG_DATA_HOME counts as unset, as the XDG base directory rules ask.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return data;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.local/share";
}

std::string currentUser() {
    if (passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
    return "root";
}

// ssh's ProxyCommand inside the private network: standard input and output
// to and from 127.0.0.1:PORT there.
constexpr const char* relayScript = R"(import os, select, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
ends = [0, s]
while ends:
    for r in select.select(ends, [], [])[0]:
        data = os.read(0, 65536) if r == 0 else s.recv(65536)
        if not data:
            ends.remove(r)
            if r == 0:
                s.shutdown(socket.SHUT_WR)
            else:
                sys.exit(0)
        elif r == 0:
            s.sendall(data)
        else:
            os.write(1, data)
)";

// Connects from inside the network namespace of `pid` (0: this one).
bool acceptsConnectionsIn(pid_t pid, int port) {
    if (pid == 0) return acceptsConnections(port);
    // Stays false when the namespace cannot be opened or entered, for example because the process
    // has gone. The thread writes it by reference, and join() makes sure that write is over before
    // it is read.
    bool ok = false;
    std::thread([&] {
        int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        // Only this thread changes network.
        if (::setns(ns, CLONE_NEWNET) == 0) ok = acceptsConnections(port);
        ::close(ns);
    }).join();
    return ok;
}

}  // namespace

namespace {

// The user's shadow entry with `password`, for a namespace where this file
// is /etc/shadow.
std::string shadowWith(const std::string& user, const std::string& password) {
    // The password goes in through standard input, so it does not show up in the process list. -6
    // asks for a SHA-512 crypt hash, which shadow files accept.
    SpawnOptions o{.program = "openssl", .args = {"passwd", "-6", "-stdin"}};
    o.in = StdioMode::pipe;
    o.out = StdioMode::pipe;
    std::error_code ec;
    auto p = spawnProcess(o, ec);
    if (!p) throw std::runtime_error("cannot run openssl: " + ec.message());
    const std::string in = password + "\n";
    if (::write(p->stdinFd.get(), in.data(), in.size()) != static_cast<ssize_t>(in.size()))
        throw std::runtime_error("openssl passwd took no input");
    // Closing the pipe gives openssl its end of input; the loop below then reads until openssl
    // closes its output.
    p->stdinFd.reset();
    std::string hash;
    char buf[512];
    for (ssize_t n; (n = ::read(p->stdoutFd.get(), buf, sizeof buf)) > 0;) hash.append(buf, static_cast<std::size_t>(n));
    if (exitCodeOf(p->wait()) != 0 || hash.empty()) throw std::runtime_error("openssl passwd failed");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    std::string out;
    std::istringstream lines(readFile("/etc/shadow"));
    // Drops the user's old entry so that the new one is the only match. The colon is part of the
    // prefix: for user ann, "ann:..." goes but "anna:..." stays.
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with(user + ":")) out += line + "\n";
    return out + user + ":" + hash + ":19000:0:99999:7:::\n";
}

}  // namespace

// options_ keeps a copy of the options, while the constructor body reads its parameter. sshd_
// starts out empty and is filled by the start loop.
SshdFixture::SshdFixture(Options options) : privateNetwork_(options.privateNetwork), options_(options) {
    char tmpl[] = "/tmp/zsshd.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);
    std::filesystem::create_directories(binDir());

    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host_key"});
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/user_key"});
    writeFile(dir_ + "/authorized_keys", readFile(dir_ + "/user_key.pub"));
    // The server presents host_key, so recording other_key under the same name makes ssh see a
    // changed key. This case is tested first and therefore decides the file's content even if
    // unknownHostKey is set as well. The name must equal the HostKeyAlias in the client
    // configuration, or ssh would not find the entry.
    if (options.changedHostKey) {
        run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/other_key"});
        writeFile(knownHosts(), "zembu-test-sshd " + readFile(dir_ + "/other_key.pub"));
    } else {
        writeFile(knownHosts(), options.unknownHostKey ? "" : "zembu-test-sshd " + readFile(dir_ + "/host_key.pub"));
    }
    const bool withPassword = !options.password.empty();
    if (withPassword) {
        writeFile(dir_ + "/shadow", shadowWith(currentUser(), options.password));
        // PAM checks the password with pam_unix, which reads the shadow file mounted over
        // /etc/shadow. The account and session steps accept everyone, so this machine's own login
        // rules play no part.
        writeFile(dir_ + "/pam-sshd",
                  "auth required pam_unix.so\naccount required pam_permit.so\nsession required pam_permit.so\n"
                  "password required pam_deny.so\n");
    }
    std::filesystem::create_directories(loginHome());
    if (::getuid() == 0) std::filesystem::create_directories("/run/sshd");

    // unusedPort() releases the port before sshd binds it, so another program can take it in
    // between. Each of the up to five attempts therefore picks a new port and writes the
    // configuration again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = unusedPort();
        std::ostringstream cfg;
        cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_ << "/host_key\n"
            << "PidFile " << dir_ << "/sshd.pid\nAuthorizedKeysFile " << dir_ << "/authorized_keys\n"
            << "StrictModes no\n";
        // Exactly one login method is left on in each case, so a test cannot pass through another:
        // the key alone, the password through PAM's keyboard-interactive, or the password checked
        // by sshd itself. Both password cases need PermitRootLogin yes, as the tests may run as
        // root.
        if (!withPassword) {
            cfg << "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                << "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\n";
        } else if (options.keyboardInteractive) {
            cfg << "UsePAM yes\nPasswordAuthentication no\nKbdInteractiveAuthentication yes\n"
                << "PubkeyAuthentication no\nPermitRootLogin yes\n";
        } else {
            cfg << "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                << "PubkeyAuthentication no\nPermitRootLogin yes\n";
        }
        // The session and startup limits are far above sshd's defaults, so tests that open many
        // logins at once are not turned away.
        cfg << "AllowTcpForwarding yes\n"
            << "AllowStreamLocalForwarding yes\nPermitTTY yes\nLogLevel ERROR\nMaxSessions 200\n"
            << "MaxStartups 200:30:400\nAcceptEnv LANG LC_*\nPrintMotd no\n";
        // Logins get a home of the fixture's own, so the login shell runs no
        // startup file of this machine's user: those may take seconds, or wait
        // a minute on a lock another program left (pyenv's rehash does). The
        // remote side still finds the daemon token where this side's daemons
        // keep it. sshd takes the first SetEnv line only: one for all, the
        // test's own entries before these defaults.
        // A test that gives the logins a HOME of its own finds the token there.
        std::vector<std::string> setEnv = options.sessionEnv;
        const auto has = [&setEnv](std::string_view name) {
            return std::any_of(setEnv.begin(), setEnv.end(), [&](const std::string& e) { return e.starts_with(name); });
        };
        // With sessionEnv {"LANG=C"} the line becomes SetEnv "LANG=C" "HOME=<dir>/home"
        // "XDG_DATA_HOME=<local data home>". With "HOME=/x" in it, neither default is added, and
        // the data home follows from /x unless the test sets it.
        if (!has("HOME=")) {
            setEnv.push_back("HOME=" + loginHome());
            if (!has("XDG_DATA_HOME=")) setEnv.push_back("XDG_DATA_HOME=" + localDataHome());
        }
        cfg << "SetEnv";
        for (const auto& e : setEnv) cfg << " \"" << e << "\"";
        cfg << "\n";
        writeFile(dir_ + "/sshd_config", cfg.str());

        std::error_code ec;
        SpawnOptions o{.program = "/usr/sbin/sshd", .args = {"-D", "-e", "-f", dir_ + "/sshd_config"}};
        if (privateNetwork_ || withPassword) {
            // The password is the user's only inside sshd's own mount
            // namespace: this machine's shadow and PAM files stay as they are.
            std::string setup;
            if (privateNetwork_) setup += "ip link set lo up && ";
            if (withPassword)
                setup += "mount --bind '" + dir_ + "/shadow' /etc/shadow && mount --bind '" + dir_ +
                         "/pam-sshd' /etc/pam.d/sshd && ";
            std::vector<std::string> prefix;
            if (privateNetwork_) prefix.push_back("-n");
            if (withPassword) prefix.push_back("-m");
            // Both namespaces give: unshare -n -m -- /bin/sh -c "<setup>exec ..." /usr/sbin/sshd
            // -D -e -f <config>. The word after the script becomes $0 and the rest "$@", so the
            // shell ends up running sshd with its usual arguments. unshare and the shell replace
            // themselves by exec, so the spawned process id is sshd's own, which the paths under
            // /proc rely on.
            prefix.insert(prefix.end(), {"--", "/bin/sh", "-c", setup + "exec \"$0\" \"$@\"", "/usr/sbin/sshd"});
            o.args.insert(o.args.begin(), prefix.begin(), prefix.end());
            o.program = "unshare";
        }
        o.out = StdioMode::null;
        o.err = StdioMode::inherit;
        auto p = spawnProcess(o, ec);
        if (!p) throw std::runtime_error("cannot start sshd: " + ec.message());
        sshd_ = std::move(*p);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Ends early when sshd accepts a connection or has exited, so a failed start does not use
        // up the ten seconds.
        while (std::chrono::steady_clock::now() < deadline && sshd_.running() && !sshd_.tryWait()) {
            if (hostAccepts(port_)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // An answer on the port could come from another program that took it, so the process must
        // be running as well.
        if (sshd_.running() && hostAccepts(port_)) break;
        sshd_ = Process();
        // Port 0 marks the failed attempt; if it is still 0 after the loop, no attempt worked.
        port_ = 0;
    }
    if (port_ == 0) throw std::runtime_error("sshd did not start");

    // "Host *" sends any host name a test uses to this sshd. IdentitiesOnly keeps keys from the
    // user's agent out, and HostKeyAlias makes the known_hosts lookup independent of the port,
    // which differs from run to run.
    std::ostringstream client;
    client << "Host *\n  HostName 127.0.0.1\n  Port " << port_ << "\n  User " << currentUser()
           << "\n  IdentityFile " << dir_ << "/user_key\n  IdentitiesOnly yes\n  UserKnownHostsFile " << dir_
           << "/known_hosts\n  GlobalKnownHostsFile /dev/null\n  HostKeyAlias zembu-test-sshd\n"
           << "  StrictHostKeyChecking " << (options.unknownHostKey ? "ask" : "yes") << "\n  LogLevel ERROR\n";
    if (withPassword) client << "  PubkeyAuthentication no\n";
    if (privateNetwork_) {
        writeFile(dir_ + "/relay.py", relayScript);
        // ssh replaces %p with the port above. nsenter needs the process id of the live sshd, so
        // this file can only be written after the start loop.
        client << "  ProxyCommand nsenter --net=/proc/" << sshd_.pid() << "/ns/net /usr/bin/python3 " << dir_
               << "/relay.py %p\n";
    }
    writeFile(clientConfig(), client.str());
    // Every invocation is logged so tests can count ssh processes.
    writeFile(binDir() + "/ssh",
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir_ + "/ssh.log'\nexec /usr/bin/ssh -F '" +
                  clientConfig() + "' \"$@\"\n",
              0755);
}

SshdFixture::~SshdFixture() {
    // sshd goes first, as its configuration, keys and process id file lie in the folder removed
    // next.
    sshd_.terminate(2000);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> SshdFixture::onHost(std::vector<std::string> command) const {
    // For example, {"curl", "-s"} becomes {"nsenter", "--net=/proc/<pid>/ns/net", "--", "curl",
    // "-s"}; the "--" keeps nsenter from taking the command's options as its own.
    if (privateNetwork_) command.insert(command.begin(), {"nsenter", "--net=/proc/" + std::to_string(sshd_.pid()) + "/ns/net", "--"});
    return command;
}

bool SshdFixture::hostAccepts(int port) const { return acceptsConnectionsIn(privateNetwork_ ? sshd_.pid() : 0, port); }

std::string SshdFixture::pathValue() const {
    const char* p = std::getenv("PATH");
    return binDir() + ":" + (p ? p : "/usr/bin:/bin");
}

std::vector<std::string> SshdFixture::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view s(*e);
        // The inherited PATH is left out because with two entries it would depend on the program
        // which one counts.
        if (s.starts_with("PATH=")) continue;
        env.emplace_back(s);
    }
    env.push_back("PATH=" + pathValue());
    return env;
}

}  // namespace zembu::testing
