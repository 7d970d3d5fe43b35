#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "exchange/exchange.hpp"
#include "hostaccess/host_registry.hpp"

namespace zembu::bridge {

// The program copied to hosts that have no zembu-hook: a path of the
// user's choosing, else the running program's folder's zembu-hook when it
// is statically linked (the packages'), else the zembu-hook-static a
// development build links beside it.
inline constexpr std::string_view remoteHookVariable = "ZEMBU_REMOTE_HOOK";
// How long a daemon this side starts on a host may sit unused before it
// ends (`serve --exit-when-idle`); an hour unless this says otherwise.
inline constexpr std::string_view remoteHookIdleVariable = "ZEMBU_REMOTE_HOOK_IDLE";
inline constexpr std::chrono::seconds defaultRemoteHookIdle = std::chrono::hours(1);

struct RemoteHookSettings {
    std::string chosenPath;  // $ZEMBU_REMOTE_HOOK, or empty
    std::string ownFolder;   // the running program's folder
    std::chrono::seconds idle = defaultRemoteHookIdle;
};
// From the environment and the running program; a bad idle time is logged
// and the default used.
RemoteHookSettings remoteHookSettingsFromEnvironment();

struct HookToShip {
    std::string path;     // empty when there is none
    std::string version;  // what it says it is
    std::string problem;  // why there is none, and how to get one
};
// Blocking (it reads files and asks the program for its version).
HookToShip findHookToShip(const RemoteHookSettings& settings);

// POST "/v1/hosts/daemon/start?host=T": makes sure the host's daemon
// answers, starting the host's own zembu-hook when nothing does. One start
// or install at a time per host; a request that comes meanwhile waits and
// then finds the daemon the first one started.
asio::awaitable<void> handleDaemonStart(Exchange& ex, HostRegistry& hosts, const RemoteHookSettings& settings);

// POST "/v1/hosts/daemon/install?host=T&consent=yes": copies the static
// zembu-hook to ~/.local/bin there (unless the one there is as new) and
// starts it. Answers lines of JSON: progress, then the outcome.
asio::awaitable<void> handleDaemonInstall(Exchange& ex, HostRegistry& hosts, const RemoteHookSettings& settings);

}  // namespace zembu::bridge
