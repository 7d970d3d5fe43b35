#pragma once
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/websocket.hpp>
#include <chrono>

#include "exchange/asio_util.hpp"

namespace zembu::bridge {

// One request as a handler sees it. The front has read the head (and nothing
// of the body); the bytes it read past the head are in `buffer`. The token
// header is already gone. A handler that reads the body converts the parser,
// e.g. `http::request_parser<http::string_body> p{std::move(ex.parser)}`.
struct Exchange {
    beast::tcp_stream& stream;
    beast::flat_buffer& buffer;
    http::request_parser<http::empty_body>& parser;
    std::string path;      // normalised, percent-decoded
    std::string rawQuery;  // as sent, without '?'

    // Whether another request may follow on this connection. The front sets
    // it from the client's wish; a handler clears it when it took the
    // connection over (upgrade, relay) or left it unusable.
    bool keepAlive = true;
    // Set by the front when the request has a body; a handler clears it once
    // it has read that body to its end. Until then the connection closes
    // after the answer, so stray body bytes never become the next request.
    bool bodyUnread = false;
    bool keepsConnection() const { return keepAlive && !bodyUnread; }

    // Valid until a handler moves the parser away to read the body.
    const http::request_header<>& header() const { return parser.get().base(); }
    http::verb method() const { return parser.get().method(); }
    // First value of a query parameter, decoded; empty when absent.
    std::string query(std::string_view key) const;
    bool hasQuery(std::string_view key) const;
};

// Error body {"error": message}.
boost::json::value errorBody(std::string_view message);

// Writes a JSON answer (Content-Type application/json, body + LF) with the
// bridge's escaping rules. Write errors are ignored.
asio::awaitable<void> writeJson(Exchange& ex, http::status status, const boost::json::value& v);
// An answer with no body.
asio::awaitable<void> writeEmpty(Exchange& ex, http::status status);
// The one shape of a refusal or failure: `status` with {"error": message}.
asio::awaitable<void> writeError(Exchange& ex, http::status status, std::string_view message);
// Answers 405 unless the method is `want`; true when it is.
asio::awaitable<bool> requireMethod(Exchange& ex, http::verb want);

// Takes the connection over as a WebSocket: client messages up to
// `messageMax` bytes, the opening handshake bounded by `handshakeLimit`, no
// idle timeout and no pings of Beast's own. Returns the handshake's error.
asio::awaitable<boost::system::error_code> acceptWebSocket(
    Exchange& ex, beast::websocket::stream<beast::tcp_stream>& ws, std::size_t messageMax,
    std::chrono::seconds handshakeLimit);

}  // namespace zembu::bridge
