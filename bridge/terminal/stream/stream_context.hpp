#pragma once
#include <functional>
#include <vector>

#include "exchange/asio_util.hpp"

namespace zembu::bridge {

// The life of one terminal stream. Whichever side ends first cancels it; the
// other sides notice at their next wait. Used from the stream's strand only.
class StreamContext {
public:
    explicit StreamContext(asio::any_io_executor ex);
    StreamContext(const StreamContext&) = delete;
    StreamContext& operator=(const StreamContext&) = delete;

    // Idempotent. Runs the registered actions, newest first.
    void cancel();
    bool cancelled() const { return cancelled_; }
    // Registers an action to run on cancel (at once when already cancelled),
    // e.g. closing a queue so that a producer blocked on it wakes up.
    void onCancel(std::function<void()> action);
    // Completes when the context is cancelled, or when this wait itself is
    // cancelled (as the losing side of `||`).
    asio::awaitable<void> wait();

private:
    asio::steady_timer event_;
    bool cancelled_ = false;
    std::vector<std::function<void()>> actions_;
};

// The coroutines that serve one stream, spawned on its strand, so that the
// handler can wait for all of them before the objects they use go away.
class StreamTasks {
public:
    explicit StreamTasks(asio::any_io_executor ex);
    StreamTasks(const StreamTasks&) = delete;
    StreamTasks& operator=(const StreamTasks&) = delete;

    void spawn(asio::awaitable<void> task);
    asio::awaitable<void> join();

private:
    asio::any_io_executor ex_;
    asio::steady_timer done_;
    int running_ = 0;
};

}  // namespace zembu::bridge
