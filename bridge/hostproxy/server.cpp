/*
 * Picks the member function that serves a path, comparing whole paths except for the "/hosts/"
 * prefix.
 */
#include "hostproxy/server.hpp"

#include "gatewayapi/wire.hpp"

namespace zembu::bridge {

Server::Server(std::unique_ptr<HostRegistry> hosts) : hosts_(std::move(hosts)) {}

Handler Server::handler(std::string_view path) {
    if (path == "/v1/pty") return &Server::handlePTY;
    if (path == "/v1/hosts/forward") return &Server::handleHostForward;
    if (path == "/v1/hosts/forwards") return &Server::handleHostForwards;
    if (path == "/v1/hosts/unforward") return &Server::handleHostUnforward;
    if (path.starts_with("/hosts/")) return &Server::handleHostProxy;
    if (path == "/v1/mux/binary") return &Server::handleMuxBinary;
    if (path == "/v1/herdr/sidebar") return &Server::handleHerdrSidebar;
    // No route matched; the caller must check for null before calling through the pointer.
    return nullptr;
}

}  // namespace zembu::bridge
