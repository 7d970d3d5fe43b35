#include <string>
#include <vector>

#include "shell/app/desktop.hpp"
#include "shell/app/desktop_url.hpp"
#include "shell/app/headless.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    zembu::shell::setProgramArguments(args);
    bool headless = false;
    bool automation = false;
    for (const auto& a : args) {
        if (a == "--headless") headless = true;
        if (a == "--automation") automation = true;
    }
    if (headless) return zembu::shell::runHeadless();
    return zembu::shell::runDesktop(automation);
}
