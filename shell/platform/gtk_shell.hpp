#pragma once

namespace zembu::shell::platform {

struct GtkShellOptions {
    // Lets WebKitWebDriver drive the main web view.
    bool automation = false;
};

// Runs the single-instance GTK application with its one main window until
// it quits; returns the process exit status.
int run_gtk_shell(const GtkShellOptions& options);

}  // namespace zembu::shell::platform
