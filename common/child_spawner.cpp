/*
 * Passes spawn calls through a queue to one long-lived thread, while each caller waits on a future
 * for its result.
 */
#include "common/child_spawner.hpp"

#include <future>

namespace zembu {

ChildSpawner::ChildSpawner() : thread_([this](std::stop_token stop) { run(stop); }) {}

// The join happens when thread_, declared last, is destroyed first, while the mutex and queue
// still exist.
ChildSpawner::~ChildSpawner() {
    thread_.request_stop();
    wake_.notify_all();
}

void ChildSpawner::run(std::stop_token stop) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            // Jobs queued before the stop still run, since a non-empty queue ends the wait first.
            wake_.wait(lock, stop, [&] { return !jobs_.empty(); });
            if (jobs_.empty()) return;  // stop requested
            job = std::move(jobs_.front());
            jobs_.pop();
        }
        job();
    }
}

std::optional<Process> ChildSpawner::spawn(const SpawnOptions& opts, std::error_code& ec) {
    std::packaged_task<std::optional<Process>()> task([&] { return spawnProcess(opts, ec); });
    auto result = task.get_future();
    {
        std::lock_guard lock(mu_);
        // Checking and queueing under one lock keeps the thread from leaving in between, which
        // would block the caller forever.
        if (thread_.get_stop_token().stop_requested()) {
            ec = std::make_error_code(std::errc::operation_canceled);
            return std::nullopt;
        }
        jobs_.push([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
}

}  // namespace zembu
