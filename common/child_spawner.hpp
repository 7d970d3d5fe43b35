#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <system_error>
#include <thread>

#include "common/process.hpp"

namespace zembu {

// Starts children from one thread that lives as long as its owner. The
// kernel sends a child's parent-death signal when the *thread* that forked
// it ends, not the process: a child started from a short-lived thread (a
// boot sequence, a retry) with SpawnOptions::parentDeathSignal would be
// signalled as soon as that thread returned. Forking from here ties the
// children to the owner's lifetime instead, and to the process's whatever
// way it ends (SIGKILL, a crash, a lost display).
class ChildSpawner {
public:
    ChildSpawner();
    ~ChildSpawner();
    ChildSpawner(const ChildSpawner&) = delete;
    ChildSpawner& operator=(const ChildSpawner&) = delete;

    // spawnProcess on the spawner's thread; blocks until it has returned.
    std::optional<Process> spawn(const SpawnOptions& opts, std::error_code& ec);

private:
    void run(std::stop_token stop);

    std::mutex mu_;
    std::condition_variable_any wake_;
    std::queue<std::function<void()>> jobs_;
    std::jthread thread_;  // last: started once the queue exists
};

}  // namespace zembu
