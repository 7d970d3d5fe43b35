#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shell/app/boot/boot_state.hpp"
#include "shell/platform/main_window.hpp"

namespace zembu::shell {

using platform::MainWindow;

struct BootOptions {
    std::string daemonVersionUrl;  // empty: the fixed local gateway
    std::chrono::milliseconds daemonWait{10000};
    std::chrono::milliseconds bridgeStartupLimit{10000};
};

// The whole boot sequence. Unless `stop` ends it early, it always ends with
// the window navigated (override, landing page or onboarding page) and shown.
void runBootSequence(const std::shared_ptr<MainWindow>& window, BootState& state, const BootOptions& options = {},
                     std::stop_token stop = {});

// Runs the boot sequence on a thread owned by `state`. A sequence started
// while another runs (a retry) waits for it, then runs; stopping the newer
// one stops the older one too.
void startBootThread(std::shared_ptr<MainWindow> window, BootState& state);

// Ensures the bridge and the embedded server, then navigates to the landing
// page and shows the window. Returns the error text on failure.
std::optional<std::string> startLocalApp(const std::shared_ptr<MainWindow>& window, BootState& state,
                                         std::chrono::milliseconds bridgeStartupLimit = std::chrono::milliseconds{10000},
                                         std::stop_token stop = {});

// Logs the error, shows the window on the onboarding page and, 300 ms later
// (unless stopped), sends it "boot-diagnostic" with the error text.
void showOnboarding(const std::shared_ptr<MainWindow>& window, BootState& state, const std::string& error,
                    std::stop_token stop = {});

void navigateMain(MainWindow& window, const std::string& url);

}  // namespace zembu::shell
