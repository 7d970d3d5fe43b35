// The idle rule of `serve --exit-when-idle`: what holds the daemon, and how it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "tools/testing/bridge_process.hpp"
#include "tools/testing/hook_process.hpp"

namespace zembu::hook::testing {
namespace {

using zembu::testing::HookProcess;
using zembu::testing::HttpConnection;

TEST(IdleExit, AnOpenConnectionHoldsTheDaemonAndItsEndStartsTheIdleTime) {
    HookProcess hook({}, 0, std::chrono::seconds(10), {"--exit-when-idle", "2s"});
    HttpConnection held(hook.port());
    // Quiet for longer than the idle time, but open: a relay kept by a bridge looks like this.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(held.send("GET /v1/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(hook.port()) + "\r\n\r\n"));
    auto res = held.read();
    ASSERT_TRUE(res.has_value()) << hook.stderrText();
    EXPECT_EQ(res->status, 200);
    held.close();

    auto status = hook.awaitEnd(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "still running once unused: " << hook.stderrText();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(hook.stderrText().find("unused for 2s; exiting"), std::string::npos) << hook.stderrText();
}

}  // namespace
}  // namespace zembu::hook::testing
