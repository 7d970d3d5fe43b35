// The embedded server under connection floods, with short limits: slow and
// silent connections are closed, surplus ones refused at once, churn leaves no
// descriptors behind, and at the descriptor limit it waits instead of spinning.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "shell/embedded_server/tests/test_support.hpp"
#include "tools/testing/bridge_process.hpp"
#include "web_client_tree.hpp"

namespace zembu::shell {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using zembu::testing::HttpConnection;
using zembu::testing::openMany;
using zembu::testing::openFdCount;

// The cap of 64 lies below the 80 connections the slow-client test opens, and the 300 ms head
// deadline keeps the waits short.
ServerLimits shortLimits() {
    ServerLimits l;
    l.headTimeout = 300ms;
    l.maxConnections = 64;
    return l;
}

// The requests sent in these tests ask for "/", not for a manifest, so the two loopback feed URLs
// merely fill the constructor's parameters.
struct Harness : testing::ServerHarness {
    explicit Harness(ServerLimits limits)
        : ServerHarness(webClientTree, {}, "http://127.0.0.1:9/desktop.json",
                        "http://127.0.0.1:9/hook.json", limits) {}
};

const std::string getIndex = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// Both limits act here: 40 slow and 40 silent connections exceed the cap of 64, so some can be
// refused on arrival while the others run into the head deadline.
TEST(EmbeddedServerLimits, SlowlorisAndSilentConnectionsAreClosed) {
    Harness server(shortLimits());
    auto slow = openMany(server.port(), 40);
    auto silent = openMany(server.port(), 40);
    // Has no blank line, so the head stays incomplete however much is sent. At one byte per 50 ms
    // it would take about two seconds, far beyond the 300 ms deadline.
    const std::string head = "GET / HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa";
    std::size_t sent = 0;
    for (; sent < head.size(); ++sent) {
        bool anyOpen = false;
        for (auto& c : slow) anyOpen |= c->send(head.substr(sent, 1));
        if (!anyOpen) break;
        std::this_thread::sleep_for(50ms);
    }
    // The loop stops early only once a send has failed on every slow connection.
    EXPECT_LT(sent, head.size()) << "the heads were never cut off";
    for (auto& c : slow) EXPECT_TRUE(c->closedByServer(20000));
    for (auto& c : silent) EXPECT_TRUE(c->closedByServer(20000));
    // Still serving.
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(getIndex));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST(EmbeddedServerLimits, ConnectionsPastTheCapAreClosedAtOnce) {
    ServerLimits limits = shortLimits();
    // Long enough that the head deadline does not close the ten held connections during the test,
    // which leaves the cap as the limit being tested.
    limits.headTimeout = 60s;
    limits.maxConnections = 10;
    Harness server(limits);
    EXPECT_EQ(zembu::testing::capHolds(server.port(), openMany(server.port(), 10), getIndex), "");
}

// Polls for up to 5 seconds (200 times 25 ms) until the count is down to `want`. The last count is
// returned either way, so the caller has to compare it.
int settledFdCount(int want) {
    int n = openFdCount(::getpid());
    for (int i = 0; i < 200 && n > want; ++i) {
        std::this_thread::sleep_for(25ms);
        n = openFdCount(::getpid());
    }
    return n;
}

TEST(EmbeddedServerLimits, ChurnLeavesNoDescriptorsBehind) {
    Harness server(shortLimits());
    {
        // One served request first, so that descriptors opened once on first use are part of the
        // baseline.
        HttpConnection warm(server.port());
        warm.send(getIndex);
        ASSERT_TRUE(warm.read());
    }
    // Zero is out of reach while the server listens, so this waits the full 5 seconds and lets
    // closing connections settle.
    const int before = settledFdCount(0);
    for (int i = 0; i < 600; ++i) {
        HttpConnection c(server.port());
        // Three kinds of 200 connections each: a full request, a head cut off midway, and one
        // closed without sending.
        if (i % 3 == 0) {
            c.send(getIndex);
            c.read(5000);
        } else if (i % 3 == 1) {
            c.send("GET / HT");
        }
    }
    EXPECT_EQ(settledFdCount(before), before);
}

// User plus system time of a process, fields 14 and 15 of its stat line. With 100 ticks a second,
// 30 and 20 ticks give 0.5.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The command name in field 2 may itself hold spaces or parentheses, so parsing starts after
    // the last ")", at field 3.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; rest >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::stol(field);
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(EmbeddedServerLimits, AtTheDescriptorLimitItWaitsAndRecovers) {
#ifdef ZEMBU_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check calls; at the limit it "
                    "reports calls it could not check";
#endif
    // Becomes the child's stderr, so its log lines can be counted at the end.
    char logPath[] = "/tmp/zembu-embedded-log.XXXXXX";
    int logFd = ::mkstemp(logPath);
    ASSERT_GE(logFd, 0);
    int portPipe[2], stopPipe[2];
    ASSERT_EQ(::pipe2(portPipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stopPipe, O_CLOEXEC), 0);
    // The server runs in a child of its own, so only it meets the low limit.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(stopPipe[1]);
        ::close(portPipe[0]);
        ::dup2(logFd, 2);
        // The 80 connections opened below exceed 48 descriptors, so accepting must fail.
        rlimit low{48, 48};
        ::setrlimit(RLIMIT_NOFILE, &low);
        {
            // The default cap of 512 is not reached before the descriptors run out, and the
            // default 10 second head deadline outlasts the measurement.
            Harness server(ServerLimits{});
            unsigned short port = server.port();
            if (::write(portPipe[1], &port, sizeof port) != sizeof port) ::_exit(3);
            char c;
            // Blocks until the parent closes its write end. The child closed its own copy above;
            // otherwise this read would never see the end. Leaving the block destroys the server
            // before _exit, which runs no destructors.
            while (::read(stopPipe[0], &c, 1) > 0) {
            }
        }
        ::_exit(0);
    }
    ::close(portPipe[1]);
    ::close(stopPipe[0]);
    unsigned short port = 0;
    ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

    {
        auto held = openMany(port, 80);
        std::this_thread::sleep_for(500ms);
        const double before = cpuSeconds(pid);
        std::this_thread::sleep_for(2s);
        // With a 100 ms pause, two seconds hold about 20 attempts; a spinning loop would use up to
        // two seconds of CPU time.
        EXPECT_LT(cpuSeconds(pid) - before, 0.3) << "the accept loop spins at the descriptor limit";
    }
    std::optional<zembu::testing::HttpResponse> answer;
    // Leaving the block above closed the held connections, but the server needs time to release
    // its side, so early attempts may fail.
    for (int i = 0; i < 100 && !answer; ++i) {
        HttpConnection c(port);
        if (c.send(getIndex)) answer = c.read(5000);
        if (!answer) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(answer) << "not served again after descriptors freed up";
    EXPECT_EQ(answer->status, 200);

    ::close(stopPipe[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server child ended with status " << status;
    std::ifstream in(logPath);
    std::string log((std::istreambuf_iterator<char>(in)), {});
    ::close(logFd);
    ::unlink(logPath);
    std::size_t failed = 0;
    for (std::size_t at = 0; (at = log.find("accept failed", at)) != std::string::npos; ++at) ++failed;
    // Accepting is retried throughout the flood, yet the whole spell may log a single line.
    EXPECT_EQ(failed, 1u) << log;
    ::close(portPipe[0]);
}

}  // namespace
}  // namespace zembu::shell
