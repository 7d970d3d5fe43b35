#pragma once
#include <chrono>
#include <optional>
#include <stop_token>

#include "common/unique_fd.hpp"

namespace zembu::shell {

enum class WaitResult { ready, timeout, stopped, failed };

// Blocks until `fd` is readable, the deadline passes or `stop` is requested;
// a stop wakes the wait at once. `failed` leaves errno set.
WaitResult waitReadable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline,
                        std::stop_token stop);

}  // namespace zembu::shell
