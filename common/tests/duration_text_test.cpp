/*
 * Checks parseDuration and durationText with one table: a text is either refused or gives seconds
 * whose canonical form parses back to the same value.
 */
#include "common/duration_text.hpp"

#include <gtest/gtest.h>

namespace zembu {
namespace {

TEST(DurationText, ReadsWhatPeopleWrite) {
    struct Row {
        std::string text;
        long long seconds;  // -1: refused
        // Largest unit first and zero parts left out: 90 seconds give 1m30s, 600 give 10m.
        std::string canonical = "";
    } rows[] = {
        {"90", 90, "1m30s"},
        {"45s", 45, "45s"},
        {"10m", 600, "10m"},
        {"1h", 3600, "1h"},
        {"1h30m", 5400, "1h30m"},
        {"2d3h4m5s", 2 * 86400 + 3 * 3600 + 4 * 60 + 5, "2d3h4m5s"},
        {"365d", 365LL * 86400, "365d"},
        {"366d", -1},
        {"0", -1},
        {"0s", -1},
        {"", -1},
        {"s", -1},
        {"1x", -1},
        {"30m1h", -1},
        {"1h1h", -1},
        {"1h30", -1},
        {"-5s", -1},
        {" 5s", -1},
        {"5 s", -1},
        {"9999999999s", -1},
        {"1.5h", -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        auto got = parseDuration(r.text);
        // Refused rows end here. Among them are 366d, one day past the longest accepted row, and
        // 1h30, whose last number has no unit although a bare 90 is read as seconds.
        if (r.seconds < 0) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->count(), r.seconds);
        EXPECT_EQ(durationText(*got), r.canonical);
        EXPECT_EQ(parseDuration(durationText(*got)), got);
    }
}

}  // namespace
}  // namespace zembu
