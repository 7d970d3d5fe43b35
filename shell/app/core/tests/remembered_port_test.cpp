/*
 * Tests keeping a port number in a file named web-port inside a data folder, through rememberPort
 * and rememberedPort. Reading has no error result: whatever is not a valid port comes back as 0,
 * while writing returns an error text or nullopt.
 */
#include "shell/app/core/remembered_port.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace zembu::shell {
namespace {

using testing::TempDir;

TEST(RememberedPort, NoneKeptIsZero) {
    TempDir dir;
    EXPECT_EQ(rememberedPort(dir.path()), 0);
    EXPECT_EQ(rememberedPort(dir.path() / "absent"), 0);
}

TEST(RememberedPort, KeptPortReadsBack) {
    TempDir dir;
    // Includes both ends of the valid range, and each round must replace the port kept by the one
    // before.
    for (std::uint16_t port : {1, 8080, 41234, 65535}) {
        ASSERT_EQ(rememberPort(dir.path(), port), std::nullopt);
        EXPECT_EQ(rememberedPort(dir.path()), port);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "web-port.new"));
}

TEST(RememberedPort, MissingDataFolderIsMade) {
    TempDir dir;
    ASSERT_EQ(rememberPort(dir.path() / "a" / "b", 40001), std::nullopt);
    EXPECT_EQ(rememberedPort(dir.path() / "a" / "b"), 40001);
}

TEST(RememberedPort, WhatIsNoPortIsZero) {
    TempDir dir;
    // 65536 is one above the largest port, and the 20-digit number must not wrap round into a
    // valid one. Spaces on either side are refused, not trimmed.
    for (const char* text : {"", "\n", "0\n", "65536\n", "-1\n", "12a\n", " 80\n", "80 \n", "99999999999999999999\n"}) {
        std::ofstream(dir.path() / "web-port") << text;
        EXPECT_EQ(rememberedPort(dir.path()), 0) << text;
    }
    // The line end is optional when reading.
    std::ofstream(dir.path() / "web-port") << "4321";
    EXPECT_EQ(rememberedPort(dir.path()), 4321);
}

TEST(RememberedPort, UnwritableFolderIsAnError) {
    TempDir dir;
    // A regular file stands where the folder should be, so the write fails whatever permissions
    // the test runs with.
    std::ofstream(dir.path() / "file") << "x";
    auto error = rememberPort(dir.path() / "file", 40002);
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with("Could not keep the web port: ")) << *error;
}

}  // namespace
}  // namespace zembu::shell
