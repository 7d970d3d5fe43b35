/*
 * Checks spawnProcess and the Process handle it returns, using real programs such as sh, cat and
 * sleep. The tests follow a child from its arguments, environment and pipes to its end by exit, by
 * terminate() or by the handle's destructor. Start errors come back through the error code, with
 * no handle. The last test reads /proc to see which descriptors a child really holds, so it
 * depends on Linux.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/testing/wait.hpp"

using namespace zembu;

namespace {
// Returns at end of file or on an error; end of file comes only when the last write end is closed,
// normally at the child's exit.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}
}  // namespace

TEST(Process, RunsWithArgsEnvAndPipes) {
    std::error_code ec;
    // After the script, x becomes $0 and `a b` becomes $1; its space shows that arguments reach
    // the child unsplit.
    SpawnOptions o{.program = "sh", .args = {"-c", "printf '%s|%s' \"$1\" \"$GREETING\"; printf err >&2", "x", "a b"}};
    o.env = std::vector<std::string>{"GREETING=hi there", "PATH=/usr/bin:/bin"};
    o.err = StdioMode::pipe;
    auto p = spawnProcess(o, ec);
    ASSERT_TRUE(p) << ec.message();
    // Draining one pipe before the other works because `err` fits in the second pipe's buffer. A
    // child that filled standard error first would block, and so would this read.
    EXPECT_EQ(readAll(p->stdoutFd.get()), "a b|hi there");
    EXPECT_EQ(readAll(p->stderrFd.get()), "err");
    EXPECT_EQ(exitCodeOf(p->wait()), 0);
}

TEST(Process, MissingProgramIsAnError) {
    std::error_code ec;
    auto p = spawnProcess({.program = "zembu-no-such-program-here"}, ec);
    EXPECT_FALSE(p);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    // /bin/sh exists, so the failure comes from the working directory.
    p = spawnProcess({.program = "/bin/sh", .workingDir = "/no/such/dir"}, ec);
    EXPECT_FALSE(p);
    EXPECT_TRUE(ec);
}

TEST(Process, DestructorKillsAndReaps) {
    pid_t pid;
    {
        std::error_code ec;
        auto p = spawnProcess({.program = "sleep", .args = {"60"}}, ec);
        ASSERT_TRUE(p);
        pid = p->pid();
    }
    // Signal 0 sends nothing and just tests whether the pid exists; for a zombie it would still
    // succeed.
    EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped, not a zombie
}

TEST(Process, TerminateEscalatesToKill) {
    std::error_code ec;
    // An ignored signal stays ignored across exec, so sleep ignores SIGTERM as well. `ready` is
    // printed after the trap is set, and the read below waits for it, so terminate() cannot come
    // too early.
    auto p = spawnProcess({.program = "sh", .args = {"-c", "trap '' TERM; echo ready; exec sleep 30"}}, ec);
    ASSERT_TRUE(p);
    char c;
    ASSERT_EQ(::read(p->stdoutFd.get(), &c, 1), 1);
    int st = p->terminate(200);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

namespace {

// Once the child waits in read() (cat on its input), its loader is done:
// before that, ld.so may hold its cache open as descriptor 3.
bool waitsInRead(pid_t pid) {
    std::string syscall;
    std::ifstream("/proc/" + std::to_string(pid) + "/syscall") >> syscall;
    // The first field is the number of the system call the process is blocked in; on x86-64, 0 is
    // read. A process that is not blocked shows `running` instead.
    return syscall == "0";
}

std::vector<std::string> openDescriptors(pid_t pid) {
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
    return fds;
}

}  // namespace

// Descriptors the parent holds without close-on-exec (as a library may open
// them) stay out of every child, whatever its standard streams are.
TEST(Process, ChildGetsOnlyItsStandardStreams) {
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    // A number far above the others, so closing just the first few descriptors would not pass.
    // dup2 leaves close-on-exec off on the copy.
    const int high = ::dup2(leaked[0], 250);
    ASSERT_EQ(high, 250);
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // The slave side opens only after grantpt and unlockpt. O_NOCTTY keeps it from becoming the
    // test's own controlling terminal.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    struct Case {
        const char* name;
        SpawnOptions options;
    };
    const Case cases[] = {
        {"pipes", {.program = "cat", .in = StdioMode::pipe, .out = StdioMode::pipe, .err = StdioMode::pipe}},
        {"null and inherited", {.program = "cat", .in = StdioMode::pipe, .out = StdioMode::null}},
        {"controlling tty", {.program = "cat", .controllingTty = slave}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        auto p = spawnProcess(c.options, ec);
        ASSERT_TRUE(p) << ec.message();
        // spawnProcess returns once exec is done (its report pipe closed).
        ASSERT_TRUE(zembu::testing::waitUntil([&] { return waitsInRead(p->pid()); }));
        EXPECT_EQ(openDescriptors(p->pid()), (std::vector<std::string>{"0", "1", "2"}));
        EXPECT_TRUE(p->signal(SIGKILL));
        // cat would wait for input without end, so it is killed; exitCodeOf turns a signal into
        // 128 plus its number, here 137.
        EXPECT_EQ(exitCodeOf(p->wait()), 128 + SIGKILL);
    }
    for (int fd : {leaked[0], leaked[1], high, master, slave}) ::close(fd);
}
