#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/embedded_server/file_tree.hpp"
#include "shell/platform/ipc.hpp"
#include "shell/platform/main_window.hpp"
#include "common/or_error.hpp"

// The window shell over GTK and WebKitGTK. It knows windows, web views, page
// calls and policies, and nothing of what the application does with them:
// the application hands in its content and hooks.
namespace zembu::shell::platform {

struct GtkShellOptions {
    // Lets WebKitWebDriver drive the main web view.
    bool automation = false;
    // Served under zembu://localhost/ (the packed-asset origin).
    const FileTree* packedAssets = nullptr;
    // Where the hidden window starts, before the application's first navigation.
    std::string firstUrl;
    // For the About item.
    std::string appName = "Zembu";
    std::string appVersion;
};

// What the main window is built with.
struct WindowSetup {
    std::filesystem::path stateFile;  // the window-state file
    // Injected at the start of every document: into the top frame only, and
    // into every frame.
    std::string mainFrameScript;
    std::string everyFrameScript;
};

// Where a navigation of the main window may go.
struct NavigationDecision {
    bool allow = false;
    // A refused http(s) target goes to the user's browser.
    bool openExternally = false;
};

// What the application does at the shell's turning points. Each runs on the
// UI thread; an exception from one is reported and, in `activate`, quits.
struct GtkShellHooks {
    // The first launch's activation, before the window exists: how to build
    // it, or an error text that quits the application.
    std::function<OrError<WindowSetup>()> activate;
    // The window is built (hidden on `firstUrl`).
    std::function<void(std::shared_ptr<MainWindow>)> windowReady;
    IpcHandler ipc;
    // A page-defined menu item was chosen; `itemId` is its full identifier.
    std::function<void(std::string_view itemId)> menuItem;
    // A page of the main window has finished loading.
    std::function<void()> pageLoaded;
    // Asked before every navigation of the main frame.
    std::function<NavigationDecision(std::string_view url)> navigation;
    // A page asked for a new window, which it never gets: true when `url`
    // goes to the user's browser instead.
    std::function<bool(std::string_view url)> newWindow;
    // The addresses of the pages that may show desktop notifications (the
    // application's own); asked each time a web process starts.
    std::function<std::vector<std::string>()> notificationPages;
    // A URL for the user's browser (a refused navigation's or a new
    // window's) could not be handed over; `error` is why.
    std::function<void(std::string_view url, std::string_view error)> openFailed;
    // The application is shutting down.
    std::function<void()> shutdown;
};

// Runs the single-instance GTK application with its one main window until
// it quits; returns the process exit status. A second launch brings the
// first one's window forward and returns.
int runGtkShell(const GtkShellOptions& options, const GtkShellHooks& hooks);

// Hands `url` to the user's default handler (a browser for http and https);
// the error text when that fails, which also goes to standard error as
// "Could not open external URL ...".
std::optional<std::string> openExternally(const std::string& url);

}  // namespace zembu::shell::platform
