/*
 * Checks the pool's two limits, four streams for one host string and 36 in total. acquire takes a
 * place and tells whether there was one, and release gives it back; each test starts with a fresh
 * pool.
 */
#include "terminal/stream/stream_pool.hpp"

#include <gtest/gtest.h>

namespace zembu::bridge {
namespace {

TEST(PtyStreamPool, FourPerHost) {
    PtyStreamPool pool;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(pool.acquire("devbox")) << i;
    EXPECT_FALSE(pool.acquire("devbox"));
    EXPECT_TRUE(pool.acquire("me@devbox")) << "another spelling of the host counts separately";
    pool.release("devbox");
    EXPECT_TRUE(pool.acquire("devbox"));
    EXPECT_FALSE(pool.acquire("devbox"));
}

TEST(PtyStreamPool, ThirtySixInAll) {
    PtyStreamPool pool;
    // Dividing by 4 puts four streams on each of h0 to h8, so the total is reached without a host
    // passing its own limit.
    for (int i = 0; i < 36; ++i) ASSERT_TRUE(pool.acquire("h" + std::to_string(i / 4))) << i;
    EXPECT_FALSE(pool.acquire("fresh"));
    EXPECT_FALSE(pool.acquire("h0"));
    pool.release("h3");
    EXPECT_TRUE(pool.acquire("fresh"));
    EXPECT_FALSE(pool.acquire("h3"));
}

TEST(PtyStreamPool, ReleaseWithoutStreamsChangesNothing) {
    PtyStreamPool pool;
    pool.release("ghost");
    ASSERT_TRUE(pool.acquire("devbox"));
    pool.release("devbox");
    pool.release("devbox");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(pool.acquire("devbox")) << i;
    EXPECT_FALSE(pool.acquire("devbox"));
    // devbox holds four, so 32 more on o0 to o7 make 36.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(pool.acquire("o" + std::to_string(i / 4))) << i;
    EXPECT_FALSE(pool.acquire("x")) << "the extra releases must not have made room";
}

TEST(PtyStreamPool, SlotReleasesOnDestruction) {
    PtyStreamPool pool;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.acquire("devbox"));
    // This fourth place fills the host. The slot below stands for a place already taken, and its
    // destructor must free one.
    ASSERT_TRUE(pool.acquire("devbox"));
    { PtyStreamSlot slot(pool, "devbox"); }
    EXPECT_TRUE(pool.acquire("devbox"));
}

}  // namespace
}  // namespace zembu::bridge
