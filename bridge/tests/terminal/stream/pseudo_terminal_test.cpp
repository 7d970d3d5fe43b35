/*
 * Runs real shell children on new pseudo terminals and observes them from the master side. Each
 * test opens a pair, hands it to the start function, which uses up the slave even when the start
 * fails, and then reads the master through a shared helper with a deadline. Tests that act on a
 * running child first wait for it to print a word, so that the child is known to be set up.
 */
#include "terminal/stream/pseudo_terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace zembu::bridge {
namespace {

using namespace std::chrono_literals;

// Reads the master until `want` shows up, the output ends or 30 s pass.
std::string readUntil(int master, const std::string& want, bool* ended = nullptr) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        // An empty search text would match at once, so it is taken to mean reading until the
        // output ends.
        if (!want.empty() && out.find(want) != std::string::npos) break;
        pollfd p{master, POLLIN, 0};
        // The 100 ms wait keeps the deadline checked while the child is silent. A hangup also
        // wakes poll, so the read below gets to see the end.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            continue;
        } else {
            // Linux fails a master read with EIO once the last slave descriptor is closed, so
            // errors other than EAGAIN count as the end, as does a zero read.
            if (ended) *ended = true;
            break;
        }
    }
    return out;
}

TEST(PseudoTerminal, OpensWithSizeAndFlags) {
    std::error_code ec;
    auto pty = openPseudoTerminal(120, 32, ec);
    ASSERT_TRUE(pty) << ec.message();
    EXPECT_TRUE(::fcntl(pty->master.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(pty->slave.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(pty->master.get(), F_GETFL) & O_NONBLOCK);

    auto child = startOnPseudoTerminal(*pty, "/bin/sh", {"-c", "stty size"}, {"PATH=/usr/bin:/bin"}, ec);
    ASSERT_TRUE(child) << ec.message();
    EXPECT_FALSE(pty->slave) << "the parent's copy of the slave must be closed";
    // stty prints rows before columns, so 120 columns by 32 rows reads "32 120".
    EXPECT_NE(readUntil(pty->master.get(), "32 120").find("32 120"), std::string::npos);
}

TEST(PseudoTerminal, ChildLeadsItsOwnSessionOnTheTerminal) {
    std::error_code ec;
    auto pty = openPseudoTerminal(80, 24, ec);
    ASSERT_TRUE(pty) << ec.message();
    // The read keeps the child alive while its /proc entry is inspected.
    auto child = startOnPseudoTerminal(*pty, "/bin/sh", {"-c", "echo ready; read x"}, {"PATH=/usr/bin:/bin"}, ec);
    ASSERT_TRUE(child) << ec.message();
    readUntil(pty->master.get(), "ready");
    std::ifstream statFile("/proc/" + std::to_string(child->pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    // The program name in stat stands in parentheses and may itself contain spaces or a
    // parenthesis, so parsing starts two characters after the last one, at the state field.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0, ttyNr = 0;
    fields >> state >> ppid >> pgrp >> session >> ttyNr;
    // A session's id is the pid of the process that created it, so equality means the child leads
    // its own.
    EXPECT_EQ(session, child->pid());
    EXPECT_NE(ttyNr, 0) << "no controlling terminal";
}

TEST(PseudoTerminal, ResizeReachesTheChild) {
    std::error_code ec;
    auto pty = openPseudoTerminal(120, 32, ec);
    ASSERT_TRUE(pty) << ec.message();
    auto child = startOnPseudoTerminal(*pty, "/bin/sh", {"-c", "echo ready; read x; stty size"},
                                       {"PATH=/usr/bin:/bin"}, ec);
    ASSERT_TRUE(child) << ec.message();
    readUntil(pty->master.get(), "ready");
    ASSERT_TRUE(resizePseudoTerminal(pty->master.get(), 500, 200));
    // The child runs stty only after this line arrives, hence after the resize.
    ASSERT_EQ(::write(pty->master.get(), "go\n", 3), 3);
    EXPECT_NE(readUntil(pty->master.get(), "200 500").find("200 500"), std::string::npos);
}

TEST(PseudoTerminal, OutputEndsWhenTheChildExits) {
    std::error_code ec;
    auto pty = openPseudoTerminal(120, 32, ec);
    ASSERT_TRUE(pty) << ec.message();
    // The environment can be empty because printf is built into the shell.
    auto child = startOnPseudoTerminal(*pty, "/bin/sh", {"-c", "printf 'last words'"}, {}, ec);
    ASSERT_TRUE(child) << ec.message();
    bool ended = false;
    std::string out = readUntil(pty->master.get(), "", &ended);
    EXPECT_TRUE(ended);
    EXPECT_NE(out.find("last words"), std::string::npos) << out;
}

TEST(PseudoTerminal, MissingProgramFailsToStart) {
    std::error_code ec;
    auto pty = openPseudoTerminal(120, 32, ec);
    ASSERT_TRUE(pty) << ec.message();
    // A program that cannot be executed is reported to the caller through ec, not as a child that
    // exits early.
    auto child = startOnPseudoTerminal(*pty, "/nonexistent/ssh", {}, {}, ec);
    EXPECT_FALSE(child);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(pty->slave);
}

}  // namespace
}  // namespace zembu::bridge
