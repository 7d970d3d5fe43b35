#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace zembu {

// "host:port" of an endpoint, with "[...]" around an IPv6 address, as it
// appears in a URL's authority.
inline std::string addressText(const boost::asio::ip::tcp::endpoint& endpoint) {
    std::string host = endpoint.address().to_string();
    if (endpoint.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(endpoint.port());
}

}  // namespace zembu
