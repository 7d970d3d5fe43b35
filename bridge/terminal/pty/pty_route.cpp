#include "terminal/pty/pty_route.hpp"

#include "exchange/log.hpp"
#include "hostaccess/remote_command.hpp"
#include "hostaccess/remote_daemon.hpp"
#include "hostaccess/ssh_prompt_env.hpp"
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

// A terminal on the host's shared connection is handed a socket, not a
// terminal, so the master writes to it without blocking: a terminal whose
// output waits for its client holds back only its own channel. -tt asks for
// a terminal there all the same; ssh's note when it ends stays unsaid.
std::vector<std::string> sharedTerminalSshArgs(const std::string& host, const std::string& controlDir) {
    return sshArgs(host, controlDir, {"-tt", "-o", "LogLevel=ERROR"});
}

constexpr int defaultTerminalCols = 120;
constexpr int defaultTerminalRows = 32;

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
        o.env = withSshPromptEnv({}, entry->name());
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
    const std::string program = binary.path.empty() ? attach.program : binary.path;
    auto entry = hosts.entry(host);
    // Windows hosts keep a login of their own: no shared connection there.
    const bool shared = !hosts.controlDir().empty() && binary.os != "windows";
    TerminalChild child{"ssh", {}, withSshPromptEnv(ptyChildEnv(muxClientEnv()), host), mux, session, std::nullopt};
    child.cols = query.pane.cols;
    child.rows = query.pane.rows;
    if (shared) {
        child.refusal = co_await entry->ensureMaster();
        // With no ssh to run, the terminal's own start says so, as ever.
        if (!child.refusal.empty() && findExecutable("ssh").empty()) child.refusal.clear();
        const int cols = child.cols > 0 ? child.cols : defaultTerminalCols;
        const int rows = child.rows > 0 ? child.rows : defaultTerminalRows;
        child.args = sharedTerminalSshArgs(host, hosts.controlDir());
        auto words = remoteTerminalCommand(program, attach.rgbOptions, attach.args, cols, rows);
        child.args.insert(child.args.end(), words.begin(), words.end());
        child.cols = cols;
        child.rows = rows;
        child.overSocket = SocketTerminal{[entry](const std::string& tty, int c, int r) -> std::optional<SpawnOptions> {
            if (!entry || entry->closing()) return std::nullopt;
            SpawnOptions o{.program = "ssh", .args = sshArgs(entry->name(), entry->controlDir(), {})};
            auto words = remoteResizeCommand(tty, c, r);
            o.args.insert(o.args.end(), words.begin(), words.end());
            o.env = withSshPromptEnv({}, entry->name());
            return o;
        }};
    } else {
        std::vector<std::string> words =
            binary.os == "windows" ? remoteMuxCommand(binary.path, binary.os, attach.args)
                                   : remoteCommandWithOptions(program, attach.rgbOptions, attach.args);
        child.args = terminalSshArgs(host);
        child.args.insert(child.args.end(), words.begin(), words.end());
    }
    if (mux == "tmux" && !session.empty() && binary.os != "windows")
        child.tmux = TmuxSideCommands{std::move(target.serverArgs), session, remoteTmuxCommands(entry, binary.path)};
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
