#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "shell/embedded_server/bridge_endpoint.hpp"
#include "shell/embedded_server/file_tree.hpp"
#include "shell/embedded_server/release_feed.hpp"

namespace zembu::shell {

// What one client may hold of the server: a flood of silent, slow or
// surplus connections is closed instead of piling up.
struct ServerLimits {
    // From the connection's opening to the end of its head. Once the head is
    // in, forwarded streams and answers run as long as they need.
    std::chrono::milliseconds headTimeout = std::chrono::seconds(10);
    // Connections being served at once; more are closed as they come.
    std::size_t maxConnections = 512;
    // Between accepts while the process is out of descriptors.
    std::chrono::milliseconds acceptBackoff = std::chrono::milliseconds(100);
};

// Everything the connection tasks share. Lives as long as the accept loop.
struct ServerContext {
    const FileTree& files;
    BridgeEndpoint bridge;
    std::string listenerAddress;  // host:port of the listener, as in its URL
    ReleaseFeed& desktopFeed;
    ReleaseFeed& hookFeed;
    boost::asio::thread_pool& blocking;
    ServerLimits limits = {};
};

// Accepts connections for the rest of the acceptor's life, one task each.
boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor, const ServerContext& context);

// Serves the one request of a connection. This is the connection's error
// boundary: failures are logged, and an exception from any route becomes a
// 500 answer and a closed connection.
boost::asio::awaitable<void> handleConnection(boost::asio::ip::tcp::socket socket, const ServerContext& context);

}  // namespace zembu::shell
