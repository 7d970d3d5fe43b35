/*
 * Runs the desktop window on GTK and WebKitGTK: one application, one undecorated window, one web
 * view. runGtkShell keeps a single Shell on its stack, and the signal handlers share their state
 * through its address. The first activation asks the application for its setup, builds the window
 * and hands it over; a later one only raises it. Pages come out of the packed file tree through
 * the zembu scheme. Geometry is tracked as GTK reports changes and written by quitShell, where the
 * close request, SIGINT, SIGTERM and the main window's quit callback all meet. startDragging and
 * the pointer handlers together turn a press into a window move.
 */
#include "shell/platform/gtk_shell.hpp"

#include <glib-unix.h>

#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "shell/platform/gtk_shell_parts.hpp"
#include "shell/platform/gtk_ui.hpp"
#include "shell/platform/window_placement.hpp"
#include "shell/platform/window_state.hpp"
#include "common/or_error.hpp"

namespace zembu::shell::platform {

namespace {

constexpr const char* appId = "dev.zembu.desktop";
constexpr const char* windowLabel = "main";

// Answers one zembu: request from the packed tree. A URL that does not parse, a host other than
// localhost, a missing tree, an unknown path and a directory all end in the same not-found error.
void servePackedAsset(WebKitURISchemeRequest* request, gpointer data) {
    const auto* shell = static_cast<const Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const FileTreeEntry* entry = nullptr;
    std::string_view path;
    if (parsed && shell->options.packedAssets && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0) {
        // The parser has already decoded percent escapes, so a%20b.js is looked up as "a b.js".
        // The view points into parsed, which must live until the content type is worked out.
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
    // The request holds its own reference to the stream.
    g_object_unref(stream);
}

// Turns an armed press into a window move. Returning FALSE on every path lets the web view handle
// the motion as well.
gboolean onPointerMotion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!shell->dragArmed) return FALSE;
    // If the button came up without onPointerRelease seeing it, the event's own button state
    // disarms the drag, so the window does not move with no button held.
    if (!(event->state & GDK_BUTTON1_MASK)) {
        shell->dragArmed = false;
        return FALSE;
    }
    if (!gtk_drag_check_threshold(widget, shell->dragFromX, shell->dragFromY, static_cast<int>(event->x_root),
                                  static_cast<int>(event->y_root)))
        return FALSE;
    // Cleared before the move begins, so that further motion does not start a second one.
    shell->dragArmed = false;
    // From the press: the window follows the whole way the pointer went.
    gtk_window_begin_move_drag(shell->window, 1, shell->dragFromX, shell->dragFromY, event->time);
    return FALSE;
}

gboolean onPointerRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->button == 1) static_cast<Shell*>(data)->dragArmed = false;
    return FALSE;
}

// Records the normal size and position only. While the window is maximized or fullscreen the last
// normal values stay, so the saved state still has a size to return to.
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
        // Both start at 0, so a first event with a real size counts as a resize. Going from
        // 800x600 to 900x600 pushes the state; moving the window at 900x600 does not.
        shell->lastWidth = event->width;
        shell->lastHeight = event->height;
        if (shell->mainWindow) shell->mainWindow->pushWindowState();
    }
    return FALSE;
}

// The flags set here decide whether rememberGeometry may overwrite the normal size, and quitShell
// hands them to saveWindowState along with it.
gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->geometry.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    shell->geometry.fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    if (shell->mainWindow) shell->mainWindow->pushWindowState();
    return FALSE;
}

// Saves first, then quits. A stop signal that arrives before the window is built saves nothing, so
// an earlier saved state is not replaced by defaults.
void quitShell(Shell* shell) {
    if (!shell->stateFile.empty() && shell->window) saveWindowState(shell->stateFile, windowLabel, shell->geometry);
    g_application_quit(G_APPLICATION(shell->app));
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    quitShell(static_cast<Shell*>(data));
    // TRUE stops GTK's default handling, which would destroy the window while Shell still points
    // at it.
    return TRUE;
}

// GLib dispatches this from the main loop, not from inside the signal handler, so it may write
// files and call GTK.
gboolean onStopSignal(gpointer data) {
    quitShell(static_cast<Shell*>(data));
    // The source stays installed, so a second signal during the shutdown does not fall back to the
    // default action and kill the process halfway.
    return G_SOURCE_CONTINUE;
}

// The driver is given the existing view instead of a new one. buildWindow created that view as
// controlled by automation, which WebKit requires here.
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
        // The index counts the areas kept, not the monitors: if monitor 0 is skipped and monitor 1
        // is the primary, this stores 0. With no primary monitor the caller's value stays.
        if (monitor == primaryMonitor) primary = areas.size();
        areas.push_back({r.x, r.y, r.width, r.height});
    }
    return areas;
}

// The first load comes last, once the scheme, the scripts, the policies and mainWindow are in
// place; a page loaded earlier could miss any of them.
void buildWindow(Shell* shell) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "zembu", servePackedAsset, shell, nullptr);
    if (shell->options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), shell);
    }
    connectDownloadPolicy(context);
    connectNotificationPolicy(context, shell);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    installIpc(content, shell);
    if (!shell->setup.mainFrameScript.empty())
        addScript(content, shell->setup.mainFrameScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    if (!shell->setup.everyFrameScript.empty())
        addScript(content, shell->setup.everyFrameScript.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);

    // These three properties can only be set at construction, so the context and the content
    // manager have to be ready by now.
    shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                               "is-controlled-by-automation", shell->options.automation ? TRUE : FALSE,
                                               nullptr));
    // The view keeps its own reference to the content manager.
    g_object_unref(content);
    connectViewPolicies(shell->view, shell);
    connectNotificationRequests(shell->view, shell);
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
    // The normal size goes in before maximizing or going fullscreen, so that the window has it to
    // return to afterwards.
    gtk_window_set_default_size(shell->window, shell->geometry.width, shell->geometry.height);
    // The coordinates are optionals and the test is for presence, so 0 is a valid position.
    // Without both, the window manager chooses the place.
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
    // The window's handlers were connected before this exists, which is why they test mainWindow
    // for null.
    shell->mainWindow = std::make_shared<GtkMainWindow>(shell->window, shell->view, std::move(callbacks));
    // Hidden on the first page until the application's first navigation.
    webkit_web_view_load_uri(shell->view, shell->options.firstUrl.c_str());
}

// A window that is already set marks a repeated activation. The first one runs the activate hook,
// buildWindow and the windowReady hook in that order; a hook that throws, or an error text from
// activate, quits the application.
void onActivate(GtkApplication*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) {
        // A second launch asked us to come forward.
        gtk_window_deiconify(shell->window);
        gtk_widget_show_all(GTK_WIDGET(shell->window));
        gtk_window_present(shell->window);
        return;
    }
    OrError<WindowSetup> prepared;
    if (!runHook("activation", [&] { prepared = shell->hooks.activate(); })) {
        g_application_quit(G_APPLICATION(shell->app));
        return;
    }
    if (auto* error = std::get_if<std::string>(&prepared)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        g_application_quit(G_APPLICATION(shell->app));
        return;
    }
    // Stored before buildWindow, which reads the scripts and the state file from the shell.
    shell->setup = std::get<WindowSetup>(std::move(prepared));
    shell->stateFile = shell->setup.stateFile;
    buildWindow(shell);
    if (!runHook("start", [&] { shell->hooks.windowReady(shell->mainWindow); })) {
        g_application_quit(G_APPLICATION(shell->app));
    }
}

// This also runs when activation failed and quit, so mainWindow may be null.
void onShutdown(GApplication*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->mainWindow) shell->mainWindow->closed();
    runHook("shutdown", [&] { shell->hooks.shutdown(); });
}

}  // namespace

void addScript(WebKitUserContentManager* content, const char* source, WebKitUserContentInjectedFrames frames,
               const char* world) {
    // The null lists at the end of both calls set no URL filter, so the script runs whatever the
    // document's address is.
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                 nullptr, nullptr)
              : webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager holds its own reference.
    webkit_user_script_unref(script);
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
    // Root coordinates, like the x_root and y_root that onPointerMotion compares them with.
    gdk_device_get_position(pointer, nullptr, &shell->dragFromX, &shell->dragFromY);
    shell->dragArmed = true;
}

// An empty result means no error, so for a zembu: address the caller sees success although nothing
// was opened.
std::optional<std::string> openExternally(const std::string& url) {
    // The packed assets are the window's own pages.
    if (g_str_has_prefix(url.c_str(), "zembu:")) return std::nullopt;
    g_autoptr(GError) error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
    // Copied, because the GError and its message are freed on return.
    std::string why = error && error->message ? error->message : "unknown error";
    std::fprintf(stderr, "Could not open external URL %s: %s\n", url.c_str(), why.c_str());
    return why;
}

// The handlers keep the address of this local Shell, so it must stay in place until
// g_application_run, which blocks until the application quits, has returned.
int runGtkShell(const GtkShellOptions& options, const GtkShellHooks& hooks) {
    Shell shell;
    shell.options = options;
    shell.hooks = hooks;
    // The id makes the application unique on the session bus: a second process passes its
    // activation to the first, where onActivate raises the window.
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
