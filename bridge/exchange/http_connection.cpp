/*
 * Runs the server side of HTTP/1.1, from the listening socket down to a single request, and the
 * orderly stop of the process around it. serveUntilSignal starts acceptConnections, which passes
 * each new socket to `serve` in a coroutine of its own. serveHttpConnection then loops over
 * serveRequest, which reads one head, fills an Exchange and awaits the handler. One read buffer
 * lives as long as the connection, because bytes read past one head may belong to the body or the
 * next request. What the handler leaves in the Exchange decides whether the loop goes round again.
 */
#include "exchange/http_connection.hpp"

#include <fcntl.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <thread>

#include "common/close_on_exec.hpp"
#include "exchange/log.hpp"
#include "gatewayapi/request_target.hpp"

namespace zembu::bridge {

using namespace asio::experimental::awaitable_operators;

namespace {

// Answers a head that could not be parsed, before there is an Exchange to write through. The body
// repeats the status line, such as "400 Bad Request". The new five-second deadline replaces what
// was left of the head timeout, and a failed write is ignored since the connection ends anyway.
asio::awaitable<void> writePlainError(beast::tcp_stream& stream, http::status status) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::to_string(static_cast<int>(status)) + " " + std::string(http::obsolete_reason(status));
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(5));
    co_await http::async_write(stream, res, useTuple);
}

asio::awaitable<bool> serveRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer, const HeadHandler& handle,
                                   const ConnectionLimits& limits) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(limits.headerLimit);
    // Each handler sets its own limit when it reads the body.
    parser.body_limit(boost::none);
    // Set once for the whole read, so a client that sends its head byte by byte gets no extra
    // time.
    stream.expires_after(limits.headTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, useTuple);
    if (ec) {
        // These errors mean the client has gone, stalled or stopped halfway, so there is nobody to
        // answer. Anything else is a head that arrived but is not acceptable.
        if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
            ec != http::error::partial_message) {
            http::status status = http::status::bad_request;
            // Either limit may be hit first: the parser counts the head's bytes, while the buffer
            // has a maximum size of its own.
            if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
                status = http::status::request_header_fields_too_large;
            }
            co_await writePlainError(stream, status);
        }
        co_return false;
    }
    // The head's deadline would otherwise stay armed and cut off the handler's later reads and
    // writes on this stream.
    stream.expires_never();

    Exchange ex{stream, buffer, parser, {}, {}};
    // The target is split before it is decoded, so a %3F inside the path becomes a plain '?' there
    // and does not start a query. `ex` keeps both parts as strings of its own, which outlive a
    // parser moved away by the handler.
    const TargetParts target = splitTarget(parser.get().target());
    ex.path = percentDecode(target.path);
    ex.rawQuery = std::string(target.query);
    ex.keepAlive = parser.get().keep_alive();
    // A chunked request counts as having a body even if it turns out empty. "Content-Length: 0" or
    // no length at all gives 0 and leaves the flag false.
    ex.bodyUnread = parser.chunked() || parser.content_length().value_or(0) > 0;
    co_await handle(ex);
    co_return ex.keepsConnection();
}

// True when the next request begins within the idle timeout.
asio::awaitable<bool> nextRequestBegins(tcp::socket& socket, std::chrono::milliseconds idleTimeout) {
    asio::steady_timer idle(socket.get_executor(), idleTimeout);
    // The first to finish cancels the other, and index 0 is the socket. A client's close also
    // makes the socket readable, so this can return true with no request coming; the next head
    // read then ends quietly with end_of_stream.
    auto raced = co_await (socket.async_wait(tcp::socket::wait_read, useTuple) || idle.async_wait(useTuple));
    if (raced.index() != 0) co_return false;
    auto [ec] = std::get<0>(raced);
    co_return !ec;
}

// Counts the connections being served; the count drops when the guard goes.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
        count_->fetch_add(1);
    }
    // Moving empties the source's pointer, which the destructor checks, so a slot passed from hand
    // to hand is still subtracted once.
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ~ConnectionSlot() {
        if (count_) count_->fetch_sub(1);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

// The unnamed slot lives in this coroutine's frame, so the count drops when the frame is
// destroyed, also when `serve` throws. `serve` is taken by value for the same reason: a lambda's
// captures must outlive the coroutine it returned.
asio::awaitable<void> serveCounted(std::function<asio::awaitable<void>(tcp::socket)> serve, tcp::socket socket,
                                   ConnectionSlot) {
    co_await serve(std::move(socket));
}

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

asio::awaitable<void> serveHttpConnection(tcp::socket socket, HeadHandler handle, ConnectionLimits limits) {
    beast::tcp_stream stream(std::move(socket));
    // Bounded, so a head cannot grow far past the header limit before the parser sees it.
    beast::flat_buffer buffer(limits.headerLimit + 16 * 1024);
    for (bool first = true;; first = false) {
        // Bytes already in the buffer are the start of a pipelined request. Waiting on the socket
        // then could time out, as the client may send nothing more. The first request skips the
        // wait so that its head timeout runs from the opening.
        if (!first && buffer.size() == 0) {
            // The head timeout runs from the next request's first byte.
            if (!co_await nextRequestBegins(stream.socket(), limits.idleTimeout)) break;
        }
        const bool more = co_await serveRequest(stream, buffer, handle, limits);
        if (!more) break;
    }
    // No longer open when a handler moved the socket away or closed it; then there is nothing left
    // to end here.
    if (stream.socket().is_open()) {
        // Lingering close: end our side, then drain what the client is still
        // sending for a moment, so an unread body does not turn into a reset
        // that destroys the answer before the client has read it.
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        // One deadline for the whole drain: a client that keeps sending is cut off after 500 ms in
        // total, not 500 ms per read.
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
                                        std::function<asio::awaitable<void>(tcp::socket)> serve,
                                        ConnectionLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    // Shared, because connections may still be running when this loop has returned.
    auto live = std::make_shared<std::atomic<std::size_t>>(0);
    bool starved = false;  // logged once per spell without descriptors
    for (;;) {
        // The strand becomes the new socket's executor, so the handlers of one connection never
        // run at the same time even with several threads in the io_context.
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ex), useTuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Retrying at once would spin: the pending connection stays ready
            // until a descriptor frees up.
            if (outOfDescriptors(ec) && !starved) {
                starved = true;
                log::warn("accept paused: out of descriptors", {{"err", ec.message()}});
            }
            // Other accept errors pause here too, though only a lack of descriptors is logged.
            asio::steady_timer pause(ex, limits.acceptBackoff);
            co_await pause.async_wait(useTuple);
            continue;
        }
        if (starved) {
            starved = false;
            log::info("accept resumed");
        }
        // Children (tmux, ssh) must not inherit client connections.
        ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
        // Slots are added only by this loop, so the count cannot rise between this check and the
        // spawn below. With a limit of 512, the 513th simultaneous connection is closed.
        if (live->load() >= limits.maxConnections) {
            boost::system::error_code ignored;
            sock.close(ignored);
            continue;
        }
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);  // a reset peer is the handler's business
        // Fetched before the call below, whose arguments are evaluated in no fixed order and
        // include the move of `sock`.
        auto executor = sock.get_executor();
        asio::co_spawn(executor, serveCounted(serve, std::move(sock), ConnectionSlot(live)),
                       [](std::exception_ptr failure) { log::failure("connection failed", failure); });
    }
}

// Each step runs only if the ones before it succeeded, and the first error is returned. The
// address option has to precede bind to have an effect on it.
boost::system::error_code listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec = zembu::openCloseOnExec(acceptor, endpoint.protocol());
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

void serveUntilSignal(asio::io_context& ioc, tcp::acceptor& acceptor, asio::signal_set& signals,
                      std::function<void()> close, std::function<asio::awaitable<void>(tcp::socket)> serve,
                      std::function<asio::awaitable<void>()> until) {
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto stop = [&ioc, &acceptor, close, stopping] {
        // A signal and the end of `until` may both get here; only the first starts the shutdown.
        if (stopping->exchange(true)) return;
        std::thread([&ioc, &acceptor, close] {
            close();
            // Posted back so that the acceptor is closed from the io_context and not from this
            // thread. Until then the server goes on serving while `close` blocks.
            asio::post(ioc, [&acceptor, &ioc] {
                boost::system::error_code ignored;
                acceptor.close(ignored);
                ioc.stop();
            });
        }).detach();
    };
    // The wait also completes with an error when it is cancelled, which is not a request to stop.
    signals.async_wait([stop](boost::system::error_code e, int) {
        if (!e) stop();
    });
    asio::co_spawn(ioc, acceptConnections(acceptor, std::move(serve)), asio::detached);
    if (until) {
        asio::co_spawn(ioc, until(), [stop](std::exception_ptr failure) {
            if (!failure) stop();
        });
    }
    // Blocks until the stop above. `until` stays in this frame meanwhile, so the captures its
    // coroutine may use remain valid.
    ioc.run();
}

}  // namespace zembu::bridge
