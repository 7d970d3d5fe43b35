#pragma once
#include <chrono>
#include <cstddef>

#include "terminal/stream/flow_control.hpp"
#include "terminal/stream/output_queue.hpp"
#include "terminal/stream/pty_websocket.hpp"
#include "terminal/stream/stream_context.hpp"

namespace zembu::bridge {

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
