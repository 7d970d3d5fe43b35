/*
 * Runs a child to its end under one deadline: reads its output until the pipe closes, waits for
 * the exit, kills it if time runs out, and reaps it. The collected wait status can then be turned
 * into text.
 */
#include "collected_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zembu {

namespace {

// Less than a whole millisecond left counts as 0, which the callers treat as expired. The cap
// keeps a distant deadline within the int that poll takes.
int millisLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits until `fd` is readable or the deadline passes; false at the deadline.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int ms = millisLeft(deadline);
        if (ms == 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        // A closed pipe also ends the poll with a positive result, and the read that follows then
        // returns 0.
        if (r > 0) return true;
        // After an interrupting signal the loop works out the time left again, so signals do not
        // extend the deadline.
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace

CollectedRun runCollected(SpawnOptions opts, std::chrono::steady_clock::time_point deadline) {
    opts.out = StdioMode::pipe;
    CollectedRun run;
    auto proc = spawnProcess(opts, run.startError);
    if (!proc) return run;
    char buf[4096];
    bool expired = false;
    for (;;) {
        if (!waitReadable(proc->stdoutFd.get(), deadline)) {
            expired = true;
            break;
        }
        ssize_t n = ::read(proc->stdoutFd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(buf, static_cast<size_t>(n));
    }
    // Output closed: the child may still be finishing, within the same deadline.
    if (!expired) {
        // A pidfd becomes readable when its process ends, so the same wait serves. Without one,
        // the child is checked every 5 ms.
        if (proc->pidfd() >= 0) {
            expired = !waitReadable(proc->pidfd(), deadline);
        } else {
            while (!proc->tryWait() && millisLeft(deadline) > 0) ::usleep(5000);
            expired = proc->running();
        }
    }
    // If the child has ended but another process still holds the pipe open, time can expire with
    // nothing to kill, and killed stays false.
    if (expired && proc->running()) run.killed = proc->signal(SIGKILL);
    run.waitStatus = proc->wait();
    return run;
}

std::string runEndText(const CollectedRun& run) {
    int status = run.waitStatus;
    if (WIFSIGNALED(status)) {
        std::string name = ::strsignal(WTERMSIG(status));  // "Killed": Go writes "killed"
        if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
        return "signal: " + name;
    }
    int code = exitCodeOf(status);
    return code == 0 ? std::string{} : "exit status " + std::to_string(code);
}

}  // namespace zembu
