#pragma once
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/session_name.hpp"

namespace zembu::hook {

// The folder where this user's tmux servers keep their sockets:
// $TMUX_TMPDIR (else /tmp) joined with "tmux-<uid>".
std::string tmuxSocketFolder();

// The sockets in `folder`, sorted. A folder that another user owns or that
// others may write to is not trusted (as tmux itself refuses it): none.
std::vector<std::string> tmuxSockets(const std::string& folder);

// {"servers": [...]}: for each socket one `tmux list-panes -a` run; a server
// that does not answer gives {"socket", "error"} instead of its sessions.
// Blocks: runs the tmux clients one after the other.
boost::json::value listTmuxSessions(const std::string& tmuxProgram = "tmux");

struct NewSession {
    int status;         // 201 made, 409 the name is taken, 502 tmux failed
    std::string error;  // tmux's reason, unless made
};
// Starts a detached tmux session `name` (checked) on this user's default
// server, the one /v1/sessions lists first, in the home folder. Blocks.
NewSession createTmuxSession(const std::string& name, const std::string& tmuxProgram = "tmux");

}  // namespace zembu::hook
