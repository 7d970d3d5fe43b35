#pragma once
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostaccess/tunnel_parse.hpp"

// Finding, checking and stopping ssh tunnels the bridge did not start, and
// naming their hosts. Every function here blocks (each runs a program or
// reads files): call them on a worker thread, never on the event loop.
namespace zembu::bridge {

struct TerminateResult {
    bool stopped = false;
    std::string error;  // empty unless stopping failed
};

// The local listening TCP sockets, one per process (lsof); nullopt when lsof
// is missing, fails or outlives `deadline`.
std::optional<std::vector<ListeningPort>> listListeningPorts(std::chrono::milliseconds deadline);

// The full command line of `pid` (ps), trimmed; empty when unknown.
std::string processCommandLine(int pid, std::chrono::milliseconds deadline);
// The command lines of several processes with one ps run; a process that
// has gone is missing from the answer.
std::map<int, std::string> processCommandLines(const std::vector<int>& pids, std::chrono::milliseconds deadline);

// Sends SIGTERM (SIGKILL when `force`) to `pid`, through a pidfd, and only
// when it is an ssh process of this user: the bridge stops processes by pid
// only to end ssh tunnels. A process that is gone or cannot be opened gives
// {false, ""}; one that is not such an ssh process gives an error.
TerminateResult terminateProcess(int pid, bool force);

// `tailscale status --json`, found on PATH, within 5 seconds; nullopt when
// tailscale is missing or fails.
std::optional<std::string> tailscaleStatusJson();

// The process operations as replaceable values, so a caller can be handed
// another binding (tests) without changing it.
struct ProcessInspection {
    std::function<std::optional<std::vector<ListeningPort>>(std::chrono::milliseconds deadline)> listListeningPorts;
    std::function<bool(std::string_view processName)> isSshTunnelListener;
    std::function<std::string(int pid, std::chrono::milliseconds deadline)> processCommandLine;
    std::function<std::map<int, std::string>(const std::vector<int>& pids, std::chrono::milliseconds deadline)>
        processCommandLines;
    std::function<TerminateResult(int pid, bool force)> terminateProcess;
    std::function<std::optional<std::string>()> tailscaleStatusJson;
};
// Bound to the functions above and isSshTunnelListener.
ProcessInspection desktopProcessInspection();

// True when /proc says `pid` runs with this process's real uid (as its
// real and effective uid).
bool ownedByThisUser(int pid);

// True when `pid` is a process of this user and, in the listing, an ssh
// process listening on `port`. A failed listing gives false.
bool sshListenerMatches(int port, int pid, std::chrono::milliseconds deadline,
                        const ProcessInspection& hooks = desktopProcessInspection());

struct SshTunnelStop {
    enum class Outcome {
        notATunnel,  // pid is not an ssh process of this user listening on port; untouched
        stopped,     // sent SIGTERM, or it ended by itself after the check
        failed,      // the signal could not be sent; see error
    };
    Outcome outcome = Outcome::notATunnel;
    std::string error;
};
// Checks and stops a discovered tunnel with SIGTERM. The pid is opened as a
// pidfd before any check and signalled through it, so a pid reused by
// another process between the check and the signal is never signalled.
SshTunnelStop stopSshTunnel(int port, int pid, std::chrono::milliseconds deadline);

// Display names for the hosts of ssh targets, from the user's ssh client
// configuration (re-read when its modification time changes) and from
// `tailscale status` (fetched at most once a minute, failures included).
class TunnelNameResolver {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Environment {
        std::function<std::string()> homeDir;  // "" when unknown; default $HOME
        std::function<TimePoint()> now;        // default the steady clock
        std::function<std::optional<std::string>()> tailscaleStatusJson;  // default the desktop one
    };
    TunnelNameResolver();
    // Members left empty get the defaults.
    explicit TunnelNameResolver(Environment env);

    // A name for the target's host better than the host itself, or "".
    // Holds the resolver's lock for the whole lookup, a tailscale run included.
    std::string resolve(std::string_view target);

private:
    using Names = std::map<std::string, std::string>;
    void refreshSshNames();
    void refreshTailscaleNames();

    Environment env_;
    std::mutex mu_;
    std::string sshConfigPath_;
    std::optional<timespec> sshConfigModTime_;
    std::optional<Names> sshNames_;
    TimePoint tailscaleFetchedAt_{};
    std::optional<Names> tailscaleNames_;
};

// The process-wide resolver with the desktop defaults.
TunnelNameResolver& tunnelNameResolver();

}  // namespace zembu::bridge
