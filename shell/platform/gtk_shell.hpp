#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "shell/embedded_server/file_tree.hpp"
#include "shell/platform/ipc.hpp"
#include "shell/platform/main_window.hpp"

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
};

// What the application does at the shell's turning points. Each runs on the
// UI thread; an exception from one is reported and, in `activate`, quits.
struct GtkShellHooks {
    // The first launch's activation, before the window exists: the
    // window-state file, or an error text that quits the application.
    std::function<std::variant<std::filesystem::path, std::string>()> activate;
    // The window is built (hidden on `firstUrl`).
    std::function<void(std::shared_ptr<MainWindow>)> windowReady;
    IpcHandler ipc;
    // The application is shutting down.
    std::function<void()> shutdown;
};

// Runs the single-instance GTK application with its one main window until
// it quits; returns the process exit status. A second launch brings the
// first one's window forward and returns.
int runGtkShell(const GtkShellOptions& options, const GtkShellHooks& hooks);

}  // namespace zembu::shell::platform
