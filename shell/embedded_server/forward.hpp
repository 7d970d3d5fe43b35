#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "shell/embedded_server/bridge_endpoint.hpp"

namespace zembu::shell {

struct ForwardRequest {
    std::string_view head;   // up to and including the blank line
    std::string_view extra;  // bytes read beyond the head
    std::string_view target;
    std::string_view listenerAddress;  // the embedded server's host:port
};

// Passes one request to the daemon gateway, or to the bridge when the gateway
// refuses and the request may go there, then relays bytes both ways until
// both sides finish. Returns the failure that ended the exchange early.
boost::asio::awaitable<boost::system::error_code> forwardRequest(boost::asio::ip::tcp::socket& client,
                                                                 const ForwardRequest& request,
                                                                 const BridgeEndpoint& bridge);

// Connects to a host:port text, trying each address it resolves to.
boost::asio::awaitable<boost::system::error_code> connectTo(boost::asio::ip::tcp::socket& socket,
                                                            std::string_view hostPort);

}  // namespace zembu::shell
