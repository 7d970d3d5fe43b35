#pragma once
#include <string>
#include <vector>

#include "common/process_run.hpp"

namespace zembu::testing {

// A private TMUX_TMPDIR (under /tmp) whose servers live on sockets of their
// own; every server a command was run on is killed, and the folder removed,
// when this goes.
class PrivateTmux {
public:
    PrivateTmux();
    ~PrivateTmux();
    PrivateTmux(const PrivateTmux&) = delete;
    PrivateTmux& operator=(const PrivateTmux&) = delete;

    // The value for TMUX_TMPDIR.
    const std::string& tmpdir() const { return tmpdir_; }
    // The socket of server `name`, where a tmux started with this TMUX_TMPDIR
    // and `-L name` would put it.
    std::string socket(const std::string& name = "default") const;
    // Runs tmux (no configuration file) on server `name`, errors merged into
    // the output.
    ProcessRun run(std::vector<std::string> args, const std::string& name = "default");

private:
    std::string tmpdir_, folder_;
    std::vector<std::string> used_;
};

}  // namespace zembu::testing
