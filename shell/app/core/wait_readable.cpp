/*
 * Waits in poll on two descriptors at once: the caller's and an eventfd that a stop callback
 * writes to. That lets a stop request from another thread end a wait that has no deadline.
 */
#include "shell/app/core/wait_readable.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zembu::shell {

namespace {

// Makes the eventfd readable; the stop callback runs on the requesting thread.
struct WakeOnStop {
    int fd;
    void operator()() const noexcept {
        std::uint64_t one = 1;
        ssize_t n = ::write(fd, &one, sizeof one);
        (void)n;
    }
};

}  // namespace

WaitResult waitReadable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline,
                        std::stop_token stop) {
    // Declared before onStop and so destroyed after it. The callback's destructor waits for a call
    // running on another thread, so the write cannot reach a descriptor that is already gone.
    UniqueFd wake;
    if (stop.stop_possible()) {
        wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) return WaitResult::failed;
    }
    std::stop_callback onStop(stop, WakeOnStop{wake.get()});
    for (;;) {
        if (stop.stop_requested()) return WaitResult::stopped;
        int timeoutMs = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return WaitResult::timeout;
            // The cast drops fractions: 2.7 ms left becomes 2, and the added 1 keeps poll from
            // returning early and spinning. A poll that times out loops back to the deadline
            // check.
            timeoutMs = static_cast<int>(left.count()) + 1;
        }
        // A negative descriptor is skipped by poll: no stop source, no wake-up.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return WaitResult::failed;
        // Checked first, so a stop wins when both descriptors are ready.
        if (fds[1].revents != 0) return WaitResult::stopped;
        if (fds[0].revents != 0) return WaitResult::ready;
    }
}

}  // namespace zembu::shell
