#pragma once
#include <functional>

#include "exchange/exchange.hpp"

namespace zembu::bridge {

// Called once per request head. `ex.path` is percent-decoded and
// `ex.rawQuery` is as sent; `keepAlive` and `bodyUnread` are preset from the
// request. The handler answers and clears `keepAlive` when it took the
// connection over or left it unusable.
using HeadHandler = std::function<asio::awaitable<void>(Exchange&)>;

// Serves one HTTP/1.1 connection until it closes (keep-alive between
// requests). A malformed head is answered 400 (431 when too large); a closed
// or idle connection ends quietly.
asio::awaitable<void> serveHttpConnection(tcp::socket socket, HeadHandler handle);

// Accepts connections until the acceptor closes, each on its own strand
// with Nagle off. One connection's failure ends that connection only.
asio::awaitable<void> acceptConnections(tcp::acceptor& acceptor,
                                        std::function<asio::awaitable<void>(tcp::socket)> serve);

}  // namespace zembu::bridge
