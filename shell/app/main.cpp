#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/app/boot/headless.hpp"
#include "shell/app/core/app_version.hpp"
#include "shell/app/core/desktop_url.hpp"
#include "shell/app/desktop.hpp"
#include "shell/app/update/package_install.hpp"
#include "shell/platform/bus_name.hpp"

namespace {

constexpr const char* usage =
    "usage: zembu-desktop [--headless] [--automation]\n"
    "  Opens the Zembu window: terminal sessions on this machine and on SSH hosts.\n"
    "  --headless     no window: serve the web client on loopback and print its address\n"
    "  --automation   let WebKitWebDriver drive the window (tests)\n"
    "  --help         print this help\n"
    "  --version      print the version\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Answered before anything touches GTK, so they work without a display.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (a == "--version" || a == "-V") {
            std::printf("zembu-desktop %.*s\n", static_cast<int>(zembu::shell::appVersion().size()),
                        zembu::shell::appVersion().data());
            return 0;
        }
    }
    zembu::shell::setProgramArguments(args);
    bool headless = false;
    bool automation = false;
    for (const auto& a : args) {
        if (a == "--headless") headless = true;
        if (a == "--automation") automation = true;
    }
    // Started by an update in place of the previous program: the bus may not
    // have noticed yet that the previous one's hold on the application's
    // name ended with it.
    const bool restarted = ::getenv(zembu::shell::update::restartedByUpdateVariable) != nullptr;
    ::unsetenv(zembu::shell::update::restartedByUpdateVariable);
    if (headless) return zembu::shell::runHeadless();
    if (restarted && !zembu::shell::platform::waitForBusNameRelease("dev.zembu.desktop", std::chrono::seconds(10))) {
        std::fputs("the previous Zembu still holds dev.zembu.desktop; starting anyway\n", stderr);
    }
    return zembu::shell::runDesktop(automation);
}
