/*
 * Stops the updater's threads before the boot sequence, because an install running on them uses
 * the boot state too.
 */
#include "shell/app/update/update_state.hpp"

namespace zembu::shell {

void stopShell(UpdateState& state) {
    state.updateThreads.stopAll();
    stopBoot(state);
}

}  // namespace zembu::shell
