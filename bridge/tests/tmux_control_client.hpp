#pragma once
// A private tmux server and a control-mode client of it, for tests that check
// our parser and commands against the tmux on this machine.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "terminal/protocol/mux_client_env.hpp"
#include "terminal/protocol/tmux_control.hpp"

namespace zembu::bridge::testing {

inline std::string uniqueTmuxName() {
    static std::atomic<int> n{0};
    return "zembu-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Runs one tmux command against the server and gives what it printed,
// trailing line feeds dropped; the test fails when tmux does.
inline std::string runTmux(const std::string& server, std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", server, "-f", "/dev/null"});
    SpawnOptions o{.program = "tmux", .args = args};
    o.env = withUtf8Locale(muxClientEnv());
    o.out = StdioMode::pipe;
    o.err = StdioMode::merge;
    std::error_code ec;
    auto p = spawnProcess(o, ec);
    if (!p) {
        ADD_FAILURE() << "tmux: " << ec.message();
        return {};
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(p->stdoutFd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    const int code = exitCodeOf(p->wait());
    EXPECT_EQ(code, 0) << "tmux " << ::testing::PrintToString(args) << ": " << text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Where the server's socket is: the client environment sets TMUX_TMPDIR aside.
inline std::string tmuxSocketPath(const std::string& server) {
    return "/tmp/tmux-" + std::to_string(::getuid()) + "/" + server;
}

// Ends the server, whether or not it still runs (its last session may have
// ended it already), and removes the socket tmux leaves behind.
inline void stopTmux(const std::string& server) {
    SpawnOptions o{.program = "tmux", .args = {"-L", server, "kill-server"}};
    o.env = muxClientEnv();
    o.out = StdioMode::null;
    o.err = StdioMode::null;
    std::error_code ec;
    if (auto p = spawnProcess(o, ec)) p->wait();
    ::unlink(tmuxSocketPath(server).c_str());
}

// The server lives as long as this object; its first session is "ctl".
struct TmuxTestServer {
    std::string name = uniqueTmuxName();
    TmuxTestServer() {
        runTmux(name, {"new-session", "-d", "-s", "ctl", "-x", "80", "-y", "24", "/bin/sh"});
    }
    ~TmuxTestServer() {
        runTmux(name, {"kill-server"});
        ::unlink(tmuxSocketPath(name).c_str());
    }
};

class TmuxControlClient {
public:
    TmuxControlClient(const std::string& server, const std::string& session) {
        SpawnOptions o{.program = "tmux", .args = {"-L", server, "-f", "/dev/null", "-u", "-C", "attach", "-t", session}};
        o.env = withUtf8Locale(muxClientEnv());
        o.in = StdioMode::pipe;
        o.out = StdioMode::pipe;
        o.err = StdioMode::null;
        std::error_code ec;
        auto p = spawnProcess(o, ec);
        EXPECT_TRUE(p) << ec.message();
        if (p) proc_ = std::move(*p);
        // tmux 3.3a's server can crash when a session is made while a control
        // client is still attaching: wait until it is attached.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!attached()) {
            if (!readSome(deadline)) {
                ADD_FAILURE() << "control client never attached";
                break;
            }
            for (auto& e : pending_) notifications.push_back(std::move(e));
            pending_.clear();
        }
    }

    // Writes one command line and returns the replies to its `replies`
    // commands; the other events land in `notifications`.
    std::vector<TmuxControlEvent> command(const std::string& line, int replies = 1) {
        std::string text = line + "\n";
        EXPECT_EQ(::write(proc_.stdinFd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        std::vector<TmuxControlEvent> got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (static_cast<int>(got.size()) < replies) {
            if (!readSome(deadline)) {
                ADD_FAILURE() << "no reply to: " << line << " (got " << got.size() << ", notifications " << notifications.size() << ")";
                break;
            }
            for (auto& e : pending_) {
                if (e.kind == TmuxEventKind::reply)
                    got.push_back(std::move(e));
                else
                    notifications.push_back(std::move(e));
            }
            pending_.clear();
        }
        return got;
    }

    // Closes tmux's input, reads to the end and returns the exit code.
    int close() {
        proc_.stdinFd.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (readSome(deadline)) {
        }
        if (auto e = reader_.finish()) pending_.push_back(std::move(*e));
        for (auto& e : pending_) notifications.push_back(std::move(e));
        pending_.clear();
        return exitCodeOf(proc_.wait());
    }

    std::vector<TmuxControlEvent> notifications;

private:
    bool attached() const {
        for (const auto& e : notifications)
            if (e.kind == TmuxEventKind::session) return true;
        return false;
    }

    // False at the end of the output or at the deadline.
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{proc_.stdoutFd.get(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(proc_.stdoutFd.get(), buf, sizeof buf);
        if (n <= 0) return false;
        auto events = reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        for (auto& e : events) pending_.push_back(std::move(e));
        return true;
    }

    Process proc_;
    TmuxControlReader reader_;
    std::vector<TmuxControlEvent> pending_;
};

}  // namespace zembu::bridge::testing
