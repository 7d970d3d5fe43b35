/*
 * Connects a server WebSocket and a client over loopback and checks when the server's side lets go
 * of a client that is slow, silent, half closed or gone. A test calls connect first, starts
 * coroutines on the shared io_context, then waits for flags set by their completion handlers.
 * After connect, those coroutines advance only while runUntil runs the context on the test's
 * thread.
 */
#include "terminal/stream/stream_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "bridge/tests/websocket_pair.hpp"

namespace zembu::bridge {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using testing::ClientSocket;

class PtySocketTest : public ::testing::Test {
protected:
    // `clientReceiveBuffer`: see openWebSocketPair.
    void connect(int clientReceiveBuffer = 0) {
        ASSERT_TRUE(testing::openWebSocketPair(io, server, client, clientReceiveBuffer));
        // With Beast's own handshake and idle timeouts off, a connection that ends here was not
        // ended by Beast's timers.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = websocket::stream_base::none();
        t.idle_timeout = websocket::stream_base::none();
        server->set_option(t);
        watch = std::make_unique<PtyCloseWatch>(*server, tasks, 1s);
    }

    // The sockets close first so that operations waiting on them fail and their coroutines can
    // finish. The watch is then told to stop, and the context has to run again for the join to
    // complete.
    void TearDown() override {
        error_code ignored;
        if (client) beast::get_lowest_layer(*client).socket().close(ignored);
        if (server) beast::get_lowest_layer(*server).socket().close(ignored);
        if (watch) watch->stop();
        bool joined = false;
        asio::co_spawn(io, tasks.join(), [&](std::exception_ptr) { joined = true; });
        runUntil([&] { return joined; });
        EXPECT_TRUE(joined) << "a watch did not end";
    }

    // Returns at the limit as well as on success, so callers check their flag afterwards.
    void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // A context that ran out of work stays stopped until restart, and later slices would
            // run nothing.
            io.restart();
            io.run_for(10ms);
        }
    }

    // Server: sends `messages` binary messages of `size` bytes, then closes
    // with 1000 under the watch. Sets `closed` when the close has returned.
    void serveThenClose(int messages, std::size_t size, bool& closed) {
        // The lambda captures nothing and takes its data as parameters: the coroutine frame keeps
        // those, while the lambda object is gone before the coroutine first runs.
        asio::co_spawn(
            io,
            [](PtyWebSocket& ws, PtyCloseWatch& watch, int count, std::size_t n) -> asio::awaitable<void> {
                std::string payload(n, 'x');
                ws.binary(true);
                for (int i = 0; i < count; ++i) {
                    auto [ec, w] = co_await ws.async_write(asio::buffer(payload), useTuple);
                    if (ec) break;
                }
                co_await closePtyWebSocket(ws, websocket::close_reason(websocket::close_code::normal), watch);
            }(*server, *watch, messages, size),
            [&closed](std::exception_ptr) { closed = true; });
    }

    // Client: reads until the end, pausing `pause` first and `each` after
    // every message; records what it got and how it ended.
    struct Reading {
        std::size_t bytes = 0;
        bool done = false;
        error_code end;
        // Stays -1 unless the reading ended with a WebSocket close.
        int code = -1;
    };
    void readAll(Reading& r, std::chrono::milliseconds pause, std::chrono::milliseconds each) {
        asio::co_spawn(
            io,
            [](ClientSocket& c, Reading& r, std::chrono::milliseconds pause,
               std::chrono::milliseconds each) -> asio::awaitable<void> {
                asio::steady_timer t(c.get_executor());
                t.expires_after(pause);
                co_await t.async_wait(useTuple);
                beast::flat_buffer b;
                for (;;) {
                    b.clear();
                    auto [ec, n] = co_await c.async_read(b, useTuple);
                    if (ec) {
                        r.end = ec;
                        if (ec == websocket::error::closed) r.code = c.reason().code;
                        co_return;
                    }
                    r.bytes += n;
                    t.expires_after(each);
                    co_await t.async_wait(useTuple);
                }
            }(*client, r, pause, each),
            [&r](std::exception_ptr) { r.done = true; });
    }

    asio::io_context io;
    StreamTasks tasks{io.get_executor()};
    std::unique_ptr<PtyWebSocket> server;
    std::unique_ptr<ClientSocket> client;
    std::unique_ptr<PtyCloseWatch> watch;  // stall limit 1 s
};

TEST_F(PtySocketTest, ClientStillTakingItsLastOutputGetsTheClose) {
    // 2 MB and the close frame wait behind a paused client with a small
    // window, which then reads slowly: the close goes on while the client
    // makes progress, long past the stall limit.
    connect(16 << 10);
    // Asks for kernel room for the whole 2 MB, so that the writes can return and the close can
    // begin while the client has read little.
    beast::get_lowest_layer(*server).socket().set_option(asio::socket_base::send_buffer_size(4 << 20));
    bool closed = false;
    Reading r;
    serveThenClose(32, 64 << 10, closed);
    // The first 500 ms and 32 pauses of 100 ms make at least 3.7 s, against a stall limit of 1 s.
    readAll(r, 500ms, 100ms);
    runUntil([&] { return r.done && closed; });
    EXPECT_EQ(r.bytes, 32u * (64 << 10));
    EXPECT_EQ(r.end, websocket::error::closed) << r.end.message();
    EXPECT_EQ(r.code, 1000);
}

TEST_F(PtySocketTest, ClientThatTakesNothingIsLetGoAfterTheStallLimit) {
    connect(16 << 10);
    beast::get_lowest_layer(*server).socket().set_option(asio::socket_base::send_buffer_size(4 << 20));
    bool closed = false;
    // Sixteen messages of 64 KiB make 1 MiB, and no read is started on the client, so the close
    // has to end through the watch.
    serveThenClose(16, 64 << 10, closed);
    runUntil([&] { return closed; });
    EXPECT_TRUE(closed);
    EXPECT_FALSE(beast::get_lowest_layer(*server).socket().is_open());
}

TEST_F(PtySocketTest, ClientThatClosesButKeepsTheConnectionIsLetGo) {
    connect();
    // The callback runs inside async_read when the close frame arrives. Beast then answers and
    // waits for the client to end the connection, which it does not do here, so the watch must end
    // the wait.
    server->control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) watch->start(1s);
    });
    bool readEnded = false;
    error_code readError;
    asio::co_spawn(
        io,
        [](PtyWebSocket& ws, error_code& out) -> asio::awaitable<void> {
            beast::flat_buffer b;
            auto [ec, n] = co_await ws.async_read(b, useTuple);
            out = ec;
        }(*server, readError),
        [&](std::exception_ptr) { readEnded = true; });
    // A masked close frame with 1000, written past the client's WebSocket
    // layer, which would otherwise close the connection itself.
    const std::string frame{"\x88\x82\0\0\0\0\x03\xe8", 8};
    // The frame was built with an explicit length of 8 because it contains zero bytes, where a
    // plain C string would end.
    asio::write(beast::get_lowest_layer(*client).socket(), asio::buffer(frame));
    runUntil([&] { return readEnded; });
    EXPECT_TRUE(readEnded) << "the server still waits for the client to close";
    EXPECT_FALSE(beast::get_lowest_layer(*server).socket().is_open());
}

TEST_F(PtySocketTest, ClientGoneSeesTheClientLeaveWithUnreadMessagesWaiting) {
    struct Row {
        const char* name;
        bool reset;
    } rows[] = {{"closed", false}, {"reset", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        connect();
        // Input the server has not read keeps its socket readable.
        client->binary(true);
        client->write(asio::buffer(std::string(1000, 'k')));
        bool gone = false;
        asio::co_spawn(io, clientGone(*server),
                       [&](std::exception_ptr) { gone = true; });
        runUntil([&] { return gone; }, 1s);
        EXPECT_FALSE(gone) << "the client is still there";
        // More input just before the end: the end must not pass unseen
        // while the watcher is busy with the input.
        client->write(asio::buffer(std::string(1000, 'k')));
        // The condition never holds, so this just runs the context for 30 ms and lets the watcher
        // meet the new input before the client leaves.
        runUntil([] { return false; }, 30ms);
        auto& cs = beast::get_lowest_layer(*client).socket();
        // Lingering for zero seconds turns the close into a reset; the other row closes in the
        // ordinary way.
        if (row.reset) cs.set_option(asio::socket_base::linger(true, 0));
        error_code ignored;
        cs.close(ignored);
        runUntil([&] { return gone; });
        EXPECT_TRUE(gone);
        error_code closeIgnored;
        beast::get_lowest_layer(*server).socket().close(closeIgnored);
        // The next connect replaces the server this watch was built on, so the watch goes first.
        watch.reset();
    }
}

}  // namespace
}  // namespace zembu::bridge
