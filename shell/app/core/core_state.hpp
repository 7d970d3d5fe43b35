#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace zembu::shell {

// What every layer of the shell shares: where the user's things are. Each
// layer above adds the fields it owns (BootState, UpdateState, ShellState).
struct CoreState {
    std::filesystem::path homeDir;
    std::filesystem::path dataDir;
    std::filesystem::path logPath;
};

// Resolves the profile and data folders from HOME and XDG_DATA_HOME.
// Returns an error text when HOME cannot be determined.
std::optional<std::string> initShellPaths(CoreState& state);

}  // namespace zembu::shell
