#pragma once
// A terminal WebSocket's server end (what the bridge holds) and a client end
// over real loopback TCP, for tests driven by one io_context on their thread.
#include <chrono>
#include <memory>

#include "terminal/stream/pty_websocket.hpp"

namespace zembu::bridge::testing {

using ClientSocket = websocket::stream<beast::tcp_stream>;

// Connects and completes the opening handshake; false when it did not.
// `clientReceiveBuffer` (bytes, 0 for the default) is set before the
// connection is made, so the client's window stays that small.
inline bool openWebSocketPair(asio::io_context& io, std::unique_ptr<PtyWebSocket>& server,
                              std::unique_ptr<ClientSocket>& client, int clientReceiveBuffer = 0) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket cs(io), ss(io);
    cs.open(tcp::v4());
    if (clientReceiveBuffer > 0) cs.set_option(asio::socket_base::receive_buffer_size(clientReceiveBuffer));
    cs.connect(acceptor.local_endpoint());
    acceptor.accept(ss);
    server = std::make_unique<PtyWebSocket>(beast::tcp_stream(std::move(ss)));
    client = std::make_unique<ClientSocket>(beast::tcp_stream(std::move(cs)));
    server->auto_fragment(false);
    client->read_message_max(64 << 20);
    bool accepted = false, handshaken = false;
    server->async_accept([&](boost::system::error_code ec) { accepted = !ec; });
    client->async_handshake("127.0.0.1", "/", [&](boost::system::error_code ec) { handshaken = !ec; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(accepted && handshaken) && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    return accepted && handshaken;
}

}  // namespace zembu::bridge::testing
