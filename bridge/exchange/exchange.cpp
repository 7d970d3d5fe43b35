/*
 * Reads query values from an exchange and writes its answers: JSON, empty, error or a WebSocket
 * upgrade. Errors go through the JSON writer, and both writers clear the exchange's keepAlive flag
 * when a write fails, so that connection is not kept for another request.
 */
#include "exchange/exchange.hpp"

#include <sstream>

#include <boost/json.hpp>

#include "gatewayapi/json_encode.hpp"
#include "gatewayapi/request_target.hpp"

namespace zembu::bridge {

// A missing key gives an empty string, so hasQuery is the way to learn that it was absent.
std::string Exchange::query(std::string_view key) const { return firstQueryValue(rawQuery, key).value_or(""); }

bool Exchange::hasQuery(std::string_view key) const { return firstQueryValue(rawQuery, key).has_value(); }

boost::json::value errorBody(std::string_view message) {
    boost::json::object o;
    o["error"] = message;
    return o;
}

asio::awaitable<void> writeJson(Exchange& ex, http::status status, const boost::json::value& v) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = gatewayapi::encodeJson(v) + "\n";
    res.keep_alive(ex.keepsConnection());
    // Derives the Content-Length from the body, so it must follow the body assignment.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(ex.stream, res, useTuple);
    if (ec) ex.keepAlive = false;
}

asio::awaitable<void> writeEmpty(Exchange& ex, http::status status) {
    http::response<http::empty_body> res{status, 11};
    res.keep_alive(ex.keepsConnection());
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(ex.stream, res, useTuple);
    if (ec) ex.keepAlive = false;
}

asio::awaitable<void> writeError(Exchange& ex, http::status status, std::string_view message) {
    co_await writeJson(ex, status, errorBody(message));
}

asio::awaitable<bool> requireMethod(Exchange& ex, http::verb want) {
    if (ex.method() == want) co_return true;
    co_await writeError(ex, http::status::method_not_allowed, "method not allowed");
    // False means the 405 answer has already been sent, so the caller must not write another.
    co_return false;
}

// Bytes the front read past the head are already WebSocket frames; Beast
// only takes those together with the request text, so the head is written
// out again in front of them.
asio::awaitable<boost::system::error_code> acceptWebSocket(
    Exchange& ex, beast::websocket::stream<beast::tcp_stream>& ws, std::size_t messageMax,
    std::chrono::seconds handshakeLimit) {
    namespace websocket = beast::websocket;
    websocket::stream_base::timeout t{};
    t.handshake_timeout = handshakeLimit;
    // Only the handshake is timed; a WebSocket that stays quiet afterwards is not closed for
    // idleness.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.read_message_max(messageMax);
    if (ex.buffer.size() == 0) {
        auto [ec] = co_await ws.async_accept(ex.parser.get(), useTuple);
        co_return ec;
    }
    std::ostringstream head;
    head << ex.parser.get();
    std::string replay = head.str() + beast::buffers_to_string(ex.buffer.data());
    // These bytes now live in replay, so they leave the buffer to avoid being taken twice. The
    // accept only refers to replay, which must stay alive until it completes.
    ex.buffer.consume(ex.buffer.size());
    auto [ec] = co_await ws.async_accept(asio::buffer(replay), useTuple);
    co_return ec;
}

}  // namespace zembu::bridge
