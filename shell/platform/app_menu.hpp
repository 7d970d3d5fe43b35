#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::shell::platform {

// Items whose action the window shell provides itself.
enum class BuiltinItem {
    about,
    services,
    hide,
    hideOthers,
    showAll,
    quit,
    undo,
    redo,
    cut,
    copy,
    paste,
    selectAll,
    minimize,
    zoom,
    fullScreen,
};

struct MenuItem {
    enum class Kind { action, builtin, separator };
    Kind kind = Kind::separator;
    // action: the identifier reported when chosen ("zembu." + the page's id).
    std::string id;
    std::string label;
    // action: the page's accelerator text ("CmdOrCtrl+Shift+T"); empty for none.
    std::string accelerator;
    BuiltinItem builtin = BuiltinItem::about;
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

// The application menu: its top-level submenus in order.
using AppMenu = std::vector<Submenu>;

// The page's accelerator syntax ("CmdOrCtrl+Shift+T", "Alt+F4", "Ctrl+=")
// as a GTK accelerator ("<Primary><Shift>t"); nullopt when it does not parse.
std::optional<std::string> gtkAccelerator(std::string_view accelerator);

}  // namespace zembu::shell::platform
