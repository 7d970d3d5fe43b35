/*
 * Follows a menu from the page's JSON to the window: decodeMenuSpec yields a MenuSpec or an error
 * text, validateMenuSpec checks its limits, buildAppMenu turns it into submenus, and
 * titlebarMenusScript hands their titles back to the page. The tests start from menuSpecJson,
 * whose argument is the number of sections, and change either the JSON or the decoded spec. An
 * item without a value is a separator throughout.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "command_fixture.hpp"
#include "shell/app/commands/menu_description.hpp"

namespace zembu::shell {
namespace {

using platform::BuiltinItem;
using platform::MenuItem;
using testing::menuSpecJson;

// A decoding error is reported as a failure that does not stop the test, and the caller goes on
// with an empty spec. The fatal ASSERT macros cannot be used here because they need a function
// returning void.
MenuSpec decoded(const boost::json::value& json) {
    auto spec = decodeMenuSpec(json);
    if (auto* what = std::get_if<std::string>(&spec)) {
        ADD_FAILURE() << *what;
        return {};
    }
    return std::get<MenuSpec>(spec);
}

// Returns an optional so that entries can stand next to std::nullopt, the separator, in one item
// list.
std::optional<MenuEntry> entry(std::string id, std::string label, std::optional<std::string> accelerator = {}) {
    return MenuEntry{std::move(id), std::move(label), std::move(accelerator)};
}

TEST(MenuSpec, ValidationLimits) {
    struct Row {
        const char* what;
        std::function<void(MenuSpec&)> change;
        const char* want;  // nullptr: valid
    };
    // Each row makes one change to a valid spec, and most limits are tested on both sides: 160 and
    // 161 bytes for labels, 64 and 65 for accelerators, 40 and 41 for section ids, 32 and 33
    // items, 4 and 5 sections. Growing the items adds separators, so those count towards the 32
    // too. An accelerator is checked for length but not for meaning, so "Hyper+Nope" passes.
    const Row rows[] = {
        {"as sent", [](MenuSpec&) {}, nullptr},
        {"empty quit label", [](MenuSpec& s) { s.labels.quit = ""; }, "Invalid menu labels"},
        {"fullScreen of 160 bytes", [](MenuSpec& s) { s.labels.fullScreen = std::string(160, 'x'); }, nullptr},
        {"services of 161 bytes", [](MenuSpec& s) { s.labels.services = std::string(161, 'x'); }, "Invalid menu labels"},
        {"settings accelerator of 64 bytes", [](MenuSpec& s) { s.settings.accelerator = std::string(64, 'x'); }, nullptr},
        {"settings accelerator of 65 bytes", [](MenuSpec& s) { s.settings.accelerator = std::string(65, 'x'); },
         "Invalid menu labels"},
        {"settings id with a dot", [](MenuSpec& s) { s.settings.id = "open.settings"; }, "Invalid menu labels"},
        {"settings without label", [](MenuSpec& s) { s.settings.label = ""; }, "Invalid menu labels"},
        {"four sections", [](MenuSpec& s) { s.sections.resize(4, s.sections[0]); }, nullptr},
        {"five valid sections", [](MenuSpec& s) { s.sections.resize(5, s.sections[0]); }, "Too many menu sections"},
        {"five sections and a bad label", [](MenuSpec& s) {
             // Both the section count and a label are wrong here; the expected answer fixes that
             // labels are checked first.
             s.sections.resize(5, s.sections[0]);
             s.labels.quit = "";
         },
         "Invalid menu labels"},
        {"no sections", [](MenuSpec& s) { s.sections.clear(); }, nullptr},
        {"32 items", [](MenuSpec& s) { s.sections[0].items.resize(32); }, nullptr},
        {"33 items", [](MenuSpec& s) { s.sections[0].items.resize(33); }, "Invalid menu section"},
        {"title of 161 bytes", [](MenuSpec& s) { s.sections[1].title = std::string(161, 't'); }, "Invalid menu section"},
        {"empty title", [](MenuSpec& s) { s.sections[1].title = ""; }, "Invalid menu section"},
        {"section id with -", [](MenuSpec& s) { s.sections[2].id = "go-to"; }, "Invalid menu section"},
        {"section id of 40", [](MenuSpec& s) { s.sections[2].id = std::string(40, '9'); }, nullptr},
        {"section id of 41", [](MenuSpec& s) { s.sections[2].id = std::string(41, '9'); }, "Invalid menu section"},
        {"non-ASCII item id", [](MenuSpec& s) { s.sections[0].items[0]->id = "n\xc3\xa9w"; }, "Invalid menu section"},
        {"empty item id", [](MenuSpec& s) { s.sections[0].items[0]->id = ""; }, "Invalid menu section"},
        {"item label of 161", [](MenuSpec& s) { s.sections[0].items[2]->label = std::string(161, 'l'); },
         "Invalid menu section"},
        {"item accelerator of 65", [](MenuSpec& s) { s.sections[0].items[2]->accelerator = std::string(65, 'a'); },
         "Invalid menu section"},
        {"unparsable accelerator", [](MenuSpec& s) { s.sections[0].items[2]->accelerator = "Hyper+Nope"; }, nullptr},
        {"only separators", [](MenuSpec& s) { s.sections[0].items = {std::nullopt, std::nullopt}; }, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Decoded afresh for each row, so one row's change cannot reach the next.
        MenuSpec spec = decoded(menuSpecJson(3));
        r.change(spec);
        EXPECT_EQ(validateMenuSpec(spec), r.want ? std::optional<std::string>(r.want) : std::nullopt);
    }
}

TEST(MenuSpec, DecodingIgnoresUnknownMembersAndReadsNullAccelerators) {
    auto json = menuSpecJson(1);
    json["extra"] = 1;
    json["labels"].as_object()["unknown"] = true;
    // A null accelerator must read the same as an absent one, not as an error.
    json["settings"].as_object()["accelerator"] = nullptr;
    json["sections"].as_array()[0].as_object()["items"].as_array()[2].as_object()["icon"] = "x";
    const MenuSpec spec = decoded(json);
    EXPECT_FALSE(spec.settings.accelerator);
    EXPECT_EQ(spec.labels.quit, "quit label");
    ASSERT_EQ(spec.sections.size(), 1u);
    ASSERT_EQ(spec.sections[0].items.size(), 3u);
    EXPECT_EQ(spec.sections[0].items[0]->accelerator, "CmdOrCtrl+T");
    // The second item is null in the JSON and becomes a separator, an optional without a value.
    EXPECT_FALSE(spec.sections[0].items[1]);
    EXPECT_FALSE(spec.sections[0].items[2]->accelerator);
}

// Turns an item into one line so that whole menus compare as lists of strings. An empty
// accelerator means none and adds nothing, and a builtin shows just its label, so which builtin it
// is has to be checked separately.
std::string describe(const MenuItem& item) {
    switch (item.kind) {
        case MenuItem::Kind::separator: return "-";
        case MenuItem::Kind::builtin: return "builtin " + item.label;
        case MenuItem::Kind::action:
            return item.id + " " + item.label + (item.accelerator.empty() ? "" : " " + item.accelerator);
    }
    // Reached only if kind holds none of the listed values; the switch covers them without a
    // default.
    return "?";
}

TEST(MenuSpec, TheBuiltMenuLeavesOutMacOsItems) {
    MenuSpec spec = decoded(menuSpecJson(3));
    // The last entry's accelerator passes validation but cannot be parsed: the built item is kept
    // and loses the accelerator.
    spec.sections[0].items = {entry("newTab", "New Tab", "CmdOrCtrl+T"), std::nullopt,
                              entry("weird", "Weird", "Hyper+Nope")};
    spec.sections[2].id = "View";  // only "view" exactly gets Full Screen
    const auto menu = buildAppMenu(spec);

    // Six submenus: the application's own, the edit menu, the three sections of the spec, and the
    // window menu.
    ASSERT_EQ(menu.size(), 6u);
    std::vector<std::vector<std::string>> got;
    for (const auto& submenu : menu) {
        got.emplace_back();
        for (const auto& item : submenu.items) got.back().push_back(describe(item));
    }
    // Action ids gain the prefix "zembu.", so "newTab" becomes "zembu.newTab". The second section
    // ends with a separator and Full Screen; the third, renamed to "View", does not.
    const std::vector<std::vector<std::string>> want{
        {"builtin about label", "-", "zembu.settings Settings CmdOrCtrl+,", "-", "builtin quit label"},
        {"builtin undo label", "builtin redo label", "-", "builtin cut label", "builtin copy label",
         "builtin paste label", "builtin selectAll label"},
        {"zembu.newTab New Tab CmdOrCtrl+T", "-", "zembu.weird Weird"},
        {"zembu.new1 New CmdOrCtrl+T", "-", "zembu.close1 Close", "-", "builtin fullScreen label"},
        {"zembu.new2 New CmdOrCtrl+T", "-", "zembu.close2 Close"},
        {"builtin minimize label", "builtin zoom label"},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(menu[0].title, "Zembu");
    // The labels compared above would still match if a label sat on the wrong builtin, so the
    // builtins themselves are checked here.
    EXPECT_EQ(menu[0].items[0].builtin, BuiltinItem::about);
    EXPECT_EQ(menu[3].items.back().builtin, BuiltinItem::fullScreen);
    EXPECT_EQ(menu[5].items[1].builtin, BuiltinItem::zoom);
}

TEST(MenuSpec, TitlesReachThePageAsJson) {
    MenuSpec spec = decoded(menuSpecJson(1));
    // The literal is split because a hex escape takes every hex digit that follows: the d of
    // "dition" would otherwise be read as part of \x89.
    spec.labels.edit = "\xc3\x89" "dition \"</script>\u2028";
    const std::string script = titlebarMenusScript(buildAppMenu(spec));
    const std::string_view head = "window.__zembuSetTitlebarMenus?.(";
    ASSERT_TRUE(script.starts_with(head));
    ASSERT_TRUE(script.ends_with(")"));
    // What lies between the opening of the call and its last parenthesis is the argument, and it
    // must parse as JSON.
    const auto titles = boost::json::parse(std::string_view(script).substr(head.size(), script.size() - head.size() - 1));
    EXPECT_EQ(titles, (boost::json::array{"Zembu", spec.labels.edit, "File", "Window"}));
    // A raw "</" could end a script element that holds this text, so the title's "</script>" must
    // arrive escaped and still parse back unchanged.
    EXPECT_EQ(script.find("</"), std::string::npos);
}

}  // namespace
}  // namespace zembu::shell
