// Session names that a shell would read as syntax, sent through the real
// bridge, ssh and sshd: the remote program gets each one as a single word.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <filesystem>
#include <fstream>

#include "bridge/tests/pty_ws_client.hpp"
#include "bridge/tests/tmux_control_client.hpp"
#include "common/process.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/sshd_fixture.hpp"

namespace zembu::bridge {
namespace {

using namespace std::chrono_literals;
using zembu::testing::BridgeProcess;
using zembu::testing::FakeDaemon;
using zembu::testing::SshdFixture;

TEST(PtyRemoteCommand, HostileSessionNamesReachTheMultiplexerAsOneWord) {
    SshdFixture sshd;
    // Stands in for the remote multiplexer: prints its arguments between
    // markers, run from a folder that a stray redirection would write into.
    std::string scripts = sshd.dir() + "/scripts";
    std::filesystem::create_directories(scripts + "/cwd");
    std::ofstream(scripts + "/record") << "#!/bin/sh\ncd " << scripts << "/cwd\nprintf '<%s>' \"$@\"\nprintf 'END\\n'\n";
    std::filesystem::permissions(scripts + "/record", std::filesystem::perms::owner_all);
    FakeDaemon daemon({"FAKE_HOOKD_MUX_PATH=" + scripts + "/record"});
    BridgeProcess::Options o;
    o.env = sshd.environment();
    o.extraArgs = {"--control-dir", sshd.dir()};
    BridgeProcess bridge(o);
    const std::string pwned = "/tmp/zq-pwned-" + std::to_string(::getpid());

    const std::string names[] = {"x>" + pwned, "(touch,made)", "it's", "a\\b", "*",   "[ab]",  "{a,b}", "~",
                                 "!1",         "=ls",          "\"q\"", "a<b",  "a\\", "\\'x", "a\\'b"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        std::string target = "/v1/pty?host=devbox%23" + std::to_string(daemon.port()) +
                             "&mux=tmux&muxSession=" + boost::urls::encode(name, boost::urls::unreserved_chars);
        PtyWsClient c(bridge.port(), bridge.token(), target);
        ASSERT_TRUE(c.isOpen()) << c.httpStatus();
        ASSERT_TRUE(c.waitFor([&] { return c.ended(); }, 60s)) << c.output();
        EXPECT_NE(c.output().find("<attach><-t><" + name + ">END"), std::string::npos) << c.output();
        EXPECT_EQ(c.closeCode(), 1000);
    }
    EXPECT_FALSE(std::filesystem::exists(pwned));
    EXPECT_TRUE(std::filesystem::is_empty(scripts + "/cwd"));
    EXPECT_EQ(bridge.stop(SIGTERM), 0);
}

// A login shell other than the user's own: sshd runs the client's command
// through the login shell, and a forced command that hands it to `shell -c`
// stands in for that, since a test cannot change root's login shell.
struct LoginShell {
    std::string path;
    std::string probe;  // a command only that shell answers with `says`
    std::string says;
};

const LoginShell fish{"/usr/bin/fish", "status fish-path", "fish"};
const LoginShell zsh{"/usr/bin/zsh", "echo $ZSH_NAME", "zsh"};

// Makes `shell` the fixture's login shell; its own files go under `scripts`
// (XDG_DATA_HOME stays: the remote daemon's token is found through it).
void useLoginShell(SshdFixture& sshd, const std::string& scripts, const LoginShell& shell) {
    ASSERT_TRUE(std::filesystem::exists(shell.path)) << shell.path << " is needed (scripts/install-deps)";
    const std::string login = scripts + "/login-shell";
    std::ofstream(login) << "#!/bin/sh\nexport XDG_CONFIG_HOME=" << scripts << "/dot XDG_CACHE_HOME=" << scripts
                         << "/dot ZDOTDIR=" << scripts << "/dot\nexec " << shell.path
                         << " -c \"$SSH_ORIGINAL_COMMAND\"\n";
    std::filesystem::permissions(login, std::filesystem::perms::owner_all);
    std::ofstream(sshd.dir() + "/sshd_config", std::ios::app) << "ForceCommand " << login << "\n";
    // sshd reads its configuration again on SIGHUP, starting itself anew.
    std::ifstream pidFile(sshd.dir() + "/sshd.pid");
    pid_t sshdPid = 0;
    ASSERT_TRUE(pidFile >> sshdPid);
    ASSERT_EQ(::kill(sshdPid, SIGHUP), 0);
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
        SpawnOptions probe{.program = sshd.binDir() + "/ssh", .args = {"devbox", shell.probe}};
        probe.env = sshd.environment();
        probe.err = StdioMode::null;
        std::error_code ec;
        auto p = spawnProcess(probe, ec);
        ASSERT_TRUE(p) << ec.message();
        std::string out;
        char buf[256];
        for (ssize_t n; (n = ::read(p->stdoutFd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        ready = exitCodeOf(p->wait()) == 0 && out.find(shell.says) != std::string::npos;
        if (!ready) ::usleep(50000);
    }
    ASSERT_TRUE(ready) << "sshd did not come back with " << shell.path << " as the login shell";
}

// The same through a host whose login shell is fish, which reads \\ and \'
// inside single quotes.
TEST(PtyRemoteCommand, NamesWithBackslashesAndQuotesReachTheMultiplexerUnderFish) {
    SshdFixture sshd;
    std::string scripts = sshd.dir() + "/scripts";
    std::filesystem::create_directories(scripts + "/cwd");
    std::ofstream(scripts + "/record") << "#!/bin/sh\ncd " << scripts << "/cwd\nprintf '<%s>' \"$@\"\nprintf 'END\\n'\n";
    std::filesystem::permissions(scripts + "/record", std::filesystem::perms::owner_all);
    useLoginShell(sshd, scripts, fish);
    if (::testing::Test::HasFatalFailure()) return;

    FakeDaemon daemon({"FAKE_HOOKD_MUX_PATH=" + scripts + "/record"});
    BridgeProcess::Options o;
    o.env = sshd.environment();
    o.extraArgs = {"--control-dir", sshd.dir()};
    BridgeProcess bridge(o);
    const std::string names[] = {"a\\b", "a\\", "\\", "\\\\", "\\'x", "a\\'b", "it's", "'\\'", "x\\'y\\\\z'",
                                 "#x", "(x)", "{a,b}", "*", "~", "=ls", "%1", "caf\xc3\xa9"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        std::string target = "/v1/pty?host=devbox%23" + std::to_string(daemon.port()) +
                             "&mux=tmux&muxSession=" + boost::urls::encode(name, boost::urls::unreserved_chars);
        PtyWsClient c(bridge.port(), bridge.token(), target);
        ASSERT_TRUE(c.isOpen()) << c.httpStatus();
        ASSERT_TRUE(c.waitFor([&] { return c.ended(); }, 60s)) << c.output();
        EXPECT_NE(c.output().find("<attach><-t><" + name + ">END"), std::string::npos) << c.output();
    }
    EXPECT_TRUE(std::filesystem::is_empty(scripts + "/cwd"));
    EXPECT_EQ(bridge.stop(SIGTERM), 0);
}

// The attach under each login shell a host may have, with the real tmux:
// the command that asks tmux whether it takes -T is read alike by each, and
// 24-bit colours come through.
TEST(PtyRemoteCommand, TrueColourAttachUnderFishAndZsh) {
    for (const LoginShell& shell : {fish, zsh}) {
        SCOPED_TRACE(shell.path);
        SshdFixture sshd;
        const std::string scripts = sshd.dir() + "/scripts";
        std::filesystem::create_directories(scripts);
        useLoginShell(sshd, scripts, shell);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string server = testing::uniqueTmuxName();
        testing::runTmux(server, {"new-session", "-d", "-s", "colour", "-x", "80", "-y", "24",
                                  "printf '\\033[38;2;1;2;3mX\\033[0m\\n'; exec /bin/sh"});
        FakeDaemon daemon({"FAKE_HOOKD_MUX_PATH=" + findExecutable("tmux")});
        BridgeProcess::Options o;
        o.env = sshd.environment();
        o.extraArgs = {"--control-dir", sshd.dir()};
        BridgeProcess bridge(o);
        {
            PtyWsClient c(bridge.port(), bridge.token(),
                          "/v1/pty?host=devbox%23" + std::to_string(daemon.port()) + "&mux=tmux:" + server +
                              "&muxSession=colour");
            ASSERT_TRUE(c.isOpen()) << c.httpStatus();
            EXPECT_TRUE(c.waitOutput("38;2;1;2;3m")) << c.output();
            c.input("echo $((6*7))zz\r");
            EXPECT_TRUE(c.waitOutput("42zz")) << c.output();
        }
        testing::stopTmux(server);
        EXPECT_EQ(bridge.stop(SIGTERM), 0);
    }
}

}  // namespace
}  // namespace zembu::bridge
