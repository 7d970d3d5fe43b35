#pragma once
#include <optional>
#include <string>

#include "shell/app/core/guarded.hpp"
#include "shell/app/update/update_state.hpp"
#include "shell/platform/app_menu.hpp"

namespace zembu::shell {

// The whole shell's record, shared by setup, the boot thread, the native
// commands and the exit hook: each layer's part, and what the commands own.
struct ShellState : UpdateState {
    ShellState();

    // Where the main window last went with the navigation policy's
    // consent; starts on the packed-asset origin.
    Guarded<std::optional<std::string>> lastAllowedUrl;
    // The application menu the page last set; none before the first.
    Guarded<std::optional<platform::AppMenu>> appMenu;
};

}  // namespace zembu::shell
