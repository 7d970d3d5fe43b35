#pragma once
#include <chrono>

#include "exchange/exchange.hpp"
#include "terminal/stream/pty_websocket.hpp"
#include "terminal/stream/stream_context.hpp"

namespace zembu::bridge {

// Takes the connection over from the front as a terminal WebSocket
// (messages from the client up to 64 KiB, opening handshake bounded);
// returns the handshake's error.
asio::awaitable<boost::system::error_code> acceptPtyWebSocket(Exchange& ex, PtyWebSocket& ws);

// Completes once the client's end of the connection is gone (closed or
// reset) without reading anything the client sent, so that a stream that
// has stopped reading its client (input held back) still notices it leave.
// Pings the client now and then: the one sign a client that left with
// input still unsent gives is a reset in answer to what we send.
asio::awaitable<void> clientGone(PtyWebSocket& ws);

// Bounds the closing handshake of a terminal WebSocket, whichever side began
// it. While bytes sent to the client are still on their way it is given the
// time it needs, up to stallLimit without progress (like a stalled write);
// once its end has them all, the grace given to start(); then the connection
// is closed from this side. (Bytes the client's end has taken may still wait
// unread in its buffer, hence a grace as long as the stall limit for our own
// close frame.)
class PtyCloseWatch {
public:
    // After the client's close frame: time for it to close the connection
    // once it has our answer.
    static constexpr std::chrono::seconds answeredGrace{3};
    // After our close frame: time for the client to read it and answer.
    static constexpr std::chrono::seconds closeFrameGrace{10};
    static constexpr std::chrono::seconds defaultStallLimit{10};

    PtyCloseWatch(PtyWebSocket& ws, StreamTasks& tasks, std::chrono::milliseconds stallLimit = defaultStallLimit);
    PtyCloseWatch(const PtyCloseWatch&) = delete;
    PtyCloseWatch& operator=(const PtyCloseWatch&) = delete;

    // The handshake has begun; only the first call counts.
    void start(std::chrono::milliseconds grace);
    // The handshake is over; the watch ends without touching the socket.
    void stop();

private:
    asio::awaitable<void> run(std::chrono::milliseconds grace);

    PtyWebSocket& ws_;
    StreamTasks& tasks_;
    asio::steady_timer tick_;
    std::chrono::milliseconds stallLimit_;
    bool started_ = false;
    bool stopped_ = false;
};

// From here on the closing handshake is bounded by `watch`, which unlike
// the handshake timer gives a client still taking its last output time.
void leaveClosingToWatch(PtyWebSocket& ws, PtyCloseWatch& watch);

// A terminal stream's connection once the front has handed it over: the
// WebSocket, the tasks that serve it and the watch over its closing. The
// tasks must be joined before it goes.
class PtyStreamSocket {
public:
    explicit PtyStreamSocket(Exchange& ex);
    // Answers the upgrade; false when the handshake failed and the stream is over.
    asio::awaitable<bool> accept(Exchange& ex);

    PtyWebSocket ws;
    StreamTasks tasks;
    PtyCloseWatch closeWatch;
};

// Sends the close frame and waits for the client's answer under `watch`;
// then no read or write may stay pending, whatever state the close left.
asio::awaitable<void> closePtyWebSocket(PtyWebSocket& ws, const websocket::close_reason& reason,
                                        PtyCloseWatch& watch);

}  // namespace zembu::bridge
