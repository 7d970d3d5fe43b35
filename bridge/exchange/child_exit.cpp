/*
 * Waits for a child's end without blocking the loop, first on its pidfd, then by trying to collect
 * the status between growing pauses.
 */
#include "exchange/child_exit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace zembu::bridge {

asio::awaitable<int> reapChild(Process& child) {
    auto ex = co_await asio::this_coro::executor;
    if (child.pidfd() >= 0) {
        // The stream descriptor closes what it holds, so it gets a duplicate and the child keeps
        // its own pidfd.
        int fd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
            asio::posix::stream_descriptor pidfd(ex, fd);
            co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, useTuple);
        }
    }
    asio::steady_timer pause(ex);
    auto step = std::chrono::milliseconds(5);
    for (;;) {
        if (auto status = child.tryWait()) co_return *status;
        if (!child.running()) co_return child.wait();
        pause.expires_after(step);
        co_await pause.async_wait(useTuple);
        // Pauses grow 5, 10, 20, 40, 80, 160, then stay at 200 ms.
        step = std::min(step * 2, std::chrono::milliseconds(200));
    }
}

}  // namespace zembu::bridge
