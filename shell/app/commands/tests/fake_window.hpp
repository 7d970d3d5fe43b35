/*
 * Stands in for the main window in command tests: what a command asks for is appended to a public
 * vector, while show and emit do nothing. The recording overrides share one mutex, so calls may
 * come from several threads, and a test that reads a vector while such calls can still run must
 * hold it too. Navigating and revealing report no error, and a window action reports whatever the
 * test put in actionError beforehand.
 */
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/platform/main_window.hpp"

namespace zembu::shell::testing {

// Records what the commands ask of the window; the real window is driven
// end to end elsewhere.
class FakeWindow final : public platform::MainWindow {
public:
    // The done callback is stored and not called here, so a popup stays open until the test
    // invokes done itself, with nullopt or an error text.
    struct Popup {
        std::size_t index;
        double x, y;
        std::function<void(std::optional<std::string>)> done;
    };

    std::optional<std::string> navigate(const std::string& url) override {
        std::lock_guard lock(mutex);
        navigations.push_back(url);
        return std::nullopt;
    }
    void show() override {}
    void emit(const std::string&, const std::string&) override {}
    void evaluate(const std::string& script) override {
        std::lock_guard lock(mutex);
        scripts.push_back(script);
    }
    std::optional<std::string> windowAction(platform::WindowAction action) override {
        std::lock_guard lock(mutex);
        actions.push_back(action);
        // The action is recorded before this, so it shows up in actions even when an error is
        // returned.
        return actionError;
    }
    void setAppMenu(const platform::AppMenu& menu) override {
        std::lock_guard lock(mutex);
        menus.push_back(menu);
    }
    void popupAppMenu(std::size_t index, double x, double y,
                      std::function<void(std::optional<std::string> error)> done) override {
        std::lock_guard lock(mutex);
        popups.push_back(Popup{index, x, y, std::move(done)});
    }
    std::optional<std::string> revealItem(const std::filesystem::path& item) override {
        std::lock_guard lock(mutex);
        revealed.push_back(item);
        return std::nullopt;
    }

    std::mutex mutex;
    std::vector<std::string> navigations;
    std::vector<std::string> scripts;
    std::vector<platform::WindowAction> actions;
    std::optional<std::string> actionError;
    std::vector<platform::AppMenu> menus;
    std::vector<Popup> popups;
    std::vector<std::filesystem::path> revealed;
};

}  // namespace zembu::shell::testing
