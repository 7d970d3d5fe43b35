#pragma once
// A tmux server of a benchmark's own.
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/process_run.hpp"
#include "terminal/protocol/mux_client_env.hpp"

namespace zembu::bench {

// Named by its server arguments ("-S", socket or "-L", name) and started by
// `firstCommand`; no configuration file, so the user's own cannot change
// what is measured. Killed, and its socket removed, at the end.
class TmuxServer {
public:
    TmuxServer(std::vector<std::string> serverArgs, std::vector<std::string> firstCommand)
        : serverArgs_(std::move(serverArgs)) {
        (*this)(std::move(firstCommand));
        socket_ = (*this)({"display", "-p", "#{socket_path}"});
        pid_ = static_cast<pid_t>(std::stol((*this)({"display", "-p", "#{pid}"})));
    }
    ~TmuxServer() {
        std::string ignored;
        run({"kill-server"}, ignored);
        // tmux leaves the socket behind after kill-server.
        if (!socket_.empty()) ::unlink(socket_.c_str());
    }
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    pid_t pid() const { return pid_; }
    // What goes before a tmux command to reach this server.
    const std::vector<std::string>& serverArgs() const { return serverArgs_; }

    // What tmux printed, trailing line feeds dropped; throws when tmux fails.
    std::string operator()(std::vector<std::string> args) {
        std::string out;
        if (int code = run(args, out); code != 0) {
            std::string words;
            for (const auto& a : args) words += " " + a;
            throw std::runtime_error("tmux" + words + " failed (" + std::to_string(code) + "): " + out);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string format(const std::string& target, const std::string& fmt) {
        return (*this)({"display", "-p", "-t", target, fmt});
    }

private:
    int run(std::vector<std::string> args, std::string& out) {
        args.insert(args.begin(), {"-f", "/dev/null"});
        args.insert(args.begin(), serverArgs_.begin(), serverArgs_.end());
        SpawnOptions o{.program = "tmux", .args = std::move(args)};
        o.env = bridge::withUtf8Locale(bridge::muxClientEnv());
        o.err = StdioMode::merge;
        auto r = runProcess(o, std::chrono::seconds(20));
        out = r.startError ? r.startError.message() : r.output;
        return r.startError ? -1 : exitCodeOf(r.status);
    }

    std::vector<std::string> serverArgs_;
    std::string socket_;
    pid_t pid_ = 0;
};

}  // namespace zembu::bench
