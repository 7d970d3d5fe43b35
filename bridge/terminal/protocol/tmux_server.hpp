#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::bridge {

// A tmux server name from "mux=tmux:<name>": a socket path when it holds a
// slash, otherwise a socket name made of [A-Za-z0-9._@+-] (not "." or "..").
bool validTmuxServer(std::string_view name);

// tmux's own options that select the server: none, -S <path> or -L <name>.
std::vector<std::string> tmuxServerArgs(std::string_view name);

// The server options for a terminal on `host`, or nullopt when the name is
// not valid. "default" is the server tmux picks by itself.
std::optional<std::vector<std::string>> ptyTmuxServerArgs(std::string_view host, std::string_view name);

}  // namespace zembu::bridge
