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

// The child a terminal stream runs on its pseudo-terminal.
struct TerminalChild {
    std::string program;
    std::vector<std::string> args;  // without argv[0]
    std::vector<std::string> env;   // NAME=value, the whole environment
    std::string mux, muxSession;    // for the log
};

// One terminal stream, however its child is started (`ssh -t` to a host, or
// the multiplexer on this machine): takes a slot for `poolKey` (429 when
// none is left), accepts the WebSocket, starts `child` on a new
// pseudo-terminal and relays output (flow-controlled), input and resizes
// until either side ends.
asio::awaitable<void> runTerminalStream(Exchange& ex, PtyStreamPool& ptyStreams, const std::string& poolKey,
                                        TerminalChild child);

}  // namespace zembu::bridge
