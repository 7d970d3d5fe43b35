#include "shell/embedded_server/server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <exception>
#include <memory>

#include "common/text.hpp"
#include "shell/embedded_server/forward.hpp"
#include "shell/embedded_server/http_head.hpp"
#include "shell/embedded_server/http_response.hpp"
#include "shell/embedded_server/static_files.hpp"

namespace zembu::shell {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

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
    // One deadline for the whole head: a client sending a byte now and then
    // must not hold the connection.
    asio::steady_timer headDeadline(socket.get_executor(), context.limits.headTimeout);
    while (headEnd == std::string::npos) {
        if (buf.size() > http::maxHeadBytes) {
            co_return co_await http::writeResponse(socket, 431, http::textPlain, "request headers too large", false);
        }
        // Never more than one byte past the limit, so the refusal above comes
        // before the memory does.
        if (buf.capacity() - buf.size() < 64) buf.reserve(std::min(buf.capacity() * 2, http::maxHeadBytes + 1));
        std::size_t scanned = buf.size();
        buf.resize(std::min(buf.capacity(), http::maxHeadBytes + 1));
        auto raced = co_await (socket.async_read_some(asio::buffer(buf.data() + scanned, buf.size() - scanned), useTuple) ||
                               headDeadline.async_wait(useTuple));
        if (raced.index() == 1) co_return error_code{};
        auto [ec, n] = std::get<0>(raced);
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

namespace {

// Gives back the slot the accept loop counted for this connection.
asio::awaitable<void> handleCounted(tcp::socket socket, const ServerContext& context,
                                    std::shared_ptr<std::size_t> live) {
    struct Release {
        std::size_t& n;
        ~Release() { --n; }
    } release{*live};
    co_await handleConnection(std::move(socket), context);
}

}  // namespace

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const ServerContext& context) {
    auto executor = co_await asio::this_coro::executor;
    // Touched only on this single-threaded loop.
    auto live = std::make_shared<std::size_t>(0);
    bool failing = false;  // one line per spell of failed accepts, not per attempt
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(useTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            if (!failing) logLine("embedded web accept failed: " + ec.message() + "; retrying");
            failing = true;
            // Out of descriptors the pending connection stays ready: retrying
            // at once would spin.
            asio::steady_timer pause(executor, context.limits.acceptBackoff);
            co_await pause.async_wait(useTuple);
            continue;
        }
        if (failing) logLine("embedded web accepting again");
        failing = false;
        // Children started for blocking work must not keep client connections open.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        if (*live >= context.limits.maxConnections) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        ++*live;
        asio::co_spawn(executor, handleCounted(std::move(socket), context, live), asio::detached);
    }
}

}  // namespace zembu::shell
