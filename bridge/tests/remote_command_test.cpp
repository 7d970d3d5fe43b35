/*
 * Tests how a program path and its arguments become the words of a remote command. A table first
 * pins the exact words expected for linux, darwin and windows hosts, quoting style included. The
 * words for difficult session names are then joined with spaces and run through local shells,
 * where printf echoes its arguments, so there the parsed result counts and not the style of
 * quoting.
 */
#include "hostaccess/remote_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/process.hpp"

namespace zembu::bridge {
namespace {

using V = std::vector<std::string>;

TEST(RemoteCommand, WordsForEachKindOfHost) {
    struct Row {
        std::string path, os;
        // Plain words stay bare in `want`. On linux and darwin others get single quotes, and an
        // inner quote closes, escapes and reopens them: it's becomes 'it'\''s'. Windows rows start
        // with cmd /c and use double quotes.
        V args, want;
    } rows[] = {
        {"/usr/local/bin/tmux", "linux", {"attach", "-t", "main"}, {"/usr/local/bin/tmux", "attach", "-t", "main"}},
        {"/opt/my tools/tmux", "darwin", {"attach"}, {"'/opt/my tools/tmux'", "attach"}},
        {"/usr/bin/tmux", "linux", {"-L", "w@1+x", "attach", "-t", "x>/tmp/p"},
         {"/usr/bin/tmux", "-L", "w@1+x", "attach", "-t", "'x>/tmp/p'"}},
        {"/usr/bin/tmux", "linux", {"attach", "-t", "it's"}, {"/usr/bin/tmux", "attach", "-t", "'it'\\''s'"}},
        {"C:\\Program Files\\herdr.exe", "windows", {"--session", "w"},
         {"cmd", "/c", "\"C:\\Program Files\\herdr.exe\"", "--session", "w"}},
        {"C:\\herdr.exe", "windows", {}, {"cmd", "/c", "C:\\herdr.exe"}},
        {"C:\\herdr.exe", "windows", {"--session", "a>b\"c"}, {"cmd", "/c", "C:\\herdr.exe", "--session", "\"a>b\\\"c\""}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path + " " + r.os);
        EXPECT_EQ(remoteMuxCommand(r.path, r.os, r.args), r.want);
    }
    EXPECT_EQ(remoteProgramCommand("tmux", {"attach", "-t", "main"}), (V{"tmux", "attach", "-t", "main"}));
    EXPECT_EQ(remoteProgramCommand("herdr", {"--session", "a(b)"}), (V{"herdr", "--session", "'a(b)'"}));
}

// Session names that pass the forbidden-character check but mean something
// to a shell. Each must reach the remote program as one word, unchanged.
const std::string hostileNames[] = {
    "x>/tmp/zq-pwned", "x</etc/passwd", "(touch zq-a)", "'", "\"", "it's", "a\\b", "*", "?", "[ab]", "{a,b}",
    "~", "~root", "!1", "a\rb", "=ls", "%1", "#x", "$(id)", "'\\''", "-t", "", "caf\xc3\xa9", "a\"'b'\"c",
};

// What `ssh` hands the remote side: the words joined with spaces, parsed by
// the login shell. Run that through each shell here and record the argv.
std::string runThroughShell(const std::string& shell, const V& words, const std::string& dir) {
    std::string line;
    // Adds no quoting of its own, so an empty name survives only if its word already arrives as a
    // quoted pair.
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    SpawnOptions o{.program = shell, .args = {"-c", line}};
    o.workingDir = dir;
    o.out = StdioMode::pipe;
    std::error_code ec;
    auto p = spawnProcess(o, ec);
    // Expected output starts with "[", so a failed spawn can't match it and fails the comparison.
    if (!p) return "<no " + shell + ">";
    std::string out;
    char buf[4096];
    // Drains the pipe to its end before waiting, since a child blocked on a full pipe would never
    // exit.
    for (ssize_t n; (n = ::read(p->stdoutFd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    p->wait();
    return out;
}

TEST(RemoteCommand, HostileNamesReachTheProgramVerbatimInEveryShell) {
    std::string dir = std::filesystem::temp_directory_path() / ("zq-shell-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (std::string shell : {"/bin/sh", "/bin/bash", "/bin/dash"}) {
        if (!std::filesystem::exists(shell)) continue;
        for (const auto& name : hostileNames) {
            SCOPED_TRACE(shell + " <" + name + ">");
            // printf prints each argument between markers: one word in, one word out.
            V words = remoteProgramCommand("printf", {"[%s]", "attach", "-t", name});
            // printf repeats its format for each argument, so an empty name must give
            // [attach][-t][], while a lost one would give [attach][-t].
            EXPECT_EQ(runThroughShell(shell, words, dir), "[attach][-t][" + name + "]");
            // The slash in the path makes the shell run the program file instead of a builtin
            // printf.
            words = remoteMuxCommand("/usr/bin/printf", "linux", {"[%s]", name});
            EXPECT_EQ(runThroughShell(shell, words, dir), "[" + name + "]");
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a name made a file in " << dir;
    }
    // A redirection to an absolute path would miss `dir`, so its target is checked separately.
    EXPECT_FALSE(std::filesystem::exists("/tmp/zq-pwned"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zembu::bridge
