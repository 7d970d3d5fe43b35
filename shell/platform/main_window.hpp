#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/platform/app_menu.hpp"

namespace zembu::shell::platform {

enum class WindowAction { minimize, toggleMaximize, close };

// The main window as the application drives it. Calls marked "any thread"
// hand their work to the UI thread; the others are made on the UI thread
// (where page calls and hooks run). The defaults are those of a shell with
// no window (the headless one).
class MainWindow {
public:
    virtual ~MainWindow() = default;
    // Any thread. Asks the web view to load `url`; an error text when it refuses.
    virtual std::optional<std::string> navigate(const std::string& url) = 0;
    // Any thread.
    virtual void show() = 0;
    // Any thread. Delivers an application event to the page as a CustomEvent
    // on window; `payloadJson` is JSON text (the event's detail).
    virtual void emit(const std::string& event, const std::string& payloadJson) = 0;
    // Any thread. Runs a script in the main frame of the current page;
    // failures are dropped.
    virtual void evaluate(const std::string&) {}

    // Minimise, maximise or restore, or close (which ends the application
    // with status 0). An error text when the window shell fails.
    virtual std::optional<std::string> windowAction(WindowAction) { return "There is no window"; }
    // Installs the application menu, replacing the previous one.
    virtual void setAppMenu(const AppMenu&) {}
    // Pops submenu `index` of the application menu up at the page point
    // (x, y) and calls `done` once it has closed: nullopt, or "Menu
    // unavailable" when there is no menu or no such submenu, or the error.
    virtual void popupAppMenu(std::size_t /*index*/, double /*x*/, double /*y*/,
                              std::function<void(std::optional<std::string> error)> done) {
        done("Menu unavailable");
    }
    // Shows an existing item selected in its folder in the file manager;
    // an error text when nothing could be shown.
    virtual std::optional<std::string> revealItem(const std::filesystem::path&) { return "There is no file manager"; }
};

}  // namespace zembu::shell::platform
