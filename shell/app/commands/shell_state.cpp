/*
 * Gives lastAllowedUrl its first value, so the first navigation has an origin to match.
 */
#include "shell/app/commands/shell_state.hpp"

#include "shell/app/core/desktop_url.hpp"

namespace zembu::shell {

ShellState::ShellState() { **lastAllowedUrl.lock() = std::string(packedOrigin); }

}  // namespace zembu::shell
