#pragma once
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace zembu::shell {

// A value behind its own mutex. A holder that leaves by an exception marks
// the value unavailable, so later users fail cleanly instead of trusting a
// half-made change.
template <class T>
class Guarded {
public:
    class Access {
    public:
        explicit Access(Guarded& g) : g_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Access(Access&&) noexcept = default;
        ~Access() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_->poisoned_ = true;
        }
        T& operator*() { return g_->value_; }
        T* operator->() { return &g_->value_; }

    private:
        Guarded* g_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // Empty when a former holder failed while holding the lock.
    std::optional<Access> lock() {
        Access a(*this);
        if (poisoned_) return std::nullopt;
        return std::optional<Access>(std::move(a));
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace zembu::shell
