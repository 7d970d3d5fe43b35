/*
 * Wraps a child process so that a test fails when the child crashes, ends unasked or prints a
 * sanitizer report. A reader thread collects its stderr under mu_ while the test runs. The methods
 * that signal or await the child set endedByTest_, and the wait status is kept in exitStatus_ once
 * known. The destructor judges the child from these.
 */
#include "tools/testing/watched_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace zembu::testing {

namespace {

std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + ::strsignal(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "wait status " + std::to_string(status);
}

// Enough of the error output to see what happened without flooding the log.
std::string tail(const std::string& text) {
    constexpr std::size_t keep = 4000;
    return text.size() <= keep ? text : "..." + text.substr(text.size() - keep);
}

}  // namespace

// Markers are tried in list order, and the result starts at the beginning of the line holding the
// match, cut to 3000 characters. For "ready\nx.cpp:3:5: runtime error: overflow" it starts at
// "x.cpp". The colons around "runtime error" keep ordinary text with those words from matching.
std::optional<std::string> sanitizerReport(const std::string& text) {
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                               "SUMMARY: UndefinedBehaviorSanitizer", ": runtime error: "}) {
        auto at = text.find(marker);
        if (at == std::string::npos) continue;
        auto lineStart = text.rfind('\n', at);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        return text.substr(lineStart, 3000);
    }
    return std::nullopt;
}

WatchedChild::WatchedChild(std::string name, Process proc) : name_(std::move(name)), proc_(std::move(proc)) {
    // The reader thread takes over the descriptor and closes it. Reading all the time also keeps a
    // talkative child from blocking on a full pipe. Without a stderr pipe there is no thread and
    // the text stays empty.
    int errFd = proc_.stderrFd.release();
    if (errFd < 0) return;
    errReader_ = std::thread([this, errFd] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(errFd, buf, sizeof buf)) > 0) {
            std::lock_guard lock(mu_);
            stderr_.append(buf, static_cast<size_t>(n));
        }
        ::close(errFd);
    });
}

WatchedChild::~WatchedChild() {
    checkAtTeardown();
    // The reader ends when the pipe's last writer closes it. Joining first means that a report
    // printed during exit, as leak reports are, is already in the text.
    if (errReader_.joinable()) errReader_.join();
    if (auto report = sanitizerReport(stderrText())) ADD_FAILURE() << name_ << " reported:\n" << *report;
}

void WatchedChild::checkAtTeardown() {
    if (!running()) {
        // Must be read before stop() below, which sets the flag itself.
        if (!endedByTest_)
            ADD_FAILURE() << name_ << " ended by itself (" << describeStatus(*exitStatus_) << "); its error output:\n"
                          << tail(stderrText());
        return;
    }
    int code = stop(SIGTERM);
    const int status = *exitStatus_;
    if (!WIFEXITED(status) || code != 0)
        ADD_FAILURE() << name_ << " did not end cleanly on SIGTERM (" << describeStatus(status)
                      << "); its error output:\n"
                      << tail(stderrText());
}

std::string WatchedChild::stderrText() const {
    std::lock_guard lock(mu_);
    return stderr_;
}

bool WatchedChild::running() {
    if (exitStatus_) return false;
    // A child's status can be collected only once, so it is stored and later calls answer from it.
    exitStatus_ = proc_.tryWait();
    return !exitStatus_;
}

void WatchedChild::signal(int sig) {
    endedByTest_ = true;
    proc_.signal(sig);
}

std::optional<int> WatchedChild::awaitEnd(std::chrono::milliseconds limit) {
    // Set even if the limit passes, so a later exit is not reported as unasked. The result is then
    // empty; otherwise it is the raw wait status, not an exit code.
    endedByTest_ = true;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < end) ::usleep(20000);
    return exitStatus_;
}

int WatchedChild::stop(int sig) {
    endedByTest_ = true;
    if (!running()) return exitCodeOf(*exitStatus_);
    proc_.signal(sig);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (!running()) return exitCodeOf(*exitStatus_);
        ::usleep(10000);
    }
    // The child ignored the signal for ten seconds, so it is ended by force. exitStatus_ is thus
    // set on every return, which checkAtTeardown() relies on.
    exitStatus_ = proc_.terminate(100);
    return exitCodeOf(*exitStatus_);
}

}  // namespace zembu::testing
