#pragma once
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/process.hpp"

namespace zembu::testing {

// A program a test started, watched the whole time: its error output is
// collected, and at teardown the test fails when the program ended by itself
// (a crash, an abort), when SIGTERM does not end it with status 0, or when
// it printed a sanitizer report. A test that ends it on purpose says so by
// calling signal() or stop().
class WatchedChild {
public:
    // Takes over a started process whose stderr is a pipe.
    WatchedChild(std::string name, Process proc);
    WatchedChild(WatchedChild&&) = delete;
    ~WatchedChild();

    pid_t pid() const { return proc_.pid(); }
    Process& process() { return proc_; }
    // False once it has ended (reaped then; see exitStatus).
    bool running();
    std::optional<int> exitStatus() const { return exitStatus_; }
    std::string stderrText() const;

    // The test ends or pokes the program on purpose.
    void signal(int sig);
    // Signals and waits up to 10 s (then SIGKILL); returns the exit code.
    int stop(int sig);
    // The test expects it to end by itself: waits up to `limit` for that and
    // returns the wait status, or nullopt while it still runs.
    std::optional<int> awaitEnd(std::chrono::milliseconds limit);

private:
    void checkAtTeardown();

    std::string name_;
    Process proc_;
    std::optional<int> exitStatus_;
    bool endedByTest_ = false;
    std::thread errReader_;
    mutable std::mutex mu_;
    std::string stderr_;
};

// The first sanitizer or runtime-error report in `text`, or nullopt.
std::optional<std::string> sanitizerReport(const std::string& text);

}  // namespace zembu::testing
