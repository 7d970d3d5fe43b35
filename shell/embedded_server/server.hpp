#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "shell/embedded_server/bridge_endpoint.hpp"
#include "shell/embedded_server/file_tree.hpp"
#include "shell/embedded_server/release_feed.hpp"

namespace zembu::shell {

// Everything the connection tasks share. Lives as long as the accept loop.
struct ServerContext {
    const FileTree& files;
    BridgeEndpoint bridge;
    std::string listenerAddress;  // host:port of the listener, as in its URL
    ReleaseFeed& desktopFeed;
    ReleaseFeed& hookFeed;
    boost::asio::thread_pool& blocking;
};

// Accepts connections for the rest of the acceptor's life, one task each.
boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor, const ServerContext& context);

// Serves the one request of a connection. This is the connection's error
// boundary: failures are logged, and an exception from any route becomes a
// 500 answer and a closed connection.
boost::asio::awaitable<void> handleConnection(boost::asio::ip::tcp::socket socket, const ServerContext& context);

}  // namespace zembu::shell
