#include "terminal/stream/output_writer.hpp"

#include <memory>
#include <optional>
#include <string>

namespace zembu::bridge {

using boost::system::error_code;

namespace {

// Bounds each message write without arming a timer per message: one timer
// follows the write in progress and re-arms only when it fires early.
class WriteWatchdog {
public:
    WriteWatchdog(PtyWebSocket& ws, std::chrono::milliseconds limit)
        : s_(std::make_shared<State>(ws, limit, asio::steady_timer(ws.get_executor()))) {}
    WriteWatchdog(const WriteWatchdog&) = delete;
    WriteWatchdog& operator=(const WriteWatchdog&) = delete;
    ~WriteWatchdog() {
        s_->alive = false;
        s_->timer.cancel();
    }

    void begin() {
        s_->writing = true;
        s_->started = std::chrono::steady_clock::now();
        if (!s_->armed) arm(s_, s_->started + s_->limit);
    }
    void end() { s_->writing = false; }

private:
    struct State {
        PtyWebSocket& ws;
        std::chrono::milliseconds limit;
        asio::steady_timer timer;
        bool alive = true;
        bool writing = false;
        bool armed = false;
        std::chrono::steady_clock::time_point started;
    };

    static void arm(const std::shared_ptr<State>& s, std::chrono::steady_clock::time_point at) {
        s->armed = true;
        s->timer.expires_at(at);
        s->timer.async_wait([s](error_code e) {
            if (!s->alive) return;  // the writer and its socket may be gone
            s->armed = false;
            if (e || !s->writing) return;
            auto due = s->started + s->limit;
            if (std::chrono::steady_clock::now() >= due)
                beast::get_lowest_layer(s->ws).cancel();
            else
                arm(s, due);
        });
    }

    std::shared_ptr<State> s_;
};

}  // namespace

asio::awaitable<void> writePtyChunks(StreamContext& ctx, PtyWebSocket& ws, PtyChunkQueue& queue,
                                     PtyFlowControl& flow, PtyWriteLimits limits) {
    std::string message;
    message.reserve(limits.coalesceTarget);
    WriteWatchdog watchdog(ws, limits.writeDeadline);
    std::optional<PtyChunk> held;  // a control chunk that ended the last message
    bool ended = false;
    while (!ended) {
        if (co_await flow.wait(ctx)) co_return;
        PtyChunk first;
        if (held) {
            first = std::move(*held);
            held.reset();
        } else {
            auto [ec, chunk] = co_await queue.async_receive(useTuple);
            if (ec || ctx.cancelled()) co_return;  // end marker, or the stream is over
            first = std::move(chunk);
        }
        // Not cut short by the context: the teardown's close frame waits for
        // these messages, and a stalled client is bounded by the deadline.
        if (first.control) {
            ws.text(true);
            watchdog.begin();
            auto [wec, n] = co_await ws.async_write(asio::buffer(first.bytes), useTuple);
            watchdog.end();
            if (wec) co_return;
            continue;
        }
        message.assign(first.bytes);
        while (message.size() < limits.coalesceTarget) {
            bool taken = queue.try_receive([&](error_code e, PtyChunk chunk) {
                if (e)
                    ended = true;
                else if (chunk.control)
                    held = std::move(chunk);
                else
                    message.append(chunk.bytes);
            });
            if (!taken || ended || held) break;
        }
        ws.binary(true);
        watchdog.begin();
        auto [wec, n] = co_await ws.async_write(asio::buffer(message), useTuple);
        watchdog.end();
        if (wec) co_return;
        flow.addSent(static_cast<std::int64_t>(message.size()));
    }
}

}  // namespace zembu::bridge
