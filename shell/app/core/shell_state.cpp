/*
 * Sets up the shell's shared paths and takes its threads and child processes down in a fixed
 * order. Whatever could start a child is stopped before the children themselves: updater threads,
 * then the boot thread, then the supervisors. Each child is moved out of its guarded field before
 * it is terminated, which is why a repeated stop finds the fields empty.
 */
#include "shell/app/core/shell_state.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "shell/app/core/desktop_url.hpp"
#include "shell/embedded_server/embedded_server.hpp"

namespace zembu::shell {

namespace {

// The slot's lock ends with the if statement, so the wait of up to childStopGraceMs does not block
// other users of the field.
void stopField(Guarded<std::optional<Process>>& field) {
    std::optional<Process> child;
    if (auto slot = field.lock()) child = std::exchange(**slot, std::nullopt);
    if (child) child->terminate(childStopGraceMs);
}

}  // namespace

ShellState::ShellState() { **last_allowed_url.lock() = std::string(packedOrigin); }
// Defined here because the header only declares EmbeddedServer, and its unique_ptr needs the full
// type to destroy it.
ShellState::~ShellState() = default;

std::optional<std::string> initShellPaths(ShellState& state) {
    std::filesystem::path home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        home = pw->pw_dir;
    } else {
        return "could not determine the home folder";
    }
    std::filesystem::path dataHome;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
        dataHome = x;
    } else {
        dataHome = home / ".local/share";
    }
    state.home_dir = home;
    state.dataDir = dataHome / "dev.zembu.desktop";
    state.log_path = state.dataDir / "shell.log";
    return std::nullopt;
}

void stopChildren(ShellState& state) {
    // First, or a child stopped here would be started again.
    state.supervisors.stopAll();
    state.bridgeSupervised = false;
    state.daemonSupervised = false;
    stopField(state.hook_process);
    stopField(state.bridge_process);
}

void stopShell(ShellState& state) {
    state.updateThreads.stopAll();
    std::jthread boot;
    {
        std::lock_guard lock(state.bootThreadMutex);
        // Taken out under the lock but joined after it is released, so a thread that needs
        // bootThreadMutex is not held up by the join.
        boot.swap(state.bootThread);
    }
    if (boot.joinable()) {
        boot.request_stop();
        boot.join();
    }
    stopChildren(state);
}

}  // namespace zembu::shell
