#include "shell/embedded_server/server.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "shell/embedded_server/forward.hpp"
#include "shell/embedded_server/http_head.hpp"
#include "shell/embedded_server/http_response.hpp"
#include "shell/embedded_server/static_files.hpp"

namespace zembu::shell {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

void logLine(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool isForwardedPath(std::string_view path) {
    return path == "/events" || path.starts_with("/gateway/") || path.starts_with("/hosts/") ||
           path.starts_with("/v1/") || path.starts_with("/apps/");
}

void logTaskEnd(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        if (err.code() != asio::error::operation_aborted) logLine("embedded web request failed: " + err.code().message());
    } catch (const std::exception& err) {
        logLine(std::string("embedded web request failed: ") + err.what());
    }
}

}  // namespace

std::string addressText(const tcp::endpoint& endpoint) {
    std::string host = endpoint.address().to_string();
    if (endpoint.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(endpoint.port());
}

asio::awaitable<void> handleConnection(tcp::socket socket, const ServerContext& context) {
    std::string buf;
    buf.reserve(2048);
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        if (buf.size() > http::kMaxHeadBytes) {
            co_await http::writeResponse(socket, 431, http::kTextPlain, "request headers too large", false);
            co_return;
        }
        if (buf.capacity() - buf.size() < 64) buf.reserve(buf.capacity() * 2);
        std::size_t scanned = buf.size();
        buf.resize(buf.capacity());
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data() + scanned, buf.size() - scanned),
                                                       kNoThrow);
        buf.resize(scanned + n);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return;
        if (ec) throw boost::system::system_error(ec);
        if (buf.size() >= 4) headEnd = http::findHeadEnd(buf, scanned);
    }

    std::string_view all = buf;
    std::string_view head = all.substr(0, headEnd);
    if (!http::isValidUtf8(head)) throw std::runtime_error("non-UTF-8 request header");
    auto [method, target] = http::parseRequestLine(head);
    const bool headOnly = method == "HEAD";
    const std::string path = http::requestPath(target);
    // GET and HEAD carry no body, so nothing more is coming unless it already came.
    const bool requestMayContinue = (method != "GET" && method != "HEAD") || headEnd < buf.size();

    if (isForwardedPath(path)) {
        ForwardRequest request{head, all.substr(headEnd), target, context.listenerAddress};
        co_await forwardRequest(socket, request, context.bridge);
    } else if (path == "/desktop/update/manifest") {
        co_await serveReleaseFeed(socket, context.desktopFeed, headOnly, requestMayContinue, context.blocking);
    } else if (path == "/desktop/hook/update/manifest") {
        co_await serveReleaseFeed(socket, context.hookFeed, headOnly, requestMayContinue, context.blocking);
    } else if (method != "GET" && method != "HEAD") {
        co_await http::writeResponse(socket, 405, http::kTextPlain, "method not allowed", headOnly);
    } else {
        FileAnswer answer = serveFile(context.files, path);
        co_await http::writeResponse(socket, answer.status, answer.contentType, answer.body, headOnly,
                                     requestMayContinue);
    }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const ServerContext& context) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            logLine("embedded web accept failed: " + ec.message());
            // Out of descriptors and the like: pause briefly instead of spinning.
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(kNoThrow);
            continue;
        }
        // Children started for blocking work must not keep client connections open.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        asio::co_spawn(executor, handleConnection(std::move(socket), context), logTaskEnd);
    }
}

}  // namespace zembu::shell
