#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/protocol/mux_command.hpp"

// The "/v1/pty" query, read the same way by the bridge (a terminal on a
// host) and the daemon (one on its own machine).
namespace zembu::bridge {

// One pane as the query asks for it; a size not asked for is 0.
struct PaneRequest {
    std::string muxSession, pane;
    int cols = 0, rows = 0;
};

struct PtyQuery {
    std::string host;  // empty: the daemon's own machine
    std::string mux;   // as sent, "tmux:<server>" included
    std::string muxSession;
    std::optional<std::string> hideSidebar;  // set whenever the key is there
    PaneRequest pane;                        // `pane` empty: the whole terminal
};

PtyQuery parsePtyQuery(std::string_view rawQuery);

struct PtyRefusal {
    enum class Reason { muxSession, tmuxServer, mux };
    Reason reason;
    int status;  // HTTP status
    std::string message;
};

// The multiplexer a query names, with its server's options and what attaches
// a terminal to the session; or why not.
struct PtyTarget {
    std::string mux;  // "tmux" (for "tmux:<server>" too) or "herdr"
    std::vector<std::string> serverArgs;
    MuxAttachCommand attach;
    std::optional<PtyRefusal> refusal;  // set when refused; the rest is then empty
};

// Checks the session name, then the tmux server, then the multiplexer.
PtyTarget ptyTarget(const PtyQuery& query);

// The sidebar mode "hideSidebar" asks for.
std::string herdrSidebarMode(const PtyQuery& query);

// Whether `pane` names a pane of `mux` ("tmux" or "herdr").
bool validPaneName(std::string_view mux, std::string_view pane);

}  // namespace zembu::bridge
