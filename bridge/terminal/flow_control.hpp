#pragma once
#include <atomic>
#include <boost/asio/experimental/channel.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "exchange/asio_util.hpp"
#include "terminal/stream_context.hpp"

namespace zembu::bridge {

namespace websocket = beast::websocket;
using PtyWebSocket = websocket::stream<beast::tcp_stream>;

// Terminal output from a stream's producer to its writer, at most
// ptyChunkQueueCapacity chunks waiting. The producer ends it with
// endPtyChunks, so whatever was queued before still goes out; the stream's
// context closes it (closePtyChunksOnCancel) so that neither side waits on a
// stream that has ended.
//
// A chunk is terminal output for a binary message, or a control record
// (JSON) that the client gets as a text message of its own, in queue order.
struct PtyChunk {
    PtyChunk(std::string bytes = {}, bool control = false) : bytes(std::move(bytes)), control(control) {}
    std::string bytes;
    bool control;
};
using PtyChunkQueue = asio::experimental::channel<void(boost::system::error_code, PtyChunk)>;
inline constexpr std::size_t ptyChunkQueueCapacity = 8;

// Queues one chunk; false once the stream has ended.
asio::awaitable<bool> sendPtyChunk(PtyChunkQueue& queue, PtyChunk chunk);
// Queues the end-of-output marker.
asio::awaitable<void> endPtyChunks(PtyChunkQueue& queue);
void closePtyChunksOnCancel(StreamContext& ctx, PtyChunkQueue& queue);

// Byte credit driven by the client's cumulative "ack" messages. Off until the
// first acknowledgement, so a client that never acknowledges is never paced.
// Used from the stream's strand; the counters are atomic so that a pane
// stream may read them from elsewhere.
class PtyFlowControl {
public:
    static constexpr std::int64_t pauseThreshold = 1 << 20;
    static constexpr std::int64_t resumeThreshold = 256 << 10;
    static constexpr std::chrono::milliseconds defaultFailsafe{5000};

    explicit PtyFlowControl(asio::any_io_executor ex, std::chrono::milliseconds failsafe = defaultFailsafe);

    // Records a cumulative acknowledgement; the caller drops negative values.
    // A smaller value than an earlier one changes nothing but still wakes the writer.
    void ack(std::int64_t bytes);
    // Called by the writer before it takes more output. Returns at once unless
    // more than pauseThreshold is unacknowledged; then waits until at most
    // resumeThreshold is, or the failsafe passes. Gives an error once `ctx` ends.
    asio::awaitable<boost::system::error_code> wait(StreamContext& ctx);
    void addSent(std::int64_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }

    bool enabled() const { return enabled_.load(); }
    std::int64_t sent() const { return sent_.load(); }
    std::int64_t acked() const { return acked_.load(); }

private:
    std::int64_t unacknowledged() const { return sent_.load() - acked_.load(); }

    std::atomic<bool> enabled_{false};
    std::atomic<std::int64_t> sent_{0};
    std::atomic<std::int64_t> acked_{0};
    // Room for one pending wake-up; further ones collapse into it.
    asio::experimental::channel<void(boost::system::error_code)> ackCh_;
    asio::steady_timer failsafeTimer_;
    std::chrono::milliseconds failsafe_;
};

std::unique_ptr<PtyFlowControl> newPtyFlowControl(asio::any_io_executor ex);

struct PtyWriteLimits {
    std::size_t coalesceTarget = 65536;
    std::chrono::milliseconds writeDeadline{10000};
};

// The output writer of a terminal stream: joins chunks that are already
// queued into binary messages of about coalesceTarget bytes (never splitting
// a chunk, never waiting to fill a message) and writes each under the
// deadline. A control chunk ends the message before it and goes out as a
// text message; it does not count as sent output. Returns when the context ends, the queue has ended and is
// drained, or a write fails; the caller then cancels the context.
asio::awaitable<void> writePtyChunks(StreamContext& ctx, PtyWebSocket& ws, PtyChunkQueue& queue,
                                     PtyFlowControl& flow, PtyWriteLimits limits = {});

}  // namespace zembu::bridge
