/*
 * Builds the server's own HTTP answers and sends them. writeResponse takes the head from
 * responseHead, joins it with the body in one gathered write, ends the sending side, may read
 * leftover input for a bounded time, and closes the socket. Both the failed and the ordinary path
 * end in that close, so each call is the last use of its connection.
 */
#include "shell/embedded_server/http_response.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

namespace zembu::shell::http {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 431: return "Request Header Fields Too Large";
        case 502: return "Bad Gateway";
        // A 500, as handleConnection sends, lands here and goes out as "HTTP/1.1 500 Error".
        default: return "Error";
    }
}

std::string responseHead(int status, std::string_view contentType, std::size_t contentLength) {
    std::string head;
    head.reserve(192 + contentType.size());
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += reasonPhrase(status);
    head += "\r\nContent-Type: ";
    head += contentType;
    head += "\r\nContent-Length: ";
    head += std::to_string(contentLength);
    head += "\r\nCache-Control: no-cache\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n";
    return head;
}

namespace {

// Discards input until a read fails, which includes the peer's close, or 1 MiB has come in. The
// total is checked before each read, so the last one may pass the bound by up to 4095 bytes.
asio::awaitable<void> drainInput(asio::ip::tcp::socket& socket) {
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained < (1u << 20)) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), useTuple);
        if (ec) break;
        drained += n;
    }
}

}  // namespace

asio::awaitable<boost::system::error_code> writeResponse(asio::ip::tcp::socket& socket, int status,
                                                         std::string_view contentType, std::string_view body,
                                                         bool headOnly, bool requestMayContinue) {
    std::string head = responseHead(status, contentType, body.size());
    // A HEAD answer sends an empty second buffer, yet its Content-Length still gives the full body
    // size. The buffers own nothing, so `head` and `body` must outlive the write.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), headOnly ? 0 : body.size())};
    boost::system::error_code ignored;
    auto [ec, written] = co_await asio::async_write(socket, buffers, useTuple);
    if (ec) {
        socket.close(ignored);
        co_return ec;
    }

    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);

    // Closing while request bytes are still unread (a body, the rest of an
    // oversized head) makes the kernel send a reset, which can destroy the
    // answer before the client has read it. So read until the client closes,
    // within bounds.
    if (requestMayContinue || socket.available(ignored) > 0) {
        asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(2));
        // Whichever side finishes first cancels the other, so a silent peer holds the socket for
        // two seconds at most.
        co_await (drainInput(socket) || deadline.async_wait(useTuple));
    }
    socket.close(ignored);
    co_return ec;
}

}  // namespace zembu::shell::http
