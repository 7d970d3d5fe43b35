#include "common/child_spawner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace zembu {
namespace {

SpawnOptions sleeper() {
    SpawnOptions o{.program = "/bin/sleep", .args = {"30"}};
    o.out = StdioMode::null;
    o.parentDeathSignal = SIGTERM;
    return o;
}

// The wait status once the child has ended within `limit`, else nullopt.
std::optional<int> endsWithin(Process& p, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto st = p.tryWait()) return st;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

TEST(ChildSpawner, ChildrenOutliveTheThreadThatAskedButNotTheSpawner) {
    auto spawner = std::make_unique<ChildSpawner>();
    std::optional<Process> child;
    // Asked from a thread that ends at once, as a boot sequence does.
    std::thread([&] {
        std::error_code ec;
        child = spawner->spawn(sleeper(), ec);
        ASSERT_FALSE(ec) << ec.message();
    }).join();
    ASSERT_TRUE(child);
    EXPECT_EQ(endsWithin(*child, std::chrono::seconds(1)), std::nullopt) << "died with the asking thread";

    spawner.reset();
    auto st = endsWithin(*child, std::chrono::seconds(10));
    ASSERT_TRUE(st) << "outlived the spawner";
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM);
}

TEST(ChildSpawner, TheDeathSignalFollowsTheForkingThread) {
    // Why the spawner exists: forked straight from a short-lived thread, the
    // child is signalled when that thread returns.
    std::optional<Process> child;
    std::thread([&] {
        std::error_code ec;
        child = spawnProcess(sleeper(), ec);
    }).join();
    ASSERT_TRUE(child);
    auto st = endsWithin(*child, std::chrono::seconds(10));
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM);
}

TEST(ChildSpawner, StartErrorsComeBack) {
    ChildSpawner spawner;
    std::error_code ec;
    auto p = spawner.spawn({.program = "/nonexistent/program"}, ec);
    EXPECT_FALSE(p);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace zembu
