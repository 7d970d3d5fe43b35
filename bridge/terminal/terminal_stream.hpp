#pragma once
#include "exchange/exchange.hpp"
#include "hostaccess/host_registry.hpp"
#include "terminal/stream_pool.hpp"

namespace zembu::bridge {

// "/v1/pty": checks the query, then either applies a herdr sidebar change
// (POST) or takes the connection over as a WebSocket carrying one terminal
// on the host (`ssh -t` running the multiplexer's attach command), or one
// pane of it (see pane_stream.hpp).
asio::awaitable<void> handlePty(Exchange& ex, HostRegistry& hosts, PtyStreamPool& ptyStreams);

}  // namespace zembu::bridge
