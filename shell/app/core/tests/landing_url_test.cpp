/*
 * Tests how landingUrl combines the server's base URL with the settings text to choose the first
 * page. A usable stored session path comes first, then the chat view when an active host is set,
 * then the plain base. The second test concentrates on stored paths whose dot segments would lead
 * out of "/session/".
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "shell/app/core/landing_url.hpp"

namespace zembu::shell {
namespace {

TEST(LandingUrl, FromSettingsMirror) {
    const std::string base = "http://127.0.0.1:4100/";
    struct Row {
        std::optional<std::string> settings;
        std::string want;
    };
    // Missing or unparsable settings give the base, and a value of the wrong type or an empty
    // string counts as not set. "/sessions/abc" is refused because the prefix must be "/session/"
    // with its slash; with an active host present, the same kind of path gives the chat view
    // instead.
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
    // Paths are resolved first and checked second. "/session/abc/../../../etc" resolves to "/etc"
    // and is refused, while "/session/x/../abc" becomes "/session/abc" and is kept. A backslash
    // acts as a slash, and a tab is dropped, which turns ".\t." into "..". An encoded dot within a
    // longer segment, as in "a%2eb", stays as it is, and so do dots after the question mark.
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
        // Building the settings with the JSON library escapes the backslash and tab rows
        // correctly, which hand-written text could easily get wrong.
        boost::json::object settings{{"zembu.desktop.lastSessionPath", r.stored}};
        EXPECT_EQ(landingUrl(base, boost::json::serialize(settings)), r.want);
        // An unusable stored path falls back to the active host's chat view.
        settings["zembu.activeHost"] = "box";
        // Rows that expected the base must now give the chat view; rows with a usable path must
        // not change, since the path outranks the host.
        EXPECT_EQ(landingUrl(base, boost::json::serialize(settings)), r.want == base ? chat : r.want);
    }
}

}  // namespace
}  // namespace zembu::shell
