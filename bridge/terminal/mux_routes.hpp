#pragma once
#include "exchange/exchange.hpp"

namespace zembu::bridge {

// What a host daemon answers about its own machine's multiplexers. The
// bridge's front never admits these paths; the handlers hold no bridge
// state, so a local daemon can serve them as they are.

// GET "/v1/mux/binary?mux=tmux|herdr": {"os":"linux","path":...}, the real
// file of the multiplexer found.
asio::awaitable<void> handleMuxBinary(Exchange& ex);
// POST "/v1/herdr/sidebar?mode=hidden|compact&muxSession=S": applyHerdrSidebar
// off the event loop; 204 on success.
asio::awaitable<void> handleHerdrSidebar(Exchange& ex);

}  // namespace zembu::bridge
