#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "exchange/asio_util.hpp"

namespace zembu::hook {

namespace asio = bridge::asio;

// The daemon's idle rule: it is in use while any connection is open (a
// request, a stream or terminal, a relay an `ssh -W` keeps open, even an
// idle kept-alive one) or while `heldElsewhere` says so (port forwards).
class IdleWatch {
public:
    explicit IdleWatch(std::chrono::milliseconds after);

    // In use for as long as the guard lives.
    class InUse {
    public:
        explicit InUse(std::shared_ptr<IdleWatch> watch);
        InUse(InUse&&) noexcept = default;
        InUse& operator=(InUse&&) noexcept = default;
        ~InUse();

    private:
        std::shared_ptr<IdleWatch> watch_;
    };
    static InUse inUse(const std::shared_ptr<IdleWatch>& watch) { return InUse(watch); }

    // Completes once nothing has used the daemon for `after`.
    asio::awaitable<void> untilIdle(std::function<bool()> heldElsewhere);

    std::chrono::milliseconds after() const { return after_; }

private:
    using Clock = std::chrono::steady_clock;
    void touch() { lastChange_ = Clock::now().time_since_epoch().count(); }

    const std::chrono::milliseconds after_;
    std::atomic<int> users_{0};
    std::atomic<Clock::rep> lastChange_;
};

}  // namespace zembu::hook
