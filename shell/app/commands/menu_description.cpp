/*
 * Carries the application menu from the page's JSON to the native menu, and menu clicks back to
 * the page as script. Decoding checks only the shape and types of the record; validation then
 * applies the size, count and character limits, and must pass before the menu is built. Building
 * adds the fixed submenus around the page's sections and prefixes each action's id. The click
 * script strips that prefix again and accepts only ids that meet the same character rule.
 */
#include "shell/app/commands/menu_description.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "shell/app/commands/script_json.hpp"
#include "common/or_error.hpp"

namespace zembu::shell {

namespace {

using platform::BuiltinItem;
using platform::MenuItem;
using platform::Submenu;

// The limits count bytes of the stored string, so a label with non-ASCII characters reaches its
// limit in fewer characters.
constexpr std::size_t maxLabelBytes = 160;
constexpr std::size_t maxIdBytes = 40;
constexpr std::size_t maxAcceleratorBytes = 64;
constexpr std::size_t maxSections = 4;
constexpr std::size_t maxSectionItems = 32;

// A decoding failure: what was expected, and where.
struct Expected {
    std::string text;
};

using Path = std::string;

// Joins a member to the path used in error texts: "sections[0]" and "title" give
// "sections[0].title", while an empty path gives the bare member name.
std::string at(const Path& path, std::string_view member) { return path.empty() ? std::string(member) : path + "." + std::string(member); }

// A missing member and one of the wrong type get the same error. An empty string is accepted here
// and left to validateMenuSpec.
std::variant<std::string, Expected> stringMember(const boost::json::object& o, std::string_view name, const Path& path) {
    const auto* v = o.if_contains(name);
    if (!v || !v->is_string()) return Expected{"a string at " + at(path, name)};
    return std::string(v->get_string());
}

// Absent and null both mean no value; another non-string type is still an error, so a mistyped
// shortcut is reported and not silently lost.
std::variant<std::optional<std::string>, Expected> optionalStringMember(const boost::json::object& o, std::string_view name,
                                                                        const Path& path) {
    const auto* v = o.if_contains(name);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return Expected{"a string or null at " + at(path, name)};
    return std::optional<std::string>(std::string(v->get_string()));
}

// Folds a missing member and a non-object into one null pointer, so callers need a single test.
const boost::json::object* objectAt(const boost::json::value* v) { return v ? v->if_object() : nullptr; }

// Takes a pointer because the settings entry may be absent altogether, which then reads as "an
// object at settings".
std::variant<MenuEntry, Expected> decodeEntry(const boost::json::value* json, const Path& path) {
    const auto* o = objectAt(json);
    if (!o) return Expected{"an object at " + path};
    MenuEntry entry;
    auto id = stringMember(*o, "id", path);
    if (auto* e = std::get_if<Expected>(&id)) return *e;
    auto label = stringMember(*o, "label", path);
    if (auto* e = std::get_if<Expected>(&label)) return *e;
    auto accelerator = optionalStringMember(*o, "accelerator", path);
    if (auto* e = std::get_if<Expected>(&accelerator)) return *e;
    return MenuEntry{std::move(std::get<std::string>(id)), std::move(std::get<std::string>(label)),
                     std::move(std::get<std::optional<std::string>>(accelerator))};
}

std::variant<MenuSection, Expected> decodeSection(const boost::json::value& json, const Path& path) {
    const auto* o = json.if_object();
    if (!o) return Expected{"an object at " + path};
    MenuSection section;
    auto id = stringMember(*o, "id", path);
    if (auto* e = std::get_if<Expected>(&id)) return *e;
    auto title = stringMember(*o, "title", path);
    if (auto* e = std::get_if<Expected>(&title)) return *e;
    section.id = std::move(std::get<std::string>(id));
    section.title = std::move(std::get<std::string>(title));
    const auto* items = o->if_contains("items");
    if (!items || !items->is_array()) return Expected{"an array at " + at(path, "items")};
    for (std::size_t i = 0; i < items->get_array().size(); ++i) {
        const auto& item = items->get_array()[i];
        if (item.is_null()) {
            // A null item stands for a separator and is kept as an empty optional, which
            // buildAppMenu turns into a separator item.
            section.items.emplace_back();
            continue;
        }
        // The index goes into the path, so a bad label in the second section's third item reads "a
        // string at sections[1].items[2].label".
        auto entry = decodeEntry(&item, at(path, "items[" + std::to_string(i) + "]"));
        if (auto* e = std::get_if<Expected>(&entry)) return *e;
        section.items.emplace_back(std::move(std::get<MenuEntry>(entry)));
    }
    return section;
}

// Only ASCII letters and digits pass, with no quote, backslash or hyphen. menuActionScript puts
// ids into script text unescaped, so widening this set means adding escaping there.
bool validId(std::string_view id) {
    return !id.empty() && id.size() <= maxIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

bool validLabel(std::string_view label) { return !label.empty() && label.size() <= maxLabelBytes; }

// The shortcut is limited only in length here; whether it can be parsed is settled in action(),
// where a bad one does not reject the menu.
bool validEntry(const MenuEntry& e) {
    return validId(e.id) && validLabel(e.label) && (!e.accelerator || e.accelerator->size() <= maxAcceleratorBytes);
}

// SystemLabels' members by their names in the page's record.
constexpr std::array<std::pair<std::string_view, std::string SystemLabels::*>, 17> labelMembers{{
    {"about", &SystemLabels::about},         {"services", &SystemLabels::services},
    {"hide", &SystemLabels::hide},           {"hideOthers", &SystemLabels::hideOthers},
    {"showAll", &SystemLabels::showAll},     {"quit", &SystemLabels::quit},
    {"edit", &SystemLabels::edit},           {"undo", &SystemLabels::undo},
    {"redo", &SystemLabels::redo},           {"cut", &SystemLabels::cut},
    {"copy", &SystemLabels::copy},           {"paste", &SystemLabels::paste},
    {"selectAll", &SystemLabels::selectAll}, {"window", &SystemLabels::window},
    {"minimize", &SystemLabels::minimize},   {"zoom", &SystemLabels::zoom},
    {"fullScreen", &SystemLabels::fullScreen},
}};

MenuItem builtin(BuiltinItem which, const std::string& label) {
    return MenuItem{.kind = MenuItem::Kind::builtin, .label = label, .builtin = which};
}

MenuItem separator() { return MenuItem{.kind = MenuItem::Kind::separator}; }

// The prefix sets page-defined items apart from other item ids, and menuActionScript requires it
// before it reports a click.
MenuItem action(const MenuEntry& e) {
    // A shortcut the menu cannot parse is dropped; the item stays.
    std::string accelerator;
    // gtkAccelerator serves only as a test here; the menu item keeps the page's own spelling of
    // the shortcut.
    if (e.accelerator && platform::gtkAccelerator(*e.accelerator)) accelerator = *e.accelerator;
    return MenuItem{.kind = MenuItem::Kind::action,
                    .id = std::string(menuItemPrefix) + e.id,
                    .label = e.label,
                    .accelerator = std::move(accelerator)};
}

}  // namespace

// Members are read in a fixed order, labels, settings, then sections, and the first problem is
// returned. The error is only the expected form, such as "an array at sections", because
// decodeCommandArgs adds the argument and command names.
OrError<MenuSpec> decodeMenuSpec(const boost::json::value& json) {
    const auto* o = json.if_object();
    if (!o) return std::string("an object");
    MenuSpec spec;

    const auto* labels = objectAt(o->if_contains("labels"));
    if (!labels) return std::string("an object at labels");
    // Every label in the table is required, and one left out fails the whole record. A label added
    // to the table is decoded here and validated below without further code.
    for (const auto& [name, member] : labelMembers) {
        auto label = stringMember(*labels, name, "labels");
        if (auto* e = std::get_if<Expected>(&label)) return e->text;
        spec.labels.*member = std::move(std::get<std::string>(label));
    }

    auto settings = decodeEntry(o->if_contains("settings"), "settings");
    if (auto* e = std::get_if<Expected>(&settings)) return e->text;
    spec.settings = std::move(std::get<MenuEntry>(settings));

    const auto* sections = o->if_contains("sections");
    if (!sections || !sections->is_array()) return std::string("an array at sections");
    for (std::size_t i = 0; i < sections->get_array().size(); ++i) {
        auto section = decodeSection(sections->get_array()[i], "sections[" + std::to_string(i) + "]");
        if (auto* e = std::get_if<Expected>(&section)) return e->text;
        spec.sections.push_back(std::move(std::get<MenuSection>(section)));
    }
    return spec;
}

// Expects a decoded record and returns the first broken limit, or nullopt. An empty section list
// is valid, as is a section without items.
std::optional<std::string> validateMenuSpec(const MenuSpec& spec) {
    for (const auto& [name, member] : labelMembers)
        if (!validLabel(spec.labels.*member)) return std::string("Invalid menu labels");
    if (!validEntry(spec.settings)) return std::string("Invalid menu labels");
    if (spec.sections.size() > maxSections) return std::string("Too many menu sections");
    for (const auto& section : spec.sections) {
        // Separators count towards the item limit too, since they occupy places in the same list.
        if (!validId(section.id) || !validLabel(section.title) || section.items.size() > maxSectionItems)
            return std::string("Invalid menu section");
        for (const auto& item : section.items)
            if (item && !validEntry(*item)) return std::string("Invalid menu section");
    }
    return std::nullopt;
}

// The order is product, edit, the page's sections, then window, so two sections give five submenus
// and the first section has index 2. showAppMenu's index counts in this order, so moving a submenu
// changes what the page opens.
platform::AppMenu buildAppMenu(const MenuSpec& spec) {
    const SystemLabels& l = spec.labels;
    platform::AppMenu menu;
    menu.push_back(Submenu{std::string(productName),
                           {builtin(BuiltinItem::about, l.about), separator(), action(spec.settings), separator(),
                            builtin(BuiltinItem::quit, l.quit)}});
    menu.push_back(Submenu{l.edit,
                           {builtin(BuiltinItem::undo, l.undo), builtin(BuiltinItem::redo, l.redo), separator(),
                            builtin(BuiltinItem::cut, l.cut), builtin(BuiltinItem::copy, l.copy),
                            builtin(BuiltinItem::paste, l.paste), builtin(BuiltinItem::selectAll, l.selectAll)}});
    for (const auto& section : spec.sections) {
        Submenu submenu{section.title, {}};
        for (const auto& item : section.items) submenu.items.push_back(item ? action(*item) : separator());
        // The section with this id also gets the full screen item, after a separator. These two
        // come on top of the validated limit, so a full section of 32 items ends up with 34.
        if (section.id == "view") {
            submenu.items.push_back(separator());
            submenu.items.push_back(builtin(BuiltinItem::fullScreen, l.fullScreen));
        }
        menu.push_back(std::move(submenu));
    }
    menu.push_back(Submenu{l.window, {builtin(BuiltinItem::minimize, l.minimize), builtin(BuiltinItem::zoom, l.zoom)}});
    return menu;
}

// Sends only the titles, in menu order, so a title's position is the index showAppMenu expects.
// The optional call does nothing on a page that has not defined the function.
std::string titlebarMenusScript(const platform::AppMenu& menu) {
    boost::json::array titles;
    for (const auto& submenu : menu) titles.emplace_back(submenu.title);
    return "window.__zembuSetTitlebarMenus?.(" + scriptJson(titles) + ")";
}

std::optional<std::string> menuActionScript(std::string_view itemId) {
    // An item id without the prefix is not one of the page's actions, so there is no event to
    // send.
    if (!itemId.starts_with(menuItemPrefix)) return std::nullopt;
    const std::string_view id = itemId.substr(menuItemPrefix.size());
    // Checked again because the id arrives here as plain text, with nothing to show that it came
    // from a validated menu.
    if (!validId(id)) return std::nullopt;
    // validId leaves nothing that needs escaping between the quotes.
    return "window.dispatchEvent(new CustomEvent('zembu:menu-action', { detail: '" + std::string(id) + "' }));";
}

}  // namespace zembu::shell
