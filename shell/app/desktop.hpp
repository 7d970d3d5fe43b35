#pragma once

namespace zembu::shell {

// Runs the desktop application: the GTK window shell wired to the boot
// sequence, the page commands and the exit hook. Returns the exit status.
int runDesktop(bool automation);

}  // namespace zembu::shell
