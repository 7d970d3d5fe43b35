#pragma once
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/platform/app_menu.hpp"
#include "common/or_error.hpp"

namespace zembu::shell {

inline constexpr std::string_view productName = "Zembu";
// The native identifier of every page-defined item starts so.
inline constexpr std::string_view menuItemPrefix = "zembu.";

// The page's menu description, as set_app_menu receives it.
struct MenuEntry {
    std::string id;
    std::string label;
    std::optional<std::string> accelerator;
};

struct MenuSection {
    std::string id;
    std::string title;
    std::vector<std::optional<MenuEntry>> items;  // nullopt: a separator
};

struct SystemLabels {
    std::string about, services, hide, hideOthers, showAll, quit, edit, undo, redo, cut, copy, paste, selectAll, window,
        minimize, zoom, fullScreen;
};

struct MenuSpec {
    SystemLabels labels;
    MenuEntry settings;
    std::vector<MenuSection> sections;
};

// Reads the record's members by type (members it does not name are
// ignored), or says what was expected where: "a string at labels.quit".
OrError<MenuSpec> decodeMenuSpec(const boost::json::value& json);

// The limits on lengths and counts: nullopt, or "Invalid menu labels",
// "Too many menu sections", "Invalid menu section".
std::optional<std::string> validateMenuSpec(const MenuSpec& spec);

// The application menu of a valid description, as this platform shows it: no
// Services, Hide, Hide Others or Show All, which are macOS's own.
platform::AppMenu buildAppMenu(const MenuSpec& spec);

// Tells the page's title bar the top-level titles, in order.
std::string titlebarMenusScript(const platform::AppMenu& menu);

// The page event for a chosen item, when `itemId` is "zembu." and 1 to 40
// ASCII letters and digits; nullopt for everything else (built-in items).
std::optional<std::string> menuActionScript(std::string_view itemId);

}  // namespace zembu::shell
