#pragma once
#include "shell/app/boot/boot_state.hpp"
#include "shell/app/core/thread_group.hpp"
#include "shell/app/update/staged_update.hpp"

namespace zembu::shell {

// What the updater owns, above what the boot sequence owns: an install stops
// the children before it runs the new program.
struct UpdateState : BootState {
    // The release downloaded for the next restart (see updater.hpp).
    update::StagedUpdateSlot stagedUpdate;
    // The updater's refreshes and installs; after everything they use.
    ThreadGroup updateThreads;
};

// The exit hook: ends the updater's work, then the boot sequence and the
// children (stopBoot). Safe to call twice.
void stopShell(UpdateState& state);

}  // namespace zembu::shell
