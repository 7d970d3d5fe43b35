#include "common/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

using namespace zembu;

namespace {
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
    SpawnOptions o{.program = "sh", .args = {"-c", "printf '%s|%s' \"$1\" \"$GREETING\"; printf err >&2", "x", "a b"}};
    o.env = std::vector<std::string>{"GREETING=hi there", "PATH=/usr/bin:/bin"};
    o.err = StdioMode::pipe;
    auto p = spawnProcess(o, ec);
    ASSERT_TRUE(p) << ec.message();
    EXPECT_EQ(readAll(p->stdoutFd.get()), "a b|hi there");
    EXPECT_EQ(readAll(p->stderrFd.get()), "err");
    EXPECT_EQ(exitCodeOf(p->wait()), 0);
}

TEST(Process, MissingProgramIsAnError) {
    std::error_code ec;
    auto p = spawnProcess({.program = "zembu-no-such-program-here"}, ec);
    EXPECT_FALSE(p);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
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
    EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped, not a zombie
}

TEST(Process, TerminateEscalatesToKill) {
    std::error_code ec;
    auto p = spawnProcess({.program = "sh", .args = {"-c", "trap '' TERM; echo ready; exec sleep 30"}}, ec);
    ASSERT_TRUE(p);
    char c;
    ASSERT_EQ(::read(p->stdoutFd.get(), &c, 1), 1);
    int st = p->terminate(200);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
}
