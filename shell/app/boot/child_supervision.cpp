/*
 * Starts children with piped output and runs the loop that keeps them going. A supervisor thread
 * notes the pid in the child's slot, waits for the exit without holding the slot's lock
 * throughout, reaps the process, and calls restart after growing delays. A restart that reports
 * "started" must already have put the new child in the same slot, since the loop reads the next
 * pid from there. A stop request, a slot emptied or refilled by someone else, or an unneeded
 * restart ends the loop.
 */
#include "shell/app/boot/child_supervision.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/unique_fd.hpp"
#include "shell/app/core/shell_log.hpp"
#include "shell/app/core/wait_readable.hpp"

extern char** environ;

namespace zembu::shell {

namespace {

using namespace std::chrono_literals;

// True once the child `pid` in `slot` has exited; false when stopped or
// when the slot no longer holds it.
bool waitForExit(Guarded<std::optional<Process>>& slot, pid_t pid, const UniqueFd& pidfd, std::stop_token stop) {
    // A pidfd becomes readable when its process exits, so this wait needs no polling.
    if (pidfd) {
        auto r = waitReadable(pidfd.get(), std::nullopt, stop);
        if (r == WaitResult::ready) return true;
        if (r == WaitResult::stopped) return false;
    }
    // No pidfd: look now and then.
    for (;;) {
        {
            // Locked for one look at a time, so stopField can take the child out between looks.
            auto held = slot.lock();
            if (!held || !**held || (**held)->pid() != pid) return false;
            if ((**held)->tryWait()) return true;
        }
        if (!sleepUnlessStopped(250ms, stop)) return false;
    }
}

void supervise(BootState& state, const SupervisedChild& child, std::stop_token stop) {
    RestartBackoff backoff;
    for (;;) {
        pid_t pid = -1;
        UniqueFd pidfd;
        {
            auto held = child.slot->lock();
            if (!held || !**held) return;
            pid = (**held)->pid();
            // A duplicate stays valid if another thread takes the Process out of the slot and its
            // own descriptor is closed during the wait.
            if ((**held)->pidfd() >= 0) pidfd.reset(::fcntl((**held)->pidfd(), F_DUPFD_CLOEXEC, 0));
        }
        const auto started = std::chrono::steady_clock::now();
        if (!waitForExit(*child.slot, pid, pidfd, stop)) return;
        int status = 0;
        {
            auto held = child.slot->lock();
            // Emptied or replaced meanwhile: whoever did that owns it now.
            if (!held || !**held || (**held)->pid() != pid) return;
            status = (**held)->wait();
            **held = std::nullopt;
        }
        if (child.onEnded) child.onEnded();

        auto delay = backoff.next(std::chrono::steady_clock::now() - started);
        appendShellLog(state, child.name + " (pid " + std::to_string(pid) + ") " + describeExit(status) +
                                  "; starting it again in " + secondsText(delay));
        for (;;) {
            if (!sleepUnlessStopped(delay, stop)) return;
            RestartResult r = child.restart(stop);
            if (r.kind == RestartResult::started) break;
            // Checked before the failure is logged, so a start cut short by shutdown does not
            // announce another try.
            if (stop.stop_requested()) return;
            if (r.kind == RestartResult::unneeded) {
                appendShellLog(state, child.name + " is not started again: " + r.error);
                return;
            }
            // A failed start counts as a run of no length, so the delay keeps growing.
            delay = backoff.next(0s);
            appendShellLog(state, "could not start " + child.name + " again: " + r.error + "; trying again in " +
                                      secondsText(delay));
        }
    }
}

}  // namespace

// Runs shorter than steadyRun give first, then 2 * first, then 4 * first, up to longest; one long
// enough goes back to first.
std::chrono::milliseconds RestartBackoff::next(std::chrono::steady_clock::duration ran) {
    if (ran >= steadyRun || last_ == 0ms) last_ = first;
    else last_ = std::min(last_ * 2, longest);
    return last_;
}

std::string describeExit(int st) {
    if (WIFSIGNALED(st)) return "was killed by signal " + std::to_string(WTERMSIG(st));
    if (WIFEXITED(st)) return "exited with status " + std::to_string(WEXITSTATUS(st));
    return "ended";
}

std::string secondsText(std::chrono::milliseconds d) {
    const auto tenths = (d.count() + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
    return text + " s";
}

bool sleepUnlessStopped(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so spurious wakeups do not end the wait, and wait_for
    // returns false on timeout and on stop alike. The second test tells the two apart.
    return !wakeUp.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

std::vector<std::string> environmentWith(std::string_view name, const std::string& value) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // The '=' must follow the name directly: replacing PATH drops "PATH=/bin" but keeps
        // "PATHS=x".
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') continue;
        env.emplace_back(entry);
    }
    env.push_back(std::string(name) + "=" + value);
    return env;
}

std::optional<Process> startChild(BootState& state, const std::string& program, std::vector<std::string> args,
                                  std::vector<std::string> env, std::error_code& ec) {
    SpawnOptions spawn;
    spawn.program = program;
    spawn.args = std::move(args);
    spawn.workingDir = state.homeDir.string();
    spawn.env = std::move(env);
    spawn.in = StdioMode::null;
    // The caller has to keep reading both pipes, or a child that fills one blocks on its next
    // write.
    spawn.out = StdioMode::pipe;
    spawn.err = StdioMode::pipe;
    spawn.parentDeathSignal = SIGTERM;
    return state.spawner.spawn(spawn, ec);
}

void superviseChild(BootState& state, SupervisedChild child) {
    state.supervisors.start(
        [&state, child = std::move(child)](std::stop_token stop) { supervise(state, child, stop); });
}

}  // namespace zembu::shell
