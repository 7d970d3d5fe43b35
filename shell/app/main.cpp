#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/app/boot/headless.hpp"
#include "shell/app/core/desktop_url.hpp"
#include "shell/app/desktop.hpp"
#include "shell/app/update/package_install.hpp"
#include "shell/platform/bus_name.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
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
