#pragma once
#include "exchange/exchange.hpp"

namespace zembu::hook {

// What the daemon answers about its own machine's multiplexers.

// GET "/v1/mux/binary?mux=tmux|herdr": {"os":"linux","path":...}, the real
// file of the multiplexer found.
bridge::asio::awaitable<void> handleMuxBinary(bridge::Exchange& ex);
// POST "/v1/herdr/sidebar?mode=hidden|compact&muxSession=S": applyHerdrSidebar
// off the event loop; 204 on success.
bridge::asio::awaitable<void> handleHerdrSidebar(bridge::Exchange& ex);

}  // namespace zembu::hook
