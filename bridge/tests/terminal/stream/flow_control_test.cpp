/*
 * Drives the coroutine that moves queued output chunks into a websocket while pacing itself by the
 * client's acknowledgements. The fixture connects a server and a client socket on one io_context:
 * a producer fills the bounded queue, the writer sends from it, and a reader collects what
 * arrives. Handlers run only while the test thread is inside runUntil or settle, so between those
 * calls a test can queue data, acknowledge or inspect counters without locks. A stream ends either
 * by an end marker in the queue or by cancelling the shared context, and teardown checks that no
 * coroutine is left.
 */
#include "terminal/stream/output_writer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "bridge/tests/websocket_pair.hpp"

namespace zembu::bridge {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using testing::ClientSocket;

// Repeatable pseudo-random bytes: the same seed gives the same text, and a different seed per
// chunk makes swapped or lost chunks show up in a comparison. The unsigned product wraps by
// definition, and the byte is taken from bit 16 up because the low bits of such a generator repeat
// quickly.
std::string pattern(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

class PtyFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::openWebSocketPair(io, server, client));
    }

    void TearDown() override {
        // Cancelling and closing both sockets makes pending operations complete; the loop must
        // then run again so that the coroutines finish while the members they refer to still
        // exist.
        ctx.cancel();
        error_code ignored;
        beast::get_lowest_layer(*client).socket().close(ignored);
        beast::get_lowest_layer(*server).socket().close(ignored);
        runUntil([&] { return running == 0; });
        EXPECT_EQ(running, 0) << "a stream coroutine did not end";
    }

    // Polls with a generous deadline; never a fixed sleep.
    void runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        // On timeout this returns without failing, so callers check the condition themselves. The
        // predicate runs again after each slice of at most 20 ms and may have side effects.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that ran out of work stays stopped, and run_for would return at once
            // without this restart.
            io.restart();
            io.run_for(20ms);
        }
    }

    // Runs every handler that is ready until none is: afterwards nothing moves
    // without an outside event (an ack, a timer).
    void settle() {
        // One empty poll may merely precede a socket becoming ready, so three in a row are
        // required and any handler that ran sets the count back to zero.
        for (int quiet = 0; quiet < 3;) {
            io.restart();
            quiet = io.poll() == 0 ? quiet + 1 : 0;
        }
    }

    // Counts the coroutine until its completion handler runs, which is what teardown waits for. An
    // exception is rethrown there and so leaves the io_context's run call and fails the test; the
    // done flag is set before that.
    void spawn(asio::awaitable<void> task, bool* done = nullptr) {
        ++running;
        asio::co_spawn(io, std::move(task), [this, done](std::exception_ptr e) {
            --running;
            if (done) *done = true;
            if (e) std::rethrow_exception(e);
        });
    }

    void produce(std::string data, std::size_t chunk, bool* done = nullptr) {
        spawn(
            [](PtyChunkQueue& q, std::string d, std::size_t n) -> asio::awaitable<void> {
                // substr shortens the last chunk when the size is not a multiple. If the queue
                // refuses a chunk, the producer stops without sending the end marker.
                for (std::size_t off = 0; off < d.size(); off += n)
                    if (!co_await sendPtyChunk(q, d.substr(off, n))) co_return;
                co_await endPtyChunks(q);
            }(queue, std::move(data), chunk),
            done);
    }

    // The coroutine keeps references to the context, socket, queue and flow object, so a flow
    // object local to a test has to outlive the writer.
    void startWriter(PtyFlowControl& flow, PtyWriteLimits limits = {}) {
        spawn(
            [](StreamContext& c, PtyWebSocket& w, PtyChunkQueue& q, PtyFlowControl& f,
               PtyWriteLimits l) -> asio::awaitable<void> {
                co_await writePtyChunks(c, w, q, f, l);
                // The writer's return, for whatever reason, cancels the stream; this is what
                // releases a producer still blocked on a full queue.
                c.cancel();
            }(ctx, *server, queue, flow, limits),
            &writerDone);
    }

    void startReader() {
        spawn([](ClientSocket& c, std::string& out, std::vector<std::size_t>& sizes) -> asio::awaitable<void> {
            beast::flat_buffer b;
            for (;;) {
                // Clearing per read makes b.size() the length of one message, so sizes records
                // message boundaries as well as the total.
                b.clear();
                auto [ec, n] = co_await c.async_read(b, useTuple);
                if (ec) co_return;
                EXPECT_TRUE(c.got_binary());
                sizes.push_back(b.size());
                out += beast::buffers_to_string(b.data());
            }
        }(*client, received, sizes));
    }

    // Declared first and therefore destroyed last, since the sockets, context and queue below are
    // built on it.
    asio::io_context io;
    std::unique_ptr<PtyWebSocket> server;
    std::unique_ptr<ClientSocket> client;
    StreamContext ctx{io.get_executor()};
    PtyChunkQueue queue{io.get_executor(), ptyChunkQueueCapacity};
    int running = 0;
    bool writerDone = false;
    std::string received;
    std::vector<std::size_t> sizes;
};

TEST_F(PtyFlowTest, CoalescesWhatIsAlreadyQueuedWithoutSplittingChunks) {
    struct Row {
        std::vector<std::size_t> chunks;
        // Expected message sizes: chunks are added whole until the message holds at least 65536
        // bytes. 40000 is below that, so 30000 joins it and makes 70000; 1 + 65535 reaches it
        // exactly, so the final 1 goes out alone.
        std::vector<std::size_t> messages;
    } rows[] = {
        {{16384, 16384, 16384, 16384, 16384}, {65536, 16384}},
        {{40000, 30000}, {70000}},
        {{100000}, {100000}},
        {{1, 65535, 1}, {65536, 1}},
        {{65536, 65536}, {65536, 65536}},
    };
    PtyFlowControl flow(io.get_executor());
    closePtyChunksOnCancel(ctx, queue);
    std::string want;
    std::vector<std::size_t> wantSizes;
    unsigned seed = 1;
    // One row after the other through the same writer: each row is queued
    // whole before the writer may take any of it.
    startReader();
    for (const auto& r : rows) {
        for (auto n : r.chunks) {
            std::string c = pattern(n, seed++);
            want += c;
            // try_send does not wait, so a row has to fit into the queue's capacity.
            ASSERT_TRUE(queue.try_send(error_code{}, std::move(c)));
        }
        wantSizes.insert(wantSizes.end(), r.messages.begin(), r.messages.end());
        // For later rows the writer is already waiting on the queue, but it cannot resume until
        // runUntil drives the loop, so those rows are complete as well.
        if (&r == &rows[0]) startWriter(flow);
        runUntil([&] { return received.size() == want.size(); });
        settle();
    }
    // An eof error in place of data marks the end of the queue and lets the writer return.
    ASSERT_TRUE(queue.try_send(asio::error::eof, std::string{}));
    runUntil([&] { return writerDone; });
    EXPECT_TRUE(writerDone);
    EXPECT_EQ(sizes, wantSizes);
    EXPECT_TRUE(received == want);
    EXPECT_EQ(flow.sent(), static_cast<std::int64_t>(want.size()));
}

TEST_F(PtyFlowTest, NeverPacedBeforeTheFirstAck) {
    // With a failsafe of one hour, no timer can be what lets the 3 MiB through.
    PtyFlowControl flow(io.get_executor(), 1h);
    closePtyChunksOnCancel(ctx, queue);
    std::string data = pattern(3 << 20);
    produce(data, 16384);
    startWriter(flow);
    startReader();
    runUntil([&] { return writerDone && received.size() == data.size(); });
    EXPECT_TRUE(writerDone) << "the writer returns once the queue has ended and drained";
    EXPECT_FALSE(flow.enabled());
    EXPECT_TRUE(received == data);
    EXPECT_EQ(flow.sent(), static_cast<std::int64_t>(data.size()));
}

TEST_F(PtyFlowTest, PausesAboveOneMebibyteAndResumesWithin256KiB) {
    PtyFlowControl flow(io.get_executor(), 1h);
    closePtyChunksOnCancel(ctx, queue);
    // Acknowledging zero bytes switches pacing on while leaving everything sent unacknowledged.
    flow.ack(0);
    std::string data = pattern(4 << 20);
    produce(data, 16384);
    startWriter(flow);
    startReader();

    runUntil([&] { return flow.sent() > PtyFlowControl::pauseThreshold; });
    settle();
    const std::int64_t paused = flow.sent();
    ASSERT_GT(paused, PtyFlowControl::pauseThreshold);
    // A message below 65536 bytes may take one more chunk: 65535 + 16384 = 81919 is the most that
    // can follow a count still at the mark.
    EXPECT_LE(paused, PtyFlowControl::pauseThreshold + 81919) << "at most one message past the mark";
    EXPECT_EQ(static_cast<std::int64_t>(received.size()), paused);

    // Leaves resumeThreshold + 1 bytes outstanding, one too many to resume; the acknowledgement
    // further down leaves exactly resumeThreshold, which is enough.
    flow.ack(paused - PtyFlowControl::resumeThreshold - 1);
    settle();
    EXPECT_EQ(flow.sent(), paused) << "262,145 unacknowledged must keep the writer waiting";

    flow.ack(paused - 2 * PtyFlowControl::resumeThreshold);  // lower than before: no effect
    settle();
    EXPECT_EQ(flow.acked(), paused - PtyFlowControl::resumeThreshold - 1);
    EXPECT_EQ(flow.sent(), paused);

    flow.ack(paused - PtyFlowControl::resumeThreshold);
    runUntil([&] { return flow.sent() > paused; });
    EXPECT_GT(flow.sent(), paused);

    // A client that keeps acknowledging what it got receives everything, in order.
    runUntil([&] {
        // Acknowledgements are running totals, not increments, so the full received size is sent
        // on each round.
        flow.ack(static_cast<std::int64_t>(received.size()));
        return writerDone;
    });
    EXPECT_TRUE(writerDone);
    EXPECT_TRUE(received == data);
}

TEST_F(PtyFlowTest, FailsafeLetsOutputThroughWithoutAcks) {
    // A short failsafe keeps the test quick; the 5 s default is the same code path.
    PtyFlowControl flow(io.get_executor(), 100ms);
    closePtyChunksOnCancel(ctx, queue);
    flow.ack(0);
    // 1.5 MiB exceeds the pause mark, and no acknowledgement follows the zero, so the tail can
    // arrive only through the failsafe.
    std::string data = pattern((1 << 20) + (512 << 10));
    produce(data, 16384);
    startWriter(flow);
    startReader();
    runUntil([&] { return writerDone; });
    EXPECT_TRUE(writerDone);
    EXPECT_TRUE(received == data);
    EXPECT_EQ(flow.acked(), 0);
}

TEST_F(PtyFlowTest, AckRules) {
    PtyFlowControl flow(io.get_executor());
    EXPECT_FALSE(flow.enabled());
    flow.ack(500);
    EXPECT_TRUE(flow.enabled());
    flow.ack(100);
    EXPECT_EQ(flow.acked(), 500);
    for (int i = 0; i < 100; ++i) flow.ack(600 + i);  // wake-ups collapse into one pending
    EXPECT_EQ(flow.acked(), 699);
}

TEST_F(PtyFlowTest, StalledClientEndsTheWriterAtTheDeadline) {
    PtyFlowControl flow(io.get_executor());
    closePtyChunksOnCancel(ctx, queue);
    bool producerDone = false;
    spawn(
        [](PtyChunkQueue& q, std::string chunk) -> asio::awaitable<void> {
            // 16384 chunks of 16384 bytes make 256 MiB, far more than socket buffers take, so the
            // write itself stalls. No acknowledgement is given, which rules out pacing as the
            // cause.
            for (int i = 0; i < 16384; ++i)
                if (!co_await sendPtyChunk(q, chunk)) co_return;
            co_await endPtyChunks(q);
        }(queue, pattern(16384)),
        &producerDone);
    startWriter(flow, {65536, 300ms});  // the client never reads
    runUntil([&] { return writerDone; });
    EXPECT_TRUE(writerDone);
    runUntil([&] { return producerDone; });
    EXPECT_TRUE(producerDone) << "cancelling the stream must release a producer blocked on the queue";
    EXPECT_LT(flow.sent(), 256 << 20);
}

TEST_F(PtyFlowTest, CancelEndsAnIdleWriter) {
    PtyFlowControl flow(io.get_executor());
    closePtyChunksOnCancel(ctx, queue);
    startWriter(flow);
    // Lets the writer reach its wait on the empty queue, so the cancel hits a suspended coroutine
    // and not one yet to start.
    settle();
    EXPECT_FALSE(writerDone);
    ctx.cancel();
    runUntil([&] { return writerDone; });
    EXPECT_TRUE(writerDone);
}

TEST_F(PtyFlowTest, CancelEndsAWriterWaitingForAcks) {
    // The one-hour failsafe leaves the cancel as the only thing that can wake the paused writer
    // within the test's deadline.
    PtyFlowControl flow(io.get_executor(), 1h);
    closePtyChunksOnCancel(ctx, queue);
    flow.ack(0);
    produce(pattern(3 << 20), 16384);
    startWriter(flow);
    startReader();
    runUntil([&] { return flow.sent() > PtyFlowControl::pauseThreshold; });
    settle();
    EXPECT_FALSE(writerDone);
    ctx.cancel();
    runUntil([&] { return writerDone; });
    EXPECT_TRUE(writerDone);
}

}  // namespace
}  // namespace zembu::bridge
