/*
 * Carries out the application's requests on a GTK window and its WebKit view. Page loads, showing,
 * events and scripts go through runOnUi and test the shared alive flag when they run; window
 * actions, menus and state pushes act directly, so their callers must be on the UI thread. Events
 * raised during a page load wait in pending_ until loaded() runs them. A chosen menu item leads to
 * the menuItem callback or to a built-in action.
 */
#include "shell/platform/gtk_main_window.hpp"

#include <boost/json.hpp>

#include "shell/platform/gtk_ui.hpp"

namespace zembu::shell::platform {

namespace {

// What a menu item does when chosen; freed with the item.
struct MenuAction {
    GtkMainWindow* owner;
    // A copy, because the menu passed to setAppMenu need not outlive that call.
    MenuItem item;
};

}  // namespace

std::optional<std::string> GtkMainWindow::navigate(const std::string& url) {
    // The lambda holds its own reference to the flag, so it can test it without touching this
    // object, which may be gone by then. The nullopt returned below says nothing about whether the
    // page loads.
    runOnUi([this, url, alive = alive_] {
        if (*alive) webkit_web_view_load_uri(view_, url.c_str());
    });
    return std::nullopt;
}

void GtkMainWindow::show() {
    runOnUi([this, alive = alive_] {
        if (!*alive) return;
        gtk_widget_show_all(GTK_WIDGET(window_));
        gtk_window_present(window_);
    });
}

void GtkMainWindow::emit(const std::string& event, const std::string& payloadJson) {
    // The event name is serialized into a quoted, escaped literal, but the payload is pasted in
    // unchanged and must already be valid JSON. Event "tick" with payload {"n":1} ends as new
    // CustomEvent("tick", { detail: {"n":1} }).
    std::string script = "window.dispatchEvent(new CustomEvent(" +
                         boost::json::serialize(boost::json::string(event)) + ", { detail: " + payloadJson + " }));";
    runOnUi([this, script, alive = alive_] {
        if (!*alive) return;
        // An event sent while a page loads would reach the page being
        // replaced; hold it until the new one has finished loading.
        if (webkit_web_view_is_loading(view_)) {
            pending_.push_back(script);
            return;
        }
        run(script);
    });
}

// Unlike emit, this does not wait for a loading page, so the script may run in the page being
// replaced.
void GtkMainWindow::evaluate(const std::string& script) {
    runOnUi([this, script, alive = alive_] {
        if (*alive) run(script);
    });
}

std::optional<std::string> GtkMainWindow::windowAction(WindowAction action) {
    if (!*alive_) return "The window is closed";
    switch (action) {
        case WindowAction::minimize: gtk_window_iconify(window_); break;
        case WindowAction::toggleMaximize:
            if (gtk_window_is_maximized(window_))
                gtk_window_unmaximize(window_);
            else
                gtk_window_maximize(window_);
            break;
        // Closing is left to the application's quit callback, which must be set, since calling an
        // empty std::function throws.
        case WindowAction::close: callbacks_.quit(); break;
    }
    return std::nullopt;
}

void GtkMainWindow::setAppMenu(const AppMenu& menu) {
    // The old menus go first, so an index given to popupAppMenu refers to the latest menu set.
    dropMenus();
    for (const Submenu& sub : menu) menus_.push_back(buildMenu(sub));
}

// On success, done receives nullopt when the menu closes, whether or not an item was chosen; the
// choice itself arrives through the item's own activate handler. An error text means the menu did
// not open.
void GtkMainWindow::popupAppMenu(std::size_t index, double x, double y,
                                 std::function<void(std::optional<std::string>)> done) {
    if (!*alive_ || index >= menus_.size()) return done("Menu unavailable");
    GtkMenu* menu = GTK_MENU(menus_[index]);
    // This is null until the view has been realized, and the popup has nothing to be placed
    // against.
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view_));
    if (!target) return done("Menu unavailable");
    // Page points are CSS pixels; the view may be zoomed.
    const double zoom = webkit_web_view_get_zoom_level(view_);
    // At a zoom of 1.5, page point (100, 40) becomes a one-pixel rectangle at (150, 60).
    GdkRectangle at{static_cast<int>(x * zoom), static_cast<int>(y * zoom), 1, 1};
    // On the heap because the menu stays open after this function returns. Either the deactivate
    // handler or the failure branch below frees it.
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
    // "deactivate" comes once the popup is gone, chosen or dismissed.
    gulong id = g_signal_connect_data(
        menu, "deactivate",
        G_CALLBACK(+[](GtkMenuShell* shell, gpointer data) {
            auto* fn = static_cast<std::function<void(std::optional<std::string>)>*>(data);
            // The menu is reused for later popups, so the handler must go before its data is
            // freed; otherwise the next deactivate would call through a dangling pointer.
            g_signal_handlers_disconnect_by_data(shell, data);
            auto call = std::move(*fn);
            delete fn;
            call(std::nullopt);
        }),
        pending, nullptr, G_CONNECT_DEFAULT);
    gtk_menu_popup_at_rect(menu, target, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    // The popup call returns no status, so visibility is how a failure to open is noticed.
    if (!gtk_widget_get_visible(GTK_WIDGET(menu))) {
        g_signal_handler_disconnect(menu, id);
        auto call = std::move(*pending);
        delete pending;
        call("The menu could not be shown");
    }
}

std::optional<std::string> GtkMainWindow::revealItem(const std::filesystem::path& item) {
    return showItemInFolder(item);
}

void GtkMainWindow::loaded() {
    // Taking the list out first leaves pending_ empty for new events, and the held ones run in the
    // order they were emitted.
    auto scripts = std::move(pending_);
    pending_.clear();
    for (const auto& s : scripts) run(s);
}

void GtkMainWindow::pushWindowState() {
    if (!*alive_) return;
    // Before the window is realized there is no GdkWindow, and it counts as not full screen.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    const bool fullscreen = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    const bool maximized = gtk_window_is_maximized(window_);
    // The optional call makes this do nothing on a page that has not defined the function.
    run(std::string("window.__zembuSetMaximized?.(") + (maximized ? "true" : "false") + ");");
    run(std::string("document.documentElement.classList.toggle('zembu-fullscreen', ") +
        (fullscreen ? "true" : "false") + ");");
}

// Clearing the flag turns calls still queued into no-ops. The destructor does not clear it, so
// this has to run before the object is destroyed.
void GtkMainWindow::closed() {
    *alive_ = false;
    dropMenus();
}

std::optional<std::string> GtkMainWindow::showItemInFolder(const std::filesystem::path& item) {
    g_autoptr(GError) error = nullptr;
    // The conversion needs an absolute path; a relative one fails here and its message is
    // returned.
    g_autofree char* uri = g_filename_to_uri(item.c_str(), nullptr, &error);
    if (!uri) return std::string(error->message);
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&items, "s", uri);
        // Waits up to five seconds for the file manager. No reply, like no bus, leads on to
        // opening the parent folder.
        g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (answer) return std::nullopt;
    }
    // GLib requires the error to be null before it is passed on again, and only the fallback's
    // failure is reported.
    g_clear_error(&error);
    g_autofree char* folder = g_filename_to_uri(item.parent_path().c_str(), nullptr, &error);
    if (folder && g_app_info_launch_default_for_uri(folder, nullptr, &error)) return std::nullopt;
    return std::string(error ? error->message : "cannot open the folder");
}

void GtkMainWindow::run(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkMainWindow::dropMenus() {
    for (GtkWidget* m : menus_) {
        // Destroying the menu also destroys its items, which frees their MenuAction data; the
        // unref then gives back the reference taken in buildMenu.
        gtk_widget_destroy(m);
        g_object_unref(m);
    }
    menus_.clear();
}

GtkWidget* GtkMainWindow::buildMenu(const Submenu& sub) {
    GtkWidget* menu = gtk_menu_new();
    // Turns the floating reference into one held by menus_, so the pointer stays valid until
    // dropMenus releases it.
    g_object_ref_sink(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(view_), nullptr);
    for (const MenuItem& item : sub.items) {
        GtkWidget* widget = nullptr;
        if (item.kind == MenuItem::Kind::separator) {
            widget = gtk_separator_menu_item_new();
        } else {
            if (item.kind == MenuItem::Kind::builtin && !shownOnLinux(item.builtin)) continue;
            widget = gtk_menu_item_new_with_label(item.label.c_str());
            if (auto accel = gtkAccelerator(item.accelerator); accel && !item.accelerator.empty()) {
                guint key = 0;
                GdkModifierType mods{};
                // Key stays 0 when GTK cannot read the text, and the item then shows no shortcut.
                gtk_accelerator_parse(accel->c_str(), &key, &mods);
                // Shown only; the page handles its own shortcuts.
                if (key != 0)
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), key, mods);
            }
            g_signal_connect_data(widget, "activate", G_CALLBACK(onMenuActivate), new MenuAction{this, item},
                                  [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); },
                                  G_CONNECT_DEFAULT);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        gtk_widget_show(widget);
    }
    return menu;
}

bool GtkMainWindow::shownOnLinux(BuiltinItem b) {
    return b != BuiltinItem::services && b != BuiltinItem::hide && b != BuiltinItem::hideOthers &&
           b != BuiltinItem::showAll;
}

void GtkMainWindow::onMenuActivate(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<MenuAction*>(data);
    GtkMainWindow* self = action->owner;
    if (!*self->alive_) return;
    if (action->item.kind == MenuItem::Kind::action) {
        if (self->callbacks_.menuItem) self->callbacks_.menuItem(action->item.id);
        return;
    }
    self->runBuiltin(action->item.builtin);
}

void GtkMainWindow::runBuiltin(BuiltinItem b) {
    // WebKit applies these commands to the view's current focus and selection.
    auto edit = [this](const char* command) { webkit_web_view_execute_editing_command(view_, command); };
    switch (b) {
        case BuiltinItem::about:
            gtk_show_about_dialog(window_, "program-name", callbacks_.appName.c_str(), "version",
                                  callbacks_.appVersion.c_str(), "logo-icon-name", "utilities-terminal", nullptr);
            break;
        case BuiltinItem::quit: callbacks_.quit(); break;
        case BuiltinItem::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case BuiltinItem::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case BuiltinItem::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case BuiltinItem::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case BuiltinItem::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case BuiltinItem::selectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case BuiltinItem::minimize: windowAction(WindowAction::minimize); break;
        case BuiltinItem::zoom: windowAction(WindowAction::toggleMaximize); break;
        case BuiltinItem::fullScreen: {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
            // Full screen is read from the window's actual state, so the item toggles correctly
            // even if the window manager changed it.
            if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
                gtk_window_unfullscreen(window_);
            else
                gtk_window_fullscreen(window_);
            break;
        }
        // buildMenu leaves these items out; they are listed so that the switch names every
        // BuiltinItem.
        case BuiltinItem::services:
        case BuiltinItem::hide:
        case BuiltinItem::hideOthers:
        case BuiltinItem::showAll: break;
    }
}

}  // namespace zembu::shell::platform
