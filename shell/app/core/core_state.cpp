/*
 * Derives the home folder, the data folder and the log path from the environment, with the
 * password database as a fallback for HOME; it creates nothing on disk.
 */
#include "shell/app/core/core_state.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zembu::shell {

std::optional<std::string> initShellPaths(CoreState& state) {
    std::filesystem::path home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        home = pw->pw_dir;
    } else {
        return "could not determine the home folder";
    }
    std::filesystem::path dataHome;
    // A relative XDG_DATA_HOME counts as unset. With HOME=/home/u and no XDG_DATA_HOME, the data
    // folder is /home/u/.local/share/dev.zembu.desktop.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
        dataHome = x;
    } else {
        dataHome = home / ".local/share";
    }
    state.homeDir = home;
    state.dataDir = dataHome / "dev.zembu.desktop";
    state.logPath = state.dataDir / "shell.log";
    return std::nullopt;
}

}  // namespace zembu::shell
