#include "front/idle_watch.hpp"

#include <gtest/gtest.h>

namespace zembu::hook {
namespace {

using Clock = std::chrono::steady_clock;

// What else holds the daemon (a forward) counts like a connection: the idle
// time runs from when it let go.
TEST(IdleWatch, IdleTimeRunsFromTheLastUseOfEither) {
    asio::io_context io;
    auto watch = std::make_shared<IdleWatch>(std::chrono::milliseconds(200));
    bool forwardHeld = true;
    Clock::time_point released{}, idle{};
    std::optional<IdleWatch::InUse> connection = IdleWatch::inUse(watch);
    asio::steady_timer endConnection(io, std::chrono::milliseconds(300));
    endConnection.async_wait([&](auto) { connection.reset(); });
    asio::steady_timer endForward(io, std::chrono::milliseconds(600));
    endForward.async_wait([&](auto) {
        forwardHeld = false;
        released = Clock::now();
    });
    asio::co_spawn(io, watch->untilIdle([&] { return forwardHeld; }), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        idle = Clock::now();
    });
    io.run();
    ASSERT_NE(released, Clock::time_point{});
    EXPECT_GE(idle - released, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace zembu::hook
