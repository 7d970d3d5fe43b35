#include "front/desktop_bridge.hpp"

#include "exchange/log.hpp"
#include "gatewayapi/request_target.hpp"

namespace zembu::bridge {

namespace {

constexpr std::string_view tokenHeader = "X-Zembu-Bridge-Token";
constexpr auto readHeaderTimeout = std::chrono::seconds(5);

asio::awaitable<void> writePlainError(beast::tcp_stream& stream, http::status status) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::to_string(static_cast<int>(status)) + " " + std::string(http::obsolete_reason(status));
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(5));
    co_await http::async_write(stream, res, useTuple);
}

}  // namespace

DesktopBridge::DesktopBridge(std::string token, std::string controlDirOption)
    : state_(std::move(controlDirOption)), token_(std::move(token)) {}

bool DesktopBridge::authorised(std::string_view presented) const {
    if (token_.empty() || presented.size() != token_.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token_.size(); ++i)
        diff |= static_cast<unsigned char>(token_[i]) ^ static_cast<unsigned char>(presented[i]);
    return diff == 0;
}

void DesktopBridge::close() {
    if (closed_.exchange(true)) return;
    state_.hosts.close(std::chrono::seconds(3));
}

asio::awaitable<void> DesktopBridge::serveConnection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0) {
            // Between requests a kept-alive connection may idle as long as the
            // client likes; the head timeout runs from the next request's first byte.
            auto [wec] = co_await stream.socket().async_wait(tcp::socket::wait_read, useTuple);
            if (wec) break;
        }
        const bool more = co_await serveRequest(stream, buffer);
        if (!more) break;
    }
    if (stream.socket().is_open()) {
        // Lingering close: end our side, then drain what the client is still
        // sending for a moment, so an unread body does not turn into a reset
        // that destroys the answer before the client has read it.
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.expires_after(std::chrono::milliseconds(500));
        char sink[8192];
        for (;;) {
            auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), useTuple);
            if (rec) break;
        }
        stream.close();
    }
}

asio::awaitable<bool> DesktopBridge::serveRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(1 << 20);
    // Each handler sets its own limit when it reads the body.
    parser.body_limit(boost::none);
    stream.expires_after(readHeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, useTuple);
    if (ec) {
        // A closed or idle connection ends quietly; a malformed head gets 400.
        if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
            ec != http::error::partial_message) {
            http::status status = http::status::bad_request;
            if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
            co_await writePlainError(stream, status);
        }
        co_return false;
    }
    stream.expires_never();

    auto& req = parser.get();
    auto tokenIt = req.find(tokenHeader);
    std::string_view presented = tokenIt == req.end() ? std::string_view{} : std::string_view(tokenIt->value());

    Exchange ex{stream, buffer, parser, {}, {}};
    ex.keepAlive = false;
    if (!authorised(presented)) {
        co_await writeJson(ex, http::status::unauthorized, errorBody("unauthorized"));
        co_return false;  // the body was not read; the connection cannot carry another request
    }
    req.erase(tokenHeader);

    const TargetParts target = splitTarget(req.target());
    ex.path = normaliseBridgePath(percentDecode(target.path));
    ex.rawQuery = std::string(target.query);

    ex.keepAlive = req.keep_alive();
    ex.bodyUnread = parser.chunked() || parser.content_length().value_or(0) > 0;
    const Route* route = findRoute(ex.path);
    if (!route || !admits(*route, !ex.query("host").empty())) {
        co_await writeJson(ex, http::status::not_found, errorBody("not found"));
    } else {
        co_await route->handler(state_, ex);
    }
    co_return ex.keepsConnection();
}

}  // namespace zembu::bridge
