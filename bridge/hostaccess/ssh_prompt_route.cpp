/*
 * Links one page's WebSocket to the prompt broker in both directions. The broker's messages go
 * through a queue to a writer coroutine, while the handler itself reads answers and cancels and
 * passes them on. When reading ends, the handler unsubscribes and waits for the writer, which uses
 * the handler's own socket.
 */
#include "hostaccess/ssh_prompt_route.hpp"

#include <boost/json.hpp>
#include <cstring>
#include <deque>


namespace zembu::bridge {

namespace {

using boost::system::error_code;
namespace websocket = beast::websocket;
using PromptSocket = websocket::stream<beast::tcp_stream>;


// Ids travel as decimal strings: "12" gives 12, while a JSON number, a missing id or text such as
// "x" gives 0, which the caller takes as no id.
std::uint64_t promptId(const boost::json::object& o) {
    const auto* v = o.if_contains("id");
    if (!v || !v->is_string()) return 0;
    try {
        return std::stoull(std::string(v->as_string()));
    } catch (...) {
        return 0;
    }
}

}  // namespace

asio::awaitable<void> handleSshPrompts(Exchange& ex, SshPromptBroker& broker) {
    if (!co_await requireMethod(ex, http::verb::get)) co_return;
    if (!websocket::is_upgrade(ex.parser.get())) {
        co_await writeError(ex, http::status::upgrade_required, "a WebSocket is expected");
        co_return;
    }
    // The stream moves into the WebSocket below, so this connection can carry no further HTTP
    // request.
    ex.keepAlive = false;
    beast::get_lowest_layer(ex.stream).expires_never();
    PromptSocket ws(std::move(ex.stream));
    if (co_await acceptWebSocket(ex, ws, 64 * 1024, std::chrono::seconds(10))) co_return;

    auto ex2 = co_await asio::this_coro::executor;
    struct Out {
        std::deque<std::string> queue;
        asio::steady_timer wake;
        bool closed = false;
        explicit Out(asio::any_io_executor e) : wake(e, asio::steady_timer::time_point::max()) {}
    };
    auto out = std::make_shared<Out>(ex2);
    // The listener shares ownership of the queue, so a late call still finds it and stops at
    // closed. Subscribing may call it at once for prompts already waiting; they stay queued until
    // the writer starts.
    const std::uint64_t token = broker.subscribe([out](const boost::json::value& m) {
        if (out->closed) return;
        out->queue.push_back(boost::json::serialize(m));
        out->wake.cancel();
    });
    // Sends one message at a time, since a WebSocket stream allows one write in progress. A cancel
    // of the timer during a write wakes nothing, but the inner loop looks at the queue again
    // before the next wait.
    auto writer = [](std::shared_ptr<Out> o, PromptSocket& w) -> asio::awaitable<void> {
        while (!o->closed) {
            while (!o->queue.empty()) {
                std::string m = std::move(o->queue.front());
                o->queue.pop_front();
                w.text(true);
                auto [ec, n] = co_await w.async_write(asio::buffer(m), useTuple);
                if (ec) {
                    o->closed = true;
                    co_return;
                }
            }
            o->wake.expires_at(asio::steady_timer::time_point::max());
            co_await o->wake.async_wait(useTuple);
        }
    };
    // The writer's completion sets this before it cancels the timer, so the end of the handler can
    // tell whether there is still something to wait for.
    bool writerDone = false;
    asio::steady_timer writerEnded(ex2, asio::steady_timer::time_point::max());
    asio::co_spawn(ex2, writer(out, ws), [&writerDone, &writerEnded](std::exception_ptr) {
        writerDone = true;
        writerEnded.cancel();
    });

    beast::flat_buffer in;
    for (;;) {
        in.clear();
        auto [ec, n] = co_await ws.async_read(in, useTuple);
        if (ec) break;
        error_code pec;
        auto v = boost::json::parse(beast::buffers_to_string(in.data()), pec);
        const auto* o = pec ? nullptr : v.if_object();
        if (!o) continue;
        const auto* type = o->if_contains("type");
        if (!type || !type->is_string()) continue;
        const std::uint64_t id = promptId(*o);
        if (*type == "answer") {
            const auto* value = o->if_contains("value");
            if (id && value && value->is_string()) broker.answer(id, std::string(value->as_string()));
        } else if (*type == "cancel") {
            if (id) broker.refuse(id);
        }
        // What the page typed does not stay in this buffer.
        auto d = in.data();
        std::memset(d.data(), 0, d.size());
    }
    broker.unsubscribe(token);
    out->closed = true;
    out->wake.cancel();
    // The writer holds a reference to ws, and its completion handler refers to locals here, so
    // returning earlier would leave them dangling. Closing the socket makes a stuck write fail. If
    // the writer is already done, the wait must be skipped, as nothing would cancel the timer
    // again.
    if (!writerDone) {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        co_await writerEnded.async_wait(useTuple);
    }
}

}  // namespace zembu::bridge
