#include "terminal/stream/output_queue.hpp"

namespace zembu::bridge {

using boost::system::error_code;

asio::awaitable<bool> sendPtyChunk(PtyChunkQueue& queue, PtyChunk chunk) {
    // try_send moves the chunk only when it succeeds; with room in the queue
    // this skips a suspension per chunk.
    if (queue.try_send(error_code{}, std::move(chunk))) co_return true;
    auto [ec] = co_await queue.async_send(error_code{}, std::move(chunk), useTuple);
    co_return !ec;
}

asio::awaitable<void> endPtyChunks(PtyChunkQueue& queue) {
    co_await queue.async_send(asio::error::eof, PtyChunk{}, useTuple);
}

void closePtyChunksOnCancel(StreamContext& ctx, PtyChunkQueue& queue) {
    ctx.onCancel([&queue] {
        // close() alone leaves a producer blocked on a full queue waiting
        // for ever; cancel() completes it first. The order matters: cancel()
        // tells senders from receivers by the open channel's state.
        queue.cancel();
        queue.close();
    });
}

void answerPing(PtyChunkQueue& queue) {
    queue.try_send(boost::system::error_code{}, PtyChunk(R"({"type":"pong"})", true));
}

}  // namespace zembu::bridge
