#include "shell/embedded_server/server.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <exception>

#include "common/text.hpp"
#include "shell/embedded_server/forward.hpp"
#include "shell/embedded_server/http_head.hpp"
#include "shell/embedded_server/http_response.hpp"
#include "shell/embedded_server/static_files.hpp"

namespace zembu::shell {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using http::noThrow;

namespace {

void logLine(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void logRequestFailure(std::string_view what) { logLine("embedded web request failed: " + std::string(what)); }

// Shutdown cancels pending waits; that ending is expected and not worth a line.
void logRequestFailure(const error_code& ec) {
    if (ec && ec != asio::error::operation_aborted) logRequestFailure(ec.message());
}

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool isForwardedPath(std::string_view path) {
    return path == "/events" || path.starts_with("/gateway/") || path.starts_with("/hosts/") ||
           path.starts_with("/v1/") || path.starts_with("/apps/");
}

// Reads the head and routes it. Every failure the routes can expect comes
// back as a value; only the unexpected throws.
asio::awaitable<error_code> serveConnection(tcp::socket& socket, const ServerContext& context) {
    std::string buf;
    buf.reserve(2048);
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        if (buf.size() > http::maxHeadBytes) {
            co_return co_await http::writeResponse(socket, 431, http::textPlain, "request headers too large", false);
        }
        if (buf.capacity() - buf.size() < 64) buf.reserve(buf.capacity() * 2);
        std::size_t scanned = buf.size();
        buf.resize(buf.capacity());
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data() + scanned, buf.size() - scanned),
                                                       noThrow);
        buf.resize(scanned + n);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return error_code{};
        if (ec) co_return ec;
        if (buf.size() >= 4) headEnd = http::findHeadEnd(buf, scanned);
    }

    std::string_view all = buf;
    std::string_view head = all.substr(0, headEnd);
    if (!isValidUtf8(head)) {
        logRequestFailure("non-UTF-8 request header");
        co_return error_code{};
    }
    auto [method, target] = http::parseRequestLine(head);
    const bool headOnly = method == "HEAD";
    const std::string path = http::requestPath(target);
    // GET and HEAD carry no body, so nothing more is coming unless it already came.
    const bool requestMayContinue = (method != "GET" && method != "HEAD") || headEnd < buf.size();

    if (isForwardedPath(path)) {
        ForwardRequest request{head, all.substr(headEnd), target, context.listenerAddress};
        co_return co_await forwardRequest(socket, request, context.bridge);
    }
    if (path == "/desktop/update/manifest") {
        co_return co_await serveReleaseFeed(socket, context.desktopFeed, headOnly, requestMayContinue,
                                            context.blocking);
    }
    if (path == "/desktop/hook/update/manifest") {
        co_return co_await serveReleaseFeed(socket, context.hookFeed, headOnly, requestMayContinue, context.blocking);
    }
    if (method != "GET" && method != "HEAD") {
        co_return co_await http::writeResponse(socket, 405, http::textPlain, "method not allowed", headOnly);
    }
    FileAnswer answer = serveFile(context.files, path);
    co_return co_await http::writeResponse(socket, answer.status, answer.contentType, answer.body, headOnly,
                                           requestMayContinue);
}

}  // namespace

asio::awaitable<void> handleConnection(tcp::socket socket, const ServerContext& context) {
    std::exception_ptr failure;
    try {
        logRequestFailure(co_await serveConnection(socket, context));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Writes report their failures as values, so an exception comes from the
    // work before an answer: the client gets a 500 instead of silence.
    logRequestFailure(describe(failure));
    co_await http::writeResponse(socket, 500, http::textPlain, "internal error", false);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const ServerContext& context) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(noThrow);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            logLine("embedded web accept failed: " + ec.message());
            // Out of descriptors and the like: pause briefly instead of spinning.
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(noThrow);
            continue;
        }
        // Children started for blocking work must not keep client connections open.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        asio::co_spawn(executor, handleConnection(std::move(socket), context), asio::detached);
    }
}

}  // namespace zembu::shell
