#pragma once
#include "exchange/exchange.hpp"
#include "hostaccess/host_registry.hpp"
#include "terminal/stream/stream_pool.hpp"

namespace zembu::bridge {

// GET "/v1/pty" with a host: checks the query (pty_query.hpp), then takes
// the connection over as a WebSocket carrying one terminal on the host
// (`ssh -t` running the multiplexer's attach command), or one pane of it
// (see pane_stream.hpp). "hideSidebar" with herdr applies that first.
asio::awaitable<void> handlePty(Exchange& ex, HostRegistry& hosts, PtyStreamPool& ptyStreams);

// POST "/v1/pty?host=H&mux=herdr&hideSidebar=true|false[&muxSession=S]":
// applies herdr's sidebar mode on the host; 204 on success.
asio::awaitable<void> handlePtySidebar(Exchange& ex, HostRegistry& hosts);

}  // namespace zembu::bridge
