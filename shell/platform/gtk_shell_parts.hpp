#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>

#include "shell/platform/gtk_main_window.hpp"
#include "shell/platform/gtk_shell.hpp"
#include "shell/platform/window_state.hpp"

// The running window shell as its files share it: the window and its web
// view (gtk_shell.cpp), page calls (gtk_ipc.cpp), web view policies
// (gtk_web_policies.cpp).
namespace zembu::shell::platform {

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

// Injected at the start of every document of the frames given, in the page's
// world or the named one.
void addScript(WebKitUserContentManager* content, const char* source, WebKitUserContentInjectedFrames frames,
               const char* world = nullptr);

// The page's drag band was pressed: the window follows the pointer once it
// has moved past the drag threshold with the button still down.
void startDragging(Shell* shell);

// The page's IPC entry point in every frame and the handler that answers it.
void installIpc(WebKitUserContentManager* content, Shell* shell);

// Downloads that finish are shown in the file manager.
void connectDownloadPolicy(WebKitWebContext* context);

// Desktop notifications for the application's own pages only: the
// context's initial grants and the main view's requests.
void connectNotificationPolicy(WebKitWebContext* context, Shell* shell);
void connectNotificationRequests(WebKitWebView* view, Shell* shell);

// Where the main view may go, what happens to new windows, and what a load
// that failed or finished does.
void connectViewPolicies(WebKitWebView* view, Shell* shell);

}  // namespace zembu::shell::platform
