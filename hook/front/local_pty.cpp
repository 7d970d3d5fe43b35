#include "front/local_pty.hpp"

#include <cstdlib>

#include "common/process.hpp"
#include "hostaccess/mux_lookup.hpp"
#include "terminal/mux_client_env.hpp"
#include "terminal/herdr_control.hpp"
#include "terminal/mux_command.hpp"
#include "terminal/pane_stream.hpp"
#include "terminal/terminal_stream.hpp"
#include "terminal/tmux_control.hpp"
#include "terminal/tmux_server.hpp"

namespace zembu::hook {

namespace http = bridge::http;
using bridge::Exchange;

namespace {

// Every local stream shares one pool key: the machine is the only host.
constexpr std::string_view localPoolKey = "local";

bridge::asio::awaitable<void> fail(Exchange& ex, http::status status, std::string_view message) {
    co_await bridge::writeJson(ex, status, bridge::errorBody(message));
}

}  // namespace

bridge::asio::awaitable<void> handleLocalPty(Exchange& ex, bridge::PtyStreamPool& ptyStreams) {
    if (ex.method() != http::verb::get) {
        co_await fail(ex, http::status::method_not_allowed, "method not allowed");
        co_return;
    }
    // Remote hosts are the bridge's; a host here is a client talking to the wrong server.
    if (!ex.query("host").empty()) {
        co_await fail(ex, http::status::bad_request, "this daemon serves its own machine only (no host)");
        co_return;
    }
    std::string mux = ex.query("mux");
    const std::string session = ex.query("muxSession");
    if (!bridge::validMuxSession(session)) {
        co_await fail(ex, http::status::bad_request, "invalid muxSession");
        co_return;
    }
    std::vector<std::string> serverArgs;
    if (mux.starts_with("tmux:")) {
        const std::string name = mux.substr(5);
        auto args = bridge::ptyTmuxServerArgs("", name);
        if (!args) {
            co_await fail(ex, http::status::unprocessable_entity, "unknown tmux server " + name);
            co_return;
        }
        serverArgs = std::move(*args);
        mux = "tmux";
    }
    auto attach = bridge::muxAttachCommand(mux, serverArgs, session);
    if (!attach) {
        co_await fail(ex, http::status::bad_request, "mux must be herdr or tmux");
        co_return;
    }
    const bool tmux = mux == "tmux";
    bridge::PaneRequest pane = bridge::paneRequest(ex, session);
    if (!pane.pane.empty() && (tmux ? !bridge::validTmuxPaneName(pane.pane) : !bridge::validHerdrPaneName(pane.pane))) {
        co_await fail(ex, http::status::bad_request, "invalid pane");
        co_return;
    }
    const std::string program = tmux ? findExecutable("tmux") : bridge::herdrResolver();
    if (program.empty()) {
        co_await fail(ex, http::status::unprocessable_entity, mux + " is not installed");
        co_return;
    }
    // The client filter drops every TMUX* entry, but here the client runs
    // beside this user's servers: it must look in the socket folder that
    // /v1/sessions lists.
    std::vector<std::string> socketFolder;
    if (const char* folder = std::getenv("TMUX_TMPDIR"); folder && *folder) {
        socketFolder.push_back(std::string("TMUX_TMPDIR=") + folder);
    }
    const std::string poolKey(localPoolKey);
    if (!pane.pane.empty()) {
        bridge::ControlCommand command{
            program, tmux ? bridge::tmuxPaneArgs(std::move(serverArgs), pane) : bridge::herdrPaneArgs(pane),
            bridge::controlCommandEnv(std::move(socketFolder))};
        if (tmux) {
            co_await bridge::runTmuxPaneStream(ex, ptyStreams, poolKey, std::move(command), std::move(pane));
        } else {
            co_await bridge::runHerdrPaneStream(ex, ptyStreams, poolKey, std::move(command), std::move(pane));
        }
        co_return;
    }
    std::vector<std::string> env = bridge::ptyChildEnv(bridge::muxClientEnv());
    env.insert(env.end(), socketFolder.begin(), socketFolder.end());
    co_await bridge::runTerminalStream(ex, ptyStreams, poolKey,
                                       {program, std::move(attach->args), std::move(env), mux, session});
}

}  // namespace zembu::hook
