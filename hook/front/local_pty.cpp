#include "front/local_pty.hpp"

#include <cstdlib>

#include "common/process.hpp"
#include "hostaccess/mux_lookup.hpp"
#include "terminal/mux_client_env.hpp"
#include "terminal/mux_command.hpp"
#include "terminal/terminal_stream.hpp"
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
    if (!ex.query("pane").empty()) {
        co_await fail(ex, http::status::bad_request, "pane streams are not served by this daemon");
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
    const std::string program = mux == "tmux" ? findExecutable("tmux") : bridge::herdrResolver();
    if (program.empty()) {
        co_await fail(ex, http::status::unprocessable_entity, mux + " is not installed");
        co_return;
    }
    std::vector<std::string> env = bridge::ptyChildEnv(bridge::muxClientEnv());
    // The client filter drops every TMUX* entry, but here the client runs
    // beside this user's servers: it must look in the socket folder that
    // /v1/sessions lists.
    if (const char* folder = std::getenv("TMUX_TMPDIR"); folder && *folder) {
        env.push_back(std::string("TMUX_TMPDIR=") + folder);
    }
    co_await bridge::runTerminalStream(ex, ptyStreams, std::string(localPoolKey),
                                       {program, std::move(attach->args), std::move(env), mux, session});
}

}  // namespace zembu::hook
