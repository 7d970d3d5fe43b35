/*
 * Checks where a link may lead: inside the window, out to the system browser, or nowhere.
 * decideNavigation gets the target and the known URLs as arguments, while navigationPolicy takes
 * them from ShellState and the environment and also records an allowed target as the last allowed
 * one, so the order of calls matters there. New windows have a simpler rule based on the scheme,
 * and openFailedScript tells the page about a link that could not be opened.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdlib.h>

#include "shell/app/commands/navigation_policy.hpp"
#include "shell/app/core/desktop_url.hpp"

namespace zembu::shell {
namespace {

constexpr const char* server = "http://127.0.0.1:4000/";

TEST(NavigationPolicy, Rows) {
    // The defaults describe the usual situation: no override, the packed page allowed last, and
    // the local server running. A row names the later members only where it differs.
    struct Row {
        const char* target;
        bool allow;
        bool external;
        std::optional<std::string> override = std::nullopt;
        std::optional<std::string> last = std::string(packedOrigin);
        std::optional<std::string> embedded = std::string(server);
    };
    const Row rows[] = {
        {"http://127.0.0.1:4000/session/main?x=1#y", true, false},
        {"http://127.0.0.1:5999/", true, false},
        {"http://localhost:1234/", true, false},
        {"http://LOCALHOST/", true, false},
        {"http://[::1]:8080/x", true, false},
        {"http://127.0.0.1:4000/", true, false, std::nullopt, std::nullopt, std::nullopt},
        {"zembu://localhost/index.html", true, false},
        {"https://127.0.0.1:4001/", false, true},
        {"https://localhost/", false, true},
        {"http://127.0.0.10:4000/", false, true},
        {"http://localhost.example.test/", false, true},
        {"https://example.test/", false, true},
        {"http://example.test/page", false, true},
        {"mailto:someone@example.test", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"zembu://other/index.html", false, false},
        {"not a url", false, false},
        {"", false, false},
        {"https://dev.example.test:8443/app", true, false, "https://dev.example.test:8443/"},
        {"https://dev.example.test/app", false, true, "https://dev.example.test:8443/"},
        {"https://site.test/b?q", true, false, std::nullopt, "https://site.test/a"},
        {"https://site.test:444/", false, true, std::nullopt, "https://site.test/a"},
        {"https://other.test/", false, true, std::nullopt, "https://site.test/a"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.target);
        const auto d = decideNavigation(r.target, r.override, r.embedded, r.last);
        // Both false means the target is dropped: it neither loads in the window nor opens in the
        // browser.
        EXPECT_EQ(d.allow, r.allow);
        EXPECT_EQ(d.openExternally, r.external);
    }
}

TEST(NavigationPolicy, AnAllowedTargetBecomesTheLastAllowed) {
    ShellState state;
    **state.embeddedUrl.lock() = server;
    EXPECT_EQ(**state.lastAllowedUrl.lock(), std::string(packedOrigin));

    ::setenv("ZEMBU_DESKTOP_URL", "https://dev.example.test/", 1);
    // The variable makes this origin allowed, and the call also stores the target. That stored URL
    // is what still allows /next once the variable is gone.
    EXPECT_TRUE(navigationPolicy("https://dev.example.test/start", state).allow);
    ::unsetenv("ZEMBU_DESKTOP_URL");
    // Inside the origin the window went to, it may go on.
    EXPECT_TRUE(navigationPolicy("https://dev.example.test/next", state).allow);
    // The full URL is stored, not just its origin.
    EXPECT_EQ(**state.lastAllowedUrl.lock(), "https://dev.example.test/next");

    const auto refused = navigationPolicy("https://elsewhere.test/", state);
    EXPECT_FALSE(refused.allow);
    EXPECT_TRUE(refused.openExternally);
    EXPECT_EQ(**state.lastAllowedUrl.lock(), "https://dev.example.test/next") << "a refusal changes nothing";

    // Going to the local server replaces the last allowed URL, so the same dev address that was
    // allowed before is now refused.
    EXPECT_TRUE(navigationPolicy("http://127.0.0.1:4000/", state).allow);
    EXPECT_FALSE(navigationPolicy("https://dev.example.test/next", state).allow);
}

TEST(NavigationPolicy, AnUnavailableLockCountsAsNoUrl) {
    ShellState state;
    // The exception leaves the block while held still has the lock, which makes the field
    // unavailable to later callers. It is caught here so that the test can go on.
    const auto poison = [](Guarded<std::optional<std::string>>& field) {
        try {
            auto held = field.lock();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    };
    poison(state.embeddedUrl);
    poison(state.lastAllowedUrl);
    EXPECT_TRUE(navigationPolicy("http://127.0.0.1:4000/", state).allow) << "loopback http needs no lock";
    EXPECT_TRUE(navigationPolicy("zembu://localhost/index.html", state).allow);
    // With no last allowed URL to compare against, a foreign origin is refused as usual.
    EXPECT_FALSE(navigationPolicy("https://example.test/", state).allow);
}

// A new window goes to the browser for http and https, in any letter case. Loopback addresses
// count too, unlike in navigation, where they stay in the window.
TEST(NewWindowPolicy, OnlyWebLinksLeaveForTheBrowser) {
    EXPECT_TRUE(newWindowOpensExternally("https://example.test/"));
    EXPECT_TRUE(newWindowOpensExternally("http://127.0.0.1:4000/"));
    EXPECT_TRUE(newWindowOpensExternally("HTTPS://example.test/"));
    EXPECT_FALSE(newWindowOpensExternally("mailto:a@example.test"));
    EXPECT_FALSE(newWindowOpensExternally("file:///etc/passwd"));
    EXPECT_FALSE(newWindowOpensExternally("zembu://localhost/"));
    EXPECT_FALSE(newWindowOpensExternally("about:blank"));
}

}  // namespace
// The page hears what could not be opened, whatever the URL and the error
// hold: the detail parses back to the same two strings.
TEST(NavigationPolicy, OpenFailedEvent) {
    struct Row {
        std::string url, error;
    } rows[] = {
        {"https://example.invalid/docs?x=1", "Operation not supported"},
        {"https://example.invalid/a'b\"c", "it's \"quoted\""},
        {"https://example.invalid/</script><!--", "line\nbreak \u2028 \\ end"},
        {"", ""},
    };
    // Fixes the exact text around the detail, so that what remains between head and tail is the
    // JSON alone.
    const std::string head = "window.dispatchEvent(new CustomEvent('zembu:open-failed', { detail: ";
    const std::string tail = " }));";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        const std::string script = openFailedScript(r.url, r.error);
        ASSERT_TRUE(script.starts_with(head) && script.ends_with(tail)) << script;
        const std::string detail = script.substr(head.size(), script.size() - head.size() - tail.size());
        // Without any "<", neither "</script>" nor "<!--" from a URL can affect an HTML page
        // around the script. The parse below shows that escaping it lost nothing.
        EXPECT_EQ(detail.find('<'), std::string::npos) << detail;
        EXPECT_EQ(boost::json::parse(detail), (boost::json::object{{"url", r.url}, {"error", r.error}}));
    }
}

}  // namespace zembu::shell
