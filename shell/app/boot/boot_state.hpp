#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/child_spawner.hpp"
#include "common/process.hpp"
#include "shell/app/core/core_state.hpp"
#include "shell/app/core/guarded.hpp"
#include "shell/app/core/thread_group.hpp"
#include "shell/embedded_server/bridge_endpoint.hpp"

namespace zembu::shell {

class EmbeddedServer;

// How long a child the shell stops gets between SIGTERM and SIGKILL.
inline constexpr int childStopGraceMs = 3000;

// What the boot sequence owns, shared with the native commands and the exit
// hook: the children, their endpoints, the embedded server. Each field has
// its own lock. It owns every thread it starts: destroying it stops and
// joins them.
struct BootState : CoreState {
    BootState();
    ~BootState();
    BootState(const BootState&) = delete;
    BootState& operator=(const BootState&) = delete;

    // Where the bridge program lives; empty means beside this program.
    std::filesystem::path bridgeProgram;

    // Starts the daemon and the bridge so that they die with the shell
    // however it ends; destroyed after everything that asks it to.
    ChildSpawner spawner;

    Guarded<std::optional<Process>> hookProcess;
    Guarded<std::optional<Process>> bridgeProcess;
    Guarded<std::optional<BridgeEndpoint>> bridgeEndpoint;
    Guarded<std::optional<std::string>> embeddedUrl;
    // Started at most once, under the embeddedUrl lock.
    std::unique_ptr<EmbeddedServer> embeddedServer;

    std::mutex bridgeStartMutex;

    // The relays of the children's output, and other waits on children.
    ThreadGroup childThreads;
    // Threads that reap the daemon and the bridge this shell started and
    // start them again when they end (child_supervision.hpp). After
    // childThreads, which a restart uses; stopped before the children are.
    ThreadGroup supervisors;
    std::atomic<bool> bridgeSupervised{false};
    std::atomic<bool> daemonSupervised{false};

    // The running boot sequence; a retry's thread takes it over (see
    // startBootThread). Last, so it is stopped and joined before anything
    // it uses goes away.
    std::mutex bootThreadMutex;
    std::jthread bootThread;
};

// Ends their supervision, then stops the daemon this shell started, then the
// bridge: SIGTERM, SIGKILL after childStopGraceMs. Safe to call twice; the
// second call finds nothing.
void stopChildren(BootState& state);

// Ends the boot sequence (so it starts and stores no child afterwards), then
// stops the children. Safe to call twice.
void stopBoot(BootState& state);

}  // namespace zembu::shell
