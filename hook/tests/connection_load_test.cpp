// The daemon and the bridge at their descriptor limit: the accept loop waits
// instead of spinning, says so once, and serves again when descriptors free up.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "tools/testing/bridge_process.hpp"
#include "tools/testing/hook_process.hpp"

namespace {

using namespace zembu::testing;
using namespace std::chrono_literals;

// Seconds of CPU the process has used.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The command name in the second field may itself hold spaces and parentheses, so splitting
    // starts after the last ")" and the space behind it. The process must still exist: on an empty
    // text, npos + 2 wraps to 1 and substr throws.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Counting starts at 3 because two fields were cut off, which keeps i equal to the field
    // numbers of the proc manual. Fields 14 and 15 are user and system time in clock ticks.
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Children started inside the scope get a soft descriptor limit of `n`.
class LowDescriptorLimit {
public:
    explicit LowDescriptorLimit(rlim_t n) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        // Only the soft limit moves. The hard one stays, so the destructor can raise the soft
        // limit again without privileges.
        low.rlim_cur = n;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

constexpr rlim_t childLimit = 48;

// The log is passed as a function because it has to be read at the end, after the pause and the
// recovery have happened.
void exhaustThenRecover(pid_t pid, int port, const std::string& request, const std::function<std::string()>& log) {
    std::vector<std::unique_ptr<HttpConnection>> held;
    // 96 connections against a limit of 48 are more than the child can hold open at once.
    for (int i = 0; i < 2 * static_cast<int>(childLimit); ++i) held.push_back(std::make_unique<HttpConnection>(port));
    // Lets the first burst of accepts pass, so that the two seconds measured next show the waiting
    // state alone. A loop spinning on one core would use about 2 seconds there, far above the 0.3
    // allowed.
    std::this_thread::sleep_for(500ms);
    const double before = cpuSeconds(pid);
    std::this_thread::sleep_for(2s);
    // Spinning on accept used most of a core here.
    EXPECT_LT(cpuSeconds(pid) - before, 0.3) << "the accept loop spins at the descriptor limit";
    held.clear();

    std::optional<HttpResponse> answer;
    // Recovery may take a moment, so each try opens a fresh connection and a failed one is
    // followed by a pause.
    for (int i = 0; i < 100 && !answer; ++i) {
        HttpConnection c(port);
        if (c.send(request)) answer = c.read(5000);
        if (!answer) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(answer) << "not served again after descriptors freed up";
    // Any status will do, since the bridge is asked for a path named /nowhere. What counts is that
    // an answer came.
    EXPECT_GT(answer->status, 0);

    std::string text = log();
    std::size_t paused = 0;
    // Stepping one character past each match finds the next one. Exactly one is expected for the
    // whole episode, however often accept failed.
    for (std::size_t at = 0; (at = text.find("accept paused", at)) != std::string::npos; ++at) ++paused;
    EXPECT_EQ(paused, 1u) << text;
}

TEST(ConnectionLoad, DaemonAtItsDescriptorLimitWaitsAndRecovers) {
#ifdef ZEMBU_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check calls; at the limit it "
                    "reports calls it could not check";
#endif
    std::unique_ptr<HookProcess> hook;
    {
        // The limit holds for this whole process, so the block must end before the load starts:
        // the test itself opens 96 sockets. The child keeps the limit it inherited at its start.
        LowDescriptorLimit limit(childLimit);
        hook = std::make_unique<HookProcess>();
    }
    exhaustThenRecover(hook->pid(), hook->port(), "GET /v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                       [&] { return hook->stderrText(); });
}

TEST(ConnectionLoad, BridgeAtItsDescriptorLimitWaitsAndRecovers) {
#ifdef ZEMBU_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check calls; at the limit it "
                    "reports calls it could not check";
#endif
    std::unique_ptr<BridgeProcess> bridge;
    {
        // As for the daemon, the bridge is started inside the block and put under load outside it.
        LowDescriptorLimit limit(childLimit);
        bridge = std::make_unique<BridgeProcess>();
    }
    exhaustThenRecover(bridge->pid(), bridge->port(),
                       "GET /nowhere HTTP/1.1\r\nHost: x\r\nX-Zembu-Bridge-Token: " + bridge->token() + "\r\n\r\n",
                       [&] { return bridge->stderrText(); });
}

}  // namespace
