#pragma once
#include <boost/json/value.hpp>
#include <string>
#include <vector>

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

}  // namespace zembu::hook
