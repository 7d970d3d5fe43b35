/*
 * Works out the shell's folders and stops its child processes. init_shell_paths fills in plain
 * path fields, while stop_children takes each process out of its locked slot before ending it.
 */
#include "shell/app/shell_state.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zembu::shell {

namespace {

constexpr int kStopGraceMs = 3000;

void stopField(Guarded<std::optional<Process>>& field) {
    std::optional<Process> child;
    // Emptying the slot makes a second call do nothing. The lock ends with this statement, so the
    // wait of up to 3 s below does not hold it.
    if (auto slot = field.lock()) child = std::exchange(**slot, std::nullopt);
    if (child) child->terminate(kStopGraceMs);
}

}  // namespace

std::optional<std::string> init_shell_paths(ShellState& state) {
    std::filesystem::path home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        home = pw->pw_dir;
    } else {
        return "could not determine the home folder";
    }
    std::filesystem::path dataHome;
    // A relative or empty XDG_DATA_HOME is ignored in favour of the folder under home.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
        dataHome = x;
    } else {
        dataHome = home / ".local/share";
    }
    state.home_dir = home;
    state.data_dir = dataHome / "dev.zembu.desktop";
    state.log_path = state.data_dir / "shell.log";
    return std::nullopt;
}

void stop_children(ShellState& state) {
    stopField(state.hook_process);
    stopField(state.bridge_process);
}

}  // namespace zembu::shell
