#pragma once
#include <chrono>
#include <string>
#include <system_error>

#include "common/process.hpp"

namespace zembu {

// How a blocking run ended.
struct ProcessRun {
    std::error_code startError;  // set when the program could not be started
    bool timedOut = false;       // still running at the deadline, so killed
    int status = 0;              // wait status; see exitCodeOf
    std::string output;          // all it wrote to its standard output (and stderr when merged)
};

// Starts `opts` with its standard output on a pipe, collects that output
// until it closes and waits for the child, all within `deadline`; a child
// still running then is killed (SIGKILL) and reaped. Blocks the calling
// thread, so keep it off event loops.
ProcessRun runProcess(SpawnOptions opts, std::chrono::milliseconds deadline);

// How the run ended in the words the remote daemon's messages use (Go's):
// "" for exit status 0, "exit status N", "signal: killed".
std::string runEndText(const ProcessRun& run);

}  // namespace zembu
