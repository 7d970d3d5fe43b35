/*
 * Checks with one table how splitHostPort cuts a text at its last colon; a text without a colon
 * gives nullopt, while an empty host or port is accepted.
 */
#include "common/host_port.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zembu {
namespace {

TEST(HostPort, SplitsAtTheLastColonAndUnwrapsBrackets) {
    struct Row {
        std::string in;
        bool ok;
        std::string host;
        std::string port;
    } rows[] = {
        {"127.0.0.1:24543", true, "127.0.0.1", "24543"},
        {"[::1]:8080", true, "::1", "8080"},
        {"localhost:0", true, "localhost", "0"},
        {":80", true, "", "80"},
        {"host:", true, "host", ""},
        {"[]:1", true, "", "1"},
        {"::1", true, ":", "1"},
        {"[::1", true, "[:", "1"},
        {"nocolon", false, "", ""},
        {"", false, "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        auto split = splitHostPort(r.in);
        ASSERT_EQ(split.has_value(), r.ok);
        if (!split) continue;
        // Brackets go only as a pair: [::1]:8080 gives ::1, but [::1 is cut into [: and 1 and
        // keeps its bracket.
        EXPECT_EQ(split->host, r.host);
        EXPECT_EQ(split->port, r.port);
    }
}

}  // namespace
}  // namespace zembu
