#pragma once
#include <chrono>
#include <string>
#include <system_error>

#include "common/process.hpp"

namespace zembu {

// How a child run to its end went.
struct CollectedRun {
    std::error_code startError;  // set when the child could not be started
    std::string output;          // everything it wrote to the collected stream
    int waitStatus = 0;
    bool killed = false;  // still running at the deadline, so sent SIGKILL
};

// Starts a child with standard output as a pipe, collects that output until
// the child ends and reaps it. A child still running at `deadline` (or
// still holding the pipe open) is killed. Blocks the calling thread.
CollectedRun runCollected(SpawnOptions opts, std::chrono::steady_clock::time_point deadline);

// How the run ended in the words the remote daemon's messages use (Go's):
// "" for exit status 0, "exit status N", "signal: killed".
std::string runEndText(const CollectedRun& run);

}  // namespace zembu
