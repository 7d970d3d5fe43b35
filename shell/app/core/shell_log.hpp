#pragma once
#include <string_view>

#include "shell/app/core/core_state.hpp"

namespace zembu::shell {

// One line to standard error and to the shell log. File errors are ignored.
void appendShellLog(const CoreState& state, std::string_view text);

}  // namespace zembu::shell
