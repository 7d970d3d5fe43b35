/*
 * Checks that descriptors do not leak from the daemon or the bridge into programs they start. One
 * test inspects both processes while connections are open; the other has the daemon create a tmux
 * session, compares the sockets of the two processes through /proc, then stops the daemon and
 * takes over its port.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/hook_process.hpp"
#include "tools/testing/private_tmux.hpp"

namespace zembu::hook::testing {
namespace {

namespace fs = std::filesystem;

// Each link reads "socket:[inode]", and the inode is the same in every process that holds the
// socket, so two of these sets can be compared directly. A descriptor closed between listing and
// reading gives an error and is skipped.
std::set<std::string> socketsOf(pid_t pid) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("socket:", 0) == 0) out.insert(target);
    }
    return out;
}

bool canListenOn(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Without SO_REUSEADDR, connections of the stopped daemon still in TIME_WAIT could make bind
    // fail. On Linux the option does not get past a socket that is still listening, so a leaked
    // listener is still noticed.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 1) == 0;
}

// Whatever the daemon and the bridge hold while serving (listener, accepted
// and kept-alive connections, pidfds, pipes) is close-on-exec.
TEST(DaemonDescriptors, EveryDescriptorOfTheDaemonAndTheBridgeIsCloseOnExec) {
    // Declared first and so destroyed last, after the daemon whose environment points into its
    // directory.
    zembu::testing::PrivateTmux tmux;
    const std::string home = tmux.tmpdir() + "/home";
    fs::create_directories(home);
    zembu::testing::HookProcess hook(
        {"TMUX_TMPDIR=" + tmux.tmpdir(), "HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share"});
    zembu::testing::BridgeProcess bridge;
    for (int port : {hook.port(), bridge.port()}) {
        // A connection left open, and one request answered.
        UniqueFd idle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(idle.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        auto res = zembu::testing::httpRequest(port, "GET", "/v1/version");
        // Any status counts as an answer; the request carries no token.
        EXPECT_NE(res.status, 0);
        // Both processes are looked at in each round, while the idle connection of that round is
        // still open.
        for (pid_t pid : {hook.pid(), bridge.pid()}) {
            SCOPED_TRACE(pid == hook.pid() ? "daemon" : "bridge");
            // Comparing with an empty vector, and not asking empty(), makes a failure print the
            // descriptors concerned.
            EXPECT_EQ(zembu::testing::inheritableDescriptors(pid), std::vector<std::string>{});
        }
    }
    EXPECT_EQ(hook.stop(SIGTERM), 0) << hook.stderrText();
    EXPECT_EQ(bridge.stop(SIGTERM), 0) << bridge.stderrText();
}

// A tmux server the daemon starts outlives it; it must not keep the daemon's
// sockets, or the port stays taken and the next desktop cannot start one.
TEST(DaemonDescriptors, TmuxStartedByTheDaemonHoldsNoneOfItsSockets) {
    zembu::testing::PrivateTmux tmux;
    const std::string home = tmux.tmpdir() + "/home";
    fs::create_directories(home);
    zembu::testing::HookProcess hook(
        {"TMUX_TMPDIR=" + tmux.tmpdir(), "HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share"});
    // The daemon's per-user secret, where it keeps one.
    std::vector<std::pair<std::string, std::string>> headers;
    std::ifstream tokenFile(home + "/.local/share/dev.zembu.desktop/hook-token");
    // If there is no such file the read fails, and the request goes out without the header.
    if (std::string token; tokenFile >> token) headers.emplace_back("X-Zembu-Hook-Token", token);
    auto res = zembu::testing::httpRequest(hook.port(), "POST", "/v1/sessions?name=kept", headers);
    ASSERT_EQ(res.status, 201) << res.raw;
    // In a tmux format, pid is that of the server, the process that would have inherited the
    // sockets. The exit code is checked before the output is parsed, since stoi throws on text
    // without a number.
    auto pid = tmux.run({"display-message", "-p", "-t", "kept", "#{pid}"});
    ASSERT_EQ(exitCodeOf(pid.status), 0) << pid.output;
    const pid_t tmuxPid = std::stoi(pid.output);

    // Has to be read while the daemon runs. An empty set would let the loop below pass without
    // proving anything, so the test stops there.
    const auto daemonSockets = socketsOf(hook.pid());
    ASSERT_FALSE(daemonSockets.empty());
    for (const auto& s : socketsOf(tmuxPid)) EXPECT_EQ(daemonSockets.count(s), 0u) << s;
    EXPECT_EQ(hook.stop(SIGTERM), 0) << hook.stderrText();

    // Signal 0 sends nothing and only asks whether the process exists. Were the server gone, a
    // free port would say nothing about what it had held.
    ASSERT_EQ(::kill(tmuxPid, 0), 0) << "the tmux server should outlive the daemon";
    EXPECT_TRUE(canListenOn(hook.port())) << "port " << hook.port() << " still held";
}

}  // namespace
}  // namespace zembu::hook::testing
