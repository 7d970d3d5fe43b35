#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/testing/watched_child.hpp"

namespace zembu::testing {

// The real zembu-hook, started with `serve --port <port>` (a free one when
// 0); ready once it has printed its listening line within `startLimit`.
class HookProcess {
public:
    // `env` entries (NAME=value) replace or add to this process's environment.
    // `serveArgs` come after `serve --port <port>`.
    explicit HookProcess(const std::vector<std::string>& env = {}, int port = 0,
                         std::chrono::seconds startLimit = std::chrono::seconds(10),
                         const std::vector<std::string>& serveArgs = {});
    int port() const { return port_; }
    pid_t pid() const { return child_->pid(); }
    // Signals and waits; returns the exit code.
    int stop(int sig) { return child_->stop(sig); }
    // Expects it to end by itself (see WatchedChild::awaitEnd).
    std::optional<int> awaitEnd(std::chrono::milliseconds limit) { return child_->awaitEnd(limit); }
    std::string stderrText() const { return child_->stderrText(); }
    // The daemon's token, read from where its environment puts it.
    std::string token() const;
    // "X-Zembu-Hook-Token: <token>", a header line for raw requests.
    std::string tokenHeader() const;
    // The token as a header for httpRequest.
    std::vector<std::pair<std::string, std::string>> auth() const;

private:
    std::unique_ptr<WatchedChild> child_;
    int port_ = 0;
    std::string tokenPath_;
};

// This process's environment with `changes` (NAME=value) applied.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

// Where a daemon started with `env` (as for environmentWith) keeps its token.
std::string hookTokenPathIn(const std::vector<std::string>& env);

// The zembu-hook program under test.
std::string hookProgram();

}  // namespace zembu::testing
