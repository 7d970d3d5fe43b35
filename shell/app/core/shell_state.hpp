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
#include "shell/app/core/guarded.hpp"
#include "shell/app/core/thread_group.hpp"
#include "shell/app/update/staged_update.hpp"
#include "shell/embedded_server/bridge_endpoint.hpp"
#include "shell/platform/app_menu.hpp"

namespace zembu::shell {

class EmbeddedServer;

// How long a child the shell stops gets between SIGTERM and SIGKILL.
inline constexpr int childStopGraceMs = 3000;

// The shell-wide record shared by setup, the boot thread, the native
// commands and the exit hook. Each field has its own lock. It owns every
// thread the shell starts: destroying it stops and joins them.
struct ShellState {
    ShellState();
    ~ShellState();
    ShellState(const ShellState&) = delete;
    ShellState& operator=(const ShellState&) = delete;

    std::filesystem::path home_dir;
    std::filesystem::path dataDir;
    std::filesystem::path log_path;
    // Where the bridge program lives; empty means beside this program.
    std::filesystem::path bridgeProgram;

    // Starts the daemon and the bridge so that they die with the shell
    // however it ends; destroyed after everything that asks it to.
    ChildSpawner spawner;

    Guarded<std::optional<Process>> hook_process;
    Guarded<std::optional<Process>> bridge_process;
    Guarded<std::optional<BridgeEndpoint>> bridge_endpoint;
    Guarded<std::optional<std::string>> embedded_url;
    // Started at most once, under the embedded_url lock.
    std::unique_ptr<EmbeddedServer> embeddedServer;
    // Where the main window last went with the navigation policy's
    // consent; starts on the packed-asset origin.
    Guarded<std::optional<std::string>> last_allowed_url;
    // The application menu the page last set; none before the first.
    Guarded<std::optional<platform::AppMenu>> app_menu;

    std::mutex bridgeStartMutex;

    // The relays of the children's output, and other waits on children.
    ThreadGroup childThreads;
    // Threads that reap the daemon and the bridge this shell started and
    // start them again when they end (child_supervision.hpp). After
    // childThreads, which a restart uses; stopped before the children are.
    ThreadGroup supervisors;
    std::atomic<bool> bridgeSupervised{false};
    std::atomic<bool> daemonSupervised{false};

    // The release downloaded for the next restart (see updater.hpp).
    update::StagedUpdateSlot staged_update;
    // The updater's refreshes and installs; after everything they use.
    ThreadGroup updateThreads;

    // The running boot sequence; a retry's thread takes it over (see
    // startBootThread). Last, so it is stopped and joined before anything
    // it uses goes away.
    std::mutex bootThreadMutex;
    std::jthread bootThread;
};

// Resolves the profile and data folders from HOME and XDG_DATA_HOME.
// Returns an error text when HOME cannot be determined.
std::optional<std::string> initShellPaths(ShellState& state);

// Ends their supervision, then stops the daemon this shell started, then the
// bridge: SIGTERM, SIGKILL after childStopGraceMs. Safe to call twice; the
// second call finds nothing.
void stopChildren(ShellState& state);

// The exit hook: ends the updater's work and the boot sequence (so it starts
// and stores no child afterwards), then stops the children. Safe to call twice.
void stopShell(ShellState& state);

}  // namespace zembu::shell
