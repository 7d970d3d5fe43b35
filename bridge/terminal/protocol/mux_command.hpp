#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/session_name.hpp"

namespace zembu::bridge {

struct MuxAttachCommand {
    std::string program;  // "tmux" or "herdr"
    std::vector<std::string> args;
    // Options that tell the client our terminal draws 24-bit colour, to go
    // before `args` where the installed program takes them: tmux learns it
    // only from -T (3.2 and later; older ones refuse the flag), not from
    // COLORTERM, and TERM=xterm-256color has no RGB capability, so without
    // them it draws true colour as the nearest of 256.
    std::vector<std::string> rgbOptions;
};

// What attaches a terminal to `session` (empty: the multiplexer's default);
// nullopt for a multiplexer other than "tmux" or "herdr".
std::optional<MuxAttachCommand> muxAttachCommand(std::string_view mux, const std::vector<std::string>& serverArgs,
                                                 std::string_view session);

// A scroll moves at most this many lines at a time.
inline constexpr std::int64_t maxTmuxScrollLines = 1000;

// `lines` within +-maxTmuxScrollLines.
std::int64_t clampTmuxScroll(std::int64_t lines);

// The tmux arguments (after `serverArgs`) that scroll the active pane of
// `session` by `lines`: back into its history (lines < 0) in copy mode,
// entered with -e so that scrolling down past the bottom leaves it, or down
// again (lines > 0; a pane in no mode makes tmux fail, which changes
// nothing). `lines` is clamped; 0 gives no arguments. The session is named
// exactly ("=NAME:", its current window), never as a prefix of another.
std::vector<std::string> tmuxScrollArgs(const std::vector<std::string>& serverArgs, std::string_view session,
                                        std::int64_t lines);

// The arguments that take the active pane of `session` out of copy mode.
std::vector<std::string> tmuxLeaveCopyModeArgs(const std::vector<std::string>& serverArgs, std::string_view session);

// The terminal child's environment: the multiplexer client environment with
// a 256-colour, true-colour terminal type that wins over inherited ones.
std::vector<std::string> ptyChildEnv(const std::vector<std::string>& clientEnv);

}  // namespace zembu::bridge
