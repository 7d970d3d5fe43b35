#pragma once
#include <string_view>

namespace zembu {

// A session name ends up in a remote shell command: it must not hold any of
// space, ; | & $ or `, nor a control character (a NUL would cut it short).
// Empty names the multiplexer's default session.
bool validMuxSession(std::string_view session);

// Why a session name is refused, for the 400 answer; empty when it is valid.
std::string_view muxSessionError(std::string_view session);

// A name for a session about to be made: a valid session name that is not
// empty, at most 100 bytes, does not read as an option (leading '-') and
// holds neither '.' nor ':', which tmux takes as window and pane parts.
bool validNewSessionName(std::string_view name);

}  // namespace zembu
