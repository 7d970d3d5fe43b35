// Listening ports, ssh tunnels and tunnel names with the real programs: lsof
// and ps, ssh -N -L tunnels through the sshd fixture, and the stand-in
// tailscale under tools/tailscale_stand_in.
#include "hostaccess/tunnel_processes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "common/process_run.hpp"
#include "tools/testing/files.hpp"
#include "tools/testing/ports.hpp"
#include "tools/testing/sshd_fixture.hpp"

// POSIX leaves it to the program to declare this. The network namespace test copies it to give its
// child the same environment plus one variable.
extern char** environ;

namespace zembu::bridge {
// Lets a failed comparison show the fields of a port; gtest looks for it in the namespace of
// ListeningPort.
void PrintTo(const ListeningPort& p, std::ostream* os) {
    *os << "{" << p.host << ", " << p.port << ", " << p.process << ", " << p.pid << "}";
}
}  // namespace zembu::bridge

using namespace zembu;
using namespace zembu::bridge;
using zembu::testing::SshdFixture;
using zembu::testing::unusedPort;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string makeTempDir(const char* prefix) {
    // mkdtemp overwrites the six X in place, so it needs a writable buffer; afterwards the string
    // holds the real path. Removing the directory is left to the caller.
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so
// writeConfig() can set the modification time afterwards without a late write changing it again.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using zembu::testing::readFile;

// Reads from `fd` until `want` has come or 10 seconds have passed.
bool readUntil(int fd, std::string_view want) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + 10s;
    char buf[256];
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Each poll lasts at most 100 ms, so the deadline is looked at again even if the child
        // writes nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file or an error: the wanted text has not come by now and will not come any more.
        if (n <= 0) return false;
        // The search runs over everything read so far, so a word split between two reads is still
        // found.
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.find(want) != std::string::npos;
}

// Takes a fresh listing at each call. A failed listing and an absent pid both give nullopt; a test
// that must tell them apart calls listListeningPorts itself.
std::optional<ListeningPort> listedFor(int pid) {
    auto ports = listListeningPorts(10s);
    if (!ports) return std::nullopt;
    for (const auto& p : *ports)
        if (p.pid == pid) return p;
    return std::nullopt;
}

// Waits until the listing shows `pid`, for a child that binds in its own time.
std::optional<ListeningPort> waitListed(Process& proc) {
    auto end = std::chrono::steady_clock::now() + 15s;
    // tryWait() ends the loop as soon as the child has died, so a failed ssh does not cost the
    // full 15 seconds.
    while (std::chrono::steady_clock::now() < end && !proc.tryWait()) {
        if (auto p = listedFor(proc.pid())) return p;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// A process of this user that is not ssh. The 60 seconds bound its life if a test leaves without
// stopping it.
Process startSleep() {
    std::error_code ec;
    auto p = spawnProcess({.program = "sleep", .args = {"60"}}, ec);
    if (!p) throw std::runtime_error("cannot start sleep: " + ec.message());
    return std::move(*p);
}

// Polls rather than blocking in wait(), so a process that does not react to its signal fails the
// test after 10 seconds and does not hang it.
std::optional<int> waitEnded(Process& proc) {
    auto end = std::chrono::steady_clock::now() + 10s;
    std::optional<int> status;
    while (!(status = proc.tryWait()) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return status;
}

void expectEndedBy(Process& proc, int sig) {
    auto status = waitEnded(proc);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(status) << "still running";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << exitCodeOf(*status);
    EXPECT_EQ(WTERMSIG(*status), sig);
}

// ssh catches SIGTERM and leaves on its own: OpenSSH 9.2 with status 0,
// later ones with 255; killed by the signal if it came before the handler.
void expectSshEndedBySigterm(Process& proc) {
    auto status = waitEnded(proc);
    ASSERT_TRUE(status) << "still running";
    if (WIFSIGNALED(*status)) {
        EXPECT_EQ(WTERMSIG(*status), SIGTERM);
        return;
    }
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_TRUE(WEXITSTATUS(*status) == 0 || WEXITSTATUS(*status) == 255) << "exit status " << WEXITSTATUS(*status);
}

// A python3 that listens on the given addresses, says "ready" and lives
// until its standard input closes.
Process startListener(const std::vector<std::pair<std::string, int>>& addrs) {
    // The list socks keeps a reference to each socket; otherwise Python would close one as soon as
    // s is assigned again. An address with a colon is opened as IPv6, any other as IPv4, in the
    // order given.
    std::string script = "import socket, sys\nsocks = []\n";
    for (const auto& [host, port] : addrs) {
        script += "s = socket.socket(socket.AF_INET6 if ':' in '" + host + "' else socket.AF_INET)\n";
        script += "s.bind(('" + host + "', " + std::to_string(port) + "))\ns.listen()\nsocks.append(s)\n";
    }
    // "ready" comes after the last listen(), so the caller can list the ports as soon as it has
    // read the word. It must be flushed, because Python buffers output to a pipe and then blocks
    // in the read.
    script += "print('ready', flush=True)\nsys.stdin.read()\n";
    std::error_code ec;
    SpawnOptions o{.program = "/usr/bin/python3", .args = {"-c", script}};
    o.in = StdioMode::pipe;
    o.out = StdioMode::pipe;
    auto p = spawnProcess(o, ec);
    if (!p) throw std::runtime_error("cannot start python3: " + ec.message());
    if (!readUntil(p->stdoutFd.get(), "ready")) throw std::runtime_error("python3 did not listen");
    return std::move(*p);
}

void endListener(Process& p) {
    // Closing the pipe gives the script its end of file. Without this step it would keep reading,
    // and wait() would not return.
    p.stdinFd.reset();
    EXPECT_EQ(exitCodeOf(p.wait()), 0);
}

}  // namespace

TEST(ListeningPorts, RealListenersOneRecordPerProcess) {
    int a = unusedPort(), b = unusedPort(), c = unusedPort();
    Process one = startListener({{"127.0.0.1", a}});
    // The IPv6 socket is opened second and so listed second; the record expected for this process
    // depends on that order.
    Process two = startListener({{"127.0.0.1", c}, {"::1", b}});
    auto ports = listListeningPorts(10s);
    ASSERT_TRUE(ports);
    auto find = [&](int pid) {
        // Counts the records, because listedFor() returns the first match and would hide a second
        // one for the same pid.
        return std::count_if(ports->begin(), ports->end(), [&](auto& p) { return p.pid == pid; });
    };
    EXPECT_EQ(find(one.pid()), 1);
    EXPECT_EQ(find(two.pid()), 1);
    EXPECT_EQ(listedFor(one.pid()), (ListeningPort{"127.0.0.1", a, "python3", one.pid()}));
    // The socket lsof lists last, the later one, stands for the process.
    EXPECT_EQ(listedFor(two.pid()), (ListeningPort{"::1", b, "python3", two.pid()}));
    // Port and pid are both right here; the refusal comes from the program being python3 and not
    // ssh.
    EXPECT_FALSE(sshListenerMatches(a, one.pid(), 10s));
    endListener(one);
    endListener(two);
    EXPECT_FALSE(listedFor(one.pid()));
}

TEST(ListeningPorts, MissingLsofFails) {
    std::string empty = makeTempDir("zlsof");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    std::string path = std::getenv("PATH");
    ::setenv("PATH", empty.c_str(), 1);
    // The result is checked only after PATH is back, so a failure here does not spoil the tests
    // that follow. It must be a failed listing and not an empty one, which would mean that nothing
    // listens.
    auto ports = listListeningPorts(10s);
    ::setenv("PATH", path.c_str(), 1);
    fs::remove_all(empty);
    EXPECT_FALSE(ports);
}

// lsof exits 1 and prints nothing when no socket matches. Seen here in a
// network namespace of its own, where nothing listens: this test runs itself
// again under `unshare -n` with ZEMBU_EMPTY_NETNS set.
TEST(ListeningPorts, NothingListeningIsAnEmptyList) {
    if (std::getenv("ZEMBU_EMPTY_NETNS")) {
        // The bare lsof is run first, to show that status 1 with no output really is what the
        // listing gets here; the same outcome must then become an empty list and not an error.
        SpawnOptions lsof{.program = "lsof", .args = {"-nP", "-a", "-iTCP", "-sTCP:LISTEN", "-Fpcn"}};
        lsof.err = StdioMode::null;
        auto direct = runProcess(lsof, 10s);
        EXPECT_EQ(exitCodeOf(direct.status), 1);
        EXPECT_EQ(direct.output, "");
        auto ports = listListeningPorts(10s);
        ASSERT_TRUE(ports);
        EXPECT_TRUE(ports->empty());
        return;
    }
    if (::getuid() != 0 || findExecutable("unshare").empty()) GTEST_SKIP() << "needs root and unshare";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("ZEMBU_EMPTY_NETNS=1");
    // /proc/self/exe is this test binary, and the filter limits the child to this one test. The
    // added variable sends it into the branch above, which returns before a further child could be
    // started.
    SpawnOptions o{.program = "unshare",
                   .args = {"-n", fs::read_symlink("/proc/self/exe").string(),
                            "--gtest_filter=ListeningPorts.NothingListeningIsAnEmptyList"},
                   .env = env};
    o.err = StdioMode::merge;
    auto run = runProcess(o, 60s);
    EXPECT_EQ(exitCodeOf(run.status), 0) << run.output;
    // Status 0 alone is not enough: gtest also exits with 0 when the test was skipped or the
    // filter matched nothing. This text shows that one test really passed.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(ProcessCommandLine, WholeLineEvenWithColumnsSet) {
    // Far wider than the 40 columns set below, so a listing cut to the width of the terminal would
    // lose the end of this word.
    std::string longWord(300, 'x');
    std::error_code ec;
    auto p = spawnProcess({.program = "/usr/bin/python3", .args = {"-c", "import sys; sys.stdin.read()", longWord},
                           .in = StdioMode::pipe},
                          ec);
    ASSERT_TRUE(p) << ec.message();
    ::setenv("COLUMNS", "40", 1);
    std::string line = processCommandLine(p->pid(), 10s);
    ::unsetenv("COLUMNS");
    // The arguments come back joined by single blanks, without quotes, so the script text cannot
    // be told from separate words.
    EXPECT_EQ(line, "/usr/bin/python3 -c import sys; sys.stdin.read() " + longWord);
    p->stdinFd.reset();
    EXPECT_EQ(exitCodeOf(p->wait()), 0);
    // wait() has reaped the child, so its pid no longer names it. A pid that is gone, zero or
    // negative gives an empty text.
    EXPECT_EQ(processCommandLine(p->pid(), 10s), "");
    EXPECT_EQ(processCommandLine(0, 10s), "");
    EXPECT_EQ(processCommandLine(-1, 10s), "");
}

TEST(TerminateProcess, NoSuchProcess) {
    std::error_code ec;
    auto p = spawnProcess({.program = "true"}, ec);
    ASSERT_TRUE(p);
    EXPECT_EQ(exitCodeOf(p->wait()), 0);
    // To kill(), 0 means the caller's process group and -1 every process it may signal, so neither
    // may ever reach it. An empty error together with stopped being false says that there was
    // nothing to stop; a refusal carries a text.
    for (int pid : {p->pid(), 0, -1}) {
        SCOPED_TRACE(pid);
        auto r = terminateProcess(pid, false);
        EXPECT_FALSE(r.stopped);
        EXPECT_EQ(r.error, "");
    }
}

TEST(TerminateProcess, RefusesWhatIsNotSsh) {
    Process sleep = startSleep();
    // Even the forced stop is refused, and the error text sets this apart from a process that does
    // not exist.
    auto r = terminateProcess(sleep.pid(), true);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.error, "process " + std::to_string(sleep.pid()) + " is not an ssh process of this user");
    // The owner is right, so the refusal can only come from the program not being ssh.
    EXPECT_TRUE(ownedByThisUser(sleep.pid()));
    EXPECT_FALSE(sleep.tryWait());
    sleep.signal(SIGTERM);
    expectEndedBy(sleep, SIGTERM);
}

// A program started through a link named ssh has the command name ssh. Run
// as another user, it is refused both as a listener and for stopping.
TEST(TerminateProcess, OnlySshOfThisUser) {
    if (::getuid() != 0 || findExecutable("setpriv").empty()) GTEST_SKIP() << "needs root and setpriv";
    // mkdtemp creates the directory with mode 0700. It is opened to 0755 next, because user 65534
    // could not reach the link otherwise.
    std::string dir = makeTempDir("zssh");
    ::chmod(dir.c_str(), 0755);
    fs::create_symlink(findExecutable("sleep"), dir + "/ssh");
    std::error_code ec;
    auto theirs = spawnProcess({.program = "setpriv",
                                .args = {"--reuid=65534", "--regid=65534", "--clear-groups", dir + "/ssh", "60"}},
                               ec);
    ASSERT_TRUE(theirs) << ec.message();
    auto mine = spawnProcess({.program = dir + "/ssh", .args = {"60"}}, ec);
    ASSERT_TRUE(mine) << ec.message();
    // Wait for setpriv to have changed user and exec'd.
    auto end = std::chrono::steady_clock::now() + 10s;
    // setpriv changes the ids before it execs, so the name ssh in comm proves that both have
    // happened. A check made earlier could still see the starting user. The file ends in a
    // newline, which is part of the comparison.
    while (std::chrono::steady_clock::now() < end &&
           readFile("/proc/" + std::to_string(theirs->pid()) + "/comm") != "ssh\n")
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ownedByThisUser(theirs->pid()));
    EXPECT_TRUE(ownedByThisUser(mine->pid()));

    // A listing that claims both listen on 4242.
    ProcessInspection hooks = desktopProcessInspection();
    // Only the listing is replaced. The other hooks still look at the real processes, so the two
    // records differ only in who owns the pid.
    hooks.listListeningPorts = [&](std::chrono::milliseconds) {
        return std::vector<ListeningPort>{{"127.0.0.1", 4242, "ssh", theirs->pid()},
                                          {"127.0.0.1", 4242, "ssh", mine->pid()}};
    };
    EXPECT_FALSE(sshListenerMatches(4242, theirs->pid(), 10s, hooks));
    EXPECT_TRUE(sshListenerMatches(4242, mine->pid(), 10s, hooks));

    auto refused = terminateProcess(theirs->pid(), false);
    EXPECT_FALSE(refused.stopped);
    EXPECT_EQ(refused.error, "process " + std::to_string(theirs->pid()) + " is not an ssh process of this user");
    // The refusal must not have sent a signal. The test then ends the process itself, which it may
    // do as root.
    EXPECT_FALSE(theirs->tryWait());
    theirs->signal(SIGTERM);
    expectEndedBy(*theirs, SIGTERM);
    auto stopped = terminateProcess(mine->pid(), false);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.error, "");
    expectEndedBy(*mine, SIGTERM);
    fs::remove_all(dir);
}

// One sshd serves all tests of the suite, started before the first and deleted after the last.
// Each test starts its own tunnel on its own port and stops it again.
class SshTunnels : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sshd_ = new SshdFixture(); }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }

    // ssh -N -L 127.0.0.1:port:127.0.0.1:remotePort devbox, through the fixture's ssh.
    Process startTunnel(int port, int remotePort) {
        std::error_code ec;
        SpawnOptions o{.program = sshd_->binDir() + "/ssh",
                       .args = {"-N", "-L", forwardArg(port, remotePort), "devbox"},
                       .env = sshd_->environment()};
        // Messages of ssh go to the error output of the test run, where they explain a tunnel that
        // did not come up.
        o.err = StdioMode::inherit;
        auto p = spawnProcess(o, ec);
        if (!p) throw std::runtime_error("cannot start ssh: " + ec.message());
        return std::move(*p);
    }

    static std::string forwardArg(int port, int remotePort) {
        return "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(remotePort);
    }

    static SshdFixture* sshd_;
};
SshdFixture* SshTunnels::sshd_ = nullptr;

TEST_F(SshTunnels, FoundCheckedAndStopped) {
    // Nothing needs to listen on remotePort: ssh contacts the far end of a forward only when a
    // connection comes in.
    int port = unusedPort(), remotePort = unusedPort();
    Process tunnel = startTunnel(port, remotePort);
    auto listed = waitListed(tunnel);
    ASSERT_TRUE(listed) << "the tunnel never listened";
    EXPECT_EQ(*listed, (ListeningPort{"127.0.0.1", port, "ssh", tunnel.pid()}));

    std::string line = processCommandLine(tunnel.pid(), 10s);
    // The fixture's ssh is a script that execs /usr/bin/ssh -F <its config>.
    EXPECT_EQ(line, "/usr/bin/ssh -F " + sshd_->clientConfig() + " -N -L " + forwardArg(port, remotePort) + " devbox");
    EXPECT_EQ(sshTunnelTarget(line), "devbox");

    Process sleep = startSleep();
    int wrongPort = unusedPort();
    // Port and pid must belong together: the right pid with another port is refused, and so is the
    // right port with another pid.
    EXPECT_TRUE(sshListenerMatches(port, tunnel.pid(), 10s));
    EXPECT_FALSE(sshListenerMatches(wrongPort, tunnel.pid(), 10s));
    EXPECT_FALSE(sshListenerMatches(port, sleep.pid(), 10s));

    EXPECT_EQ(stopSshTunnel(port, sleep.pid(), 10s).outcome, SshTunnelStop::Outcome::notATunnel);
    EXPECT_EQ(stopSshTunnel(wrongPort, tunnel.pid(), 10s).outcome, SshTunnelStop::Outcome::notATunnel);
    // Neither of the refused calls may have touched a process, so both must still be running
    // before the real stop.
    EXPECT_FALSE(sleep.tryWait());
    EXPECT_FALSE(tunnel.tryWait());

    auto stop = stopSshTunnel(port, tunnel.pid(), 10s);
    EXPECT_EQ(stop.outcome, SshTunnelStop::Outcome::stopped);
    EXPECT_EQ(stop.error, "");
    expectSshEndedBySigterm(tunnel);
    EXPECT_FALSE(listedFor(tunnel.pid()));
    // Repeating the stop with the same numbers finds no listener any more and is answered like any
    // other wrong pair.
    EXPECT_EQ(stopSshTunnel(port, tunnel.pid(), 10s).outcome, SshTunnelStop::Outcome::notATunnel);
    EXPECT_FALSE(sleep.tryWait());
    sleep.signal(SIGTERM);
    expectEndedBy(sleep, SIGTERM);
}

// The pieces a caller strings together itself, through the hooks.
TEST_F(SshTunnels, StoppedThroughTheHooks) {
    ProcessInspection hooks = desktopProcessInspection();
    int port = unusedPort();
    Process tunnel = startTunnel(port, unusedPort());
    ASSERT_TRUE(waitListed(tunnel)) << "the tunnel never listened";
    ASSERT_TRUE(sshListenerMatches(port, tunnel.pid(), 10s, hooks));
    EXPECT_EQ(sshTunnelTarget(hooks.processCommandLine(tunnel.pid(), 10s)), "devbox");
    // true selects SIGKILL, which ssh cannot catch, so death by the signal is certain here and the
    // looser check for SIGTERM is not needed.
    auto r = hooks.terminateProcess(tunnel.pid(), true);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.error, "");
    expectEndedBy(tunnel, SIGKILL);
}

namespace {

using TimePoint = TunnelNameResolver::TimePoint;

class TunnelNames : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = makeTempDir("zhome");
        fs::create_directories(home_ + "/.ssh");
        bin_ = makeTempDir("ztailscale");
        // The copy gives each test its own directory for the files beside the program: status.json
        // and fail, which the tests write, and calls, which tailscaleRuns() reads.
        fs::copy_file(std::string(ZEMBU_SOURCE_DIR) + "/tools/tailscale_stand_in/tailscale", bin_ + "/tailscale");
        path_ = std::getenv("PATH");
        ::setenv("PATH", (bin_ + ":" + path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", path_.c_str(), 1);
        fs::remove_all(home_);
        fs::remove_all(bin_);
    }

    TunnelNameResolver::Environment environment() {
        // The lambdas capture this and read home_ and now_ at each call, so a later change of now_
        // takes effect, but the resolver must not outlive the fixture. The last member is left
        // empty, and the tests then count runs of the tailscale found in PATH.
        return {.homeDir = [this] { return home_; }, .now = [this] { return now_; }, .tailscaleStatusJson = {}};
    }
    void writeConfig(const std::string& text, int mtimeSeconds) {
        std::string path = home_ + "/.ssh/config";
        writeFile(path, text);
        // Both the access and the modification time are set, because two writes in quick
        // succession would otherwise get times that the test cannot predict.
        timespec times[2] = {{mtimeSeconds, 0}, {mtimeSeconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    void writeStatus(const std::string& peers) { writeFile(bin_ + "/status.json", R"({"Peer": {)" + peers + "}}"); }
    static std::string peer(const std::string& key, const std::string& host, const std::string& dns,
                            const std::string& ip) {
        return "\"" + key + "\": {\"HostName\": \"" + host + "\", \"DNSName\": \"" + dns +
               "\", \"TailscaleIPs\": [\"" + ip + "\"]}";
    }
    int tailscaleRuns() {
        std::istringstream in(readFile(bin_ + "/calls"));
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            // One line stands for one run, and this also checks the arguments of each run.
            EXPECT_EQ(line, "status --json");
            ++n;
        }
        return n;
    }

    std::string home_, bin_, path_;
    TimePoint now_ = TimePoint{} + 1000h;
};

}  // namespace

TEST_F(TunnelNames, SshConfigFollowsItsModificationTime) {
    writeConfig("Host web\n  HostName 10.0.0.5\nHost *\n  HostName 10.0.0.9\n", 1'700'000'000);
    TunnelNameResolver resolver(environment());
    EXPECT_EQ(resolver.resolve("10.0.0.5"), "web");
    EXPECT_EQ(resolver.resolve("deploy@10.0.0.5"), "web");
    EXPECT_EQ(resolver.resolve("10.0.0.9"), "");
    EXPECT_EQ(resolver.resolve("web"), "");
    EXPECT_EQ(resolver.resolve(""), "");
    EXPECT_EQ(resolver.resolve("me@"), "");

    // Read again only when the modification time changes.
    writeConfig("Host db\n  HostName 10.0.0.5\n", 1'700'000'000);
    // The file says db by now, but its time is unchanged, so the earlier answer stands. With a
    // time 60 seconds later the file is read again.
    EXPECT_EQ(resolver.resolve("10.0.0.5"), "web");
    writeConfig("Host db\n  HostName 10.0.0.5\n", 1'700'000'060);
    EXPECT_EQ(resolver.resolve("10.0.0.5"), "db");

    fs::remove(home_ + "/.ssh/config");
    // A missing file clears the names read before, and the time remembered with them, as the next
    // step shows.
    EXPECT_EQ(resolver.resolve("10.0.0.5"), "");
    // Put back with the time it had before: read again all the same.
    writeConfig("Host web\n  HostName 10.0.0.5\n", 1'700'000'060);
    EXPECT_EQ(resolver.resolve("10.0.0.5"), "web");
}

TEST_F(TunnelNames, NameEqualToTheHostIsNoName) {
    writeConfig("Host Web.Example\n  HostName web.example\nHost alias\n  HostName WEB2.example\n", 1'700'000'000);
    TunnelNameResolver resolver(environment());
    // The alias differs from the host only in case and would tell the reader nothing, so it is
    // dropped. The next lookup shows that the case of the host asked for does not matter either.
    EXPECT_EQ(resolver.resolve("web.example"), "");
    EXPECT_EQ(resolver.resolve("Web2.Example"), "alias");
}

TEST_F(TunnelNames, HomeLookedForUntilKnown) {
    writeConfig("Host web\n  HostName 10.0.0.5\n", 1'700'000'000);
    int asked = 0;
    auto env = environment();
    // The first answer is empty, as if the home were not known yet. Three lookups ask only twice:
    // an empty answer is asked for again, a real one is kept.
    env.homeDir = [&] { return ++asked == 1 ? std::string() : home_; };
    TunnelNameResolver resolver(env);
    EXPECT_EQ(resolver.resolve("10.0.0.5"), "");
    EXPECT_EQ(resolver.resolve("10.0.0.5"), "web");
    EXPECT_EQ(resolver.resolve("10.0.0.5"), "web");
    EXPECT_EQ(asked, 2);
}

TEST_F(TunnelNames, TailscaleStandIn) {
    writeStatus(peer("nodekey:1", "devbox", "devbox.tail1234.ts.net.", "100.64.0.7"));
    TunnelNameResolver resolver(environment());
    EXPECT_EQ(resolver.resolve("devbox.tail1234.ts.net"), "devbox");
    EXPECT_EQ(resolver.resolve("me@DEVBOX.tail1234.ts.net"), "devbox");
    EXPECT_EQ(resolver.resolve("100.64.0.7"), "devbox");
    // devbox is a known key, but its name equals the host asked for, so there is nothing to
    // return. All four lookups share one run of the program.
    EXPECT_EQ(resolver.resolve("devbox"), "");
    EXPECT_EQ(tailscaleRuns(), 1);

    // A new peer shows up once a minute has passed, not before.
    writeStatus(peer("nodekey:1", "devbox", "devbox.tail1234.ts.net.", "100.64.0.7") + "," +
                peer("nodekey:2", "gpu", "gpu.tail1234.ts.net.", "100.64.0.9"));
    now_ += 59s;
    EXPECT_EQ(resolver.resolve("100.64.0.9"), "");
    EXPECT_EQ(tailscaleRuns(), 1);
    // 59 seconds after the first run the old list still serves; at exactly 60 it is fetched again.
    now_ += 1s;
    EXPECT_EQ(resolver.resolve("100.64.0.9"), "gpu");
    EXPECT_EQ(tailscaleRuns(), 2);

    // A failing tailscale gives no names, and is not asked again for a minute either.
    writeFile(bin_ + "/fail", "tailscale is stopped\n");
    now_ += 60s;
    // The failed run drops the earlier list, so gpu is unknown again. The failure also restarts
    // the minute: 30 seconds later nothing is run, and after 30 more the names are back with the
    // fourth run.
    EXPECT_EQ(resolver.resolve("100.64.0.9"), "");
    now_ += 30s;
    EXPECT_EQ(resolver.resolve("100.64.0.9"), "");
    EXPECT_EQ(tailscaleRuns(), 3);
    fs::remove(bin_ + "/fail");
    now_ += 30s;
    EXPECT_EQ(resolver.resolve("100.64.0.9"), "gpu");
    EXPECT_EQ(tailscaleRuns(), 4);
}

TEST_F(TunnelNames, SshConfigBeforeTailscale) {
    writeConfig("Host devbox-ssh\n  HostName 100.64.0.7\n", 1'700'000'000);
    writeStatus(peer("nodekey:1", "devbox", "devbox.tail1234.ts.net.", "100.64.0.7"));
    TunnelNameResolver resolver(environment());
    // The config answers first, and then tailscale is not even started. Only a host that the
    // config does not name leads to a run.
    EXPECT_EQ(resolver.resolve("100.64.0.7"), "devbox-ssh");
    EXPECT_EQ(tailscaleRuns(), 0);
    EXPECT_EQ(resolver.resolve("devbox.tail1234.ts.net"), "devbox");
    EXPECT_EQ(tailscaleRuns(), 1);
}

TEST_F(TunnelNames, NoTailscaleNoNames) {
    ::setenv("PATH", path_.c_str(), 1);
    if (!findExecutable("tailscale").empty()) GTEST_SKIP() << "a real tailscale is installed";
    EXPECT_FALSE(tailscaleStatusJson());
    TunnelNameResolver resolver(environment());
    EXPECT_EQ(resolver.resolve("100.64.0.7"), "");
}

TEST_F(TunnelNames, StandInOutputAsIs) {
    writeStatus(peer("k", "a", "a.ts.net.", "100.64.0.1"));
    auto json = tailscaleStatusJson();
    ASSERT_TRUE(json);
    // The output is handed on byte for byte; parsing it is a later step.
    EXPECT_EQ(*json, readFile(bin_ + "/status.json"));
    ::setenv("ZEMBU_TAILSCALE_FAIL", "not running", 1);
    EXPECT_FALSE(tailscaleStatusJson());
    ::unsetenv("ZEMBU_TAILSCALE_FAIL");
}
