#include "common/process_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zembu {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `end` for poll(); 0 once it has passed.
int msLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits until `fd` is readable or `end` passes; false on the deadline.
bool waitReadable(int fd, Clock::time_point end) {
    for (;;) {
        int ms = msLeft(end);
        if (ms == 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace

ProcessRun runProcess(SpawnOptions opts, std::chrono::milliseconds deadline) {
    opts.out = StdioMode::pipe;
    ProcessRun run;
    auto end = Clock::now() + deadline;
    auto proc = spawnProcess(opts, run.startError);
    if (!proc) return run;
    char buf[4096];
    for (;;) {
        if (!waitReadable(proc->stdoutFd.get(), end)) {
            run.timedOut = true;
            break;
        }
        ssize_t n = ::read(proc->stdoutFd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    // Output closed; the child may still be finishing (an `ssh -f` master
    // forks away first), so the wait is under the same deadline.
    if (!run.timedOut && proc->pidfd() >= 0 && !waitReadable(proc->pidfd(), end)) run.timedOut = true;
    if (run.timedOut) proc->signal(SIGKILL);
    run.status = proc->wait();
    return run;
}

std::string runEndText(const ProcessRun& run) {
    const int status = run.status;
    if (WIFSIGNALED(status)) {
        std::string name = ::strsignal(WTERMSIG(status));  // "Killed": Go writes "killed"
        if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
        return "signal: " + name;
    }
    const int code = exitCodeOf(status);
    return code == 0 ? std::string{} : "exit status " + std::to_string(code);
}

}  // namespace zembu
