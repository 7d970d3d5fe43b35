#pragma once
#include <boost/asio/experimental/channel.hpp>
#include <cstddef>
#include <string>

#include "exchange/asio_util.hpp"
#include "terminal/stream/stream_context.hpp"

namespace zembu::bridge {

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
// Answers a client's ping, so a quiet client can tell a live link from a
// stalled one. With the queue full, output is on its way and says as much.
void answerPing(PtyChunkQueue& queue);

}  // namespace zembu::bridge
