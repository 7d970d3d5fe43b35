#pragma once

namespace zembu::shell {

// Boots without a window (bridge and embedded server), prints the address
// to open in a browser, and runs until SIGINT, SIGTERM or SIGHUP; then stops the
// children. Returns the process exit status.
int runHeadless();

}  // namespace zembu::shell
