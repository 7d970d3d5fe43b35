#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace zembu::testing {

// Polls `done` until it holds or `limit` passes; true when it held. The
// limit only stops a test that would hang; it is no measure of speed.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                      std::chrono::milliseconds pause = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(pause);
    }
    return done();
}

}  // namespace zembu::testing
