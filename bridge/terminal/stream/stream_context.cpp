/*
 * Timers that never expire serve as events: cancelling one wakes its waiters, which then go by a
 * flag or a count.
 */
#include "terminal/stream/stream_context.hpp"

#include "exchange/log.hpp"

namespace zembu::bridge {

StreamContext::StreamContext(asio::any_io_executor ex) : event_(std::move(ex), asio::steady_timer::time_point::max()) {}

void StreamContext::cancel() {
    if (cancelled_) return;
    // Set before the actions run, so an action that calls cancel() again returns at once.
    cancelled_ = true;
    event_.cancel();
    auto actions = std::move(actions_);
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) (*it)();
}

void StreamContext::onCancel(std::function<void()> action) {
    if (cancelled_) {
        action();
        return;
    }
    actions_.push_back(std::move(action));
}

asio::awaitable<void> StreamContext::wait() {
    // Cancelling the timer wakes only waits already pending; one begun later would sleep on, hence
    // the flag.
    if (cancelled_) co_return;
    co_await event_.async_wait(useTuple);
}

StreamTasks::StreamTasks(asio::any_io_executor ex)
    : ex_(ex), done_(std::move(ex), asio::steady_timer::time_point::max()) {}

void StreamTasks::spawn(asio::awaitable<void> task) {
    // Counted before the launch, so join() cannot miss a task that has yet to run.
    ++running_;
    asio::co_spawn(ex_, std::move(task), [this](std::exception_ptr failure) {
        // A task that throws ends; the stream goes on with the others, so
        // the failure is logged rather than lost.
        log::failure("terminal stream task failed", failure);
        if (--running_ == 0) done_.cancel();
    });
}

asio::awaitable<void> StreamTasks::join() {
    while (running_ > 0) co_await done_.async_wait(useTuple);
}

}  // namespace zembu::bridge
