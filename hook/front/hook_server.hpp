#pragma once
#include <atomic>
#include <string>

#include "exchange/exchange.hpp"
#include "front/routes.hpp"
#include "terminal/stream_pool.hpp"

namespace zembu::hook {

namespace asio = bridge::asio;
using bridge::tcp;

// The daemon's front: every request passes the Host/Origin check, then goes
// to its route. The desktop's embedded server asks the daemon first for
// remote hosts too ("/gateway/hosts/...", forwards, terminals with a host)
// and the bridge only when no daemon answers, so the daemon serves those
// as the bridge does, through ssh connections of its own.
class HookServer {
public:
    // `port`: the port it listens on, which the Host and Origin must name.
    // `token`: the daemon's secret (hook_token.hpp) every route but the
    // version wants. `controlDirOption`: the folder for ssh connection sharing, or "" for
    // the default (chooseControlDir with "zembu-hook-ssh").
    HookServer(unsigned short port, std::string version, std::string token, const std::string& controlDirOption);

    asio::awaitable<void> serveConnection(tcp::socket socket);
    // Ends the shared ssh connections (and with them the forwards); once.
    void close();

private:
    asio::awaitable<void> serveRequest(bridge::Exchange& ex);

    const unsigned short port_;
    const std::string version_;
    const std::string token_;
    bridge::PtyStreamPool ptyStreams_{bridge::PtyStreamPool::totalLimit};
    bridge::BridgeState remote_;
    std::atomic<bool> closed_{false};
};

}  // namespace zembu::hook
