#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "hostproxy/server.hpp"

namespace zembu::bridge {

// The front: checks the per-launch token, strips it and the "/gateway"
// prefix, and hands admitted requests to the route table.
class DesktopBridge {
public:
    DesktopBridge(std::unique_ptr<Server> server, std::string token);

    Server& server() { return *server_; }

    // Serves one connection until it closes (keep-alive between requests).
    asio::awaitable<void> serveConnection(tcp::socket socket);

    // Closes the host registry once, within 3 seconds.
    void Close();

    // Constant-time comparison with the configured token; empty never matches.
    bool authorised(std::string_view presented) const;

private:
    asio::awaitable<bool> serveRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer);

    std::unique_ptr<Server> server_;
    const std::string token_;
    std::atomic<bool> closed_{false};
};

// Maps "/gateway/X" to "/X"; other paths are returned unchanged.
std::string normaliseBridgePath(std::string_view decodedPath);
// Whether the front lets a normalised path through to its handler.
bool admitted(std::string_view path, bool hasHost);

}  // namespace zembu::bridge
