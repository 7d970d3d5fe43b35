// The scripts that start and install a host's daemon, run here through
// every login shell a host may have, against a stand-in zembu-hook.
#include "hostaccess/remote_hook_script.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/process.hpp"
#include "common/process_run.hpp"
#include "common/sha256.hpp"
#include "common/whole_file.hpp"

namespace zembu::bridge {
namespace {

namespace fs = std::filesystem;
using Outcome = RemoteHookReport::Outcome;

// Runs the generated start, install and survey commands in each login shell, inside a throwaway
// home, and checks both the parsed report and what is left on disk. A command goes from its
// builder through runInShell to parseRemoteHookReport, so a quoting mistake that breaks one shell
// shows up as a wrong outcome. The steps within one pass of a shell loop share a Home and build on
// each other: a later step finds what an earlier one wrote or installed. The last test needs no
// shell and gives the parser fixed text.
const char* const loginShells[] = {"/bin/sh", "/bin/bash", "/bin/dash", "/usr/bin/zsh", "/usr/bin/fish"};

// What ssh hands the host: the words joined with spaces, for `shell -c`.
std::string runInShell(const std::string& shell, const std::vector<std::string>& words,
                       const std::vector<std::string>& env, const std::string& input = "/dev/null") {
    std::string line;
    // Nothing is quoted here, so the login shell splits the line again: a word holding a space
    // must arrive already quoted. The words sh, -c and 'a b' become the line sh -c 'a b'.
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    // The login shell's stdin is the copy; sh reads it through a redirection of its own.
    SpawnOptions o{.program = "/bin/sh", .args = {"-c", "exec \"$0\" -c \"$1\" <\"$2\"", shell, line, input}};
    o.env = env;
    o.err = StdioMode::merge;
    // The exit status is dropped: tests judge a run by its report lines and by the files it
    // leaves.
    return runProcess(o, std::chrono::seconds(30)).output;
}

// Only one may exist at a time in a process: the directory is named by pid alone, so a second Home
// would wipe the first one's files. The shell loops keep to this, as each pass destroys its Home
// before the next is made.
struct Home {
    Home() {
        base = fs::temp_directory_path() / ("zq-hook-script-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base / "home");
        // PATH leaves out ~/.local/bin, so the scripts have to look there themselves.
        // XDG_STATE_HOME is not set here, and the log is expected under ~/.local/state.
        env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + (base / "home").string(),
               "XDG_CONFIG_HOME=" + (base / "home/config").string(), "XDG_DATA_HOME=" + (base / "home/data").string(),
               "XDG_CACHE_HOME=" + (base / "home/cache").string()};
    }
    ~Home() { fs::remove_all(base); }
    fs::path bin() const { return base / "home/.local/bin"; }
    fs::path base;
    std::vector<std::string> env;
};

// Answers as zembu-hook does; `serve` records its arguments, its session and
// its standard input, says it listens, and stays a moment.
const std::string standIn =
    "#!/bin/sh\n"
    "case $1 in\n"
    "version) echo 'zembu-hook 0.0.1' ;;\n"
    "help) echo '  --exit-when-idle DURATION' ;;\n"
    "serve) printf '%s\\n' \"$*\" \"$(ps -o sid= -p $$ | tr -d ' ') $$\" \"$(readlink /proc/$$/fd/0)\" "
    ">\"$HOME/served\"; echo 'zembu-hook listening on 127.0.0.1:1'; sleep 1 ;;\n"
    "esac\n";

void writeProgram(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, which flushes the text and lets
    // the file be run: Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

TEST(RemoteHookScript, StartsTheHostsOwnDaemonDetachedInEveryShell) {
    for (std::string shell : loginShells) {
        SCOPED_TRACE(shell);
        ASSERT_TRUE(fs::exists(shell)) << shell << " is needed";
        Home home;
        // The home is still empty, so the script finds no program and can report only the
        // platform. The expected text ties this test to Linux x86_64 machines.
        RemoteHookReport r = parseRemoteHookReport(runInShell(shell, remoteHookStartCommand(24600, std::chrono::hours(1)), home.env));
        EXPECT_EQ(r.outcome, Outcome::missing);
        EXPECT_EQ(r.platform, "Linux x86_64");

        writeProgram(home.bin() / "zembu-hook", standIn);
        const std::string out = runInShell(shell, remoteHookStartCommand(24600, std::chrono::minutes(90)), home.env);
        r = parseRemoteHookReport(out);
        ASSERT_EQ(r.outcome, Outcome::started) << out;
        EXPECT_EQ(r.path, (home.bin() / "zembu-hook").string());
        EXPECT_EQ(r.log, (home.base / "home/.local/state/dev.zembu.desktop/zembu-hook-24600.log").string());
        const std::string served = readWholeFile((home.base / "home/served").string()).bytes;
        std::istringstream lines(served);
        std::string args, session, input;
        std::getline(lines, args);
        std::getline(lines, session);
        std::getline(lines, input);
        EXPECT_EQ(args, "serve --port 24600 --exit-when-idle 1h30m");
        // Its own session (sid = pid), its input from nowhere: the ssh session may end.
        auto space = session.find(' ');
        // Must stop the test here: with npos, substr(0, npos) and substr(npos + 1) both give the
        // whole line, and the comparison below would pass without proving anything.
        ASSERT_NE(space, std::string::npos) << session;
        // The line is "sid pid". A session leader's two numbers are equal, as in "4312 4312"; a
        // daemon still in the login's session would show something like "4300 4312".
        EXPECT_EQ(session.substr(0, space), session.substr(space + 1));
        EXPECT_EQ(input, "/dev/null");
        EXPECT_NE(readWholeFile(r.log).bytes.find("zembu-hook listening on"), std::string::npos);

        // The default port goes unsaid; a zembu-hook that knows no idle rule is started without one.
        writeProgram(home.bin() / "zembu-hook", std::string(standIn).replace(standIn.find("help)"), 5, "nohelp)"));
        r = parseRemoteHookReport(runInShell(shell, remoteHookStartCommand(24543, std::chrono::hours(1)), home.env));
        EXPECT_EQ(r.outcome, Outcome::started);
        // Six characters take in the newline, which proves that no argument follows; "serve
        // --port" would give "serve " instead.
        EXPECT_EQ(readWholeFile((home.base / "home/served").string()).bytes.substr(0, 6), "serve\n");

        // One that cannot listen: its own words come back.
        writeProgram(home.bin() / "zembu-hook",
                     "#!/bin/sh\n[ \"$1\" = serve ] || exit 0\necho 'zembu-hook: listen on 127.0.0.1:24543: Address in use' >&2\nexit 1\n");
        // This program exits 0 without a word for anything but serve, so only the start itself can
        // fail. Its message goes to stderr and has to reach the report from there.
        r = parseRemoteHookReport(runInShell(shell, remoteHookStartCommand(24543, std::chrono::hours(1)), home.env));
        EXPECT_EQ(r.outcome, Outcome::failed);
        EXPECT_NE(r.detail.find("Address in use"), std::string::npos) << r.detail;
    }
}

TEST(RemoteHookScript, InstallsOnlyAWholeCopyThatRunsInEveryShell) {
    for (std::string shell : loginShells) {
        SCOPED_TRACE(shell);
        Home home;
        const std::string program = "#!/bin/sh\necho 'zembu-hook 9.9.9'\n";
        const std::string copy = (home.base / "copy").string();
        std::ofstream(copy) << program;

        // The rows vary only the size and digest claimed to the install command; the bytes sent
        // are the same each time. "cut short" claims 35 bytes for a 34-byte program. "whole" must
        // stay last, as the refused rows expect nothing installed yet and the steps after the loop
        // need its program in place.
        struct Row {
            std::string name;
            std::uint64_t size;
            std::string sha256;
            std::string says;  // "" when installed
        } rows[] = {
            {"damaged", program.size(), std::string(64, '0'), "the copy differs from the original"},
            {"cut short", program.size() + 1, sha256Hex(program), "bytes arrived"},
            {"whole", program.size(), sha256Hex(program), ""},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            const std::string out = runInShell(shell, remoteHookInstallCommand(r.size, r.sha256), home.env, copy);
            RemoteHookReport got = parseRemoteHookReport(out);
            if (!r.says.empty()) {
                EXPECT_EQ(got.outcome, Outcome::failed) << out;
                EXPECT_NE(got.detail.find(r.says), std::string::npos) << got.detail;
                // Only the program may be absent: the bin directory has to exist even after a
                // refusal, because directory_iterator below throws on a missing one.
                EXPECT_FALSE(fs::exists(home.bin() / "zembu-hook"));
            } else {
                ASSERT_EQ(got.outcome, Outcome::installed) << out;
                EXPECT_EQ(got.path, (home.bin() / "zembu-hook").string());
                EXPECT_EQ(got.versionLine, "zembu-hook 9.9.9");
                EXPECT_EQ(readWholeFile(got.path).bytes, program);
                // The copy arrives as plain bytes on stdin and brings no mode with it, so the
                // script has to set 0755 itself.
                EXPECT_EQ(fs::status(got.path).permissions() & fs::perms::all, fs::perms(0755));
            }
            // No temporary file is left behind either way.
            for (auto& e : fs::directory_iterator(home.bin())) EXPECT_EQ(e.path().filename(), "zembu-hook");
        }

        // A copy that does not run there replaces nothing.
        const std::string broken = "not a program\n";
        // Size and digest are true for these bytes, so both earlier checks pass and only a trial
        // run can refuse the copy.
        std::ofstream(copy) << broken;
        RemoteHookReport got =
            parseRemoteHookReport(runInShell(shell, remoteHookInstallCommand(broken.size(), sha256Hex(broken)), home.env, copy));
        EXPECT_EQ(got.outcome, Outcome::failed);
        EXPECT_NE(got.detail.find("does not run there"), std::string::npos) << got.detail;
        EXPECT_EQ(readWholeFile((home.bin() / "zembu-hook").string()).bytes, program);

        // The survey finds it, with its version.
        got = parseRemoteHookReport(runInShell(shell, remoteHookSurveyCommand(), home.env));
        EXPECT_EQ(got.platform, "Linux x86_64");
        EXPECT_EQ(got.path, (home.bin() / "zembu-hook").string());
        EXPECT_EQ(got.versionLine, "zembu-hook 9.9.9");
    }
}

TEST(RemoteHookScript, ReportsAreReadFromTheirOwnLinesOnly) {
    struct Row {
        std::string output;
        Outcome outcome;
        std::string path, detail;
    } rows[] = {
        {"Welcome to devbox\nzembu-hook-platform: Linux x86_64\nzembu-hook-missing\n", Outcome::missing, "", ""},
        {"zembu-hook-path: /h/zembu-hook\r\nzembu-hook-log: /h/log\r\nzembu-hook-started\r\n", Outcome::started,
         "/h/zembu-hook", ""},
        {"zembu-hook-path: /h/z\nzembu-hook-failed:\nzembu-hook: listen: in use\nnohup: ignoring input\n",
         Outcome::failed, "/h/z", "zembu-hook: listen: in use\nnohup: ignoring input"},
        {"zembu-hook-failed: cannot write /h/log\n", Outcome::failed, "", "cannot write /h/log"},
        {"zembu-hook-installed: /h/.local/bin/zembu-hook\nzembu-hook-version: zembu-hook 0.1.0\n", Outcome::installed,
         "/h/.local/bin/zembu-hook", ""},
        {"zembu-hook-install-failed: 3 of 9 bytes arrived\n", Outcome::failed, "", "3 of 9 bytes arrived"},
        {"echo zembu-hook-started from a login script\n", Outcome::unknown, "", ""},
        {"", Outcome::unknown, "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.output);
        // Text after "zembu-hook-failed:" on the same line is the detail; if there is none, the
        // lines that follow are, without the last newline. A marker counts only at the start of a
        // line, so the echoed one stays unknown, and a trailing carriage return is not part of a
        // path.
        RemoteHookReport got = parseRemoteHookReport(r.output);
        EXPECT_EQ(got.outcome, r.outcome);
        EXPECT_EQ(got.path, r.path);
        EXPECT_EQ(got.detail, r.detail);
    }
}

}  // namespace
}  // namespace zembu::bridge
