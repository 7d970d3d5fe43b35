#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/session_name.hpp"

namespace zembu::bridge {

struct MuxAttachCommand {
    std::string program;  // "tmux" or "herdr"
    std::vector<std::string> args;
};

// What attaches a terminal to `session` (empty: the multiplexer's default);
// nullopt for a multiplexer other than "tmux" or "herdr".
std::optional<MuxAttachCommand> muxAttachCommand(std::string_view mux, const std::vector<std::string>& serverArgs,
                                                 std::string_view session);

// The terminal child's environment: the multiplexer client environment with
// a 256-colour, true-colour terminal type that wins over inherited ones.
std::vector<std::string> ptyChildEnv(const std::vector<std::string>& clientEnv);

}  // namespace zembu::bridge
