#include "front/idle_watch.hpp"

#include <algorithm>

namespace zembu::hook {

IdleWatch::IdleWatch(std::chrono::milliseconds after) : after_(after) { touch(); }

IdleWatch::InUse::InUse(std::shared_ptr<IdleWatch> watch) : watch_(std::move(watch)) {
    if (!watch_) return;
    watch_->users_.fetch_add(1);
    watch_->touch();
}

IdleWatch::InUse::~InUse() {
    if (!watch_) return;
    // The idle time runs from the last user's end.
    watch_->touch();
    watch_->users_.fetch_sub(1);
}

asio::awaitable<void> IdleWatch::untilIdle(std::function<bool()> heldElsewhere) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // While in use nothing says when that ends, so it is looked at again
    // now and then; once unused, the wait is what is left of `after_`.
    const auto lookAgain = std::min<Clock::duration>(after_, std::chrono::seconds(30));
    bool wasHeld = false;
    for (;;) {
        const auto now = Clock::now();
        Clock::duration wait = lookAgain;
        const bool held = heldElsewhere && heldElsewhere();
        // A hold let go of since the last look may have ended just now.
        if (users_.load() > 0 || held || wasHeld) {
            touch();
            wasHeld = held;
            if (!held && users_.load() == 0) wait = after_;
        } else {
            const auto unusedFor = now - Clock::time_point(Clock::duration(lastChange_.load()));
            if (unusedFor >= after_) co_return;
            wait = after_ - unusedFor;
        }
        timer.expires_after(wait);
        co_await timer.async_wait(bridge::useTuple);
    }
}

}  // namespace zembu::hook
