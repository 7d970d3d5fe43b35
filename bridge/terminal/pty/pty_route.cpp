#include "terminal/pty/pty_route.hpp"

#include "exchange/log.hpp"
#include "hostaccess/remote_command.hpp"
#include "hostaccess/remote_daemon.hpp"
#include "hostaccess/ssh_target.hpp"
#include "terminal/panes/pane_stream.hpp"
#include "terminal/protocol/mux_client_env.hpp"
#include "terminal/protocol/mux_command.hpp"
#include "terminal/protocol/pty_query.hpp"
#include "terminal/stream/terminal_stream.hpp"

namespace zembu::bridge {

namespace {

// A terminal never rides the host's shared connection: the master writes
// into every terminal with blocking writes, so one terminal whose output the
// bridge holds back (flow control) would stall every other terminal and
// proxied request to that host.
std::vector<std::string> terminalSshArgs(const std::string& host) {
    return sshArgs(host, "", {"-o", "ControlPath=none", "-t"});
}

// tmux commands beside a terminal run as the bridge's other short remote
// commands do: through the host's shared connection, in batch mode, every
// word quoted for the login shell; tmux found where the attach found it.
std::function<std::optional<SpawnOptions>(const std::vector<std::string>&)> remoteTmuxCommands(
    std::shared_ptr<HostEntry> entry, std::string tmuxPath) {
    return [entry = std::move(entry), tmuxPath = std::move(tmuxPath)](
               const std::vector<std::string>& tmuxArgs) -> std::optional<SpawnOptions> {
        // Once the bridge shuts down, no ssh may start a master that outlives it.
        if (!entry || entry->closing()) return std::nullopt;
        std::vector<std::string> words =
            tmuxPath.empty() ? remoteProgramCommand("tmux", tmuxArgs) : remoteMuxCommand(tmuxPath, "", tmuxArgs);
        SpawnOptions o{.program = "ssh", .args = sshArgs(entry->name(), entry->controlDir(), {})};
        o.args.insert(o.args.end(), words.begin(), words.end());
        return o;
    };
}

}  // namespace

asio::awaitable<void> handlePty(Exchange& ex, HostRegistry& hosts, PtyStreamPool& ptyStreams) {
    if (ex.method() != http::verb::get) {
        co_await writeEmpty(ex, http::status::method_not_allowed);
        co_return;
    }
    PtyQuery query = parsePtyQuery(ex.rawQuery);
    const std::string& host = query.host;
    const std::string& session = query.muxSession;
    PtyTarget target = ptyTarget(query);
    if (target.refusal) {
        co_await writeError(ex, static_cast<http::status>(target.refusal->status), target.refusal->message);
        co_return;
    }
    const std::string& mux = target.mux;
    if (!query.pane.pane.empty()) {
        if (mux == "herdr") {
            co_await handleHerdrControl(ex, hosts, ptyStreams, host, std::move(query.pane));
        } else {
            co_await handleTmuxControl(ex, hosts, ptyStreams, host, std::move(target.serverArgs),
                                       std::move(query.pane));
        }
        co_return;
    }
    if (mux == "herdr" && query.hideSidebar) {
        std::string mode = herdrSidebarMode(query);
        std::string err = co_await applyRemoteHerdrSidebar(hosts, host, mode, session);
        if (!err.empty())
            log::warn("gateway pty: herdr sidebar not applied", {{"host", host}, {"mode", mode}, {"err", err}});
    }
    if (!hosts.entry(host)) {
        co_await writeError(ex, http::status::bad_request, "invalid ssh host " + host);
        co_return;
    }

    RemoteMuxBinary binary = co_await resolveRemoteMuxBinary(hosts, host, mux);
    const MuxAttachCommand& attach = target.attach;
    std::vector<std::string> words =
        binary.os == "windows"
            ? remoteMuxCommand(binary.path, binary.os, attach.args)
            : remoteCommandWithOptions(binary.path.empty() ? attach.program : binary.path, attach.rgbOptions,
                                       attach.args);
    std::vector<std::string> args = terminalSshArgs(host);
    args.insert(args.end(), words.begin(), words.end());
    TerminalChild child{"ssh", std::move(args), ptyChildEnv(muxClientEnv()), mux, session, std::nullopt};
    if (mux == "tmux" && !session.empty() && binary.os != "windows")
        child.tmux = TmuxSideCommands{std::move(target.serverArgs), session,
                                      remoteTmuxCommands(hosts.entry(host), binary.path)};
    co_await runTerminalStream(ex, ptyStreams, host, std::move(child));
}

asio::awaitable<void> handlePtySidebar(Exchange& ex, HostRegistry& hosts) {
    const PtyQuery query = parsePtyQuery(ex.rawQuery);
    if (query.mux != "herdr" || !query.hideSidebar) {
        co_await writeError(ex, http::status::bad_request, "expected herdr and hideSidebar");
        co_return;
    }
    if (auto error = muxSessionError(query.muxSession); !error.empty()) {
        co_await writeError(ex, http::status::bad_request, error);
        co_return;
    }
    std::string err = co_await applyRemoteHerdrSidebar(hosts, query.host, herdrSidebarMode(query), query.muxSession);
    if (!err.empty()) {
        co_await writeError(ex, http::status::unprocessable_entity, err);
        co_return;
    }
    co_await writeEmpty(ex, http::status::no_content);
}

}  // namespace zembu::bridge
