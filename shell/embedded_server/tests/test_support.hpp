#pragma once
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "common/address_text.hpp"
#include "shell/embedded_server/server.hpp"

namespace zembu::shell::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs the accept loop on an io_context of its own, serving `files`.
class ServerHarness {
public:
    ServerHarness(const FileTree& files, BridgeEndpoint bridge = {},
                  std::string desktopUrl = "http://127.0.0.1:9/desktop.json",
                  std::string hookUrl = "http://127.0.0.1:9/hook.json", ServerLimits limits = {})
        : desktopFeed_(std::move(desktopUrl), [this] { return now(); }),
          hookFeed_(std::move(hookUrl), [this] { return now(); }) {
        context_ = std::make_unique<ServerContext>(ServerContext{
            .files = files,
            .bridge = std::move(bridge),
            .listenerAddress = addressText(acceptor_.local_endpoint()),
            .desktopFeed = desktopFeed_,
            .hookFeed = hookFeed_,
            .blocking = pool_,
            .limits = limits,
        });
        asio::co_spawn(io_, acceptLoop(acceptor_, *context_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ServerHarness() {
        io_.stop();
        thread_.join();
        pool_.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string address() const { return context_->listenerAddress; }
    // Moves the feeds' clock forward.
    void advanceClock(std::chrono::seconds by) { skew_ += by.count(); }
    // From now on reading the feeds' clock throws, as a failing component would.
    void breakClock() { clockBroken_ = true; }

private:
    ReleaseFeed::Clock::time_point now() const {
        if (clockBroken_) throw std::runtime_error("clock unavailable");
        return ReleaseFeed::Clock::now() + std::chrono::seconds(skew_.load());
    }

    asio::io_context io_{1};
    asio::thread_pool pool_{2};
    std::atomic<long> skew_{0};
    std::atomic<bool> clockBroken_{false};
    ReleaseFeed desktopFeed_;
    ReleaseFeed hookFeed_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::unique_ptr<ServerContext> context_;
    std::thread thread_;
};

// The port the embedded server asks first for the host daemon.
constexpr unsigned short daemonPort = 24543;

// A listening socket on 127.0.0.1:port, or none when the port is taken.
inline std::optional<tcp::acceptor> tryListen(asio::io_context& io, unsigned short port) {
    tcp::acceptor a(io);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    return a;
}

// A blocking client socket whose reads give up after 30 s instead of hanging a test.
inline tcp::socket connectClient(asio::io_context& io, unsigned short port) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{30, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

inline std::string readToEnd(tcp::socket& s) {
    std::string out;
    char buf[8192];
    boost::system::error_code ec;
    for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

// Sends `request` (in pieces of `chunk` bytes when non-zero), half-closes and
// returns everything the server sends before it closes.
inline std::string exchange(unsigned short port, std::string_view request, std::size_t chunk = 0,
                            bool halfClose = true) {
    asio::io_context io;
    tcp::socket s = connectClient(io, port);
    s.set_option(tcp::no_delay(true));
    if (chunk == 0) chunk = request.size();
    for (std::size_t i = 0; i < request.size(); i += chunk) {
        asio::write(s, asio::buffer(request.substr(i, chunk)));
    }
    if (halfClose) s.shutdown(tcp::socket::shutdown_send);
    return readToEnd(s);
}

// The exact head the server writes for its own answers.
inline std::string expectedHead(std::string_view statusLine, std::string_view type, std::size_t length) {
    return "HTTP/1.1 " + std::string(statusLine) + "\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(length) +
           "\r\nCache-Control: no-cache\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n";
}

}  // namespace zembu::shell::testing
