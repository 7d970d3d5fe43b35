/*
 * Serves the agents' records over HTTP: handlers take an event, list the records, forget one, or
 * stream them. Those that alter the records call saved() afterwards, which stores them and wakes
 * the streams. A stream then sends the full list again rather than the difference, and compares
 * the board's generation with the one it last sent to know whether it is behind.
 */
#include "front/agent_routes.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <iostream>

namespace zembu::hook {

namespace asio = bridge::asio;
namespace http = bridge::http;
using bridge::Exchange;
using bridge::writeError;

namespace {

// The hook caps an event at 256 KiB; what it adds beside it is small.
constexpr std::size_t bodyLimit = 320 * 1024;
// A quiet stream still writes now and then, so a client that left is noticed.
constexpr auto streamKeepAlive = std::chrono::seconds(15);
constexpr auto streamWriteLimit = std::chrono::seconds(30);

// Wall-clock time rather than a steady clock, since the records keep these times in a file that is
// read again after a restart.
std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A failed save is only logged: the change stays in memory and the client still gets its success
// answer.
void saved(AgentBoard& board) {
    if (auto e = board.changed(); !e.empty()) std::cerr << "zembu-hook: cannot save the agents' records: " << e << "\n";
}

}  // namespace

asio::awaitable<void> handleAgentEvent(Exchange& ex, AgentBoard& board) {
    if (!co_await bridge::requireMethod(ex, http::verb::post)) co_return;
    // The header is already parsed; moving it into a parser with a string body carries it over, so
    // that only the body remains to be read.
    http::request_parser<http::string_body> p{std::move(ex.parser)};
    p.body_limit(bodyLimit);
    ex.stream.expires_after(std::chrono::seconds(10));
    auto [ec, n] = co_await http::async_read(ex.stream, ex.buffer, p, bridge::useTuple);
    ex.stream.expires_never();
    if (ec) {
        // Part of the body may still be on the connection, where it would be taken for the next
        // request, so the connection is not reused.
        ex.keepAlive = false;
        co_await writeError(ex, ec == http::error::body_limit ? http::status::payload_too_large
                                                              : http::status::bad_request,
                            "cannot read the event: " + ec.message());
        co_return;
    }
    ex.bodyUnread = false;
    boost::system::error_code jec;
    auto v = boost::json::parse(p.get().body(), jec);
    if (jec) {
        co_await writeError(ex, http::status::bad_request, "the body is not JSON");
        co_return;
    }
    std::string why;
    auto event = decodeAgentEvent(v, why);
    if (!event) {
        co_await writeError(ex, http::status::bad_request, why);
        co_return;
    }
    auto id = board.records().apply(*event, nowMs());
    if (!id) {
        co_await writeError(ex, http::status::unprocessable_entity,
                            "the event names no session id, pane or agent pid to tell the agent by");
        co_return;
    }
    saved(board);
    co_await bridge::writeJson(ex, http::status::ok, toJson(*board.records().find(*id)));
}

asio::awaitable<void> handleAgentList(Exchange& ex, AgentBoard& board) {
    if (!co_await bridge::requireMethod(ex, http::verb::get)) co_return;
    co_await bridge::writeJson(ex, http::status::ok, board.records().toJson());
}

asio::awaitable<void> handleAgentForget(Exchange& ex, AgentBoard& board) {
    if (ex.method() != http::verb::post && ex.method() != http::verb::delete_) {
        co_await writeError(ex, http::status::method_not_allowed, "method not allowed");
        co_return;
    }
    const std::string id = ex.query("id");
    if (id.empty()) {
        co_await writeError(ex, http::status::bad_request, "missing id");
        co_return;
    }
    if (!board.records().forget(id)) {
        co_await writeError(ex, http::status::not_found, "no such agent");
        co_return;
    }
    saved(board);
    co_await bridge::writeEmpty(ex, http::status::no_content);
}

asio::awaitable<void> handleAgentStream(Exchange& ex, AgentBoard& board) {
    if (!co_await bridge::requireMethod(ex, http::verb::get)) co_return;
    ex.keepAlive = false;
    http::response<http::empty_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.chunked(true);
    // Used for the header alone; the frames below are written as chunks by hand.
    http::response_serializer<http::empty_body> sr{res};
    auto [hec, hn] = co_await http::async_write_header(ex.stream, sr, bridge::useTuple);
    if (hec) co_return;
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    // No co_await stands between this and the first frame, so on the one event-loop thread no
    // change can slip in between the registration, the count and the snapshot.
    board.watch(timer);
    std::uint64_t sent = board.generation();
    std::string frame = "event: agents\ndata: " + boost::json::serialize(board.records().toJson()) + "\n\n";
    for (;;) {
        // A client that stops reading is let go rather than held for ever.
        ex.stream.expires_after(streamWriteLimit);
        auto [wec, wn] = co_await asio::async_write(ex.stream, http::make_chunk(asio::buffer(frame)), bridge::useTuple);
        if (wec) co_return;
        ex.stream.expires_never();
        // A change while the frame was written finds no wait to cancel.
        if (board.generation() == sent) {
            timer->expires_after(streamKeepAlive);
            // Ends when changed() cancels the timer or after 15 s. The result is ignored, because
            // the generation tells which it was.
            co_await timer->async_wait(bridge::useTuple);
        }
        if (board.generation() != sent) {
            // Changes that pile up during a write share one frame: if 7 was sent and the board is
            // now at 9, the next frame carries both changes and `sent` becomes 9.
            sent = board.generation();
            frame = "event: agents\ndata: " + boost::json::serialize(board.records().toJson()) + "\n\n";
        } else {
            // A line that starts with a colon is a comment in an event stream, so clients skip it,
            // yet writing it brings out a broken connection.
            frame = ": keep-alive\n\n";
        }
    }
}

}  // namespace zembu::hook
