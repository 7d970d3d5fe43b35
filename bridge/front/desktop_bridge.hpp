#pragma once
#include <atomic>
#include <string>
#include <string_view>

#include "front/routes.hpp"

namespace zembu::bridge {

// The front: checks the per-launch token, strips it and the "/gateway"
// prefix, and hands admitted requests to the route table.
class DesktopBridge {
public:
    // `controlDirOption` picks the folder of the shared ssh connections (see
    // chooseControlDir); every request must present `token`.
    DesktopBridge(std::string token, std::string controlDirOption);

    BridgeState& state() { return state_; }

    // Serves one connection until it closes (keep-alive between requests).
    asio::awaitable<void> serveConnection(tcp::socket socket);

    // Closes the host registry once, within 3 seconds.
    void close();

    // Constant-time comparison with the configured token; empty never matches.
    bool authorised(std::string_view presented) const;

private:
    asio::awaitable<void> serveRequest(Exchange& ex);

    BridgeState state_;
    const std::string token_;
    std::atomic<bool> closed_{false};
};

}  // namespace zembu::bridge
