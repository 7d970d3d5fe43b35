#pragma once
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace zembu::shell {

// Owns threads that run until they finish or are asked to stop. Destroying
// the group (or stopAll) asks every thread to stop, then joins them all.
// A thread's function takes a std::stop_token and must honour it.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { stopAll(); }

    template <class Fn>
    void start(Fn&& fn) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::forward<Fn>(fn));
    }

    void stopAll() {
        std::vector<std::jthread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.request_stop();
        // Joined here, by the jthreads' destructors, outside the lock.
    }

private:
    std::mutex mutex_;
    std::vector<std::jthread> threads_;
};

}  // namespace zembu::shell
