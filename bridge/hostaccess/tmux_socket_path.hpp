#pragma once
#include <string_view>

namespace zembu::bridge {

// An absolute tmux socket path made of safe characters, with no ".." step.
bool validTmuxSocketPath(std::string_view path);

}  // namespace zembu::bridge
