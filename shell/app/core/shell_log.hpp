#pragma once
#include <string_view>

#include "shell/app/core/shell_state.hpp"

namespace zembu::shell {

// One line to standard error and to the shell log. File errors are ignored.
void appendShellLog(const ShellState& state, std::string_view text);

}  // namespace zembu::shell
