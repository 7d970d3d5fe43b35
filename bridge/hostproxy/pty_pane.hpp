#pragma once
#include <string>
#include <vector>

#include "hostproxy/http_exchange.hpp"

namespace zembu::bridge {

class Server;

// Pane streams take a "/v1/pty" GET over once handlePTY has checked the
// query: one tmux pane through tmux's control mode, or one herdr pane through
// herdr's pane-control protocol. Both share the stream pool, the flow
// control and the output writer of the plain terminal.
asio::awaitable<void> handleTmuxControl(Server& server, Exchange& ex, std::string host,
                                        std::vector<std::string> serverArgs, std::string muxSession,
                                        std::string pane);
asio::awaitable<void> handleHerdrControl(Server& server, Exchange& ex, std::string host, std::string muxSession,
                                         std::string pane);

}  // namespace zembu::bridge
