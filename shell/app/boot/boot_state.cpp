/*
 * Tears down what the boot sequence started, in an order that keeps a child from being started
 * behind the teardown: first the boot thread, then the supervisors, then the daemon and the
 * bridge.
 */
#include "shell/app/boot/boot_state.hpp"

#include <utility>

#include "shell/embedded_server/embedded_server.hpp"

namespace zembu::shell {

namespace {

void stopField(Guarded<std::optional<Process>>& field) {
    std::optional<Process> child;
    // Taken out under the lock but terminated after its release, so the grace period does not
    // block others who lock the field.
    if (auto slot = field.lock()) child = std::exchange(**slot, std::nullopt);
    if (child) child->terminate(childStopGraceMs);
}

}  // namespace

BootState::BootState() = default;
BootState::~BootState() = default;

void stopChildren(BootState& state) {
    // First, or a child stopped here would be started again.
    state.supervisors.stopAll();
    state.bridgeSupervised = false;
    state.daemonSupervised = false;
    stopField(state.hookProcess);
    stopField(state.bridgeProcess);
}

void stopBoot(BootState& state) {
    std::jthread boot;
    {
        std::lock_guard lock(state.bootThreadMutex);
        boot.swap(state.bootThread);
    }
    if (boot.joinable()) {
        boot.request_stop();
        boot.join();
    }
    stopChildren(state);
}

}  // namespace zembu::shell
