#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "exchange/exchange.hpp"
#include "front/hook_routes.hpp"
#include "front/idle_watch.hpp"

namespace zembu::hook {

namespace asio = bridge::asio;
using bridge::tcp;

// The daemon's front: every request passes the Host/Origin check, then the
// token check unless its route is open, then goes to its route
// (hook_routes.hpp). Remote hosts are reached through ssh connections of
// its own.
class HookServer {
public:
    // `port`: the port it listens on, which the Host and Origin must name.
    // `token`: the daemon's secret (hook_token.hpp) every route but the
    // version wants. `controlDirOption`: the folder for ssh connection sharing, or "" for
    // the default (chooseControlDir with "zembu-hook-ssh").
    // `exitWhenIdle`: the idle rule (idle_watch.hpp), or none.
    HookServer(unsigned short port, std::string version, std::string token, const std::string& controlDirOption,
               std::optional<std::chrono::seconds> exitWhenIdle = std::nullopt);

    asio::awaitable<void> serveConnection(tcp::socket socket);
    HookState& state() { return state_; }
    // Completes once the idle rule says the daemon may go (never without one).
    asio::awaitable<void> untilIdle();
    // Ends the shared ssh connections (and with them the forwards); once.
    void close();

private:
    asio::awaitable<void> serveRequest(bridge::Exchange& ex);

    const unsigned short port_;
    HookState state_;
    std::shared_ptr<IdleWatch> idle_;
    std::atomic<bool> closed_{false};
};

}  // namespace zembu::hook
