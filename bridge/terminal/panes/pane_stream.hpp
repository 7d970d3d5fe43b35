#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "exchange/exchange.hpp"
#include "hostaccess/host_registry.hpp"
#include "terminal/panes/control_stream.hpp"
#include "terminal/protocol/pty_query.hpp"
#include "terminal/stream/stream_pool.hpp"

namespace zembu::bridge {

// Pane streams take a "/v1/pty" GET over once handlePty has checked the
// query: one tmux pane through tmux's control mode, or one herdr pane through
// herdr's pane-control protocol. Both share the stream pool, the flow
// control and the output writer of the plain terminal.
asio::awaitable<void> handleTmuxControl(Exchange& ex, HostRegistry& hosts, PtyStreamPool& ptyStreams, std::string host,
                                        std::vector<std::string> serverArgs, PaneRequest request);
asio::awaitable<void> handleHerdrControl(Exchange& ex, HostRegistry& hosts, PtyStreamPool& ptyStreams, std::string host,
                                         PaneRequest request);

// The words after the program's name that control the pane, for tmux (with
// the server's own arguments first) and for herdr.
std::vector<std::string> tmuxPaneArgs(std::vector<std::string> serverArgs, const PaneRequest& request);
std::vector<std::string> herdrPaneArgs(const PaneRequest& request);

// The pane streams themselves, whichever way `command` reaches the
// multiplexer (ssh to a host, or a child on this machine). The pane name
// must have been checked (validTmuxPaneName, validHerdrPaneName).
asio::awaitable<void> runTmuxPaneStream(Exchange& ex, PtyStreamPool& ptyStreams, const std::string& poolKey,
                                        ControlCommand command, PaneRequest request);
asio::awaitable<void> runHerdrPaneStream(Exchange& ex, PtyStreamPool& ptyStreams, const std::string& poolKey,
                                         ControlCommand command, PaneRequest request);

// A close reason as sent: trimmed, at most 120 bytes, and no character cut
// in two (the bytes of a cut one are dropped).
std::string truncateCloseReason(std::string_view text);

}  // namespace zembu::bridge
