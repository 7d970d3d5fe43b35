#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "shell/app/boot/bridge_supervisor.hpp"
#include "test_support.hpp"

namespace zembu::shell {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

const fs::path standins = ZEMBU_APP_STANDINS;

// A child of this process running `command`, from /proc.
std::optional<pid_t> childRunning(const std::string& command) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Process directories in /proc have names made of digits alone; the other entries are
        // skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // The command name stands in parentheses and may itself contain ')', so the last one marks
        // its end.
        auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(" + command + ")") == std::string::npos) continue;
        // Skips ") " so that the state and the parent pid are the next two fields: "42 (sleep) S
        // 17" gives "S" and 17.
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // A zombie has already ended and only waits to be reaped, so it does not count as running.
        if (ppid == ::getpid() && state != "Z") return std::stoi(name);
    }
    return std::nullopt;
}

// The state of one boot, with home, data and log paths inside a temporary directory. Members are
// destroyed in reverse order, so state goes before tmp.
struct Fixture {
    TempDir tmp;
    BootState state;
    explicit Fixture(const std::string& standin) {
        state.homeDir = tmp.path();
        state.dataDir = tmp.path() / "data";
        state.logPath = state.dataDir / "shell.log";
        state.bridgeProgram = standins / standin;
    }
};

TEST(EnsureBridge, StartsOnceAndRemembersTheAnnouncedAddress) {
    Fixture f("bridge_ok");
    auto record = f.tmp.path() / "argv";
    ::setenv("STANDIN_RECORD", record.c_str(), 1);

    auto first = ensureBridge(f.state, std::chrono::seconds(30));
    ASSERT_EQ(first.index(), 0u) << std::get<1>(first);
    // Refers into first, which has to stay alive and unchanged while ep is used below.
    const auto& ep = std::get<BridgeEndpoint>(first);
    EXPECT_EQ(ep.address, "127.0.0.1:53611");
    EXPECT_EQ(ep.token.size(), 64u);

    // The token comes through the environment; the command line is public.
    auto args = testing::readLines(record);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "--listen");
    // Port 0 lets the kernel choose a free port, which is why the bridge has to announce its
    // address.
    EXPECT_EQ(args[1], "127.0.0.1:0");
    EXPECT_EQ(args[2], "token " + ep.token);

    auto log = testing::readLines(f.state.logPath);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "desktop SSH bridge listening at 127.0.0.1:53611");

    // A second boot reuses the endpoint and starts nothing.
    auto second = ensureBridge(f.state, std::chrono::seconds(30));
    ASSERT_EQ(second.index(), 0u);
    EXPECT_EQ(std::get<BridgeEndpoint>(second).token, ep.token);
    EXPECT_EQ(testing::readLines(record).size(), 3u);

    // Read before stopChildren, because the check after it needs the pid of a process that is no
    // longer there.
    pid_t pid = (*f.state.bridgeProcess.lock())->value().pid();
    stopChildren(f.state);
    EXPECT_TRUE(testing::processGone(pid));
    ::unsetenv("STANDIN_RECORD");
}

TEST(EnsureBridge, FailuresBecomeOnboardingTexts) {
    struct Row {
        std::string standin;
        std::string want;  // exact, or a prefix when it ends in ": "
    };
    const Row rows[] = {
        {"bridge_exits", "invalid desktop bridge startup response: unexpected end of input"},
        {"bridge_hostname", "invalid desktop bridge address localhost:5000"},
        {"bridge_not_json", "invalid desktop bridge startup response: "},
        {"bridge_silent", "could not read desktop bridge startup: no address line within 1 seconds"},
        {"no_such_bridge", "could not start " + (standins / "no_such_bridge").string() + ": "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.standin);
        Fixture f(r.standin);
        // The limit of one second appears in the text for bridge_silent, so the two have to change
        // together.
        auto got = ensureBridge(f.state, std::chrono::seconds(1));
        ASSERT_EQ(got.index(), 1u);
        const auto& text = std::get<std::string>(got);
        // Texts that end in ": " continue with a detail the test does not fix, such as the
        // system's reason for a failed start.
        if (r.want.ends_with(": ")) EXPECT_TRUE(text.starts_with(r.want)) << text;
        else EXPECT_EQ(text, r.want);
        // A failed start must leave no endpoint and no process behind in the state.
        EXPECT_FALSE(**f.state.bridgeEndpoint.lock());
        EXPECT_FALSE(**f.state.bridgeProcess.lock());
    }
}

TEST(EnsureBridge, StoppingTheShellDuringTheWaitForTheAddressEndsTheBridge) {
    // A bridge that never announces itself, and the user quits meanwhile:
    // the wait ends at once and the child goes with it.
    Fixture f("bridge_silent");
    // std::jthread hands its own stop token to the lambda. It is declared after f, so if an
    // assertion leaves the test early, its destructor requests the stop and joins before f is
    // destroyed.
    std::jthread boot([&](std::stop_token stop) { ensureBridge(f.state, std::chrono::seconds(30), stop); });
    std::optional<pid_t> bridge;
    ASSERT_TRUE(testing::waitUntil([&] {
        // The child shows up under the name sleep. Waiting for it makes sure that the stop arrives
        // after the start and not before it.
        bridge = childRunning("sleep");
        return bridge.has_value();
    }));
    auto started = std::chrono::steady_clock::now();
    boot.request_stop();
    boot.join();
    // Well below the 30 seconds given to ensureBridge, so running into that timeout cannot pass
    // for a prompt stop, while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "waited for the address";
    EXPECT_TRUE(testing::processGone(*bridge));
    EXPECT_FALSE(**f.state.bridgeProcess.lock());
}

}  // namespace
}  // namespace zembu::shell
