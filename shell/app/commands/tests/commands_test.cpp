/*
 * Sends commands through dispatchCommand and compares both the answer and what the fake window
 * recorded. Most cases sit in tables, where SCOPED_TRACE names the row that failed. Several tests
 * pin the order of checks: arguments are decoded by type first, then the page's trust is tested,
 * and for a menu the contents are validated last. A trust refusal in reply to a foreign page
 * therefore also proves that decoding succeeded. ZEMBU_DESKTOP_URL belongs to the whole process,
 * so tests that set it unset it again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <thread>

#include "command_fixture.hpp"
#include "shell/app/commands/capabilities.hpp"
#include "shell/app/commands/commands.hpp"
#include "shell/app/commands/menu_description.hpp"
#include "shell/app/core/desktop_url.hpp"

namespace zembu::shell {
namespace {

using testing::CommandTest;
using testing::foreignPage;
using testing::menuSpecJson;
using testing::packedPage;
using testing::text;
using testing::trustedPage;

TEST(TrustedPage, EmbeddedServerOriginOrOverride) {
    // A bare state, without the fixture, so that the embedded server's address starts out unset.
    ShellState state;
    ::unsetenv("ZEMBU_DESKTOP_URL");
    EXPECT_FALSE(isTrustedPage("http://127.0.0.1:4000/", state)) << "nothing is trusted before the server runs";
    **state.embeddedUrl.lock() = "http://127.0.0.1:4000/";

    struct Row {
        const char* page;
        bool trusted;
    };
    const Row rows[] = {
        {"http://127.0.0.1:4000/session/main?view=chat", true},
        {"http://localhost:4000/", false},
        {"http://127.0.0.1:4001/", false},
        {"https://example.test/", false},
        {"zembu://localhost/index.html", false},
        {"", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.page);
        EXPECT_EQ(isTrustedPage(r.page, state), r.trusted);
    }

    ::setenv("ZEMBU_DESKTOP_URL", "http://127.0.0.1:5173/", 1);
    // The same state object now trusts another origin, so the override has to be looked up at the
    // time of the call, not when the state is made.
    EXPECT_TRUE(isTrustedPage("http://127.0.0.1:5173/anything", state));
    EXPECT_TRUE(isTrustedPage("http://127.0.0.1:4000/", state)) << "the server stays trusted beside an override";
    ::unsetenv("ZEMBU_DESKTOP_URL");
}

TEST(PackedAssetOrigin, OnlyTheShellsOwnScheme) {
    EXPECT_TRUE(isPackedAssetOrigin("zembu://localhost/index.html"));
    EXPECT_TRUE(isPackedAssetOrigin("zembu://localhost/"));
    // Scheme and host must both match: this row has the right scheme with a wrong host, the next
    // one the reverse.
    EXPECT_FALSE(isPackedAssetOrigin("zembu://evil/index.html"));
    EXPECT_FALSE(isPackedAssetOrigin("http://localhost/index.html"));
    EXPECT_FALSE(isPackedAssetOrigin("data:text/html,x"));
}

TEST_F(CommandTest, UnknownCommandsAreRefusedByName) {
    EXPECT_EQ(text(call("no_such_command", "{}")), "Unknown command no_such_command");
    // The arguments would suit reveal_path, so the refusal can come from nothing but the capital
    // letters.
    EXPECT_EQ(text(call("Reveal_Path", R"({"path":"/"})")), "Unknown command Reveal_Path") << "names match exactly";
}

TEST_F(CommandTest, RetryBootKeepsItsOwnRule) {
    // Retrying the boot has its own wording for a refusal, and an empty argument object is enough
    // to reach it.
    EXPECT_EQ(text(call("retry_boot", "{}", foreignPage)), "Untrusted boot request");
}

// Decoding runs before the trust test, so these come from a foreign page:
// a well-formed call hears the trust refusal instead.
TEST_F(CommandTest, ArgumentsAreDecodedByTypeInTableOrder) {
    struct Row {
        const char* command;
        const char* args;
        const char* want;
    };
    // The first bad argument in the command's own order is the one reported: {"index":-2} has a
    // bad index, yet the answer names the missing changeCount. A whole number written as 3.0 is
    // accepted and 1.5 is not, while 18446744073709551615, the largest unsigned 64-bit value,
    // still fits. Null in place of the argument object acts like an empty one, and unknown members
    // are ignored. An optional argument may be absent or null, but a wrong type is still an error.
    const Row rows[] = {
        {"clipboard_file", R"({"changeCount":-1,"index":0})",
         "invalid argument `changeCount` of command `clipboard_file`: expected a non-negative integer"},
        {"clipboard_file", R"({"changeCount":1.5,"index":0})",
         "invalid argument `changeCount` of command `clipboard_file`: expected a non-negative integer"},
        {"clipboard_file", R"({"changeCount":"1","index":0})",
         "invalid argument `changeCount` of command `clipboard_file`: expected a non-negative integer"},
        {"clipboard_file", R"({"changeCount":1})",
         "invalid argument `index` of command `clipboard_file`: expected a non-negative integer"},
        {"clipboard_file", R"({"index":-2})",
         "invalid argument `changeCount` of command `clipboard_file`: expected a non-negative integer"},
        {"clipboard_file", R"({"changeCount":3.0,"index":18446744073709551615})", "Untrusted clipboard request"},
        {"show_app_menu", R"({"x":1,"y":2})", "invalid argument `index` of command `show_app_menu`: expected a non-negative integer"},
        {"show_app_menu", R"({"index":0,"x":"1","y":2})", "invalid argument `x` of command `show_app_menu`: expected a number"},
        {"show_app_menu", R"({"index":0,"x":1,"y":null})", "invalid argument `y` of command `show_app_menu`: expected a number"},
        {"show_app_menu", R"({"index":0,"x":-1,"y":2.5})", "Invalid menu request"},
        {"reveal_path", "{}", "invalid argument `path` of command `reveal_path`: expected a string"},
        {"reveal_path", R"({"path":null})", "invalid argument `path` of command `reveal_path`: expected a string"},
        {"reveal_path", "null", "invalid argument `path` of command `reveal_path`: expected a string"},
        {"reveal_path", R"({"Path":"/tmp"})", "invalid argument `path` of command `reveal_path`: expected a string"},
        {"persist_setting", R"({"value":"x"})", "invalid argument `key` of command `persist_setting`: expected a string"},
        {"persist_setting", R"({"key":"zembu.a","value":5})",
         "invalid argument `value` of command `persist_setting`: expected a string or null"},
        {"persist_setting", R"({"key":"zembu.a"})", "ok:null"},
        {"imported_fonts", R"({"id":7})", "invalid argument `id` of command `imported_fonts`: expected a string or null"},
        {"imported_fonts", R"({"id":null,"value":[]})",
         "invalid argument `value` of command `imported_fonts`: expected a string or null"},
        {"imported_fonts", "{}", "Untrusted font request"},
        {"titlebar_window_action", R"({"action":1})",
         "invalid argument `action` of command `titlebar_window_action`: expected a string"},
        {"set_app_menu", R"({"spec":[]})", "invalid argument `spec` of command `set_app_menu`: expected an object"},
        {"set_app_menu", "{}", "invalid argument `spec` of command `set_app_menu`: expected an object"},
        {"clipboard_files", "null", "Untrusted clipboard request"},
        {"restart_to_update", R"({"extra":true})", "Untrusted update request"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.command) + " " + r.args);
        // The foreign page keeps well-formed calls from having effects, so rows can share one
        // fixture.
        EXPECT_EQ(text(call(r.command, r.args, foreignPage)), r.want);
    }
}

TEST_F(CommandTest, MenuSpecMembersAreDecodedByType) {
    struct Row {
        const char* pointer;  // the member to replace
        boost::json::value with;
        const char* want;
    };
    // Paths in the messages count separators: in "/sections/1/items/2/label" item 1 is the null
    // separator and item 2 is "Close". A null accelerator is fine but false is not. The last three
    // rows decode well, one of them with an empty label and one with an unknown member, so they
    // get as far as the trust test.
    const Row rows[] = {
        {"/labels/quit", 1, "expected a string at labels.quit"},
        {"/labels", "x", "expected an object at labels"},
        {"/settings", nullptr, "expected an object at settings"},
        {"/settings/accelerator", false, "expected a string or null at settings.accelerator"},
        {"/sections", boost::json::object{}, "expected an array at sections"},
        {"/sections/1/items", nullptr, "expected an array at sections[1].items"},
        {"/sections/1/items/2/label", 3, "expected a string at sections[1].items[2].label"},
        {"/sections/2", "go", "expected an object at sections[2]"},
        // Validation comes after trust: a foreign page hears the refusal.
        {"/labels/quit", "", "Untrusted menu request"},
        {"/settings/accelerator", nullptr, "Untrusted menu request"},
        {"/sections/0/unknown", 1, "Untrusted menu request"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pointer);
        // A fresh valid description for each row, so that exactly one member differs from a good
        // one.
        boost::json::value spec = menuSpecJson();
        // Replace the member (or add it) at the pointer's place.
        std::string_view pointer = r.pointer;
        // Splits at the last slash: "/labels/quit" gives the parent "/labels" and the member
        // "quit". For "/labels" the slash is at 0 and the parent is the whole description.
        const auto slash = pointer.rfind('/');
        boost::json::value& parent = slash == 0 ? spec : spec.at_pointer(pointer.substr(0, slash));
        const std::string last(pointer.substr(slash + 1));
        // Under an array the last part is an index, as the 2 in "/sections/2"; at throws if there
        // is no such element. Under an object the assignment replaces a member or adds a new one.
        if (parent.is_array())
            parent.as_array().at(std::stoul(last)) = r.with;
        else
            parent.as_object()[last] = r.with;
        std::string want = r.want;
        // Decoding errors carry the name of the argument and the command in front; the trust
        // refusal stands alone.
        if (!want.starts_with("Untrusted")) want = "invalid argument `spec` of command `set_app_menu`: " + want;
        EXPECT_EQ(text(call("set_app_menu", boost::json::object{{"spec", spec}}, foreignPage)), want);
    }
}

// One command with arguments that decode, and the answers expected from two kinds of untrusted
// page.
struct TrustRow {
    const char* command;
    // nullptr stands for a valid menu description, which the test builds with menuSpecJson.
    const char* args;
    const char* foreign;  // the answer to a page elsewhere
    const char* packed;   // and to the onboarding page
};

// The answer does not always reveal a refusal. persist_setting says "ok:null" even though nothing
// is stored, and show_app_menu uses the same words as for a bad position. titlebar_window_action
// also works from the packed page, and titlebar_double_click from all three pages tried.
const TrustRow trustRows[] = {
    {"reveal_path", R"({"path":"/"})", "Untrusted reveal request", "Untrusted reveal request"},
    {"set_app_menu", nullptr, "Untrusted menu request", "Untrusted menu request"},
    {"show_app_menu", R"({"index":0,"x":1,"y":1})", "Invalid menu request", "Invalid menu request"},
    {"clipboard_files", "{}", "Untrusted clipboard request", "Untrusted clipboard request"},
    {"clipboard_file", R"({"changeCount":0,"index":0})", "Untrusted clipboard request", "Untrusted clipboard request"},
    {"persist_setting", R"({"key":"zembu.theme","value":"dark"})", "ok:null", "ok:null"},
    {"imported_fonts", R"({"id":"imported-a","value":"{}"})", "Untrusted font request", "Untrusted font request"},
    {"restart_to_update", "{}", "Untrusted update request", "Untrusted update request"},
    {"titlebar_window_action", R"({"action":"minimize"})", "Untrusted window request", "ok:null"},
    {"titlebar_double_click", "{}", "ok:null", "ok:null"},
};

TEST_F(CommandTest, UntrustedPagesAreRefusedAndChangeNothing) {
    const boost::json::value menuArgs = boost::json::object{{"spec", menuSpecJson()}};
    // Each command is called from three pages: foreign, packed and unknown. That leaves one
    // minimize, from the packed page, followed by three toggleMaximize from the double click. A
    // new row that reaches the window changes the expected list below.
    for (const auto& r : trustRows) {
        SCOPED_TRACE(r.command);
        const boost::json::value args = r.args ? boost::json::parse(r.args) : menuArgs;
        EXPECT_EQ(text(call(r.command, args, foreignPage)), r.foreign);
        EXPECT_EQ(text(call(r.command, args, packedPage)), r.packed);
        EXPECT_EQ(text(call(r.command, args, "")), r.foreign) << "an unknown page URL is not trusted";
    }
    // Only the commands without a trust rule (and the window actions on the
    // onboarding page) reached the window.
    EXPECT_EQ(window->actions,
              (std::vector{platform::WindowAction::minimize, platform::WindowAction::toggleMaximize,
                           platform::WindowAction::toggleMaximize, platform::WindowAction::toggleMaximize}));
    EXPECT_TRUE(window->menus.empty());
    EXPECT_TRUE(window->scripts.empty());
    EXPECT_TRUE(window->popups.empty());
    EXPECT_TRUE(window->revealed.empty());
    // SetUp does not create the folder, so its presence would mean that a command wrote something.
    EXPECT_FALSE(std::filesystem::exists(state->dataDir)) << "no setting or font was stored";
    // The inner optional is empty, so the refused menu was not kept in the state either.
    EXPECT_FALSE(**state->appMenu.lock());
}

TEST_F(CommandTest, BeforeTheServerRunsOnlyTheOverrideIsTrusted) {
    **state->embeddedUrl.lock() = std::nullopt;
    // The URL that the other tests rely on is refused once the embedded address is gone, so its
    // trust comes from the state and not from being on loopback.
    EXPECT_EQ(text(call("clipboard_files", "{}", trustedPage)), "Untrusted clipboard request");
    ::setenv("ZEMBU_DESKTOP_URL", "http://127.0.0.1:5173/", 1);
    // The path differs from the override's and is still trusted; in the next line the port alone
    // differs and the page is refused.
    EXPECT_EQ(text(call("clipboard_files", "{}", "http://127.0.0.1:5173/app")), "ok:null");
    EXPECT_EQ(text(call("clipboard_files", "{}", "http://127.0.0.1:5174/app")), "Untrusted clipboard request");
    ::unsetenv("ZEMBU_DESKTOP_URL");
}

TEST_F(CommandTest, ClipboardDeclinesOnThisPlatform) {
    // Null is a successful answer, so the page sees an empty clipboard and no error.
    EXPECT_EQ(text(call("clipboard_files", "{}")), "ok:null") << "no files";
    // These arguments decode and the page is trusted, so this is the command's own answer and not
    // an earlier refusal.
    EXPECT_EQ(text(call("clipboard_file", R"({"changeCount":4,"index":0})")), "Clipboard files are macOS-only");
}

TEST_F(CommandTest, RevealPathShowsExistingItems) {
    const auto file = dir.path() / "report.txt";
    std::ofstream(file) << "x";
    // A missing file is an error here, so the file has to be written first and removed only for
    // the later case.
    EXPECT_EQ(text(call("reveal_path", boost::json::object{{"path", file.string()}})), "ok:null");
    // A relative path is taken from the current folder.
    const auto cwd = std::filesystem::current_path();
    // The current folder belongs to the whole process. The answer is kept in a variable and
    // checked after the old folder is restored, so a mismatch cannot leave other tests in the
    // wrong place.
    std::filesystem::current_path(dir.path());
    const auto relative = text(call("reveal_path", R"({"path":"./report.txt"})"));
    std::filesystem::current_path(cwd);
    EXPECT_EQ(relative, "ok:null");
    std::filesystem::remove(file);
    EXPECT_EQ(text(call("reveal_path", boost::json::object{{"path", file.string()}})), "path doesn't exist");
    // An empty path has its own message and is not taken as the current folder.
    EXPECT_EQ(text(call("reveal_path", R"({"path":""})")), "cannot make an empty path absolute");
    // Both successful calls recorded the same absolute path, so "./report.txt" was made absolute
    // and its "./" dropped. The two failed calls recorded nothing.
    EXPECT_EQ(window->revealed, (std::vector<std::filesystem::path>{file, file}));
}

TEST_F(CommandTest, WindowActions) {
    struct Row {
        const char* action;
        // The action the window should get; nullopt means that the name is refused.
        std::optional<platform::WindowAction> done;
    };
    // Names are compared exactly: a capital letter or a trailing blank is enough for a refusal.
    // The name "maximize" maps to the toggle, so the same button can also restore the window.
    const Row rows[] = {
        {"close", platform::WindowAction::close},
        {"minimize", platform::WindowAction::minimize},
        {"maximize", platform::WindowAction::toggleMaximize},
        {"Maximize", std::nullopt},
        {"maximize ", std::nullopt},
        {"fullscreen", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.action);
        // Cleared for each row, so the list holds what this one call did.
        window->actions.clear();
        const auto answer = text(call("titlebar_window_action", boost::json::object{{"action", r.action}}));
        if (r.done) {
            EXPECT_EQ(answer, "ok:null");
            EXPECT_EQ(window->actions, std::vector{*r.done});
        } else {
            EXPECT_EQ(answer, "Invalid window action");
            EXPECT_TRUE(window->actions.empty());
        }
    }
    window->actions.clear();
    EXPECT_EQ(text(call("titlebar_double_click", "{}")), "ok:null");
    EXPECT_EQ(window->actions, std::vector{platform::WindowAction::toggleMaximize});

    // From here on the fake window fails. Both commands must hand its message to the page
    // unchanged.
    window->actionError = "window is gone";
    EXPECT_EQ(text(call("titlebar_double_click", "{}")), "window is gone");
    EXPECT_EQ(text(call("titlebar_window_action", R"({"action":"close"})")), "window is gone");
}

TEST_F(CommandTest, SetAppMenuInstallsTheMenuAndTellsThePage) {
    EXPECT_EQ(text(call("set_app_menu", boost::json::object{{"spec", menuSpecJson(3)}})), "ok:null");
    // Stops the test on a wrong count, because the next lines read element 0.
    ASSERT_EQ(window->menus.size(), 1u);
    std::vector<std::string> titles;
    for (const auto& submenu : window->menus[0]) titles.push_back(submenu.title);
    // The page sent three sections, but six menus appear: the application menu and Edit come
    // before them and Window after them. The first title is the product name, the fixed ones come
    // from the labels.
    EXPECT_EQ(titles, (std::vector<std::string>{"Zembu", "Edit", "File", "View", "Go", "Window"}));
    ASSERT_EQ(window->scripts.size(), 1u);
    // The page learns the same titles in the same order. With "?.", the call does nothing on a
    // page that has not defined the function.
    EXPECT_EQ(window->scripts[0], R"(window.__zembuSetTitlebarMenus?.(["Zembu","Edit","File","View","Go","Window"]))");

    // A rejected description leaves the menu in place.
    EXPECT_EQ(text(call("set_app_menu", boost::json::object{{"spec", menuSpecJson(5)}})), "Too many menu sections");
    // Still one menu and one script: five sections were refused before either the window or the
    // page was told.
    EXPECT_EQ(window->menus.size(), 1u);
    EXPECT_EQ(window->scripts.size(), 1u);
    ASSERT_TRUE(**state->appMenu.lock());
    // Six is the count from the first, accepted description, so the stored menu was not replaced
    // either.
    EXPECT_EQ((**state->appMenu.lock())->size(), 6u);
}

TEST_F(CommandTest, ShowAppMenuAnswersWhenThePopupCloses) {
    // Returns the answer if it came at once, or an empty optional while the popup is open. The
    // callback refers to a local of this lambda, so the done function of a popup opened through
    // show must not be called afterwards.
    const auto show = [&](const boost::json::value& args) {
        std::optional<CommandResult> answer;
        dispatchCommand("show_app_menu", args, CommandContext{window, state, trustedPage},
                        [&](CommandResult r) { answer = std::move(r); });
        return answer;
    };
    // Numbers go in as doubles, index included, so index 5 arrives as 5.0 and has to be accepted
    // as a whole number.
    const auto at = [](double index, double x, double y) {
        return boost::json::value(boost::json::object{{"index", index}, {"x", x}, {"y", y}});
    };

    auto early = show(at(0, 1, 1));
    // The next line dereferences the answer, so an empty one has to end the test here.
    ASSERT_TRUE(early);
    EXPECT_EQ(text(*early), "Menu unavailable") << "no menu before the first set_app_menu";

    ASSERT_EQ(text(call("set_app_menu", boost::json::object{{"spec", menuSpecJson(3)}})), "ok:null");
    struct Row {
        double index, x, y;
        const char* want;  // nullptr: the popup opens
    };
    // The installed menu has six entries, so index 5 is the last valid one and 6 the first
    // outside. The position 0, 0 is allowed, while a negative, infinite or NaN coordinate is
    // refused even though the index is good.
    const Row rows[] = {
        {5, 12.5, 32, nullptr},
        {0, 0, 0, nullptr},
        {6, 1, 1, "Menu unavailable"},
        {1, -1, 1, "Invalid menu request"},
        {1, 1, INFINITY, "Invalid menu request"},
        {1, NAN, 1, "Invalid menu request"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.index);
        // Drops the popup of the previous row without finishing it, so the count below concerns
        // this row alone.
        window->popups.clear();
        auto answer = show(at(r.index, r.x, r.y));
        if (r.want) {
            ASSERT_TRUE(answer);
            EXPECT_EQ(text(*answer), r.want);
            EXPECT_TRUE(window->popups.empty());
            // A refused row opened no popup, so there is nothing further to compare.
            continue;
        }
        EXPECT_FALSE(answer) << "the answer waits for the popup";
        ASSERT_EQ(window->popups.size(), 1u);
        // The table holds the index as a double and the window records a std::size_t, hence the
        // cast.
        EXPECT_EQ(window->popups[0].index, static_cast<std::size_t>(r.index));
        EXPECT_EQ(window->popups[0].x, r.x);
        EXPECT_EQ(window->popups[0].y, r.y);
    }

    // The answer comes from whichever thread closes the popup.
    std::optional<CommandResult> later;
    // Dispatched without show, because the answer arrives after the call and later must still
    // exist then.
    dispatchCommand("show_app_menu", at(2, 3, 4), CommandContext{window, state, trustedPage},
                    [&](CommandResult r) { later = std::move(r); });
    // The last row of the table was refused after the list was cleared, so this popup is the only
    // one in it.
    ASSERT_EQ(window->popups.size(), 1u);
    // The thread gets its own copy of done. Joining at once means that later has been written
    // before the test reads it, with no lock needed.
    std::thread([done = window->popups[0].done] { done(std::string("popup failed")); }).join();
    ASSERT_TRUE(later);
    // A string passed to done is an error, so it comes out without the "ok:" prefix.
    EXPECT_EQ(text(*later), "popup failed");
}

TEST_F(CommandTest, MenuActionsBecomePageEvents) {
    // The prefix is cut off, and the page sees just the rest as the event's detail.
    EXPECT_EQ(menuActionScript("zembu.toggleSidebar"),
              "window.dispatchEvent(new CustomEvent('zembu:menu-action', { detail: 'toggleSidebar' }));");
    // In turn: nothing after the prefix, a hyphen, a quote that would end the script's string
    // literal, no prefix, a prefix in the wrong case, a blank, and 41 characters where 40 are
    // allowed.
    for (const char* ignored : {"zembu.", "zembu.a-b", "zembu.x'y", "quit", "Zembu.toggle", "zembu.a b",
                                "zembu.0123456789012345678901234567890123456789x"}) {
        SCOPED_TRACE(ignored);
        EXPECT_FALSE(menuActionScript(ignored));
    }
    // Exactly 40 characters, the longest name that is still accepted.
    EXPECT_TRUE(menuActionScript("zembu.0123456789012345678901234567890123456789"));
}

TEST(Capabilities, EveryCommandButTheBootRetryNeedsItsGrant) {
    for (const char* command : {"clipboard_file", "clipboard_files", "imported_fonts", "persist_setting",
                                "restart_to_update", "reveal_path", "set_app_menu", "show_app_menu",
                                "titlebar_double_click", "titlebar_window_action"}) {
        // Builds the grant's name from the command's: "clipboard_file" becomes
        // "allow-clipboard_file" and, with the underscores replaced, "allow-clipboard-file".
        std::string allow = std::string("allow-") + command;
        std::replace(allow.begin(), allow.end(), '_', '-');
        SCOPED_TRACE(allow);
        // permissionRefusal gives a message when it refuses, so a false result means that the
        // command is allowed.
        EXPECT_FALSE(permissionRefusal(mainWindowCapability(), command, allow));
    }
    // With an empty permission name there is no grant to look up, and the command passes.
    EXPECT_FALSE(permissionRefusal(mainWindowCapability(), "retry_boot", ""));
    EXPECT_EQ(permissionRefusal(mainWindowCapability(), "open_anything", "allow-open-anything"),
              "Command open_anything is not allowed in the main window: allow-open-anything is not granted");

    // A small capability made for this test, so that the results do not depend on what the main
    // window is granted. reveal-path stands in both lists, set-app-menu in the allow list alone.
    constexpr std::array<std::string_view, 2> allow{"allow-reveal-path", "allow-set-app-menu"};
    constexpr std::array<std::string_view, 1> deny{"deny-reveal-path"};
    const Capability narrow{"main", allow, deny};
    EXPECT_TRUE(permissionRefusal(narrow, "reveal_path", "allow-reveal-path")) << "a deny wins over an allow";
    EXPECT_FALSE(permissionRefusal(narrow, "set_app_menu", "allow-set-app-menu"));
    // This command is in neither list: without an allow it is refused, even though nothing denies
    // it.
    EXPECT_TRUE(permissionRefusal(narrow, "show_app_menu", "allow-show-app-menu"));
}

}  // namespace
}  // namespace zembu::shell
