#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "exchange/asio_util.hpp"

namespace zembu::bridge {

class SshTransport;

// One remote host, keyed by its SSH target string as written.
class HostEntry : public std::enable_shared_from_this<HostEntry> {
public:
    HostEntry(std::string name, std::string controlDir, std::string gateway);
    ~HostEntry();

    const std::string& name() const { return name_; }
    const std::string& controlDir() const { return controlDir_; }
    const std::string& gateway() const { return gateway_; }  // "127.0.0.1:<port>" on the remote side
    SshTransport& transport() { return *transport_; }

    std::string lastError() const;
    void setLastError(std::string e);

    // Once shutdown has begun no relay is dialled or reused: a new `ssh`
    // would start a shared master that outlives the bridge.
    void beginClosing() { closing_ = true; }
    bool closing() const { return closing_; }

private:
    std::atomic<bool> closing_{false};
    std::string name_;
    std::string controlDir_;
    std::string gateway_;
    std::unique_ptr<SshTransport> transport_;
    mutable std::mutex mu_;
    std::string lastError_;
};

class HostRegistry {
public:
    // Picks the control directory (see chooseControlDir) and makes the registry.
    explicit HostRegistry(std::string controlDirOption);
    // For tests: use exactly this control directory ("" turns sharing off).
    struct Exact {};
    HostRegistry(Exact, std::string controlDir);

    // The entry for a valid target (made on first use), or nullptr.
    std::shared_ptr<HostEntry> entry(std::string_view target);
    const std::string& controlDir() const { return controlDir_; }

    // Asks every shared master connection to exit; bounded by `deadline`.
    void close(std::chrono::milliseconds deadline);

private:
    std::string controlDir_;
    std::mutex mu_;
    bool closing_ = false;  // guarded by mu_
    std::unordered_map<std::string, std::shared_ptr<HostEntry>> entries_;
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

// The control directory for connection sharing, or "" when none is usable.
// Candidates: the option, $XDG_RUNTIME_DIR/zembu-ssh, /tmp/zembu-ssh-<uid>.
std::string chooseControlDir(const std::string& option);

}  // namespace zembu::bridge
