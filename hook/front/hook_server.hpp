#pragma once
#include <string>

#include "exchange/exchange.hpp"
#include "terminal/stream_pool.hpp"

namespace zembu::hook {

namespace asio = bridge::asio;
using bridge::tcp;

// The daemon's front: every request passes the Host/Origin check, then goes
// to its route.
class HookServer {
public:
    // `port`: the port it listens on, which the Host and Origin must name.
    HookServer(unsigned short port, std::string version) : port_(port), version_(std::move(version)) {}

    asio::awaitable<void> serveConnection(tcp::socket socket);

private:
    asio::awaitable<void> serveRequest(bridge::Exchange& ex);

    const unsigned short port_;
    const std::string version_;
    bridge::PtyStreamPool ptyStreams_{bridge::PtyStreamPool::totalLimit};
};

}  // namespace zembu::hook
