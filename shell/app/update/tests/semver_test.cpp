#include <gtest/gtest.h>

#include "shell/app/update/semver.hpp"

namespace zembu::shell::update {
namespace {

TEST(SemVer, ParsesStrictVersions) {
    struct Row {
        const char* text;
        bool valid;
    };
    const Row rows[] = {
        {"1.2.3", true},
        {"v1.2.3", true},
        {"0.0.0", true},
        {"1.2.3-rc.1", true},
        {"1.2.3-alpha-beta.0.x7", true},
        {"1.2.3+build.5", true},
        {"1.2.3-rc.1+build.01", true},  // build identifiers may keep leading zeros
        {"18446744073709551615.0.0", true},
        {"18446744073709551616.0.0", false},
        {"1.2", false},
        {"1.2.3.4", false},
        {"01.2.3", false},
        {"1.02.3", false},
        {"1.2.3-01", false},
        {"1.2.3-", false},
        {"1.2.3+", false},
        {"1.2.3-a..b", false},
        {"1.2.3-a_b", false},
        {"1.2.3 ", false},
        {"vv1.2.3", false},
        {"", false},
        {"-1.2.3", false},
        {"1.2.x", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parseSemVer(r.text).has_value(), r.valid);
    }
    auto v = parseSemVer("1.2.3-rc.1+b.7");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 2u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->preRelease, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"b", "7"}));
}

// Only a newer release is offered: an older one is a downgrade, which
// whoever controls the feed must not be able to force on a copy.
TEST(SemVer, OnlyANewerReleaseIsOffered) {
    using enum ReleaseOffer;
    struct Row {
        const char* running;
        const char* release;
        ReleaseOffer offer;
    };
    const Row rows[] = {
        {"1.2.0", "1.2.0", same},
        {"1.2.0", "v1.2.0", same},  // the same version, written as a tag
        {"1.2.0-rc.1", "1.2.0-rc.1", same},
        {"1.2.0+build.2", "1.2.0+build.2", same},
        {"1.2.0", "1.2.1", newer},
        {"1.2.0", "1.3.0", newer},
        {"1.2.0", "2.0.0", newer},
        {"1.9.0", "1.10.0", newer},  // numbers, not text
        {"1.2.0-rc.1", "1.2.0", newer},
        {"1.2.0-rc.1", "1.2.0-rc.2", newer},
        {"1.2.0-rc.9", "1.2.0-rc.10", newer},
        {"1.2.0-alpha", "1.2.0-alpha.1", newer},  // more identifiers rank higher
        {"1.2.0-alpha.1", "1.2.0-alpha.beta", newer},  // numeric below alphanumeric
        {"1.2.0-beta", "1.2.0-rc", newer},
        {"1.2.0", "1.1.9", older},
        {"1.2.0", "0.9.9", older},
        {"1.2.0", "1.2.0-rc.1", older},  // a pre-release of this release
        {"1.2.0-rc.2", "1.2.0-rc.1", older},
        {"1.10.0", "1.9.0", older},
        {"1.2.0-alpha.beta", "1.2.0-alpha.1", older},
        {"1.2.0", "1.2.0+build.2", sameRelease},  // build metadata does not make it newer
        {"1.2.0+build.2", "1.2.0+build.3", sameRelease},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.running) + " -> " + r.release);
        auto running = parseSemVer(r.running);
        auto release = parseSemVer(r.release);
        ASSERT_TRUE(running && release);
        EXPECT_EQ(releaseOffer(*running, *release), r.offer);
    }
}

}  // namespace
}  // namespace zembu::shell::update
