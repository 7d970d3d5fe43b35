/*
 * Pins down how an exit status and the last terminal output of an ssh and tmux attach become the
 * reason shown for a stream's end. Status 255 is ssh's own failure, so ssh's messages count there,
 * while lower statuses come from the remote command and are judged by tmux's messages. The last
 * test covers the bounded buffer that keeps the end of the output.
 */
#include "terminal/stream/stream_end.hpp"

#include <gtest/gtest.h>

namespace zembu::bridge {
namespace {

TEST(TerminalEndReason, SessionThatEndedIsFinal) {
    // ssh's closing line after tmux's [exited] must not hide it.
    EXPECT_EQ(terminalEndReason(0, "$ exit\r\n[exited]\r\nConnection to 127.0.0.1 closed.\r\n"), "session ended");
    EXPECT_EQ(terminalEndReason(0, "[server exited]\r\n"), "session ended");
    EXPECT_EQ(terminalEndReason(0, ""), "session ended");
}

TEST(TerminalEndReason, MissingSessionIsFinal) {
    // tmux words a missing session differently depending on whether a server runs at all; the
    // three forms give one reason.
    EXPECT_EQ(terminalEndReason(1, "can't find session: nope\r\n"), "no such session");
    EXPECT_EQ(terminalEndReason(1, "no server running on /tmp/tmux-1000/x\r\n"), "no such session");
    EXPECT_EQ(terminalEndReason(1, "no sessions\r\n"), "no such session");
}

TEST(TerminalEndReason, RefusedLoginSaysWhatSshSaid) {
    // Just the refusing line is returned, without the warning before it or the line ending.
    EXPECT_EQ(terminalEndReason(255, "Warning: x\r\nbob@127.0.0.1: Permission denied (publickey).\r\n"),
              "bob@127.0.0.1: Permission denied (publickey).");
    EXPECT_EQ(terminalEndReason(255, "Host key verification failed.\r\n"), "Host key verification failed.");
    EXPECT_EQ(terminalEndReason(255, "ssh: Could not resolve hostname nosuch: Name or service not known\r\n"),
              "ssh: Could not resolve hostname nosuch: Name or service not known");
    // The changed-key banner is replaced by a fixed phrase, since its own text is mostly
    // decoration.
    EXPECT_EQ(terminalEndReason(255, "@@@\r\n@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @\r\n"),
              "host key verification failed");
}

TEST(TerminalEndReason, DroppedLinkIsWorthAnotherTry) {
    EXPECT_EQ(terminalEndReason(255, "client_loop: send disconnect: Broken pipe\r\n"), "");
    EXPECT_EQ(terminalEndReason(255, "Connection to devbox closed by remote host.\r\n"), "");
    // A detach also exits with 0, so the text alone separates it from a session that ended.
    EXPECT_EQ(terminalEndReason(0, "[detached (from session work)]\r\n"), "");
    // 128 + 9 is how a shell reports a command killed by SIGKILL.
    EXPECT_EQ(terminalEndReason(128 + 9, ""), "");
}

TEST(TerminalEndReason, TheLastWordCounts) {
    // Both orders are tried: an older message still in the tail must give way to the one printed
    // last.
    EXPECT_EQ(terminalEndReason(0, "no sessions\r\n$ tmux attach\r\n[detached (from session a)]\r\n"), "");
    EXPECT_EQ(terminalEndReason(0, "[detached (from session a)]\r\nlater\r\n[exited]\r\n"), "session ended");
}

TEST(TerminalEndReason, TheUsersOwnOutputIsNotTheEnd) {
    EXPECT_EQ(terminalEndReason(255, "cat: /root/x: Permission denied\r\n$ ls\r\na\r\nb\r\nc\r\n"
                                     "client_loop: send disconnect: Broken pipe\r\n"),
              "");
    // A command's own refusal just before the link drops is not ssh's.
    EXPECT_EQ(terminalEndReason(255, "$ cat /root/x\r\ncat: /root/x: Permission denied\r\n"
                                     "client_loop: send disconnect: Broken pipe\r\n"),
              "");
    // ssh's words only count when ssh itself failed; tmux then told the user.
    EXPECT_EQ(terminalEndReason(1, "Host key verification failed.\r\n"), "exited with status 1");
}

TEST(TerminalEndReason, OtherFailuresAreFinalAndShort) {
    // 127 is the shell's status for a command it cannot find.
    EXPECT_EQ(terminalEndReason(127, "sh: tmux: not found\r\n"), "exited with status 127");
    // The line is 324 characters long, so the reason has to be cut to stay within 120.
    std::string longLine = "u@h: Permission denied (" + std::string(300, 'x');
    EXPECT_LE(terminalEndReason(255, longLine).size(), 120u);
}

TEST(OutputTail, KeepsTheLastBytes) {
    OutputTail tail;
    tail.add(std::string(5000, 'a'));
    tail.add("end");
    // 5003 bytes went in, so the size equals the limit only if the oldest were dropped; the newest
    // three must survive.
    EXPECT_EQ(tail.text().size(), OutputTail::limit);
    EXPECT_EQ(tail.text().substr(tail.text().size() - 3), "end");
}

}  // namespace
}  // namespace zembu::bridge
