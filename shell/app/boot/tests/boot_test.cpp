#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "boot_fixture.hpp"
#include "shell/app/boot/boot.hpp"
#include "shell/app/boot/host_daemon.hpp"
#include "shell/app/core/desktop_url.hpp"

namespace zembu::shell {
namespace {

namespace fs = std::filesystem;

const fs::path standins = ZEMBU_APP_STANDINS;
const fs::path hookProgram = ZEMBU_HOOK_PROGRAM;

// The boot sequence against the stand-in bridge.
class BootTest : public testing::BootFixture {
protected:
    BootTest() : BootFixture(standins / "bridge_ok") {}

    void SetUp() override {
        // Has to come first: the base saves the old STANDIN_RECORD, which the next line
        // overwrites.
        BootFixture::SetUp();
        ::setenv("STANDIN_RECORD", (tmp.path() / "bridge-argv").c_str(), 1);
    }

    // A zembu-hook that records its arguments and PATH, optionally waits,
    // then becomes the real daemon on this test's port.
    void installDaemon(const fs::path& dir, int delaySeconds = 0) {
        // The arguments are appended, so with the single argument "serve" the line count of
        // hook-argv is the number of starts; hook-path is overwritten and shows the latest. `exec`
        // keeps the process id, so the pid the shell holds is also the daemon's. The sleep comes
        // before it, which gives a child that is alive while its port stays silent.
        testing::writeExecutable(dir / "zembu-hook",
                                 "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (tmp.path() / "hook-argv").string() +
                                     "'\nprintf '%s\\n' \"$PATH\" > '" + (tmp.path() / "hook-path").string() + "'\n" +
                                     (delaySeconds ? "sleep " + std::to_string(delaySeconds) + "\n" : "") +
                                     "exec '" + hookProgram.string() + "' \"$@\" --port " + std::to_string(port) +
                                     "\n");
    }

    std::optional<pid_t> hookPid() {
        auto slot = state->hookProcess.lock();
        if (!slot || !**slot) return std::nullopt;
        return (**slot)->pid();
    }
    void boot() { runBootSequence(window, *state, options); }

    // The app closed and started again: a fresh state over the same folders.
    void restart() {
        // The old run must be over before the next begins, or its server would still hold the
        // port. Only the paths are copied, not children or addresses; `window` stays the same, so
        // its navigations add up over the runs.
        stopBoot(*state);
        auto next = std::make_shared<BootState>();
        next->homeDir = state->homeDir;
        next->dataDir = state->dataDir;
        next->logPath = state->logPath;
        next->bridgeProgram = state->bridgeProgram;
        state = std::move(next);
    }
};

int portOfUrl(const std::string& url) {
    auto colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1));
}

// A listener of another program on 127.0.0.1:`port`; -1 when it cannot be had.
int holdPort(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(BootTest, NoDaemonRunsRemoteOnlyAndRetryReusesBridgeAndServer) {
    boot();
    std::string fixed;
    // Four of the six places lie outside the test's HOME, so this test expects a machine with no
    // zembu in /opt/homebrew/bin or /usr/local/bin.
    for (const auto& c : fixedDaemonCandidates(home)) fixed += (fixed.empty() ? "" : ", ") + c.string();
    EXPECT_TRUE(logHas("zembu-hook not found in " + fixed + "; continuing with remote-only desktop mode"));
    EXPECT_TRUE(logHas("desktop SSH bridge listening at 127.0.0.1:53611"));
    std::string server = serverUrl();
    EXPECT_TRUE(server.starts_with("http://127.0.0.1:")) << server;
    EXPECT_TRUE(logHas("embedded web app listening at " + server));
    ASSERT_EQ(window->navigations(), std::vector<std::string>{server});
    EXPECT_EQ(window->shows(), 1);

    boot();
    EXPECT_EQ(window->navigations(), (std::vector<std::string>{server, server}));
    // One start of the bridge leaves three lines, so a second start would show as more.
    EXPECT_EQ(testing::readLines(tmp.path() / "bridge-argv").size(), 3u) << "the bridge was started twice";
}

TEST_F(BootTest, NextRunServesThePageOnTheLastRunsPort) {
    boot();
    const std::string first = serverUrl();
    // The new state knows no address, so getting the same port again depends on what the first run
    // left in the kept folders.
    restart();
    boot();
    EXPECT_EQ(serverUrl(), first);
    EXPECT_EQ(window->navigations(), (std::vector<std::string>{first, first}));
}

TEST_F(BootTest, NextRunStartsOnAnotherPortWhenTheLastOneIsTaken) {
    boot();
    const std::string first = serverUrl();
    restart();
    // Possible only after restart() has stopped the first server. The socket stays open through
    // the next boot, which must therefore choose another port.
    int held = holdPort(portOfUrl(first));
    ASSERT_GE(held, 0);
    boot();
    const std::string second = serverUrl();
    ::close(held);
    EXPECT_TRUE(second.starts_with("http://127.0.0.1:")) << second;
    EXPECT_NE(second, first);
    EXPECT_EQ(window->navigations(), (std::vector<std::string>{first, second}));
    // The port it could have is the one the run after tries.
    restart();
    // The first port is free again by now, yet the second is expected: a run that had to move
    // replaces the remembered port.
    boot();
    EXPECT_EQ(serverUrl(), second);
}

TEST_F(BootTest, FoundDaemonIsStartedWithServeAndMergedPathAndStoppedAtExit) {
    installDaemon(bin);
    boot();
    const std::string hook = (bin / "zembu-hook").string();
    EXPECT_TRUE(logHas("zembu found at " + hook));
    auto pid = hookPid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(logHas("started zembu-hook serve as pid " + std::to_string(*pid)));
    EXPECT_EQ(testing::readLines(tmp.path() / "hook-argv"), std::vector<std::string>{"serve"});
    EXPECT_EQ(testing::readLines(tmp.path() / "hook-path"), std::vector<std::string>{daemonPathValue(home, shellPath)});
    // This prefix belongs to the line logged when the wait for the daemon is given up, so its
    // absence shows that the daemon answered in time.
    EXPECT_FALSE(logHasPrefix("zembu-hook found at "));
    EXPECT_EQ(window->navigations(), std::vector<std::string>{serverUrl()});

    // While it runs, a retry only waits for it.
    boot();
    EXPECT_EQ(hookPid(), pid);
    EXPECT_EQ(testing::readLines(tmp.path() / "hook-argv").size(), 1u);

    // Called here and not left to TearDown, so that its effect can be checked: the process is gone
    // and nothing answers on the port any more.
    stopChildren(*state);
    EXPECT_TRUE(testing::processGone(*pid));
    EXPECT_FALSE(probeDaemon(options.daemonVersionUrl));
}

TEST_F(BootTest, DaemonAlreadyRunningIsUsedAndLeftAlone) {
    // Spawned by the test itself, so the state has no record of this process.
    SpawnOptions spawn;
    spawn.program = hookProgram.string();
    spawn.args = {"serve", "--port", std::to_string(port)};
    std::error_code ec;
    auto daemon = spawnProcess(spawn, ec);
    ASSERT_TRUE(daemon) << ec.message();
    // Without this wait the boot could probe before the daemon listens and start one of its own.
    ASSERT_TRUE(testing::waitUntil([&] { return probeDaemon(options.daemonVersionUrl); }));
    // Gives the boot a program it could start; the missing hook-argv file below then proves that
    // it did not.
    installDaemon(bin);

    boot();
    EXPECT_FALSE(logHasPrefix("zembu found at"));
    EXPECT_FALSE(hookPid());
    EXPECT_FALSE(fs::exists(tmp.path() / "hook-argv"));
    EXPECT_EQ(window->navigations(), std::vector<std::string>{serverUrl()});

    stopChildren(*state);
    EXPECT_TRUE(daemon->running());
    EXPECT_FALSE(daemon->tryWait()) << "the shell stopped a daemon it did not start";
}

TEST_F(BootTest, SlowDaemonIsGivenUpOnAfterTenSecondsAndFoundByRetry) {
    // 13 seconds outlast the ten-second wait by about three, so the first boot gives up while the
    // script still sleeps, and the daemon comes up soon after.
    installDaemon(bin, 13);
    boot();
    const std::string hook = (bin / "zembu-hook").string();
    EXPECT_TRUE(logHas("zembu-hook found at " + hook +
                       ", but its daemon did not start within 10 seconds; continuing with remote-only desktop mode"));
    EXPECT_EQ(window->navigations(), std::vector<std::string>{serverUrl()});
    auto pid = hookPid();
    ASSERT_TRUE(pid) << "the slow daemon must stay in hookProcess";
    EXPECT_FALSE(testing::processGone(*pid));

    ASSERT_TRUE(testing::waitUntil([&] { return probeDaemon(options.daemonVersionUrl); }));
    // Counted after the daemon answers and just before the retry, so any line the retry logs
    // changes the size.
    auto before = log().size();
    boot();
    auto after = log();
    EXPECT_EQ(after.size(), before) << "a retry that finds the daemon ready starts and logs nothing";
    EXPECT_EQ(hookPid(), pid);
    EXPECT_EQ(window->navigations().size(), 2u);
}

TEST_F(BootTest, DaemonThatExitedIsStartedAgainOnRetry) {
    installDaemon(bin);
    boot();
    auto first = hookPid();
    ASSERT_TRUE(first);
    ::kill(*first, SIGKILL);
    // The kill takes effect a moment later. A retry before that could still find the child running
    // and not replace it.
    ASSERT_TRUE(testing::waitUntil([&] { return testing::processExited(*first); }));
    boot();
    auto second = hookPid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(testing::readLines(tmp.path() / "hook-argv").size(), 2u);
}

TEST_F(BootTest, BridgeThatCannotStartShowsOnboardingWithDiagnostic) {
    state->bridgeProgram = standins / "bridge_exits";
    boot();
    const std::string error = "invalid desktop bridge startup response: unexpected end of input";
    ASSERT_EQ(window->navigations(), std::vector<std::string>{std::string(onboardingUrl)});
    EXPECT_EQ(window->shows(), 1);
    EXPECT_EQ(log().back(), error);
    // The event may arrive after boot() has returned, so it is waited for, unlike the navigation
    // above.
    ASSERT_TRUE(testing::waitUntil([&] { return !window->events().empty(); }));
    auto events = window->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "boot-diagnostic");
    // The payload is a JSON string, hence the quotes around the message.
    EXPECT_EQ(events[0].second, "\"" + error + "\"");
    EXPECT_FALSE(**state->embeddedUrl.lock());
}

TEST_F(BootTest, RetryDuringABootWaitsForItAndReusesBridgeAndServer) {
    startBootThread(window, *state);
    startBootThread(window, *state);
    // Both calls return before their boots are done. Two navigations mean that each boot got as
    // far as opening its page.
    ASSERT_TRUE(testing::waitUntil([&] { return window->navigations().size() == 2; }));
    const std::string server = serverUrl();
    EXPECT_EQ(window->navigations(), (std::vector<std::string>{server, server}));
    EXPECT_EQ(testing::readLines(tmp.path() / "bridge-argv").size(), 3u) << "the bridge was started twice";
}

TEST_F(BootTest, AStopRequestEndsTheWaitForASlowDaemon) {
    installDaemon(bin, 13);
    std::jthread booting([&](std::stop_token stop) { runBootSequence(window, *state, options, stop); });
    // Once the pid is there, the script is sleeping or about to, so the stop request falls into
    // the wait for the daemon and not before the start.
    ASSERT_TRUE(testing::waitUntil([&] { return hookPid().has_value(); }));
    booting.request_stop();
    booting.join();
    // It ended inside the ten-second wait: no give-up line, no page.
    EXPECT_FALSE(logHasPrefix("zembu-hook found at "));
    EXPECT_TRUE(window->navigations().empty());
    // Read before stopBoot, which takes the child out of the slot. The stop request ended only the
    // waiting; the child is ended by stopBoot.
    auto pid = hookPid();
    stopBoot(*state);
    EXPECT_TRUE(testing::processGone(*pid));
}

TEST_F(BootTest, LandsOnTheSessionPathKeptInSettings) {
    fs::create_directories(state->dataDir);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the boot reads it.
    std::ofstream(state->dataDir / "settings.json") << R"({"zembu.desktop.lastSessionPath":"/session/work?view=chat"})";
    boot();
    EXPECT_EQ(window->navigations(), std::vector<std::string>{serverUrl() + "session/work?view=chat"});
}

TEST_F(BootTest, UrlOverrideStartsNothing) {
    ::setenv("ZEMBU_DESKTOP_URL", "http://127.0.0.1:5173/", 1);
    // A daemon is made available so that the missing hook-argv file means it was left alone, not
    // that there was none to find.
    installDaemon(bin);
    boot();
    EXPECT_EQ(window->navigations(), std::vector<std::string>{"http://127.0.0.1:5173/"});
    EXPECT_EQ(window->shows(), 1);
    EXPECT_FALSE(fs::exists(tmp.path() / "bridge-argv"));
    EXPECT_FALSE(fs::exists(tmp.path() / "hook-argv"));
    EXPECT_FALSE(**state->embeddedUrl.lock());
}

}  // namespace
}  // namespace zembu::shell
