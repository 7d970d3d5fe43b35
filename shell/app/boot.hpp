#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app/main_window.hpp"
#include "shell/app/shell_state.hpp"

namespace zembu::shell {

struct BootOptions {
    std::string daemon_version_url;  // empty: the fixed local gateway
    std::chrono::milliseconds daemon_wait{10000};
    std::chrono::milliseconds bridge_startup_limit{10000};
};

// The whole boot sequence. Never fails: it always ends with the window
// navigated (override, landing page or onboarding page) and shown.
void run_boot_sequence(const std::shared_ptr<MainWindow>& window, const std::shared_ptr<ShellState>& state,
                       const BootOptions& options = {});

// Starts run_boot_sequence on a detached thread.
void start_boot_thread(std::shared_ptr<MainWindow> window, std::shared_ptr<ShellState> state);

// Ensures the bridge and the embedded server, then navigates to the landing
// page and shows the window. Returns the error text on failure.
std::optional<std::string> start_local_app(const std::shared_ptr<MainWindow>& window, ShellState& state,
                                           std::chrono::milliseconds bridgeStartupLimit = std::chrono::milliseconds{10000});

// Logs the error, shows the onboarding page and, 300 ms later, sends it
// "boot-diagnostic" with the error text.
void show_onboarding(const std::shared_ptr<MainWindow>& window, ShellState& state, const std::string& error);

void navigate_main(MainWindow& window, const std::string& url);

// The first page: a stored session path, the chat view of the active host,
// or the server root. `settingsJson` is the text of settings.json, if any.
std::string landing_url(std::string_view serverUrl, const std::optional<std::string>& settingsJson);

}  // namespace zembu::shell
