/*
 * Holds a terminal's writer back while too many sent bytes are unacknowledged, with ack() waking a
 * suspended wait() through a one-slot channel.
 */
#include "terminal/stream/flow_control.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zembu::bridge {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

PtyFlowControl::PtyFlowControl(asio::any_io_executor ex, std::chrono::milliseconds failsafe)
    : ackCh_(ex, 1), failsafeTimer_(ex), failsafe_(failsafe) {}

void PtyFlowControl::ack(std::int64_t bytes) {
    enabled_.store(true);
    std::int64_t seen = acked_.load();
    // A failed exchange reloads `seen`, so the total only ever rises.
    while (seen < bytes && !acked_.compare_exchange_weak(seen, bytes)) {
    }
    ackCh_.try_send(error_code{});
}

asio::awaitable<error_code> PtyFlowControl::wait(StreamContext& ctx) {
    if (ctx.cancelled()) co_return asio::error::operation_aborted;
    // With 1,100,000 bytes sent and none acknowledged the writer stops here, and resumes once
    // 837,856 are acknowledged.
    if (!enabled_.load() || unacknowledged() <= pauseThreshold) co_return error_code{};
    while (unacknowledged() > resumeThreshold) {
        // Every wake-up that leaves too much outstanding restarts the full failsafe period.
        failsafeTimer_.expires_after(failsafe_);
        auto woke = co_await (ackCh_.async_receive(useTuple) || failsafeTimer_.async_wait(useTuple) || ctx.wait());
        if (ctx.cancelled()) co_return asio::error::operation_aborted;
        if (woke.index() == 1) break;  // failsafe: let one more message go
    }
    co_return error_code{};
}

std::unique_ptr<PtyFlowControl> newPtyFlowControl(asio::any_io_executor ex) {
    return std::make_unique<PtyFlowControl>(std::move(ex));
}

}  // namespace zembu::bridge
