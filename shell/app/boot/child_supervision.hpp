#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shell/app/boot/boot_state.hpp"

namespace zembu::shell {

// The wait before a child that ended is started again: 0.5 s, doubling up
// to 30 s while it keeps ending soon after its start; one that ran for a
// minute starts the series afresh.
class RestartBackoff {
public:
    static constexpr std::chrono::milliseconds first{500};
    static constexpr std::chrono::milliseconds longest{30000};
    static constexpr std::chrono::seconds steadyRun{60};

    // The wait after a run that lasted `ran`.
    std::chrono::milliseconds next(std::chrono::steady_clock::duration ran);

private:
    std::chrono::milliseconds last_{0};
};

// "exited with status 1", "was killed by signal 9".
std::string describeExit(int waitStatus);

// "0.5 s", "2 s".
std::string secondsText(std::chrono::milliseconds duration);

// Waits, unless a stop request comes first; false when it did.
bool sleepUnlessStopped(std::chrono::milliseconds duration, std::stop_token stop);

// This process's environment with `name` set to `value` (any earlier value
// of it dropped).
std::vector<std::string> environmentWith(std::string_view name, const std::string& value);

// Starts one of the shell's children, the daemon or the bridge: in the home
// folder, with `env`, no standard input, its output and errors on pipes, and
// SIGTERM (which lets it close what it holds) when the shell dies however it
// ends. None, with `ec` set, when it could not be started.
std::optional<Process> startChild(BootState& state, const std::string& program, std::vector<std::string> args,
                                  std::vector<std::string> env, std::error_code& ec);

struct RestartResult {
    enum Kind { started, failed, unneeded } kind;
    std::string error;  // why it failed, or why none is needed
};

struct SupervisedChild {
    std::string name;                          // for the shell log
    Guarded<std::optional<Process>>* slot;     // where the running child is kept
    std::function<void()> onEnded;             // after it was reaped (may be empty)
    // Starts a new child into `slot`.
    std::function<RestartResult(std::stop_token)> restart;
};

// Watches the child in `slot` from a thread of state.supervisors: when it
// ends it is reaped (no zombie) and taken out of the slot, and after the
// back-off `restart` runs, again until a child is running. Each end and each
// failed start is a line in the shell log. Ends when the slot is emptied by
// someone else (the shell stopping it), on `unneeded`, or when stopped.
void superviseChild(BootState& state, SupervisedChild child);

}  // namespace zembu::shell
