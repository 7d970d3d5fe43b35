/*
 * Feeds literal startup lines to parseBridgeStartup and checks the shape of the tokens from
 * makeBridgeToken, without starting a bridge. The parser returns a variant in which index 0 holds
 * the address and index 1 the error text, so each test looks at the index before it reads a value.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/app/boot/bridge_supervisor.hpp"

namespace zembu::shell {
namespace {

TEST(BridgeStartup, ParsesOrExplains) {
    struct Row {
        std::string line;
        bool ok;
        std::string want;  // the address, or the error text
    };
    const Row rows[] = {
        {"{\"address\":\"127.0.0.1:53611\"}\n", true, "127.0.0.1:53611"},
        {"{\"address\":\"127.0.0.1:53611\"}\r\n", true, "127.0.0.1:53611"},
        {"  {\"version\":\"1.2\",\"address\":\"127.0.0.1:1\"} \n", true, "127.0.0.1:1"},
        {"{\"address\":\"[::1]:8080\"}\n", true, "[::1]:8080"},
        {"", false, "invalid desktop bridge startup response: unexpected end of input"},
        {"{\"address\":\"localhost:5000\"}\n", false, "invalid desktop bridge address localhost:5000"},
        {"{\"address\":\"127.0.0.1\"}\n", false, "invalid desktop bridge address 127.0.0.1"},
        {"{\"address\":\"127.0.0.1:70000\"}\n", false, "invalid desktop bridge address 127.0.0.1:70000"},
        {"{\"address\":\"::1:80\"}\n", false, "invalid desktop bridge address ::1:80"},
        {"{\"address\":5000}\n", false, "invalid desktop bridge startup response: field `address` is not a string"},
        {"{\"port\":5000}\n", false, "invalid desktop bridge startup response: missing field `address`"},
        {"[]\n", false, "invalid desktop bridge startup response: expected an object"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        auto got = parseBridgeStartup(r.line);
        // Must stop the test on a mismatch, because std::get on the alternative that is not held
        // throws.
        ASSERT_EQ(got.index() == 0, r.ok);
        if (r.ok) EXPECT_EQ(std::get<0>(got), r.want);
        else EXPECT_EQ(std::get<1>(got), r.want);
    }
    // Text after the object and plain words are parser errors with the prefix.
    for (const char* bad : {"{\"address\":\"127.0.0.1:1\"} trailing\n", "listening on 127.0.0.1:5000\n"}) {
        SCOPED_TRACE(bad);
        auto got = parseBridgeStartup(bad);
        ASSERT_EQ(got.index(), 1u);
        EXPECT_TRUE(std::get<1>(got).starts_with("invalid desktop bridge startup response: "));
    }
}

TEST(BridgeToken, SixtyFourLowercaseHexDigitsFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto t = makeBridgeToken();
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    // The set drops duplicates, so a size of 8 means that no two tokens were equal.
    EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace zembu::shell
