#include "shell/embedded_server/forward.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <charconv>

#include "common/hook_token.hpp"
#include "common/host_port.hpp"
#include "common/socket_owner.hpp"
#include "shell/embedded_server/forward_rules.hpp"
#include "shell/embedded_server/http_response.hpp"

namespace zembu::shell {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;


namespace {

// Copies `from` to `to` until `from` ends. A failure either way ends the
// other direction too: cancelling both sockets wakes whatever it waits on.
asio::awaitable<error_code> relay(tcp::socket& from, tcp::socket& to) {
    std::array<char, 8192> buf;
    error_code ignored;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), useTuple);
        if (ec == asio::error::eof) {
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return error_code{};
        }
        if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(to, asio::buffer(buf.data(), n), useTuple);
        if (ec) {
            from.cancel(ignored);
            to.cancel(ignored);
            co_return ec;
        }
    }
}

bool listenerIsOurs(const tcp::socket& upstream) {
    error_code e1, e2;
    auto self = upstream.local_endpoint(e1);
    auto peer = upstream.remote_endpoint(e2);
    return !e1 && !e2 && tcpSocketOwner(peer, self) == ::geteuid();
}

std::string gatewayError(const error_code& ec) {
    // The connection error is escaped so that any text keeps the body valid JSON.
    const std::string text = ec == asio::error::access_denied
                                 ? "gateway unavailable: the daemon on " + std::string(forwarding::daemonAddress) +
                                       " belongs to another user"
                                 : "gateway unavailable: " + ec.message();
    return "{\"error\":" + boost::json::serialize(boost::json::string(text)) + "}";
}

}  // namespace

asio::awaitable<error_code> connectTo(tcp::socket& socket, std::string_view hostPort) {
    const auto split = splitHostPort(hostPort);
    if (!split) co_return asio::error::invalid_argument;
    const std::string host(split->host);
    const std::string_view portText = split->port;
    unsigned short port = 0;
    auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (perr != std::errc{} || end != portText.data() + portText.size()) co_return asio::error::invalid_argument;

    error_code ec;
    // Numeric addresses (the usual case) skip the resolver.
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        tcp::endpoint endpoint(address, port);
        std::tie(ec) = co_await socket.async_connect(endpoint, useTuple);
    } else {
        tcp::resolver resolver(socket.get_executor());
        auto [rec, results] = co_await resolver.async_resolve(host, std::string(portText), useTuple);
        if (rec) co_return rec;
        std::tie(ec, std::ignore) = co_await asio::async_connect(socket, results, useTuple);
    }
    if (!ec) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    co_return ec;
}

asio::awaitable<error_code> forwardRequest(tcp::socket& client, const ForwardRequest& request,
                                           const BridgeEndpoint& bridge) {
    using forwarding::Upstream;
    // Whoever forwards here acts with the daemon's and the bridge's tokens:
    // this user's own page only, never another user of this machine.
    if (peerUser(client) != ::geteuid()) {
        co_return co_await http::writeResponse(client, 403, http::textPlain, "request not from this user", false);
    }
    if (!forwarding::comesFromOwnPage(request.head, request.listenerAddress) ||
        !forwarding::fetchFromOwnPage(request.head)) {
        co_return co_await http::writeResponse(client, 403, http::textPlain, "request not from the desktop page",
                                               false);
    }
    const bool bridgeCapable = forwarding::isBridgeCapable(request.target);

    tcp::socket upstream(client.get_executor());
    Upstream chosen = Upstream::daemon;
    error_code ec = co_await connectTo(upstream, forwarding::daemonAddress);
    if (!ec && !listenerIsOurs(upstream)) {
        // Another user holds the daemon's port: it gets neither our token nor the page's keystrokes.
        upstream.close(ec);
        ec = asio::error::access_denied;
    }
    if (ec && bridgeCapable) {
        upstream = tcp::socket(client.get_executor());
        ec = co_await connectTo(upstream, bridge.address);
        chosen = Upstream::bridge;
    }
    if (ec) co_return co_await http::writeResponse(client, 502, http::applicationJson, gatewayError(ec), false);

    // Relayed writes are often small (WebSocket frames, event lines); don't let them wait.
    error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    upstream.set_option(tcp::no_delay(true), ignored);

    const bool webSocket = forwarding::isWebSocketUpgrade(request.head);
    const std::string token = chosen == Upstream::bridge ? bridge.token : readHookToken(hookTokenPath());
    std::string head = forwarding::rewriteHead(request.head, chosen, token, webSocket);
    std::array<asio::const_buffer, 2> first{asio::buffer(head), asio::buffer(request.extra)};
    std::tie(ec, std::ignore) = co_await asio::async_write(upstream, first, useTuple);
    if (ec) co_return ec;

    auto [toUpstream, toClient] = co_await (relay(client, upstream) && relay(upstream, client));
    upstream.close(ignored);
    client.close(ignored);
    // The side that failed first; the other one only saw its cancellation.
    co_return toUpstream && toUpstream != asio::error::operation_aborted ? toUpstream : toClient;
}

}  // namespace zembu::shell
