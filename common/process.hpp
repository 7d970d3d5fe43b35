#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "unique_fd.hpp"

namespace zembu {

// What to do with one of the child's standard streams.
enum class StdioMode {
    inherit,  // the parent's own descriptor
    pipe,     // a new pipe; the parent's end is returned in Process
    null,     // /dev/null
    merge,    // stderr only: same as stdout
};

struct SpawnOptions {
    std::string program;            // looked up on PATH when it has no slash
    std::vector<std::string> args;  // without argv[0]; argv[0] is program
    std::optional<std::vector<std::string>> env;  // NAME=value list; nullopt inherits
    std::string workingDir;         // empty keeps the parent's
    StdioMode in = StdioMode::null;
    StdioMode out = StdioMode::pipe;
    StdioMode err = StdioMode::inherit;
    // When set, the child starts a new session with this terminal as its
    // controlling tty and as its stdin, stdout and stderr (the modes above are ignored).
    int controllingTty = -1;
    // When set (and no terminal is), the child's stdin, stdout and stderr,
    // in a session of its own with no controlling terminal.
    int stdioFd = -1;
    bool newProcessGroup = false;
    // Sent to the child when the thread that started it ends (0: none). Use
    // it through a ChildSpawner, whose thread lives as long as the program.
    int parentDeathSignal = 0;
};

// A started child. The destructor kills (SIGKILL) and reaps a child that is
// still running, so no path can leak a process.
class Process {
public:
    Process() = default;
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !reaped_; }

    UniqueFd stdinFd;
    UniqueFd stdoutFd;
    UniqueFd stderrFd;

    // A pidfd for the child, readable once it has exited (for async waits).
    // Owned by the Process.
    int pidfd() const { return pidfd_.get(); }

    // Sends a signal; false when the child is already reaped.
    bool signal(int sig) const;
    // Non-blocking reap; returns the wait status once the child has exited.
    std::optional<int> tryWait();
    // Blocking reap; returns the wait status.
    int wait();
    // SIGTERM, then SIGKILL if it has not exited after `graceMs`; reaps it.
    int terminate(int graceMs);

private:
    friend std::optional<Process> spawnProcessImpl(const SpawnOptions&, std::error_code&);
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    UniqueFd pidfd_;
    void killAndReap();
};

// Starts a child with fork/exec. A close-on-exec pipe reports a failed exec
// back to the parent, so a missing program is an error here, not a silent exit 127.
// The child gets descriptors 0-2 only; every other one is closed before exec.
std::optional<Process> spawnProcess(const SpawnOptions& opts, std::error_code& ec);

// Exit code of a wait status, or 128+signal when it was killed.
int exitCodeOf(int waitStatus);

// Finds a program on PATH (or `pathValue` when given); empty when not found.
std::string findExecutable(const std::string& name, const char* pathValue = nullptr);

}  // namespace zembu
