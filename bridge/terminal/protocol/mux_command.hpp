#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::bridge {

// A session name ends up in a remote shell command: it must not hold any of
// space, ; | & $ or `, nor a control character (a NUL would cut it short).
bool validMuxSession(std::string_view session);

// Why a session name is refused, for the 400 answer; empty when it is valid.
std::string_view muxSessionError(std::string_view session);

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
