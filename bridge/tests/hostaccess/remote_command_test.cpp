#include "hostaccess/remote_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/process.hpp"

namespace zembu::bridge {
namespace {

using V = std::vector<std::string>;

TEST(RemoteCommand, WordsForEachKindOfHost) {
    struct Row {
        std::string path, os;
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

TEST(RemoteCommand, OptionsOnlyWhereTheProgramTakesThem) {
    const std::string script =
        "'if \"$0\" -T RGB -V >/dev/null 2>&1; then exec \"$0\" -T RGB \"$@\"; fi; exec \"$0\" \"$@\"'";
    struct Row {
        std::string program;
        V options, args, want;
    } rows[] = {
        {"/usr/bin/tmux", {"-T", "RGB"}, {"-u", "attach", "-t", "main"},
         {"sh", "-c", script, "/usr/bin/tmux", "-u", "attach", "-t", "main"}},
        {"tmux", {"-T", "RGB"}, {"-L", "w", "-u", "attach", "-t", "it's"},
         {"sh", "-c", script, "tmux", "-L", "w", "-u", "attach", "-t", "'it'\\''s'"}},
        {"/opt/my tools/tmux", {"-T", "RGB"}, {}, {"sh", "-c", script, "'/opt/my tools/tmux'"}},
        // Nothing to try: the plain command.
        {"/usr/bin/tmux", {}, {"attach"}, {"/usr/bin/tmux", "attach"}},
        // Only plain words go into the script.
        {"/usr/bin/tmux", {"-T", "a'b", "RGB"}, {"attach"}, {"sh", "-c", script, "/usr/bin/tmux", "attach"}},
        {"/usr/bin/tmux", {"$(id)"}, {"attach"}, {"/usr/bin/tmux", "attach"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.program);
        EXPECT_EQ(remoteCommandWithOptions(r.program, r.options, r.args), r.want);
    }
}

// Words that mean something to a shell (some are refused earlier as session
// names; the quoting must not rely on that). Each must reach the remote
// program as one word, unchanged.
const std::string hostileNames[] = {
    "x>/tmp/zq-pwned", "x</etc/passwd", "(touch zq-a)", "'", "\"", "it's", "a\\b", "*", "?", "[ab]", "{a,b}",
    "~", "~root", "!1", "a\rb", "=ls", "%1", "#x", "$(id)", "'\\''", "-t", "", "caf\xc3\xa9", "a\"'b'\"c",
    // fish reads \\ and \' inside single quotes; these broke the '\'' idiom there.
    "a\\", "\\", "\\\\", "\\'", "'\\", "a\\'b", "a\\\\'\\b", "'a\\'b'", "x\\'; touch zq-f; echo \\",
    "$HOME", "${x}", "`id`", "a b  c", " ", "-", "--", "-n", "a=b", "=", "%", "%%s", "~/x", "a*", "!!", "!$",
    "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 x", "a;b", "a|b", "a&b", "(", ")", "{", "}", "a\tb", "a\nb",
};

// What `ssh` hands the remote side: the words joined with spaces, parsed by
// the login shell. Run that through each shell here and record the argv.
std::string runThroughShell(const std::string& shell, const V& words, const std::string& dir,
                            const std::vector<std::string>& env) {
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    SpawnOptions o{.program = shell, .args = {"-c", line}};
    o.workingDir = dir;
    o.env = env;
    o.out = StdioMode::pipe;
    std::error_code ec;
    auto p = spawnProcess(o, ec);
    if (!p) return "<no " + shell + ">";
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(p->stdoutFd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    p->wait();
    return out;
}

// The login shells a remote host may have: each must hand the program the
// same words. A shell that is not installed fails the test (install-deps has them).
TEST(RemoteCommand, HostileNamesReachTheProgramVerbatimInEveryShell) {
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("zq-shell-" + std::to_string(::getpid()));
    const std::string dir = base / "cwd";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(base / "home");
    // fish keeps files under HOME and XDG folders; keep them out of the real ones.
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + (base / "home").string(),
                                 "XDG_CONFIG_HOME=" + (base / "home/config").string(),
                                 "XDG_DATA_HOME=" + (base / "home/data").string(),
                                 "XDG_CACHE_HOME=" + (base / "home/cache").string()};
    // Stand-ins for a tmux that takes -T (3.2 and later) and one that refuses
    // it, in a folder whose name a shell would read as syntax.
    const std::filesystem::path bin = base / "bin it's $x";
    std::filesystem::create_directories(bin);
    const std::string takes = (bin / "takes").string(), refuses = (bin / "refuses").string();
    std::ofstream(takes) << "#!/bin/sh\n[ \"$1 $2 $3\" = '-T RGB -V' ] && exit 0\nprintf '[%s]' \"$@\"\n";
    std::ofstream(refuses) << "#!/bin/sh\n[ \"$1\" = -T ] && { echo 'unknown option -- T' >&2; exit 1; }\n"
                              "printf '[%s]' \"$@\"\n";
    for (const auto& p : {takes, refuses}) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    for (std::string shell : {"/bin/sh", "/bin/bash", "/bin/dash", "/usr/bin/zsh", "/usr/bin/fish"}) {
        ASSERT_TRUE(std::filesystem::exists(shell)) << shell << " is needed";
        for (const auto& name : hostileNames) {
            SCOPED_TRACE(shell + " <" + name + "> as " + posixShellQuote(name));
            // printf prints each argument between markers: one word in, one word out.
            V words = remoteProgramCommand("printf", {"[%s]", "attach", "-t", name});
            EXPECT_EQ(runThroughShell(shell, words, dir, env), "[attach][-t][" + name + "]");
            words = remoteMuxCommand("/usr/bin/printf", "linux", {"[%s]", name});
            EXPECT_EQ(runThroughShell(shell, words, dir, env), "[" + name + "]");
            // The options go in where the program's version query takes them, and only there.
            words = remoteCommandWithOptions(takes, {"-T", "RGB"}, {"attach", "-t", name});
            EXPECT_EQ(runThroughShell(shell, words, dir, env), "[-T][RGB][attach][-t][" + name + "]");
            words = remoteCommandWithOptions(refuses, {"-T", "RGB"}, {"attach", "-t", name});
            EXPECT_EQ(runThroughShell(shell, words, dir, env), "[attach][-t][" + name + "]");
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a name made a file in " << dir;
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/zq-pwned"));
    std::filesystem::remove_all(base);
}

// No quote or backslash inside single quotes, where fish would read them.
TEST(RemoteCommand, QuotesAndBackslashesStayOutsideSingleQuotes) {
    struct Row {
        std::string word, want;
    } rows[] = {
        {"plain-word_1.2/x:y@z+w,v", "plain-word_1.2/x:y@z+w,v"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"'", "\\'"},
        {"\\", "\\\\"},
        {"a\\", "'a'\\\\"},
        {"a\\'b", "'a'\\\\\\''b'"},
        {"\\$x", "\\\\'$x'"},
        {"=ls", "'=ls'"},
        {"%1", "'%1'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.word);
        EXPECT_EQ(posixShellQuote(r.word), r.want);
    }
}

}  // namespace
}  // namespace zembu::bridge
