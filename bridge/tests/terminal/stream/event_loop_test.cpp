// The bridge serves every connection on one thread: nothing it does for one
// stream may stop the loop, and a failing task must not vanish silently.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <stdexcept>

#include "exchange/child_exit.hpp"
#include "terminal/stream/stream_context.hpp"

namespace zembu::bridge {
namespace {

using namespace std::chrono_literals;

// Runs the script through /bin/sh with its output discarded, so a test deals with nothing but how
// the child ends.
Process startChild(const std::string& script) {
    std::error_code ec;
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.out = StdioMode::null;
    auto p = spawnProcess(o, ec);
    EXPECT_TRUE(p) << ec.message();
    return std::move(*p);
}

TEST(EventLoop, ReapingAChildLeavesTheLoopRunning) {
    asio::io_context ioc;
    Process child = startChild("sleep 0.4; exit 7");
    int ticks = 0;
    // -1 means not reaped yet and is what the ticking task polls. What reapChild stores is a raw
    // wait status, so it is read through the WIFEXITED family.
    int status = -1;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { status = co_await reapChild(child); }, asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (status == -1) {
                t.expires_after(20ms);
                co_await t.async_wait(useTuple);
                // A 0.4 s child leaves room for about twenty 20 ms ticks. If reaping blocked the
                // thread, this task would get almost no turns, so the bound of 5 below still tells
                // the two apart on a slow machine.
                ++ticks;
            }
        },
        asio::detached);
    // run_for returns early once both coroutines have finished; the 10 s only cap a hang.
    ioc.run_for(10s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_FALSE(child.running());
    // The other task kept running while the child was awaited.
    EXPECT_GE(ticks, 5);
}

TEST(EventLoop, ReapingAnExitedOrKilledChild) {
    asio::io_context ioc;
    Process done = startChild("exit 3");
    // The sleep outlasts the 10 s cap below, so the child can be reaped in time only because of
    // the signal.
    Process killed = startChild("sleep 30");
    killed.signal(SIGKILL);
    int doneStatus = -1, killedStatus = -1;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { doneStatus = co_await reapChild(done); }, asio::detached);
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { killedStatus = co_await reapChild(killed); }, asio::detached);
    ioc.run_for(10s);
    EXPECT_EQ(exitCodeOf(doneStatus), 3);
    ASSERT_TRUE(WIFSIGNALED(killedStatus));
    EXPECT_EQ(WTERMSIG(killedStatus), SIGKILL);
}

TEST(EventLoop, AStreamTaskThatThrowsIsLoggedAndJoined) {
    asio::io_context ioc;
    StreamTasks tasks(ioc.get_executor());
    bool otherFinished = false, joined = false;
    testing::internal::CaptureStderr();
    tasks.spawn([]() -> asio::awaitable<void> {
        // Suspending first makes the exception come out of a coroutine the loop has resumed, not
        // out of its first step.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error("the terminal went away oddly");
    }());
    // Coroutine lambdas take what they use as parameters: the lambda object
    // itself is gone once spawn returns.
    tasks.spawn([](bool& finished) -> asio::awaitable<void> {
        // The timer keeps this task pending well after the other one has thrown, so its finishing
        // shows that one failure does not take its sibling down.
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(useTuple);
        finished = true;
    }(otherFinished));
    // co_spawn is given the lambda itself and keeps it alive while the coroutine runs, so
    // capturing by reference works here.
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
        co_await tasks.join();
        joined = true;
    }, asio::detached);
    ioc.run_for(10s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(otherFinished);
    EXPECT_TRUE(joined);
    EXPECT_NE(err.find("terminal stream task failed"), std::string::npos) << err;
    EXPECT_NE(err.find("the terminal went away oddly"), std::string::npos) << err;
}

}  // namespace
}  // namespace zembu::bridge
