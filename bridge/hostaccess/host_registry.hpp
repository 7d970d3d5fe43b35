#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "exchange/asio_util.hpp"

namespace zembu::bridge {

class SshTransport;

// One remote host, keyed by its SSH target string as written.
class HostEntry : public std::enable_shared_from_this<HostEntry> {
public:
    HostEntry(std::string name, std::string controlDir, std::string daemonAddress);
    ~HostEntry();

    const std::string& name() const { return name_; }
    const std::string& controlDir() const { return controlDir_; }
    const std::string& daemonAddress() const { return daemonAddress_; }  // "127.0.0.1:<port>" on the remote side
    SshTransport& transport() { return *transport_; }

    std::string lastError() const;
    void setLastError(std::string e);
    // The host's shared connection, which every ssh for the host rides: one
    // login, so one round of prompts, however many ask at once. "" when it
    // runs (or sharing is off), else why it could not be made (what ssh
    // said, whole). For the bridge's event loop only.
    asio::awaitable<std::string> ensureMaster();
    // Whether the shared connection runs now (asks it; no login). Blocking.
    bool masterRunning() const;

    // A prompt of this host's login was cancelled: for a while ssh's own
    // words for the failure that follows do not replace that.
    void noteRefusedPrompt();
    // The host's login worked: what went wrong before is over.
    void clearLastError();

    // Once shutdown has begun no relay is dialled or reused: a new `ssh`
    // would start a shared master that outlives the bridge.
    void beginClosing() { closing_ = true; }
    bool closing() const { return closing_; }

    // Starting or installing the host's daemon, one at a time: true when
    // this caller may go on (and must call endDaemonWork).
    bool beginDaemonWork() { return !daemonWork_.exchange(true); }
    void endDaemonWork() { daemonWork_ = false; }

    // Local ports forwarded to the same ports of the host's loopback
    // interface through its shared master connection. Blocking (they run
    // ssh): for a worker thread. An error text, or "" on success; ports
    // added before a failure stay forwarded.
    std::string forwardPorts(const std::vector<std::int64_t>& ports, std::chrono::steady_clock::time_point deadline);
    std::string cancelForward(int port, std::chrono::steady_clock::time_point deadline);
    // The forwarded ports that still listen; dead ones are forgotten.
    std::vector<int> liveForwards();
    std::vector<int> forwardedPorts();
    // True when no forward is kept or being made.
    bool withoutForwards();
    // A port a master that outlived an earlier bridge still listens on.
    void adoptForward(int port);

private:
    std::atomic<bool> closing_{false};
    std::atomic<bool> daemonWork_{false};
    std::string name_;
    std::string controlDir_;
    std::string daemonAddress_;
    std::unique_ptr<SshTransport> transport_;
    mutable std::mutex mu_;
    std::string lastError_;
    std::chrono::steady_clock::time_point refusedAt_{};
    struct MasterStart;
    std::shared_ptr<MasterStart> masterStart_;
    // The last failed login, which the requests of the same moment share
    // rather than each asking the user again.
    std::chrono::steady_clock::time_point masterFailedAt_{};
    std::string masterFailure_;
    // When the shared connection was last seen running.
    std::chrono::steady_clock::time_point masterSeenAt_{};
    // Held across the ssh runs of one forward or cancel.
    std::mutex forwardMu_;
    std::set<int> forwarded_;
};

// Every target a request names gets an entry; these bound how many stay.
struct RegistryLimits {
    // An entry nothing uses (no request, stream, relay or forward) for this long is dropped.
    std::chrono::milliseconds idleAfter = std::chrono::minutes(10);
    // Past this many entries the least recently used idle ones go first.
    std::size_t maxEntries = 64;
};

class HostRegistry {
public:
    // Picks the control directory (see chooseControlDir) and makes the registry.
    explicit HostRegistry(std::string controlDirOption);
    // For tests: use exactly this control directory ("" turns sharing off).
    struct Exact {};
    HostRegistry(Exact, std::string controlDir, RegistryLimits limits = {});
    ~HostRegistry();

    // The entry for a valid target (made on first use), or nullptr.
    std::shared_ptr<HostEntry> entry(std::string_view target);
    // The entry if one was made already (a look that uses nothing).
    std::shared_ptr<HostEntry> existing(std::string_view target);
    const std::string& controlDir() const { return controlDir_; }

    // Asks every shared master connection to exit, all at once, within
    // `deadline`. The forward state file goes with them.
    void close(std::chrono::milliseconds deadline);
    std::size_t size();

    // "forwards.json" in the control directory; "" without one.
    std::string forwardStatePath() const;
    // Whether any entry keeps a forward or is making one; never waits for one.
    bool anyForwards();
    // Every entry's live forwards, by host then port.
    std::vector<std::pair<std::string, int>> activeForwards();
    // Writes the forward state file (errors are ignored: the file only
    // helps a later bridge take over forwards that outlived this one).
    void persistForwardState();

private:
    struct Slot {
        std::shared_ptr<HostEntry> entry;
        std::chrono::steady_clock::time_point lastUsed;
    };
    void loadForwardState();
    std::vector<std::shared_ptr<HostEntry>> entryList();
    // Drops idle entries (guarded by mu_); their masters are ended by the closer.
    void evictIdle(std::chrono::steady_clock::time_point now);
    void runCloser();

    std::string controlDir_;
    RegistryLimits limits_;
    std::mutex mu_;
    bool closing_ = false;  // guarded by mu_
    std::unordered_map<std::string, Slot> entries_;
    std::chrono::steady_clock::time_point lastSweep_{};
    // Targets whose master is to exit, and the thread that ends them one by one.
    std::condition_variable closerWake_;
    std::vector<std::string> toExit_;
    std::thread closer_;
};

struct SshRun {
    std::string output;  // stdout and stderr together, trimmed
    std::string error;   // empty on success
};
// The message for an `ssh` that could not be started.
std::string sshStartError(const std::error_code& ec);

// Runs `ssh` with sshArgs(target, controlDir, extra) and waits for it; the
// process is killed when `deadline` passes.
SshRun runSsh(const std::string& target, const std::string& controlDir, const std::vector<std::string>& extra,
              std::chrono::milliseconds deadline);

// Whether nothing listens on 127.0.0.1:port (a listener could be opened).
bool localPortFree(int port);

// The control directory for connection sharing, or "" when none is usable.
// Candidates: the option, else $XDG_RUNTIME_DIR/<folder>, /tmp/<folder>-<uid>.
std::string chooseControlDir(const std::string& option, std::string_view folder = "zembu-ssh");

}  // namespace zembu::bridge
