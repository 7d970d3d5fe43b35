// The fixture that every test program start goes through must notice a
// child that crashed, hung on SIGTERM or printed a sanitizer report.
#include "tools/testing/watched_child.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace zembu::testing {
namespace {

Process shell(const std::string& script) {
    SpawnOptions o{.program = "/bin/sh", .args = {"-c", script}};
    o.out = StdioMode::null;
    o.err = StdioMode::pipe;
    std::error_code ec;
    auto p = spawnProcess(o, ec);
    if (!p) throw std::runtime_error("cannot start /bin/sh");
    return std::move(*p);
}

// A program that ends with status 0 on SIGTERM, as ours do, once it has
// printed `first` to stderr.
std::string cleanChild(const std::string& first = "") {
    return "trap 'exit 0' TERM; " + first + "echo ready >&2; sleep 30 2>/dev/null & wait";
}

// The trap is set before the child says it is ready.
void waitReady(WatchedChild& c) {
    for (int i = 0; i < 500 && c.stderrText().find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void waitEnded(WatchedChild& c) {
    for (int i = 0; i < 500 && c.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(WatchedChild, ACleanChildPasses) {
    WatchedChild c("sleeper", shell(cleanChild()));
    waitReady(c);
    EXPECT_TRUE(c.running());
}

TEST(WatchedChild, AChildEndedByTheTestPasses) {
    WatchedChild c("sleeper", shell("exec sleep 30"));
    c.signal(SIGKILL);
    waitEnded(c);
    EXPECT_FALSE(c.running());
}

TEST(WatchedChild, ACrashFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            WatchedChild c("crasher", shell("echo dying >&2; kill -SEGV $$"));
            waitEnded(c);
        },
        "crasher ended by itself (killed by signal Segmentation fault)");
}

TEST(WatchedChild, AnUncleanEndOnSigtermFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            WatchedChild c("stubborn", shell("trap 'exit 3' TERM; echo ready >&2; sleep 30 2>/dev/null & wait"));
            waitReady(c);
        },
        "stubborn did not end cleanly on SIGTERM (exit status 3)");
}

TEST(WatchedChild, ASanitizerReportFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            WatchedChild c("reporter",
                           shell(cleanChild("echo 'x.cpp:3:5: runtime error: signed integer overflow' >&2; ")));
            waitReady(c);
        },
        "reporter reported:\nx.cpp:3:5: runtime error: signed integer overflow");
    EXPECT_EQ(sanitizerReport("==1==ERROR: AddressSanitizer: heap-use-after-free\nmore"),
              "==1==ERROR: AddressSanitizer: heap-use-after-free\nmore");
    EXPECT_EQ(sanitizerReport("an ordinary runtime error text"), std::nullopt);
}

}  // namespace
}  // namespace zembu::testing
