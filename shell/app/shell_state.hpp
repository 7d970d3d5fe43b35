#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/process.hpp"
#include "shell/app/guarded.hpp"
#include "shell/embedded_server/bridge_endpoint.hpp"

namespace zembu::shell {

// The shell-wide record shared by setup, the boot thread, the native
// commands and the exit hook. Each field has its own lock.
struct ShellState {
    std::filesystem::path home_dir;
    std::filesystem::path data_dir;
    std::filesystem::path log_path;
    // Where the bridge program lives; empty means beside this program.
    std::filesystem::path bridge_program;

    Guarded<std::optional<Process>> hook_process;
    Guarded<std::optional<Process>> bridge_process;
    Guarded<std::optional<BridgeEndpoint>> bridge_endpoint;
    Guarded<std::optional<std::string>> embedded_url;

    // Two boot sequences at once (a retry during the first) would race to
    // start the same daemon and bridge; they run one after the other.
    std::mutex boot_mutex;
    std::mutex bridge_start_mutex;
};

// Resolves the profile and data folders from HOME and XDG_DATA_HOME.
// Returns an error text when HOME cannot be determined.
std::optional<std::string> init_shell_paths(ShellState& state);

// Stops the daemon this shell started, then the bridge: SIGTERM, SIGKILL
// after 3 s. Safe to call twice; the second call finds nothing.
void stop_children(ShellState& state);

}  // namespace zembu::shell
