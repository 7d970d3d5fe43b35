#pragma once
#include "exchange/exchange.hpp"
#include "terminal/stream/stream_pool.hpp"

namespace zembu::bridge {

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
