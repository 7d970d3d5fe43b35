// The daemon and the bridge the shell starts, with the real programs: how
// the bridge gets its token, and what happens when either of them dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "boot_fixture.hpp"
#include "shell/app/boot/boot.hpp"
#include "shell/app/boot/bridge_supervisor.hpp"
#include "shell/app/boot/child_supervision.hpp"
#include "shell/app/boot/host_daemon.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/files.hpp"

namespace zembu::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path hookProgram = ZEMBU_HOOK_PROGRAM;
const fs::path bridgeProgram = ZEMBU_BRIDGE_PROGRAM;

using zembu::testing::readFile;

// The real bridge, and a private data home.
class ChildrenTest : public testing::BootFixture {
protected:
    ChildrenTest() : BootFixture(bridgeProgram) {}

    void SetUp() override {
        BootFixture::SetUp();
        ::setenv("XDG_DATA_HOME", (tmp.path() / "share").c_str(), 1);
    }

    int serverPort() {
        std::string url = ***state->embeddedUrl.lock();
        return std::stoi(url.substr(url.rfind(':') + 1));
    }
};

// /proc/PID/cmdline is readable by every local user: the token must not be
// there, and no child of the bridge (ssh) may inherit it either.
TEST_F(ChildrenTest, TheBridgeGetsItsTokenOutOfItsCommandLineAndKeepsItFromItsChildren) {
    testing::writeExecutable(bin / "ssh", "#!/bin/sh\nenv > '" + (tmp.path() / "ssh.env").string() + "'\nexit 255\n");
    // A stale value in the desktop's own environment is not passed on twice.
    ::setenv("ZEMBU_BRIDGE_TOKEN", "stale", 1);

    auto started = ensureBridge(*state, 30s);
    ASSERT_EQ(started.index(), 0u) << std::get<1>(started);
    const auto endpoint = std::get<BridgeEndpoint>(started);
    const pid_t pid = pidIn(state->bridgeProcess);
    ASSERT_GT(pid, 0);
    const int bridgePort = std::stoi(endpoint.address.substr(endpoint.address.rfind(':') + 1));

    const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_NE(cmdline.find("zembu-desktop-bridge"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find(endpoint.token), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("--token"), std::string::npos) << cmdline;

    using zembu::testing::httpRequest;
    auto res = httpRequest(bridgePort, "GET", "/v1/hosts/forwards", {{"X-Zembu-Bridge-Token", endpoint.token}});
    EXPECT_EQ(res.status, 200) << res.raw;
    EXPECT_EQ(httpRequest(bridgePort, "GET", "/v1/hosts/forwards").status, 401);
    EXPECT_EQ(httpRequest(bridgePort, "GET", "/v1/hosts/forwards", {{"X-Zembu-Bridge-Token", "stale"}}).status, 401);

    // Anything for a host runs ssh.
    res = httpRequest(bridgePort, "GET", "/hosts/devbox/v1/version", {{"X-Zembu-Bridge-Token", endpoint.token}});
    EXPECT_NE(res.status, 200) << res.raw;
    const std::string sshEnv = readFile(tmp.path() / "ssh.env");
    ASSERT_NE(sshEnv.find("PATH="), std::string::npos) << "ssh did not run";
    EXPECT_EQ(sshEnv.find("ZEMBU_BRIDGE_TOKEN"), std::string::npos) << sshEnv;
    EXPECT_EQ(sshEnv.find(endpoint.token), std::string::npos) << sshEnv;

    stopChildren(*state);
    EXPECT_TRUE(testing::processGone(pid));
}

// A bridge that dies is reaped, started again (sooner the first time, later
// when it keeps dying), and the page's requests through the embedded server
// reach the new one with its new token.
TEST_F(ChildrenTest, AKilledBridgeComesBackBehindTheEmbeddedServer) {
    // With a daemon on the fixed gateway the embedded server would ask it first.
    if (probeDaemon(localDaemonVersionUrl)) GTEST_SKIP() << "a daemon runs on 127.0.0.1:24543 on this machine";
    runBootSequence(window, *state, options);
    const int server = serverPort();
    using zembu::testing::httpRequest;
    auto viaServer = [&] { return httpRequest(server, "GET", "/gateway/v1/hosts/forwards"); };
    auto res = viaServer();
    ASSERT_EQ(res.status, 200) << res.raw;
    EXPECT_EQ(res.body, "{\"forwards\":[]}\n");

    std::vector<std::string> tokens{(**state->bridgeEndpoint.lock())->token};
    pid_t pid = pidIn(state->bridgeProcess);
    for (const std::string wait : {"0.5 s", "1 s"}) {
        SCOPED_TRACE(wait);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // Reaped: a zombie would still take signals.
        ASSERT_TRUE(testing::waitUntil([&] { return testing::processGone(pid); })) << "pid " << pid << " not reaped";
        EXPECT_TRUE(testing::waitUntil([&] {
            return logCount("zembu-desktop-bridge (pid " + std::to_string(pid) +
                            ") was killed by signal 9; starting it again in " + wait) == 1;
        })) << testing::readFile(state->logPath);
        ASSERT_TRUE(testing::waitUntil([&] {
            const pid_t now = pidIn(state->bridgeProcess);
            return now > 0 && now != pid;
        }));
        pid = pidIn(state->bridgeProcess);
        ASSERT_TRUE(testing::waitUntil([&] { return viaServer().status == 200; })) << viaServer().raw;
        auto endpoint = **state->bridgeEndpoint.lock();
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(std::count(tokens.begin(), tokens.end(), endpoint->token), 0) << "a token was used again";
        tokens.push_back(endpoint->token);
    }
    EXPECT_EQ(logCount("desktop SSH bridge listening at " + (**state->bridgeEndpoint.lock())->address), 1);

    stopBoot(*state);
    EXPECT_TRUE(testing::processGone(pid));
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left to reap";
}

// The daemon this shell started comes back after a kill; the boot's wait
// and the page see it answer again.
TEST_F(ChildrenTest, AKilledDaemonThatTheShellStartedComesBack) {
    testing::writeExecutable(bin / "zembu-hook", "#!/bin/sh\nexec '" + hookProgram.string() + "' \"$@\" --port " +
                                                     std::to_string(port) + "\n");
    runBootSequence(window, *state, options);
    const pid_t first = pidIn(state->hookProcess);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(probeDaemon(options.daemonVersionUrl));

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(testing::waitUntil([&] { return testing::processGone(first); })) << "not reaped";
    ASSERT_TRUE(testing::waitUntil([&] {
        const pid_t now = pidIn(state->hookProcess);
        return now > 0 && now != first && probeDaemon(options.daemonVersionUrl);
    })) << testing::readFile(state->logPath);
    const pid_t second = pidIn(state->hookProcess);
    EXPECT_EQ(logCount("zembu-hook (pid " + std::to_string(first) +
                       ") was killed by signal 9; starting it again in 0.5 s"),
              1);
    EXPECT_EQ(logCount("started zembu-hook serve as pid " + std::to_string(second)), 1);

    // Stopped by the shell, it stays stopped.
    stopChildren(*state);
    EXPECT_TRUE(testing::processGone(second));
    EXPECT_FALSE(probeDaemon(options.daemonVersionUrl));
    EXPECT_EQ(pidIn(state->hookProcess), -1);
}

// One that keeps failing to start is tried again with growing waits, each
// failure a line in the log, until it starts.
TEST_F(ChildrenTest, ABridgeThatCannotStartAgainIsRetriedWithGrowingWaits) {
    // A bridge that announces itself, then dies at once the first few times.
    const fs::path runs = tmp.path() / "runs";
    testing::writeExecutable(bin / "flaky-bridge",
                             "#!/bin/sh\necho x >> '" + runs.string() +
                                 "'\nn=$(wc -l < '" + runs.string() + "')\n"
                                 "if [ \"$n\" -ge 2 ] && [ \"$n\" -le 3 ]; then exit 3; fi\n"
                                 "printf '{\"address\":\"127.0.0.1:1\"}\\n'\n"
                                 "if [ \"$n\" -eq 1 ]; then exit 7; fi\n"
                                 "exec sleep 600\n");
    state->bridgeProgram = bin / "flaky-bridge";
    auto started = ensureBridge(*state, 30s);
    ASSERT_EQ(started.index(), 0u) << std::get<1>(started);
    ASSERT_TRUE(testing::waitUntil([&] { return testing::readLines(runs).size() == 4; }));
    ASSERT_TRUE(testing::waitUntil([&] { return pidIn(state->bridgeProcess) > 0; }));
    auto l = log();
    auto has = [&](const std::string& prefix) {
        return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.starts_with(prefix); });
    };
    EXPECT_TRUE(has("zembu-desktop-bridge (pid ")) << testing::readFile(state->logPath);
    EXPECT_NE(std::find_if(l.begin(), l.end(),
                           [](const std::string& s) { return s.ends_with(") exited with status 7; starting it again in 0.5 s"); }),
              l.end());
    EXPECT_TRUE(has("could not start zembu-desktop-bridge again: invalid desktop bridge startup response: "
                    "unexpected end of input; trying again in 1 s"));
    EXPECT_TRUE(has("could not start zembu-desktop-bridge again: invalid desktop bridge startup response: "
                    "unexpected end of input; trying again in 2 s"));
    stopChildren(*state);
}

// What the desktop opens while it boots and serves (children's pipes and
// pidfds, the embedded server's sockets, the log) is close-on-exec.
TEST_F(ChildrenTest, TheDesktopsOwnDescriptorsAreCloseOnExec) {
    testing::writeExecutable(bin / "zembu-hook", "#!/bin/sh\nexec '" + hookProgram.string() + "' \"$@\" --port " +
                                                     std::to_string(port) + "\n");
    const auto before = zembu::testing::inheritableDescriptors(::getpid());
    runBootSequence(window, *state, options);
    ASSERT_GT(pidIn(state->hookProcess), 0);
    const int server = serverPort();
    using zembu::testing::httpRequest;
    EXPECT_EQ(httpRequest(server, "GET", "/gateway/v1/hosts/forwards").status, 200);
    EXPECT_EQ(httpRequest(server, "GET", "/").status, 200);
    EXPECT_EQ(zembu::testing::inheritableDescriptors(::getpid()), before);
}

TEST(RestartBackoff, DoublesWhileTheChildKeepsEndingAndStartsAfreshAfterASteadyRun) {
    RestartBackoff b;
    struct Step {
        std::chrono::seconds ran;
        std::chrono::milliseconds want;
    } steps[] = {{0s, 500ms},    {1s, 1000ms},   {2s, 2000ms}, {0s, 4000ms}, {59s, 8000ms}, {0s, 16000ms},
                 {0s, 30000ms},  {0s, 30000ms},  {60s, 500ms}, {0s, 1000ms}, {3600s, 500ms}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.ran.count());
        EXPECT_EQ(b.next(s.ran), s.want);
    }
}

TEST(RestartBackoff, Texts) {
    EXPECT_EQ(secondsText(500ms), "0.5 s");
    EXPECT_EQ(secondsText(1000ms), "1 s");
    EXPECT_EQ(secondsText(30000ms), "30 s");
    EXPECT_EQ(describeExit(7 << 8), "exited with status 7");
    EXPECT_EQ(describeExit(SIGKILL), "was killed by signal 9");
}

}  // namespace
}  // namespace zembu::shell
