/*
 * Ties the routes to the state they share: one Server owns the host registry and the terminal
 * stream pool, and the static lookup yields a member function pointer to be called on that Server
 * with the request's Exchange.
 */
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "hostproxy/http_exchange.hpp"
#include "hostproxy/hosts.hpp"
#include "hostproxy/pty_pool.hpp"

namespace zembu::bridge {

class Server;
using Handler = asio::awaitable<void> (Server::*)(Exchange&);

// The route handler object, shared by every request.
class Server {
public:
    // Takes ownership of the registry; hosts() dereferences it unchecked, so it must not be null.
    explicit Server(std::unique_ptr<HostRegistry> hosts);

    // Route table lookup on a normalised path.
    static Handler handler(std::string_view path);

    HostRegistry& hosts() { return *hosts_; }
    PtyStreamPool& ptyStreams() { return ptyStreams_; }

    asio::awaitable<void> handlePTY(Exchange& ex);
    asio::awaitable<void> handleHostForward(Exchange& ex);
    asio::awaitable<void> handleHostForwards(Exchange& ex);
    asio::awaitable<void> handleHostUnforward(Exchange& ex);
    asio::awaitable<void> handleHostProxy(Exchange& ex);
    asio::awaitable<void> handleMuxBinary(Exchange& ex);
    asio::awaitable<void> handleHerdrSidebar(Exchange& ex);

private:
    std::unique_ptr<HostRegistry> hosts_;
    PtyStreamPool ptyStreams_;
};

}  // namespace zembu::bridge
