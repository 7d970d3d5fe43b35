/*
 * Starts a zembu-hook server as a child process and returns only when its first stdout line
 * matches the expected one exactly. The environment is built first, because the same list goes to
 * the child and tells where its token file lies. The token is read from that path at each call, so
 * the headers built from it follow the file's current content.
 */
#include "tools/testing/hook_process.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "common/hook_token.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/ports.hpp"

extern char** environ;

namespace zembu::testing {

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // Names are compared up to and including the '=': "HOME=/x" replaces "HOME=/root" but
        // leaves "HOMEDIR=/y" alone.
        for (const auto& c : changes)
            if (entry.substr(0, entry.find('=') + 1) == c.substr(0, c.find('=') + 1)) replaced = true;
        if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), changes.begin(), changes.end());
    return out;
}

std::string hookProgram() { return binDir() + "/zembu-hook"; }

std::string hookTokenPathIn(const std::vector<std::string>& env) {
    std::string data, home;
    for (const auto& e : env) {
        // The offsets are the prefix lengths; a later entry overrides an earlier one.
        if (e.starts_with("XDG_DATA_HOME=")) data = e.substr(14);
        if (e.starts_with("HOME=")) home = e.substr(5);
    }
    // A relative or empty XDG_DATA_HOME is ignored, as the XDG rules ask: HOME=/tmp/h then gives
    // /tmp/h/.local/share.
    const std::string base = data.starts_with('/') ? data : home + "/.local/share";
    return base + "/" + std::string(hookTokenRelativePath);
}

std::string HookProcess::token() const { return readHookToken(tokenPath_); }

std::vector<std::pair<std::string, std::string>> HookProcess::auth() const {
    return {{std::string(hookTokenHeader), token()}};
}

std::string HookProcess::tokenHeader() const { return std::string(hookTokenHeader) + ": " + token(); }

HookProcess::HookProcess(const std::vector<std::string>& env, int port, std::chrono::seconds startLimit,
                         const std::vector<std::string>& serveArgs) {
    SpawnOptions so;
    so.program = hookProgram();
    // A port of 0 is resolved here, because the number goes into both the arguments and the
    // expected line.
    port_ = port != 0 ? port : unusedPort();
    so.args = {"serve", "--port", std::to_string(port_)};
    so.args.insert(so.args.end(), serveArgs.begin(), serveArgs.end());
    so.env = environmentWith(env);
    tokenPath_ = hookTokenPathIn(*so.env);
    so.out = StdioMode::pipe;
    so.err = StdioMode::pipe;
    std::error_code ec;
    auto p = spawnProcess(so, ec);
    if (!p) throw std::runtime_error("cannot start zembu-hook: " + ec.message());
    // Taken before the move empties *p; child_ then owns the descriptor.
    const int out = p->stdoutFd.get();
    child_ = std::make_unique<WatchedChild>("zembu-hook", std::move(*p));
    std::string line;
    const auto end = std::chrono::steady_clock::now() + startLimit;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd pfd{out, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char c;
        if (::read(out, &c, 1) != 1) break;
        line += c;
    }
    const std::string want = "zembu-hook listening on 127.0.0.1:" + std::to_string(port_) + "\n";
    // One comparison catches a timeout, an early exit and a wrong port. The newline is part of
    // both strings, so a cut-off line fails too.
    if (line != want) throw std::runtime_error("zembu-hook did not start: \"" + line + "\" " + child_->stderrText());
}

}  // namespace zembu::testing
