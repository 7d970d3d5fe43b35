#include "front/local_pty.hpp"

#include <cstdlib>

#include "common/process.hpp"
#include "exchange/blocking_call.hpp"
#include "hostaccess/mux_lookup.hpp"
#include "terminal/protocol/mux_client_env.hpp"
#include "terminal/panes/pane_stream.hpp"
#include "terminal/protocol/mux_command.hpp"
#include "terminal/protocol/pty_query.hpp"
#include "terminal/stream/terminal_stream.hpp"

namespace zembu::hook {

namespace http = bridge::http;
using bridge::Exchange;
using bridge::writeError;

namespace {

// Every local stream shares one pool key: the machine is the only host.
constexpr std::string_view localPoolKey = "local";

}  // namespace

bridge::asio::awaitable<void> handleLocalPty(Exchange& ex, bridge::PtyStreamPool& ptyStreams) {
    if (!co_await bridge::requireMethod(ex, http::verb::get)) co_return;
    // Remote hosts are the bridge's; a host here is a client talking to the wrong server.
    if (!ex.query("host").empty()) {
        co_await writeError(ex, http::status::bad_request, "this daemon serves its own machine only (no host)");
        co_return;
    }
    bridge::PtyQuery query = bridge::parsePtyQuery(ex.rawQuery);
    bridge::PtyTarget target = bridge::ptyTarget(query);
    if (target.refusal) {
        // The daemon has always answered any refused session name with these words alone.
        const std::string message = target.refusal->reason == bridge::PtyRefusal::Reason::muxSession
                                        ? "invalid muxSession"
                                        : target.refusal->message;
        co_await writeError(ex, static_cast<http::status>(target.refusal->status), message);
        co_return;
    }
    const std::string& mux = target.mux;
    const bool tmux = mux == "tmux";
    bridge::PaneRequest pane = std::move(query.pane);
    if (!pane.pane.empty() && !bridge::validPaneName(mux, pane.pane)) {
        co_await writeError(ex, http::status::bad_request, "invalid pane");
        co_return;
    }
    const std::string program = tmux ? findExecutable("tmux") : bridge::herdrResolver();
    if (program.empty()) {
        co_await writeError(ex, http::status::unprocessable_entity, mux + " is not installed");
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
            program, tmux ? bridge::tmuxPaneArgs(std::move(target.serverArgs), pane) : bridge::herdrPaneArgs(pane),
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
    std::vector<std::string> args = std::move(target.attach.args);
    if (const auto& rgb = target.attach.rgbOptions; !rgb.empty()) {
        const bool takesThem =
            co_await bridge::runBlocking([program, rgb] { return bridge::tmuxTakesOptions(program, rgb); });
        if (takesThem) args.insert(args.begin(), rgb.begin(), rgb.end());
    }
    bridge::TerminalChild child{program, std::move(args), env, mux, query.muxSession, std::nullopt};
    child.cols = query.pane.cols;
    child.rows = query.pane.rows;
    if (tmux && !query.muxSession.empty()) {
        // tmux run here, with the attach's environment (TMUX_TMPDIR too), finds the same server.
        child.tmux = bridge::TmuxSideCommands{
            std::move(target.serverArgs), query.muxSession,
            [program, env](const std::vector<std::string>& tmuxArgs) -> std::optional<SpawnOptions> {
                return SpawnOptions{.program = program, .args = tmuxArgs, .env = env};
            }};
    }
    co_await bridge::runTerminalStream(ex, ptyStreams, poolKey, std::move(child));
}

}  // namespace zembu::hook
