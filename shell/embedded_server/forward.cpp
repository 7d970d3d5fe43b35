#include "shell/embedded_server/forward.hpp"

#include <fcntl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <charconv>

#include "shell/embedded_server/forward_rules.hpp"
#include "shell/embedded_server/http_response.hpp"

namespace zembu::shell {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> relay(tcp::socket& from, tcp::socket& to) {
    std::array<char, 8192> buf;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kNoThrow);
        if (ec == asio::error::eof) {
            error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (ec) throw boost::system::system_error(ec);
        co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
}

std::string gatewayError(const error_code& ec) {
    // The connection error is escaped so that any text keeps the body valid JSON.
    return "{\"error\":" + boost::json::serialize(boost::json::string("gateway unavailable: " + ec.message())) + "}";
}

}  // namespace

asio::awaitable<error_code> connectTo(tcp::socket& socket, std::string_view hostPort) {
    std::size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) co_return asio::error::invalid_argument;
    std::string host(hostPort.substr(0, colon));
    std::string_view portText = hostPort.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned short port = 0;
    auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (perr != std::errc{} || end != portText.data() + portText.size()) co_return asio::error::invalid_argument;

    error_code ec;
    // Numeric addresses (the usual case) skip the resolver.
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        tcp::endpoint endpoint(address, port);
        std::tie(ec) = co_await socket.async_connect(endpoint, kNoThrow);
    } else {
        tcp::resolver resolver(socket.get_executor());
        auto [rec, results] = co_await resolver.async_resolve(host, std::string(portText), kNoThrow);
        if (rec) co_return rec;
        std::tie(ec, std::ignore) = co_await asio::async_connect(socket, results, kNoThrow);
    }
    if (!ec) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    co_return ec;
}

asio::awaitable<void> forwardRequest(tcp::socket& client, const ForwardRequest& request,
                                     const BridgeEndpoint& bridge) {
    using forwarding::Upstream;
    if (!forwarding::comesFromOwnPage(request.head, request.listenerAddress)) {
        co_await http::writeResponse(client, 403, http::kTextPlain, "request not from the desktop page", false);
        co_return;
    }
    const bool bridgeCapable = forwarding::isBridgeCapable(request.target);

    tcp::socket upstream(client.get_executor());
    Upstream chosen = Upstream::daemon;
    error_code ec = co_await connectTo(upstream, forwarding::kDaemonGateway);
    if (ec && bridgeCapable) {
        upstream = tcp::socket(client.get_executor());
        ec = co_await connectTo(upstream, bridge.address);
        chosen = Upstream::bridge;
    }
    if (ec) {
        co_await http::writeResponse(client, 502, http::kJson, gatewayError(ec), false);
        co_return;
    }

    // Relayed writes are often small (WebSocket frames, event lines); don't let them wait.
    error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    upstream.set_option(tcp::no_delay(true), ignored);

    const bool webSocket = forwarding::isWebSocketUpgrade(request.head);
    std::string head = forwarding::rewriteHead(request.head, chosen, bridge.token, webSocket);
    std::array<asio::const_buffer, 2> first{asio::buffer(head), asio::buffer(request.extra)};
    co_await asio::async_write(upstream, first, asio::use_awaitable);

    co_await (relay(client, upstream) && relay(upstream, client));
    upstream.close(ignored);
    client.close(ignored);
}

}  // namespace zembu::shell
