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

// The same through a host whose login shell is fish, which reads \\ and \'
// inside single quotes. sshd runs the client's command through the login
// shell; a forced command that hands it to fish -c stands in for fish as
// root's login shell, which a test cannot change.
TEST(PtyRemoteCommand, NamesWithBackslashesAndQuotesReachTheMultiplexerUnderFish) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/fish")) << "fish is needed (scripts/install-deps)";
    SshdFixture sshd;
    std::string scripts = sshd.dir() + "/scripts";
    std::filesystem::create_directories(scripts + "/cwd");
    std::ofstream(scripts + "/record") << "#!/bin/sh\ncd " << scripts << "/cwd\nprintf '<%s>' \"$@\"\nprintf 'END\\n'\n";
    std::filesystem::permissions(scripts + "/record", std::filesystem::perms::owner_all);
    // fish's own files go aside; XDG_DATA_HOME stays, the remote daemon's token is found through it.
    std::ofstream(scripts + "/login-fish") << "#!/bin/sh\nexport XDG_CONFIG_HOME=" << scripts
                                           << "/fish XDG_CACHE_HOME=" << scripts
                                           << "/fish\nexec /usr/bin/fish -c \"$SSH_ORIGINAL_COMMAND\"\n";
    std::filesystem::permissions(scripts + "/login-fish", std::filesystem::perms::owner_all);
    std::ofstream(sshd.dir() + "/sshd_config", std::ios::app) << "ForceCommand " << scripts << "/login-fish\n";
    // sshd reads its configuration again on SIGHUP, starting itself anew.
    std::ifstream pidFile(sshd.dir() + "/sshd.pid");
    pid_t sshdPid = 0;
    ASSERT_TRUE(pidFile >> sshdPid);
    ASSERT_EQ(::kill(sshdPid, SIGHUP), 0);
    // Ready once a command runs through fish: `status fish-path` is fish's own.
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
        SpawnOptions probe{.program = sshd.binDir() + "/ssh", .args = {"devbox", "status", "fish-path"}};
        probe.env = sshd.environment();
        probe.err = StdioMode::null;
        std::error_code ec;
        auto p = spawnProcess(probe, ec);
        ASSERT_TRUE(p) << ec.message();
        std::string out;
        char buf[256];
        for (ssize_t n; (n = ::read(p->stdoutFd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        ready = exitCodeOf(p->wait()) == 0 && out.find("fish") != std::string::npos;
        if (!ready) ::usleep(50000);
    }
    ASSERT_TRUE(ready) << "sshd did not come back with fish as the login shell";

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

}  // namespace
}  // namespace zembu::bridge
