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

// The listener's address as host:port text ("[...]" around IPv6 addresses).
std::string addressText(const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts connections for the rest of the acceptor's life, one task each.
boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor, const ServerContext& context);

// Serves the one request of a connection.
boost::asio::awaitable<void> handleConnection(boost::asio::ip::tcp::socket socket, const ServerContext& context);

}  // namespace zembu::shell
