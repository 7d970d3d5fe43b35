#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "exchange/exchange.hpp"

namespace zembu::bridge {

// Called once per request head. `ex.path` is percent-decoded and
// `ex.rawQuery` is as sent; `keepAlive` and `bodyUnread` are preset from the
// request. The handler answers and clears `keepAlive` when it took the
// connection over or left it unusable.
using HeadHandler = std::function<asio::awaitable<void>(Exchange&)>;

// What one client may hold of a server: a flood of idle, slow or oversized
// connections is closed instead of piling up descriptors and memory.
struct ConnectionLimits {
    // For the whole head, from the connection's opening or the next request's first byte.
    std::chrono::milliseconds headTimeout = std::chrono::seconds(5);
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
    // Leaves room for a head at the embedded server's own limit plus what it adds when forwarding.
    std::uint32_t headerLimit = 80 * 1024;
    // Connections being served at once; more are closed as they come.
    std::size_t maxConnections = 512;
    // Between accepts while the process is out of descriptors.
    std::chrono::milliseconds acceptBackoff = std::chrono::milliseconds(100);
};

// Serves one HTTP/1.1 connection until it closes (keep-alive between
// requests). A malformed head is answered 400 (431 when too large); a closed,
// idle or slow connection ends quietly. Once a handler has the head, the
// timeouts no longer apply: streams and long requests set their own.
asio::awaitable<void> serveHttpConnection(tcp::socket socket, HeadHandler handle, ConnectionLimits limits = {});

// Accepts connections until the acceptor closes, each on its own strand
// with Nagle off. One connection's failure ends that connection only. Past
// `limits.maxConnections` new connections are closed at once; out of
// descriptors, it waits and tries again.
asio::awaitable<void> acceptConnections(tcp::acceptor& acceptor,
                                        std::function<asio::awaitable<void>(tcp::socket)> serve,
                                        ConnectionLimits limits = {});

// Opens (close-on-exec), binds and listens `acceptor` on `endpoint`.
boost::system::error_code listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint);

// A daemon's life: accepts connections for `serve` until SIGINT or SIGTERM
// reaches `signals` (set up by the caller, as early as it must catch them).
// Then `close` runs on a thread of its own, as it may block on children
// (shared ssh connections end), and only after it the acceptor closes and
// `ioc` stops. Returns when `ioc` has stopped. When `until` is given, its
// end stops the server the same way.
void serveUntilSignal(asio::io_context& ioc, tcp::acceptor& acceptor, asio::signal_set& signals,
                      std::function<void()> close, std::function<asio::awaitable<void>(tcp::socket)> serve,
                      std::function<asio::awaitable<void>()> until = {});

}  // namespace zembu::bridge
