/*
 * Runs the boot's text functions on tables of inputs and expected results, without starting a
 * process. parseBridgeStartup reads the line a bridge announces itself with, and makeBridgeToken
 * supplies its secret. desktopUrlOverride picks a URL from the arguments or the environment, and
 * sameOrigin compares two URLs. landingUrl joins a base URL with the settings text: a usable
 * stored session path comes first, then the chat view if a host is active, then the base itself.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "shell/app/boot/boot.hpp"
#include "shell/app/boot/bridge_supervisor.hpp"
#include "shell/app/core/desktop_url.hpp"

namespace zembu::shell {
namespace {

TEST(BridgeStartup, ParsesOrExplains) {
    struct Row {
        std::string line;
        bool ok;
        std::string want;  // the address, or the error text
    };
    // White space around the object and unknown fields such as version are accepted. Error texts
    // name the first thing that failed: the JSON itself, then its shape (not an object, field
    // missing, field not a string), then the address, which is quoted as it was received.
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
        // Ends the test on a mismatch, since reading the wrong alternative below would throw.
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
    // Equal tokens would collapse into one entry of the set and make it smaller than 8.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(DesktopUrlOverride, ArgumentsThenEnvironment) {
    struct Row {
        std::vector<std::string> args;
        // A null pointer stands for a variable that is not set.
        const char* env;
        std::optional<std::string> want;
    };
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
        // A null env must not reach the string concatenation, so it is replaced with a word here.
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

TEST(LandingUrl, FromSettingsMirror) {
    const std::string base = "http://127.0.0.1:4100/";
    struct Row {
        // No value means that there is no settings file, which gives the same result as a file
        // that is not valid JSON.
        std::optional<std::string> settings;
        std::string want;
    };
    // The stored path has to be a string that starts with "/session/", so "/sessions/abc", 42 and
    // the empty string are passed over. The active host matters only after that: with "box" set, a
    // bad path leads to the chat view, while a good path is used unchanged. A host that is empty
    // or not a string counts as none.
    const Row rows[] = {
        {std::nullopt, base},
        {"{", base},
        {"{\"zembu.desktop.lastSessionPath\":\"/session/abc?x=1\"}", "http://127.0.0.1:4100/session/abc?x=1"},
        {"{\"zembu.desktop.lastSessionPath\":\"/session/abc?x=1\",\"zembu.activeHost\":\"box\"}",
         "http://127.0.0.1:4100/session/abc?x=1"},
        {"{\"zembu.desktop.lastSessionPath\":\"/sessions/abc\"}", base},
        {"{\"zembu.desktop.lastSessionPath\":42}", base},
        {"{\"zembu.desktop.lastSessionPath\":\"\"}", base},
        {"{\"zembu.activeHost\":\"box\"}", "http://127.0.0.1:4100/session/main?view=chat"},
        {"{\"zembu.desktop.lastSessionPath\":\"/sessions/x\",\"zembu.activeHost\":\"box\"}",
         "http://127.0.0.1:4100/session/main?view=chat"},
        {"{\"zembu.activeHost\":\"\"}", base},
        {"{\"zembu.activeHost\":true}", base},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.settings.value_or("(no file)"));
        EXPECT_EQ(landingUrl(base, r.settings), r.want);
    }
}

// The web view removes dot segments, also percent-encoded ones, before it
// loads a URL; the "/session/" check must see the path it will load.
TEST(LandingUrl, StoredSessionPathIsCheckedWithoutDotSegments) {
    const std::string base = "http://127.0.0.1:4100/";
    const std::string chat = "http://127.0.0.1:4100/session/main?view=chat";
    struct Row {
        std::string stored;
        std::string want;
    };
    // Segments are resolved first and the prefix is checked on the result: "/session/../../etc/x"
    // becomes "/etc/x" and is refused. URL parsing for http reads a backslash as a slash and drops
    // tabs, so "..\" and ".", tab, "." also count as "..". Only a whole segment can be a dot
    // segment, so "a%2eb" stays as it is, and so does everything after the "?".
    const Row rows[] = {
        {"/session/../../etc/x", base},
        {"/session/..", base},
        {"/session/../", base},
        {"/session/%2e%2e/%2e%2e/etc/x", base},
        {"/session/%2E%2E/admin", base},
        {"/session/.%2e/admin", base},
        {"/session/%2e./admin", base},
        {"/session/./../admin?x=1", base},
        {"/session/abc/../../../etc", base},
        {"/session/..\\..\\etc", base},
        {"/session/.\t./etc", base},
        // Dot segments that stay inside "/session/" land there, resolved.
        {"/session/./abc", "http://127.0.0.1:4100/session/abc"},
        {"/session/%2e/abc?x=1", "http://127.0.0.1:4100/session/abc?x=1"},
        {"/session/x/../abc", "http://127.0.0.1:4100/session/abc"},
        {"/session/abc/%2e%2e", "http://127.0.0.1:4100/session/"},
        {"/session/abc/.", "http://127.0.0.1:4100/session/abc/"},
        {"/session/a%2eb/c", "http://127.0.0.1:4100/session/a%2eb/c"},
        {"/session/abc?back=/../../x#f", "http://127.0.0.1:4100/session/abc?back=/../../x#f"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stored);
        // Built and serialized as JSON so that the backslashes and the tab in the rows are escaped
        // properly and reach landingUrl intact.
        boost::json::object settings{{"zembu.desktop.lastSessionPath", r.stored}};
        EXPECT_EQ(landingUrl(base, boost::json::serialize(settings)), r.want);
        // An unusable stored path falls back to the active host's chat view.
        settings["zembu.activeHost"] = "box";
        // Only rows that fell back to the base change when a host is active; an accepted path
        // still wins. For example, "/session/.." now gives the chat view, while "/session/./abc"
        // still gives "/session/abc".
        EXPECT_EQ(landingUrl(base, boost::json::serialize(settings)), r.want == base ? chat : r.want);
    }
}

}  // namespace
}  // namespace zembu::shell
