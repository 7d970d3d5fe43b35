#pragma once
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/process.hpp"
#include "common/unique_fd.hpp"

namespace zembu::bridge {

// Both ends of a new pseudo-terminal, close-on-exec; the master is non-blocking.
struct PtyPair {
    UniqueFd master;
    UniqueFd slave;
};

std::optional<PtyPair> openPseudoTerminal(int cols, int rows, std::error_code& ec);

// TIOCSWINSZ on the master; the kernel tells the foreground job with SIGWINCH.
bool resizePseudoTerminal(int masterFd, int cols, int rows);

// Starts `program` in a session of its own with the terminal's slave side as
// its controlling tty and standard streams, then drops the parent's copy of
// the slave so that the master reports the end of output once the child's
// side has closed.
std::optional<Process> startOnPseudoTerminal(PtyPair& pty, const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& env, std::error_code& ec);

}  // namespace zembu::bridge
