#include "terminal/stream/stream_socket.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <memory>
#include <sstream>

namespace zembu::bridge {

namespace {

using boost::system::error_code;

// How often a socket is looked at while nothing else would wake us.
constexpr std::chrono::milliseconds socketCheckInterval{100};
// Checks between two pings to a client whose input is held back.
constexpr int pingEvery = 10;
constexpr std::size_t clientMessageMax = 65536;
// Bounds the opening handshake; the closing one has a watch of its own.
constexpr std::chrono::seconds openHandshakeTimeout{10};

}  // namespace

asio::awaitable<error_code> acceptPtyWebSocket(Exchange& ex, PtyWebSocket& ws) {
    ws.auto_fragment(false);
    error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    co_return co_await acceptWebSocket(ex, ws, clientMessageMax, openHandshakeTimeout);
}

namespace {
// The connection is the stream's for as long as it lasts.
beast::tcp_stream&& takeStream(Exchange& ex) {
    ex.keepAlive = false;
    beast::get_lowest_layer(ex.stream).expires_never();
    return std::move(ex.stream);
}
}  // namespace

PtyStreamSocket::PtyStreamSocket(Exchange& ex)
    : ws(takeStream(ex)), tasks(ws.get_executor()), closeWatch(ws, tasks) {}

asio::awaitable<bool> PtyStreamSocket::accept(Exchange& ex) {
    if (co_await acceptPtyWebSocket(ex, ws)) co_return false;
    leaveClosingToWatch(ws, closeWatch);
    co_return true;
}

void leaveClosingToWatch(PtyWebSocket& ws, PtyCloseWatch& watch) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    // The client's close frame: Beast answers it and then waits for the
    // client to close the connection, which the watch bounds.
    ws.control_callback([&watch](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) watch.start(PtyCloseWatch::answeredGrace);
    });
}


asio::awaitable<void> clientGone(PtyWebSocket& ws) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    asio::steady_timer pause(ws.get_executor());
    auto pinging = std::make_shared<bool>(false);
    for (int tick = 1;; ++tick) {
        pollfd p{socket.native_handle(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) co_return;
        // A client that closed its socket with input still unsent (our
        // window is shut) sends no end of its own, but answers anything we
        // send with a reset; a live one answers the ping with a pong.
        if (tick % pingEvery == 0 && !*pinging && ws.is_open()) {
            *pinging = true;
            ws.async_ping({}, [pinging](error_code) { *pinging = false; });
        }
        pause.expires_after(socketCheckInterval);
        auto [ec] = co_await pause.async_wait(useTuple);
        if (ec) co_return;
    }
}

PtyCloseWatch::PtyCloseWatch(PtyWebSocket& ws, StreamTasks& tasks, std::chrono::milliseconds stallLimit)
    : ws_(ws), tasks_(tasks), tick_(ws.get_executor()), stallLimit_(stallLimit) {}

void PtyCloseWatch::start(std::chrono::milliseconds grace) {
    if (started_ || stopped_) return;
    started_ = true;
    tasks_.spawn(run(grace));
}

void PtyCloseWatch::stop() {
    stopped_ = true;
    tick_.cancel();
}

asio::awaitable<void> PtyCloseWatch::run(std::chrono::milliseconds grace) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    // Bytes sent but not yet acknowledged by the client's end: progress shows
    // as this count changing, everything taken as zero.
    int unacked = -1;
    auto since = std::chrono::steady_clock::now();
    while (!stopped_ && socket.is_open()) {
        int now = 0;
        if (::ioctl(socket.native_handle(), SIOCOUTQ, &now) != 0) break;
        auto t = std::chrono::steady_clock::now();
        if (now != unacked) {
            unacked = now;
            since = t;
        }
        auto limit = unacked == 0 ? grace : stallLimit_;
        if (t - since >= limit) break;
        tick_.expires_after(socketCheckInterval);
        co_await tick_.async_wait(useTuple);
    }
    if (!stopped_) beast::get_lowest_layer(ws_).close();
}

asio::awaitable<void> closePtyWebSocket(PtyWebSocket& ws, const websocket::close_reason& reason,
                                        PtyCloseWatch& watch) {
    if (ws.is_open()) {
        watch.start(PtyCloseWatch::closeFrameGrace);
        co_await ws.async_close(reason, useTuple);
    }
    watch.stop();
    beast::get_lowest_layer(ws).close();
}

}  // namespace zembu::bridge
