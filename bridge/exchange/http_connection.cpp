#include "exchange/http_connection.hpp"

#include "exchange/log.hpp"
#include "gatewayapi/request_target.hpp"

namespace zembu::bridge {

namespace {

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

asio::awaitable<bool> serveRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer, const HeadHandler& handle) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(1 << 20);
    // Each handler sets its own limit when it reads the body.
    parser.body_limit(boost::none);
    stream.expires_after(readHeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, useTuple);
    if (ec) {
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

    Exchange ex{stream, buffer, parser, {}, {}};
    const TargetParts target = splitTarget(parser.get().target());
    ex.path = percentDecode(target.path);
    ex.rawQuery = std::string(target.query);
    ex.keepAlive = parser.get().keep_alive();
    ex.bodyUnread = parser.chunked() || parser.content_length().value_or(0) > 0;
    co_await handle(ex);
    co_return ex.keepsConnection();
}

}  // namespace

asio::awaitable<void> serveHttpConnection(tcp::socket socket, HeadHandler handle) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0) {
            // Between requests a kept-alive connection may idle as long as the
            // client likes; the head timeout runs from the next request's first byte.
            auto [wec] = co_await stream.socket().async_wait(tcp::socket::wait_read, useTuple);
            if (wec) break;
        }
        const bool more = co_await serveRequest(stream, buffer, handle);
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

asio::awaitable<void> acceptConnections(tcp::acceptor& acceptor,
                                        std::function<asio::awaitable<void>(tcp::socket)> serve) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ex), useTuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;  // e.g. out of descriptors: keep serving the rest
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);  // a reset peer is the handler's business
        auto executor = sock.get_executor();
        asio::co_spawn(executor, serve(std::move(sock)), [](std::exception_ptr failure) {
            log::failure("connection failed", failure);
        });
    }
}

}  // namespace zembu::bridge
