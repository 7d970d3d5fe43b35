#pragma once
#include "exchange/exchange.hpp"
#include "terminal/stream/stream_pool.hpp"

namespace zembu::hook {

// GET "/v1/pty?mux=tmux|tmux:<server>|herdr[&muxSession=S][&pane=P]": a
// WebSocket carrying a terminal that runs the multiplexer's attach command
// on this machine, or one pane of a session through its control command,
// with the bridge's messages, flow control and stream limits.
bridge::asio::awaitable<void> handleLocalPty(bridge::Exchange& ex, bridge::PtyStreamPool& ptyStreams);

}  // namespace zembu::hook
