#pragma once
#include <atomic>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "exchange/asio_util.hpp"
#include "terminal/stream/stream_context.hpp"

namespace zembu::bridge {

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

}  // namespace zembu::bridge
