/*
 * Runs lsof, ps and tailscale and reads /proc to list listening sockets, look up command lines and
 * stop ssh processes, and keeps cached names for ssh hosts. Stopping depends on a fixed order:
 * open a pidfd, check owner and command name through /proc, then signal through that same
 * descriptor. Raw output goes to the parsers, and a run that yields nothing usable becomes an
 * empty or absent result. The name resolver asks the ssh configuration first and tailscale only
 * when that has no better name, with one mutex around both caches.
 */
#include "hostaccess/tunnel_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/process_run.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/whole_file.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zembu::bridge {

namespace {

using namespace std::chrono_literals;

// The resolver holds its lock during this run, so the deadline also limits how long other lookups
// wait behind a stuck tailscale.
constexpr auto tailscaleDeadline = 5s;
constexpr auto tailscaleRefetchAfter = 60s;
constexpr std::size_t procFileLimit = 64 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    // Changes ASCII letters only, whatever the locale, which matches how the parsers build their
    // keys.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Non-blocking, so a FIFO put where a regular file belongs cannot hang the caller.
std::optional<std::string> readFileText(const std::string& path, std::size_t limit) {
    FileBytes read = readWholeFile(path, {.maxBytes = limit, .nonBlocking = true});
    if (read.error != 0) return std::nullopt;
    return std::move(read.bytes);
}

std::optional<std::string> readProcFile(int pid, const char* name) {
    return readFileText("/proc/" + std::to_string(pid) + "/" + name, procFileLimit);
}

bool isOwnSshProcess(int pid) {
    // Ownership comes first; a process of another user is refused whatever its name is.
    if (!ownedByThisUser(pid)) return false;
    auto comm = readProcFile(pid, "comm");
    // The kernel ends comm with a newline, which has to go before the name is compared.
    return comm && isSshTunnelListener(trimSpace(*comm));
}

UniqueFd openPidfd(int pid) {
    // Zero and negative ids name no single process and are turned away before the system call.
    // Callers must test the result, since the process may already have ended.
    if (pid <= 0) return {};
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

int sendThroughPidfd(int pidfd, int sig) {
    // With a null siginfo the kernel fills in the sender as kill() would. Signal 0 delivers
    // nothing and only reports whether the process can be signalled.
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

enum class Signalled { notOwnSsh, gone, sent, failed };
struct SignalResult {
    Signalled outcome;
    std::string error;
};

// `pidfd` was opened for `pid` before this runs, so /proc/PID describes
// either that very process or, once it has ended, another one, and then
// the pidfd signals nothing.
SignalResult signalOwnSsh(int pidfd, int pid, int sig) {
    if (!isOwnSshProcess(pid)) {
        // A failed check may only mean that the process ended and its /proc entry vanished. Signal
        // 0 tells this apart: ESRCH means gone, anything else means a process that must not be
        // touched.
        if (sendThroughPidfd(pidfd, 0) != 0 && errno == ESRCH) return {Signalled::gone, ""};
        return {Signalled::notOwnSsh, ""};
    }
    if (sendThroughPidfd(pidfd, sig) == 0) return {Signalled::sent, ""};
    // The process can still end between the check and the signal; that is reported as gone, not as
    // a failure.
    if (errno == ESRCH) return {Signalled::gone, ""};
    return {Signalled::failed, std::error_code(errno, std::generic_category()).message()};
}

// The environment without COLUMNS: ps cuts its lines to that width, which
// would cut the target off the end of a command line.
std::vector<std::string> environmentForPs() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view s(*e);
        // The '=' belongs to the test, so a variable such as COLUMNS_MAX is kept.
        if (!s.starts_with("COLUMNS=")) env.emplace_back(s);
    }
    return env;
}

std::string homeFromEnvironment() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

// Nanoseconds count too, so two edits within the same second are told apart where the file system
// records them.
bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The map's entry for `host` when it says more than the host itself.
std::string betterName(const std::map<std::string, std::string>& names, const std::string& host) {
    auto it = names.find(host);
    if (it == names.end() || it->second.empty() || lower(it->second) == host) return {};
    return it->second;
}

}  // namespace

std::optional<std::vector<ListeningPort>> listListeningPorts(std::chrono::milliseconds deadline) {
    // The -a joins the conditions with "and"; lsof would otherwise list sockets that meet any one
    // of them. -n and -P keep addresses and ports numeric, which the parser needs: a service name
    // in place of the port would read as 0.
    SpawnOptions o{.program = "lsof", .args = {"-nP", "-a", "-iTCP", "-sTCP:LISTEN", "-Fpcn"}};
    o.err = StdioMode::null;
    ProcessRun run = runProcess(std::move(o), deadline);
    if (run.startError || run.timedOut) return std::nullopt;
    int code = exitCodeOf(run.status);
    // lsof exits 1 without a word when no socket matches: nothing listens.
    if (code == 1 && run.output.empty()) return std::vector<ListeningPort>{};
    if (code != 0) return std::nullopt;
    return parseLsofListening(run.output);
}

std::string processCommandLine(int pid, std::chrono::milliseconds deadline) {
    if (pid <= 0) return {};
    SpawnOptions o{.program = "ps", .args = {"-p", std::to_string(pid), "-o", "command="}};
    o.env = environmentForPs();
    o.err = StdioMode::null;
    // ps prints nothing for a pid that does not exist, so the empty output is the answer and the
    // exit status is not consulted.
    return std::string(trimSpace(runProcess(std::move(o), deadline).output));
}

std::map<int, std::string> processCommandLines(const std::vector<int>& pids, std::chrono::milliseconds deadline) {
    std::string list;
    for (int pid : pids) {
        // Ids that cannot name a process are left out; the others become one list such as "12,40".
        if (pid <= 0) continue;
        if (!list.empty()) list += ',';
        list += std::to_string(pid);
    }
    // With no pid left there is nothing to ask, and ps is not started.
    if (list.empty()) return {};
    // The empty titles after '=' keep ps from printing a header line.
    SpawnOptions o{.program = "ps", .args = {"-p", list, "-o", "pid=,command="}};
    o.env = environmentForPs();
    o.err = StdioMode::null;
    return parsePsCommandLines(runProcess(std::move(o), deadline).output);
}

TerminateResult terminateProcess(int pid, bool force) {
    UniqueFd pidfd = openPidfd(pid);
    if (!pidfd) return {};
    SignalResult r = signalOwnSsh(pidfd.get(), pid, force ? SIGKILL : SIGTERM);
    switch (r.outcome) {
        case Signalled::sent: return {true, ""};
        // Nothing was stopped, but this is no error either. stopSshTunnel reads the same outcome
        // as success.
        case Signalled::gone: return {};
        case Signalled::notOwnSsh:
            return {false, "process " + std::to_string(pid) + " is not an ssh process of this user"};
        case Signalled::failed: return {false, r.error};
    }
    return {};
}

std::optional<std::string> tailscaleStatusJson() {
    std::string program = findExecutable("tailscale");
    if (program.empty()) return std::nullopt;
    SpawnOptions o{.program = program, .args = {"status", "--json"}};
    o.err = StdioMode::null;
    ProcessRun run = runProcess(std::move(o), tailscaleDeadline);
    if (run.startError || run.timedOut || exitCodeOf(run.status) != 0) return std::nullopt;
    return std::move(run.output);
}

ProcessInspection desktopProcessInspection() {
    return {
        .listListeningPorts = listListeningPorts,
        .isSshTunnelListener = isSshTunnelListener,
        .processCommandLine = processCommandLine,
        .processCommandLines = processCommandLines,
        .terminateProcess = terminateProcess,
        .tailscaleStatusJson = tailscaleStatusJson,
    };
}

bool ownedByThisUser(int pid) {
    if (pid <= 0) return false;
    auto status = readProcFile(pid, "status");
    if (!status) return false;
    auto ids = parseProcStatusUids(*status);
    // Both ids must match: a set-uid program started by this user has another effective uid and is
    // refused.
    return ids && ids->real == ::getuid() && ids->effective == ::getuid();
}

bool sshListenerMatches(int port, int pid, std::chrono::milliseconds deadline, const ProcessInspection& hooks) {
    // This reads one small file, so a foreign pid is turned away before the listing is made.
    if (!ownedByThisUser(pid)) return false;
    auto ports = hooks.listListeningPorts(deadline);
    if (!ports) return false;
    return std::any_of(ports->begin(), ports->end(), [&](const ListeningPort& p) {
        // All three must hold for the same record: a matching port held by another pid, or by this
        // pid under another command name, is not enough.
        return p.port == port && p.pid == pid && hooks.isSshTunnelListener(p.process);
    });
}

SshTunnelStop stopSshTunnel(int port, int pid, std::chrono::milliseconds deadline) {
    using Outcome = SshTunnelStop::Outcome;
    UniqueFd pidfd = openPidfd(pid);
    // Opening comes before the listing because that can take up to the deadline, time enough for
    // the pid to be reused.
    if (!pidfd || !sshListenerMatches(port, pid, deadline)) return {Outcome::notATunnel, ""};
    // Owner and command name are checked once more here, right before the signal, since the
    // listing may be out of date by now.
    SignalResult r = signalOwnSsh(pidfd.get(), pid, SIGTERM);
    switch (r.outcome) {
        case Signalled::sent:
        // The listener was there a moment ago and has ended, which is what the caller wanted.
        case Signalled::gone: return {Outcome::stopped, ""};
        case Signalled::notOwnSsh: return {Outcome::notATunnel, ""};
        case Signalled::failed: return {Outcome::failed, r.error};
    }
    return {Outcome::notATunnel, ""};
}

TunnelNameResolver::TunnelNameResolver() : TunnelNameResolver(Environment{}) {}

TunnelNameResolver::TunnelNameResolver(Environment env) : env_(std::move(env)) {
    // Every hook left empty is filled in here, so the rest of the class calls them without
    // testing.
    if (!env_.homeDir) env_.homeDir = homeFromEnvironment;
    if (!env_.now) env_.now = [] { return std::chrono::steady_clock::now(); };
    if (!env_.tailscaleStatusJson) env_.tailscaleStatusJson = tailscaleStatusJson;
}

std::string TunnelNameResolver::resolve(std::string_view target) {
    std::string host = lower(sshTargetHostPart(target));
    if (host.empty()) return {};
    std::lock_guard lock(mu_);
    // Leaves sshNames_ set on every path, which makes the dereference below valid.
    // refreshTailscaleNames does the same for its map.
    refreshSshNames();
    if (auto name = betterName(*sshNames_, host); !name.empty()) return name;
    refreshTailscaleNames();
    return betterName(*tailscaleNames_, host);
}

void TunnelNameResolver::refreshSshNames() {
    // The path is worked out once and then kept, so a later change of the home directory has no
    // effect. While the home directory is unknown, each lookup asks for it again.
    if (sshConfigPath_.empty()) {
        std::string home = env_.homeDir();
        if (home.empty()) {
            sshNames_ = Names{};
            return;
        }
        sshConfigPath_ = (std::filesystem::path(home) / ".ssh" / "config").string();
    }
    struct stat st {};
    if (::stat(sshConfigPath_.c_str(), &st) != 0) {
        sshNames_ = Names{};
        // A file put back later with its old time (cp -p) is read again.
        sshConfigModTime_.reset();
        return;
    }
    if (sshNames_ && sshConfigModTime_ && sameTime(*sshConfigModTime_, st.st_mtim)) return;
    // The time comes from before the read, so an edit made during the read shows a newer time and
    // is picked up by the next lookup. If the read fails, the empty map stays until the time
    // changes.
    sshConfigModTime_ = st.st_mtim;
    // The largest size_t sets no practical limit here; the parser itself stops at an overlong
    // line.
    auto text = readFileText(sshConfigPath_, static_cast<std::size_t>(-1));
    sshNames_ = text ? parseSshConfigNames(*text) : Names{};
}

void TunnelNameResolver::refreshTailscaleNames() {
    TimePoint now = env_.now();
    // On the first lookup the map is unset, so the fetch happens whatever the stored time is.
    if (tailscaleNames_ && now - tailscaleFetchedAt_ < tailscaleRefetchAfter) return;
    // Stamped before the fetch, so a failing tailscale is not run again for a minute either.
    tailscaleFetchedAt_ = now;
    auto json = env_.tailscaleStatusJson();
    // A failed fetch replaces the earlier names with an empty map instead of keeping them, until
    // the next fetch.
    tailscaleNames_ = json ? parseTailscaleNames(*json) : Names{};
}

TunnelNameResolver& tunnelNameResolver() {
    // Built on the first call, which the language makes safe across threads; all callers then
    // share one cache and one lock.
    static TunnelNameResolver resolver;
    return resolver;
}

}  // namespace zembu::bridge
