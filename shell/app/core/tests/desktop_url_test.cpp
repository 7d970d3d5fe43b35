/*
 * Table-driven tests of two URL helpers: one picks the start URL from program arguments and an
 * environment value, the other decides whether two URLs share an origin. Each row is one case, and
 * SCOPED_TRACE puts its inputs into the failure message, so a new rule needs just a new row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/app/core/desktop_url.hpp"

namespace zembu::shell {
namespace {

TEST(DesktopUrlOverride, ArgumentsThenEnvironment) {
    struct Row {
        std::vector<std::string> args;
        const char* env;
        std::optional<std::string> want;
    };
    // The last --url wins, in either spelling, and a --url without a value falls through to the
    // environment. A malformed argument does not fall through: "plain words" gives nullopt
    // although the environment holds a valid URL. Accepted URLs come back normalised, so ":5173"
    // gains a trailing slash.
    const Row rows[] = {
        {{"--url=http://127.0.0.1:5173/"}, nullptr, "http://127.0.0.1:5173/"},
        {{"--url", "http://127.0.0.1:5173/"}, nullptr, "http://127.0.0.1:5173/"},
        {{"--url", "http://a.test/", "--url=http://b.test/"}, nullptr, "http://b.test/"},
        {{}, "http://env.test:8080/x", "http://env.test:8080/x"},
        {{"--url=http://arg.test/"}, "http://env.test/", "http://arg.test/"},
        {{"--url"}, "http://env.test/", "http://env.test/"},
        {{"--url=plain words"}, "http://env.test/", std::nullopt},
        {{}, "not a url", std::nullopt},
        {{"--other"}, nullptr, std::nullopt},
        {{"--url=http://127.0.0.1:5173"}, nullptr, "http://127.0.0.1:5173/"},
        // A port with anything but digits after it is no URL.
        {{"--url=http://127.0.0.1:5173x/"}, nullptr, std::nullopt},
        {{}, "http://127.0.0.1:GET", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args) + " env=" + (r.env ? r.env : "(unset)"));
        EXPECT_EQ(desktopUrlOverride(r.args, r.env), r.want);
    }
}

TEST(SameOrigin, SchemeHostEffectivePort) {
    struct Row {
        const char* a;
        const char* b;
        bool same;
    };
    // Path, query and fragment play no part. A missing port counts as the scheme's default, so
    // http with :80 equals http without a port, but https with :80 does not. Text that is no URL
    // has no origin and does not even match itself.
    const Row rows[] = {
        {"http://127.0.0.1:4000/a?x=1", "http://127.0.0.1:4000/b#c", true},
        {"http://localhost:4000/", "http://127.0.0.1:4000/", false},
        {"http://example.test:80/", "http://example.test/", true},
        {"https://example.test:80/", "https://example.test/", false},
        {"https://example.test:443/", "https://example.test/", true},
        {"http://127.0.0.1:4000/", "http://127.0.0.1:4001/", false},
        {"http://127.0.0.1:4000/", "https://127.0.0.1:4000/", false},
        {"zembu://localhost/index.html", "zembu://localhost/", true},
        {"zembu://localhost/index.html", "zembu://other/", false},
        {"not a url", "not a url", false},
        {"http://127.0.0.1:4000x/", "http://127.0.0.1:4000/", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
        EXPECT_EQ(sameOrigin(r.a, r.b), r.same);
    }
}

}  // namespace
}  // namespace zembu::shell
