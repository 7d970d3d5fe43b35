#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/platform/main_window.hpp"

namespace zembu::shell::platform {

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

    std::optional<std::string> navigate(const std::string& url) override;

    void show() override;

    void emit(const std::string& event, const std::string& payloadJson) override;

    void evaluate(const std::string& script) override;

    std::optional<std::string> windowAction(WindowAction action) override;

    void setAppMenu(const AppMenu& menu) override;

    void popupAppMenu(std::size_t index, double x, double y,
                      std::function<void(std::optional<std::string>)> done) override;

    std::optional<std::string> revealItem(const std::filesystem::path& item) override;

    // UI thread: a page finished loading.
    void loaded();

    // UI thread: tells the page whether the window is maximised or full screen.
    void pushWindowState();

    void closed();

    // The file manager's ShowItems over D-Bus, else the folder itself.
    static std::optional<std::string> showItemInFolder(const std::filesystem::path& item);

private:
    void run(const std::string& script);

    void dropMenus();

    GtkWidget* buildMenu(const Submenu& sub);

    // Services and the hide items belong to the macOS application menu.
    static bool shownOnLinux(BuiltinItem b);

    static void onMenuActivate(GtkMenuItem*, gpointer data);

    void runBuiltin(BuiltinItem b);

    GtkWindow* window_;
    WebKitWebView* view_;
    Callbacks callbacks_;
    std::vector<std::string> pending_;
    std::vector<GtkWidget*> menus_;
    // Shared with queued UI calls, which may run after the window is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zembu::shell::platform
