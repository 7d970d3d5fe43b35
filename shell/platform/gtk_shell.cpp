#include "shell/platform/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/json.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/platform/reveal_path.hpp"
#include "shell/platform/window_placement.hpp"
#include "shell/platform/window_state.hpp"

namespace zembu::shell::platform {

namespace {

constexpr const char* appId = "dev.zembu.desktop";
constexpr const char* windowLabel = "main";
constexpr const char* ipcHandlerName = "zembu";
// The message handler lives in a script world of its own, so page scripts
// (and framed pages) never reach it directly: only the bridge script below,
// which reports its own frame's address, posts to it.
constexpr const char* ipcWorld = "zembu-ipc";

// The page's IPC entry point, in every frame. Calls cross to the bridge in the
// private world as DOM events carrying JSON text. Rejections carry the plain
// error string, as the command surface promises.
constexpr const char* ipcPageScript = R"JS((() => {
  if (window.__ZEMBU_IPC__) return;
  const pending = new Map();
  let next = 1;
  document.addEventListener("zembu-ipc-response", (event) => {
    let answer;
    try { answer = JSON.parse(String(event.detail)); } catch (_) { return; }
    const call = answer && pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value); else call.reject(String(answer.value));
  });
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = next++;
    let detail;
    try {
      detail = JSON.stringify({ id, name: String(name), args: args === undefined ? {} : args });
    } catch (error) {
      reject(String(error));
      return;
    }
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent("zembu-ipc-request", { detail }));
  });
  Object.defineProperty(window, "__ZEMBU_IPC__", { value: Object.freeze({ invoke }), enumerable: false });
})();)JS";

constexpr const char* ipcBridgeScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.zembu;
  if (!handler) return;
  document.addEventListener("zembu-ipc-request", (event) => {
    let call;
    try { call = JSON.parse(String(event.detail)); } catch (_) { return; }
    if (!call || typeof call.id !== "number") return;
    const answer = (ok, value) => document.dispatchEvent(
      new CustomEvent("zembu-ipc-response", { detail: JSON.stringify({ id: call.id, ok, value }) }));
    handler.postMessage({ name: String(call.name), args: call.args === undefined ? {} : call.args,
                          frameUrl: String(location.href), top: window === window.top })
      .then((value) => answer(true, value === undefined ? null : value),
            (error) => answer(false, error && typeof error.message === "string" ? error.message : String(error)));
  });
})();)JS";

void runOnUi(std::function<void()> fn) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The origin of an address ("scheme://host:port", with the scheme's default
// port), or empty when it does not parse.
std::string originOf(const char* url) {
    if (!url) return {};
    g_autoptr(GUri) parsed = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return {};
    std::string scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
    int port = g_uri_get_port(parsed);
    if (port < 0) port = scheme == "https" || scheme == "wss" ? 443 : scheme == "http" || scheme == "ws" ? 80 : 0;
    const char* host = g_uri_get_host(parsed);
    return scheme + "://" + (host ? host : "") + ":" + std::to_string(port);
}

bool isWebScheme(const char* url) {
    g_autofree char* scheme = url ? g_uri_parse_scheme(url) : nullptr;
    return scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
}

// What a menu item does when chosen; freed with the item.
struct MenuAction {
    class GtkMainWindow* owner;
    MenuItem item;
};

// The window as the application sees it. Widgets are touched only on the UI
// thread; once the window is gone, late calls do nothing.
class GtkMainWindow final : public MainWindow {
public:
    struct Callbacks {
        std::function<void()> quit;
        std::function<void(std::string_view)> menuItem;
        std::string appName;
        std::string appVersion;
    };

    GtkMainWindow(GtkWindow* window, WebKitWebView* view, Callbacks callbacks)
        : window_(window), view_(view), callbacks_(std::move(callbacks)) {}

    ~GtkMainWindow() override { dropMenus(); }

    std::optional<std::string> navigate(const std::string& url) override {
        runOnUi([this, url, alive = alive_] {
            if (*alive) webkit_web_view_load_uri(view_, url.c_str());
        });
        return std::nullopt;
    }

    void show() override {
        runOnUi([this, alive = alive_] {
            if (!*alive) return;
            gtk_widget_show_all(GTK_WIDGET(window_));
            gtk_window_present(window_);
        });
    }

    void emit(const std::string& event, const std::string& payloadJson) override {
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

    void evaluate(const std::string& script) override {
        runOnUi([this, script, alive = alive_] {
            if (*alive) run(script);
        });
    }

    std::optional<std::string> windowAction(WindowAction action) override {
        if (!*alive_) return "The window is closed";
        switch (action) {
            case WindowAction::minimize: gtk_window_iconify(window_); break;
            case WindowAction::toggleMaximize:
                if (gtk_window_is_maximized(window_))
                    gtk_window_unmaximize(window_);
                else
                    gtk_window_maximize(window_);
                break;
            case WindowAction::close: callbacks_.quit(); break;
        }
        return std::nullopt;
    }

    void setAppMenu(const AppMenu& menu) override {
        dropMenus();
        for (const Submenu& sub : menu) menus_.push_back(buildMenu(sub));
    }

    void popupAppMenu(std::size_t index, double x, double y,
                      std::function<void(std::optional<std::string>)> done) override {
        if (!*alive_ || index >= menus_.size()) return done("Menu unavailable");
        GtkMenu* menu = GTK_MENU(menus_[index]);
        GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view_));
        if (!target) return done("Menu unavailable");
        // Page points are CSS pixels; the view may be zoomed.
        const double zoom = webkit_web_view_get_zoom_level(view_);
        GdkRectangle at{static_cast<int>(x * zoom), static_cast<int>(y * zoom), 1, 1};
        auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
        // "deactivate" comes once the popup is gone, chosen or dismissed.
        gulong id = g_signal_connect_data(
            menu, "deactivate",
            G_CALLBACK(+[](GtkMenuShell* shell, gpointer data) {
                auto* fn = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                g_signal_handlers_disconnect_by_data(shell, data);
                auto call = std::move(*fn);
                delete fn;
                call(std::nullopt);
            }),
            pending, nullptr, G_CONNECT_DEFAULT);
        gtk_menu_popup_at_rect(menu, target, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
        if (!gtk_widget_get_visible(GTK_WIDGET(menu))) {
            g_signal_handler_disconnect(menu, id);
            auto call = std::move(*pending);
            delete pending;
            call("The menu could not be shown");
        }
    }

    std::optional<std::string> revealItem(const std::filesystem::path& item) override {
        return showItemInFolder(item);
    }

    // UI thread: a page finished loading.
    void loaded() {
        auto scripts = std::move(pending_);
        pending_.clear();
        for (const auto& s : scripts) run(s);
    }

    // UI thread: tells the page whether the window is maximised or full screen.
    void pushWindowState() {
        if (!*alive_) return;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        const bool fullscreen = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
        const bool maximized = gtk_window_is_maximized(window_);
        run(std::string("window.__zembuSetMaximized?.(") + (maximized ? "true" : "false") + ");");
        run(std::string("document.documentElement.classList.toggle('zembu-fullscreen', ") +
            (fullscreen ? "true" : "false") + ");");
    }

    void closed() {
        *alive_ = false;
        dropMenus();
    }

    // The file manager's ShowItems over D-Bus, else the folder itself.
    static std::optional<std::string> showItemInFolder(const std::filesystem::path& item) {
        g_autoptr(GError) error = nullptr;
        g_autofree char* uri = g_filename_to_uri(item.c_str(), nullptr, &error);
        if (!uri) return std::string(error->message);
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus) {
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&items, "s", uri);
            g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            if (answer) return std::nullopt;
        }
        g_clear_error(&error);
        g_autofree char* folder = g_filename_to_uri(item.parent_path().c_str(), nullptr, &error);
        if (folder && g_app_info_launch_default_for_uri(folder, nullptr, &error)) return std::nullopt;
        return std::string(error ? error->message : "cannot open the folder");
    }

private:
    void run(const std::string& script) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void dropMenus() {
        for (GtkWidget* m : menus_) {
            gtk_widget_destroy(m);
            g_object_unref(m);
        }
        menus_.clear();
    }

    GtkWidget* buildMenu(const Submenu& sub) {
        GtkWidget* menu = gtk_menu_new();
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

    // Services and the hide items belong to the macOS application menu.
    static bool shownOnLinux(BuiltinItem b) {
        return b != BuiltinItem::services && b != BuiltinItem::hide && b != BuiltinItem::hideOthers &&
               b != BuiltinItem::showAll;
    }

    static void onMenuActivate(GtkMenuItem*, gpointer data) {
        auto* action = static_cast<MenuAction*>(data);
        GtkMainWindow* self = action->owner;
        if (!*self->alive_) return;
        if (action->item.kind == MenuItem::Kind::action) {
            if (self->callbacks_.menuItem) self->callbacks_.menuItem(action->item.id);
            return;
        }
        self->runBuiltin(action->item.builtin);
    }

    void runBuiltin(BuiltinItem b) {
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
                if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
                    gtk_window_unfullscreen(window_);
                else
                    gtk_window_fullscreen(window_);
                break;
            }
            case BuiltinItem::services:
            case BuiltinItem::hide:
            case BuiltinItem::hideOthers:
            case BuiltinItem::showAll: break;
        }
    }

    GtkWindow* window_;
    WebKitWebView* view_;
    Callbacks callbacks_;
    std::vector<std::string> pending_;
    std::vector<GtkWidget*> menus_;
    // Shared with queued UI calls, which may run after the window is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct Shell {
    GtkShellOptions options;
    GtkShellHooks hooks;
    GtkApplication* app = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<GtkMainWindow> mainWindow;
    WindowState geometry;
    std::filesystem::path stateFile;
    WindowSetup setup;
    int lastWidth = 0;
    int lastHeight = 0;
    // A press in the page's drag band waiting to become a window move.
    bool dragArmed = false;
    int dragFromX = 0;
    int dragFromY = 0;
};

// The error boundary of the application's hooks: nothing thrown may cross
// GLib's C frames. False when the hook failed.
template <class Fn>
bool runHook(const char* name, Fn&& fn) noexcept {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zembu-desktop: %s failed: %s\n", name, e.what());
    } catch (...) {
        std::fprintf(stderr, "zembu-desktop: %s failed\n", name);
    }
    return false;
}

void servePackedAsset(WebKitURISchemeRequest* request, gpointer data) {
    const auto* shell = static_cast<const Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const FileTreeEntry* entry = nullptr;
    std::string_view path;
    if (parsed && shell->options.packedAssets && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0) {
        path = g_uri_get_path(parsed);
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        if (path.empty()) path = "index.html";
        entry = shell->options.packedAssets->find(path);
    }
    if (!entry || entry->directory) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", uri);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The tree lives in the program's read-only data: no copy, nothing to free.
    GInputStream* stream = g_memory_input_stream_new_from_data(entry->data.data(), static_cast<gssize>(entry->data.size()), nullptr);
    const std::string contentType(contentTypeFor(path));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(entry->data.size()), contentType.c_str());
    g_object_unref(stream);
}

// The window shell's own command: the page's drag band was pressed. The
// move starts once the pointer travels past the drag threshold with the
// button still down, as a title bar's does, so that the press of a double
// click stays with the page instead of going to the window manager.
void startDragging(Shell* shell) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(shell->window));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    GdkModifierType buttons{};
    gdk_window_get_device_position(gtk_widget_get_window(GTK_WIDGET(shell->window)), pointer, nullptr, nullptr,
                                   &buttons);
    // Released already: there is nothing to drag.
    if (!(buttons & GDK_BUTTON1_MASK)) return;
    gdk_device_get_position(pointer, nullptr, &shell->dragFromX, &shell->dragFromY);
    shell->dragArmed = true;
}

gboolean onPointerMotion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!shell->dragArmed) return FALSE;
    if (!(event->state & GDK_BUTTON1_MASK)) {
        shell->dragArmed = false;
        return FALSE;
    }
    if (!gtk_drag_check_threshold(widget, shell->dragFromX, shell->dragFromY, static_cast<int>(event->x_root),
                                  static_cast<int>(event->y_root)))
        return FALSE;
    shell->dragArmed = false;
    // From the press: the window follows the whole way the pointer went.
    gtk_window_begin_move_drag(shell->window, 1, shell->dragFromX, shell->dragFromY, event->time);
    return FALSE;
}

gboolean onPointerRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->button == 1) static_cast<Shell*>(data)->dragArmed = false;
    return FALSE;
}

gboolean onIpcMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    g_autofree char* name = nullptr;
    g_autofree char* argsJson = nullptr;
    g_autofree char* frameUrl = nullptr;
    bool top = false;
    if (jsc_value_is_object(message)) {
        g_autoptr(JSCValue) nameValue = jsc_value_object_get_property(message, "name");
        if (jsc_value_is_string(nameValue)) name = jsc_value_to_string(nameValue);
        g_autoptr(JSCValue) argsValue = jsc_value_object_get_property(message, "args");
        if (!jsc_value_is_undefined(argsValue)) argsJson = jsc_value_to_json(argsValue, 0);
        g_autoptr(JSCValue) frameValue = jsc_value_object_get_property(message, "frameUrl");
        if (jsc_value_is_string(frameValue)) frameUrl = jsc_value_to_string(frameValue);
        g_autoptr(JSCValue) topValue = jsc_value_object_get_property(message, "top");
        top = jsc_value_is_boolean(topValue) && jsc_value_to_boolean(topValue);
    }
    // A framed page of another origin is judged by its own address, never
    // by the page that frames it.
    const char* viewUrl = webkit_web_view_get_uri(shell->view);
    const char* pageUrl = viewUrl;
    if (!top && originOf(frameUrl) != originOf(viewUrl)) pageUrl = frameUrl;

    // The reply may come later (a menu popup, an update) and from another
    // thread; it is settled on the UI thread, with the call's own context.
    auto* held = static_cast<WebKitScriptMessageReply*>(webkit_script_message_reply_ref(reply));
    auto* context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)));
    auto settle = [held, context](IpcReply answer) {
        runOnUi([held, context, answer = std::move(answer)] {
            if (answer.ok) {
                g_autoptr(JSCValue) value = jsc_value_new_from_json(context, answer.text.c_str());
                webkit_script_message_reply_return_value(held, value);
            } else {
                webkit_script_message_reply_return_error_message(held, answer.text.c_str());
            }
            webkit_script_message_reply_unref(held);
            g_object_unref(context);
        });
    };
    if (name && std::string_view(name) == "start_dragging") {
        startDragging(shell);
        settle({true, "null"});
        return TRUE;
    }
    answerPageCall(shell->hooks.ipc, name ? name : "", argsJson, pageUrl ? pageUrl : "", std::move(settle));
    return TRUE;
}

void onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
    // Replacing a page that is still loading cancels it, and so does a
    // navigation the policy turned away; neither is a failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return;
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) return;
    std::fprintf(stderr, "Could not navigate Zembu window: %s: %s\n", uri, error->message);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!shell->mainWindow) return;
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) shell->mainWindow->pushWindowState();
    if (event != WEBKIT_LOAD_FINISHED) return;
    shell->mainWindow->loaded();
    runHook("page loaded", [&] {
        if (shell->hooks.pageLoaded) shell->hooks.pageLoaded();
    });
}

// Never a second window; the application says whether the address goes to
// the user's browser instead.
void refuseNewWindow(Shell* shell, const char* uri) {
    bool external = false;
    runHook("new-window policy", [&] { external = shell->hooks.newWindow && shell->hooks.newWindow(uri ? uri : ""); });
    if (external) openExternally(uri);
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        refuseNewWindow(shell, uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Without a policy the window goes wherever it is sent.
    NavigationDecision verdict{.allow = true};
    bool asked = runHook("navigation policy", [&] {
        if (shell->hooks.navigation) verdict = shell->hooks.navigation(uri ? uri : "");
    });
    if (asked && verdict.allow) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // WebKitGTK asks the same question for framed pages and cannot say which
    // frame navigates; only what the user clicked goes to the browser, so a
    // framed outside page never opens one by itself.
    if (asked && verdict.openExternally && isWebScheme(uri) && webkit_navigation_action_is_user_gesture(action))
        openExternally(uri);
    return TRUE;
}

// window.open comes here without a policy decision: the same rule, no window.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    refuseNewWindow(static_cast<Shell*>(data), webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

void onDownloadFailed(WebKitDownload* download, GError*, gpointer) {
    g_object_set_data(G_OBJECT(download), "zembu-failed", GINT_TO_POINTER(1));
}

void onDownloadFinished(WebKitDownload* download, gpointer) {
    // "finished" follows "failed" (a cancel included); those are not shown.
    if (g_object_get_data(G_OBJECT(download), "zembu-failed")) return;
    const char* destination = webkit_download_get_destination(download);
    if (!destination || !*destination) return;
    g_autofree char* path = g_str_has_prefix(destination, "file:") ? g_filename_from_uri(destination, nullptr, nullptr)
                                                                   : g_strdup(destination);
    if (!path) return;
    auto target = revealablePath(path);
    std::optional<std::string> error;
    if (auto* failure = std::get_if<std::string>(&target))
        error = *failure;
    else
        error = GtkMainWindow::showItemInFolder(std::get<std::filesystem::path>(target));
    if (error) std::fprintf(stderr, "Could not reveal download %s: %s\n", path, error->c_str());
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(onDownloadFinished), nullptr);
}

void rememberGeometry(Shell* shell) {
    if (!shell->window || shell->geometry.maximized || shell->geometry.fullscreen) return;
    if (!gtk_widget_get_visible(GTK_WIDGET(shell->window))) return;
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(shell->window, &w, &h);
    gtk_window_get_position(shell->window, &x, &y);
    if (w > 0 && h > 0) {
        shell->geometry.width = w;
        shell->geometry.height = h;
        shell->geometry.x = x;
        shell->geometry.y = y;
    }
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    rememberGeometry(shell);
    // A resize (not a move) may change what the page shows as window state.
    if (event->width != shell->lastWidth || event->height != shell->lastHeight) {
        shell->lastWidth = event->width;
        shell->lastHeight = event->height;
        if (shell->mainWindow) shell->mainWindow->pushWindowState();
    }
    return FALSE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->geometry.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    shell->geometry.fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    if (shell->mainWindow) shell->mainWindow->pushWindowState();
    return FALSE;
}

void quitShell(Shell* shell) {
    if (!shell->stateFile.empty() && shell->window) saveWindowState(shell->stateFile, windowLabel, shell->geometry);
    g_application_quit(G_APPLICATION(shell->app));
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    quitShell(static_cast<Shell*>(data));
    return TRUE;
}

gboolean onStopSignal(gpointer data) {
    quitShell(static_cast<Shell*>(data));
    return G_SOURCE_CONTINUE;
}

WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Zembu");
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), data);
}

std::vector<WorkArea> monitorWorkAreas(GdkDisplay* display, std::size_t& primary) {
    std::vector<WorkArea> areas;
    if (!display) return areas;
    GdkMonitor* primaryMonitor = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        GdkRectangle r{};
        gdk_monitor_get_workarea(monitor, &r);
        if (monitor == primaryMonitor) primary = areas.size();
        areas.push_back({r.x, r.y, r.width, r.height});
    }
    return areas;
}

void addScript(WebKitUserContentManager* content, const char* source, WebKitUserContentInjectedFrames frames,
               const char* world = nullptr) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                 nullptr, nullptr)
              : webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

void buildWindow(Shell* shell) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "zembu", servePackedAsset, shell, nullptr);
    if (shell->options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), shell);
    }
    g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), shell);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, ipcHandlerName, ipcWorld);
    g_signal_connect(content, "script-message-with-reply-received::zembu", G_CALLBACK(onIpcMessage), shell);
    addScript(content, ipcBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, ipcWorld);
    addScript(content, ipcPageScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    if (!shell->setup.mainFrameScript.empty())
        addScript(content, shell->setup.mainFrameScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    if (!shell->setup.everyFrameScript.empty())
        addScript(content, shell->setup.everyFrameScript.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);

    shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                               "is-controlled-by-automation", shell->options.automation ? TRUE : FALSE,
                                               nullptr));
    g_object_unref(content);
    g_signal_connect(shell->view, "load-failed", G_CALLBACK(onLoadFailed), nullptr);
    g_signal_connect(shell->view, "load-changed", G_CALLBACK(onLoadChanged), shell);
    g_signal_connect(shell->view, "decide-policy", G_CALLBACK(onDecidePolicy), shell);
    g_signal_connect(shell->view, "create", G_CALLBACK(onCreate), shell);
    g_signal_connect(shell->view, "motion-notify-event", G_CALLBACK(onPointerMotion), shell);
    g_signal_connect(shell->view, "button-release-event", G_CALLBACK(onPointerRelease), shell);

    shell->window = GTK_WINDOW(gtk_application_window_new(shell->app));
    gtk_window_set_title(shell->window, "Zembu");
    gtk_window_set_decorated(shell->window, FALSE);
    GdkGeometry hints{};
    hints.min_width = minWindowWidth;
    hints.min_height = minWindowHeight;
    gtk_window_set_geometry_hints(shell->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (auto saved = loadWindowState(shell->stateFile, windowLabel)) shell->geometry = *saved;
    // Saved on monitors that may be gone or smaller now.
    std::size_t primary = 0;
    auto areas = monitorWorkAreas(gtk_widget_get_display(GTK_WIDGET(shell->window)), primary);
    shell->geometry = placeOnMonitors(shell->geometry, areas, primary);
    gtk_window_set_default_size(shell->window, shell->geometry.width, shell->geometry.height);
    if (shell->geometry.x && shell->geometry.y) gtk_window_move(shell->window, *shell->geometry.x, *shell->geometry.y);
    if (shell->geometry.maximized) gtk_window_maximize(shell->window);
    if (shell->geometry.fullscreen) gtk_window_fullscreen(shell->window);
    gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
    g_signal_connect(shell->window, "delete-event", G_CALLBACK(onDelete), shell);
    g_signal_connect(shell->window, "configure-event", G_CALLBACK(onConfigure), shell);
    g_signal_connect(shell->window, "window-state-event", G_CALLBACK(onWindowState), shell);

    GtkMainWindow::Callbacks callbacks{
        .quit = [shell] { quitShell(shell); },
        .menuItem =
            [shell](std::string_view id) {
                runHook("menu", [&] {
                    if (shell->hooks.menuItem) shell->hooks.menuItem(id);
                });
            },
        .appName = shell->options.appName,
        .appVersion = shell->options.appVersion,
    };
    shell->mainWindow = std::make_shared<GtkMainWindow>(shell->window, shell->view, std::move(callbacks));
    // Hidden on the first page until the application's first navigation.
    webkit_web_view_load_uri(shell->view, shell->options.firstUrl.c_str());
}

void onActivate(GtkApplication*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) {
        // A second launch asked us to come forward.
        gtk_window_deiconify(shell->window);
        gtk_widget_show_all(GTK_WIDGET(shell->window));
        gtk_window_present(shell->window);
        return;
    }
    std::variant<WindowSetup, std::string> prepared;
    if (!runHook("activation", [&] { prepared = shell->hooks.activate(); })) {
        g_application_quit(G_APPLICATION(shell->app));
        return;
    }
    if (auto* error = std::get_if<std::string>(&prepared)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        g_application_quit(G_APPLICATION(shell->app));
        return;
    }
    shell->setup = std::get<WindowSetup>(std::move(prepared));
    shell->stateFile = shell->setup.stateFile;
    buildWindow(shell);
    if (!runHook("start", [&] { shell->hooks.windowReady(shell->mainWindow); })) {
        g_application_quit(G_APPLICATION(shell->app));
    }
}

void onShutdown(GApplication*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->mainWindow) shell->mainWindow->closed();
    runHook("shutdown", [&] { shell->hooks.shutdown(); });
}

}  // namespace

void openExternally(const std::string& url) {
    // The packed assets are the window's own pages.
    if (g_str_has_prefix(url.c_str(), "zembu:")) return;
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        std::fprintf(stderr, "Could not open external URL %s: %s\n", url.c_str(), error ? error->message : "unknown error");
}

int runGtkShell(const GtkShellOptions& options, const GtkShellHooks& hooks) {
    Shell shell;
    shell.options = options;
    shell.hooks = hooks;
    shell.app = gtk_application_new(appId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(shell.app, "activate", G_CALLBACK(onActivate), &shell);
    g_signal_connect(shell.app, "shutdown", G_CALLBACK(onShutdown), &shell);
    g_unix_signal_add(SIGINT, onStopSignal, &shell);
    g_unix_signal_add(SIGTERM, onStopSignal, &shell);
    // Our own options are read elsewhere; GApplication would reject them.
    char name[] = "zembu-desktop";
    char* argv[] = {name, nullptr};
    int status = g_application_run(G_APPLICATION(shell.app), 1, argv);
    g_object_unref(shell.app);
    return status;
}

}  // namespace zembu::shell::platform
