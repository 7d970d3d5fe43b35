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

#include "shell/platform/window_placement.hpp"
#include "shell/platform/window_state.hpp"

namespace zembu::shell::platform {

namespace {

constexpr const char* appId = "dev.zembu.desktop";
constexpr const char* windowLabel = "main";
constexpr const char* ipcHandlerName = "zembu";

// The page's IPC entry point. Rejections carry the plain error string, as the
// command surface promises.
constexpr const char* ipcScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.zembu;
  if (!handler) return;
  const invoke = (name, args) =>
    handler.postMessage({ name: String(name), args: args === undefined ? {} : args }).catch((error) => {
      throw error && typeof error.message === "string" ? error.message : String(error);
    });
  Object.defineProperty(window, "__ZEMBU_IPC__", { value: Object.freeze({ invoke }), enumerable: false });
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

// The window as the boot thread sees it. Widgets are touched only on the UI
// thread; once the window is gone, late calls do nothing.
class GtkMainWindow final : public MainWindow {
public:
    GtkMainWindow(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}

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

    // UI thread: a page finished loading.
    void loaded() {
        auto scripts = std::move(pending_);
        pending_.clear();
        for (const auto& s : scripts) run(s);
    }

    void closed() { *alive_ = false; }

private:
    void run(const std::string& script) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    GtkWindow* window_;
    WebKitWebView* view_;
    std::vector<std::string> pending_;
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

gboolean onIpcMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    g_autofree char* name = nullptr;
    g_autofree char* argsJson = nullptr;
    if (jsc_value_is_object(message)) {
        g_autoptr(JSCValue) nameValue = jsc_value_object_get_property(message, "name");
        if (jsc_value_is_string(nameValue)) name = jsc_value_to_string(nameValue);
        g_autoptr(JSCValue) argsValue = jsc_value_object_get_property(message, "args");
        if (!jsc_value_is_undefined(argsValue)) argsJson = jsc_value_to_json(argsValue, 0);
    }
    const char* pageUrl = webkit_web_view_get_uri(shell->view);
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
    answerPageCall(shell->hooks.ipc, name ? name : "", argsJson, pageUrl ? pageUrl : "", std::move(settle));
    return TRUE;
}

void onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
    // Replacing a page that is still loading cancels it; that is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return;
    std::fprintf(stderr, "Could not navigate Zembu window: %s: %s\n", uri, error->message);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (event == WEBKIT_LOAD_FINISHED && shell->mainWindow) shell->mainWindow->loaded();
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

gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer data) {
    rememberGeometry(static_cast<Shell*>(data));
    return FALSE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->geometry.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    shell->geometry.fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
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

void buildWindow(Shell* shell) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "zembu", servePackedAsset, shell, nullptr);
    if (shell->options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), shell);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, ipcHandlerName, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::zembu", G_CALLBACK(onIpcMessage), shell);
    WebKitUserScript* ipc = webkit_user_script_new(ipcScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, ipc);
    webkit_user_script_unref(ipc);

    shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                               "is-controlled-by-automation", shell->options.automation ? TRUE : FALSE,
                                               nullptr));
    g_object_unref(content);
    g_signal_connect(shell->view, "load-failed", G_CALLBACK(onLoadFailed), nullptr);
    g_signal_connect(shell->view, "load-changed", G_CALLBACK(onLoadChanged), shell);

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

    shell->mainWindow = std::make_shared<GtkMainWindow>(shell->window, shell->view);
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
