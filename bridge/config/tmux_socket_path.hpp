#pragma once
#include <string_view>

namespace zembu::bridge::config {

// An absolute tmux socket path made of safe characters, with no ".." step.
bool ValidTmuxSocketPath(std::string_view path);

}  // namespace zembu::bridge::config
