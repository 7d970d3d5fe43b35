#include <string>
#include <vector>

#include "shell/app/desktop_url.hpp"
#include "shell/app/headless.hpp"
#include "shell/platform/gtk_shell.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    zembu::shell::set_program_arguments(args);
    bool headless = false;
    zembu::shell::platform::GtkShellOptions options;
    for (const auto& a : args) {
        if (a == "--headless") headless = true;
        if (a == "--automation") options.automation = true;
    }
    if (headless) return zembu::shell::run_headless();
    return zembu::shell::platform::run_gtk_shell(options);
}
