#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "exchange/exchange.hpp"
#include "hostaccess/host_registry.hpp"
#include "terminal/stream_pool.hpp"

namespace zembu::bridge {

// Pane streams take a "/v1/pty" GET over once handlePty has checked the
// query: one tmux pane through tmux's control mode, or one herdr pane through
// herdr's pane-control protocol. Both share the stream pool, the flow
// control and the output writer of the plain terminal.
asio::awaitable<void> handleTmuxControl(Exchange& ex, HostRegistry& hosts, PtyStreamPool& ptyStreams, std::string host,
                                        std::vector<std::string> serverArgs, std::string muxSession,
                                        std::string pane);
asio::awaitable<void> handleHerdrControl(Exchange& ex, HostRegistry& hosts, PtyStreamPool& ptyStreams, std::string host, std::string muxSession,
                                         std::string pane);

// A close reason as sent: trimmed, at most 120 bytes, and no character cut
// in two (the bytes of a cut one are dropped).
std::string truncateCloseReason(std::string_view text);

}  // namespace zembu::bridge
