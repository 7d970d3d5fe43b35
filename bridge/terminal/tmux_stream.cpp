// One pane of a live tmux session, through a tmux client in control mode on
// the host: the pane is replayed on selection, then its output is forwarded
// and the client's keys are sent to it.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <charconv>
#include <deque>
#include <functional>
#include <optional>

#include "exchange/child_exit.hpp"
#include "exchange/log.hpp"
#include "gatewayapi/json_encode.hpp"
#include "gatewayapi/wire.hpp"
#include "hostaccess/remote_command.hpp"
#include "hostaccess/remote_daemon.hpp"
#include "hostaccess/ssh_target.hpp"
#include "terminal/mux_client_env.hpp"
#include "terminal/pane_replay.hpp"
#include "terminal/pane_stream.hpp"
#include "terminal/stream_socket.hpp"
#include "terminal/tmux_control.hpp"

namespace zembu::bridge {

namespace {

using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t outputReadSize = 16384;
constexpr std::size_t errorOutputKept = 4096;
constexpr std::chrono::seconds inputCloseGrace{2};
constexpr std::chrono::seconds exitSettleTime{1};
constexpr std::int64_t maxCols = 500;
constexpr std::int64_t maxRows = 200;

using Wakeup = asio::experimental::channel<void(error_code)>;

// A size the client may ask for, 0 when out of range.
int clientSize(std::int64_t value, std::int64_t limit) {
    return value >= 1 && value <= limit ? static_cast<int>(value) : 0;
}

int queryNumber(const std::string& text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return 0;
    return value;
}

// The state of one stream. Everything runs on the stream's strand: the tmux
// reader is the only caller of handle() (and so of the reply handlers), the
// client reader and the handlers write commands, one writer task drains them
// to tmux in the order they were made, so replies pair with `pending_`.
class TmuxControlStream {
public:
    using ReplyHandler = std::function<void(const TmuxControlEvent&)>;

    TmuxControlStream(asio::any_io_executor ex, StreamContext& ctx, PtyChunkQueue& out)
        : ctx_(ctx), out_(out), wake_(ex, 1) {
        ctx_.onCancel([this] {
            wake_.cancel();
            wake_.close();
        });
    }

    // Queues a command line with one handler (possibly empty) for each
    // command it holds.
    void command(const std::string& text, std::vector<ReplyHandler> handlers) {
        for (auto& h : handlers) pending_.push_back(std::move(h));
        toTmux_ += text;
        toTmux_ += '\n';
        wake_.try_send(error_code{});
    }

    // Writes queued commands to tmux's input; a failed write ends the stream.
    // Nothing is written before tmux reports the session it attached to:
    // tmux 3.3a's server can crash on commands from a control client that
    // is still attaching.
    asio::awaitable<void> writeCommands(asio::posix::stream_descriptor& input) {
        std::string writing;
        while (!ctx_.cancelled()) {
            if (toTmux_.empty() || !attached_) {
                auto [ec] = co_await wake_.async_receive(useTuple);
                if (ec) co_return;
                continue;
            }
            writing.swap(toTmux_);
            toTmux_.clear();
            auto [ec, n] = co_await asio::async_write(input, asio::buffer(writing), useTuple);
            if (ec) {
                ctx_.cancel();
                co_return;
            }
        }
    }

    // Acts on one event; the reason is set for the exit event.
    std::optional<std::string> handle(const TmuxControlEvent& ev) {
        switch (ev.kind) {
            case TmuxEventKind::output:
                if (!selected_.empty() && ev.pane == selected_ && !ev.data.empty()) emitData(ev.data);
                break;
            case TmuxEventKind::layout:
                if (ev.window == window_ && !selected_.empty()) {
                    auto number = tmuxPaneNumber(selected_);
                    auto size = number ? tmuxLayoutPaneSize(ev.layout, *number) : std::nullopt;
                    if (!size) {
                        paneClosed();
                    } else if (size->width != width_ || size->height != height_) {
                        width_ = size->width;
                        height_ = size->height;
                        emitSize();
                    }
                }
                break;
            case TmuxEventKind::windowClose:
                if (ev.window == window_ && !selected_.empty()) paneClosed();
                break;
            case TmuxEventKind::session:
                session_ = ev.session;
                if (!attached_) {
                    attached_ = true;
                    wake_.try_send(error_code{});
                }
                break;
            case TmuxEventKind::exit:
                return ev.reason;
            case TmuxEventKind::reply:
                if (!pending_.empty()) {
                    ReplyHandler h = std::move(pending_.front());
                    pending_.pop_front();
                    if (h) h(ev);
                }
                break;
        }
        return std::nullopt;
    }

    // Hands what the handlers made to the writer, in order; false once the
    // stream has ended.
    asio::awaitable<bool> flush() {
        while (!outbox_.empty()) {
            PtyChunk item = std::move(outbox_.front());
            outbox_.pop_front();
            if (!co_await sendPtyChunk(out_, std::move(item))) co_return false;
        }
        co_return true;
    }

    void selectPane(const std::string& pane) {
        const std::uint64_t epoch = ++selectEpoch_;
        command(tmuxFindPaneCommand(pane),
                {[this, epoch, pane](const TmuxControlEvent& reply) { onLookup(epoch, pane, reply); }});
    }

    void setClientSize(int cols, int rows) {
        cols_ = cols;
        rows_ = rows;
    }

    void applySize() {
        if (cols_ < 1 || rows_ < 1) return;
        std::vector<ReplyHandler> handlers(liveWindow_.empty() ? 1 : 2);
        command(tmuxRefreshClientCommand(cols_, rows_, liveWindow_), std::move(handlers));
    }

    // Input goes to the last pane that was selected, even after it closed.
    void sendInput(const std::string& bytes) {
        if (livePane_.empty() || bytes.empty()) return;
        for (const std::string& line : tmuxSendKeysCommands(livePane_, bytes)) command(line, {ReplyHandler{}});
    }

private:
    struct Selection {
        std::optional<TmuxPaneState> state;
        std::vector<std::string> lines;
    };

    void emitData(std::string bytes) { outbox_.emplace_back(std::move(bytes)); }

    void emitSize() {
        boost::json::object size;
        size["cols"] = width_;
        size["rows"] = height_;
        size["type"] = "size";
        outbox_.emplace_back(gatewayapi::encodeJson(size), true);
    }

    void paneClosed() {
        selected_.clear();
        emitData(std::string(tmuxPaneClosedNotice));
    }

    void onLookup(std::uint64_t epoch, const std::string& requested, const TmuxControlEvent& reply) {
        if (epoch != selectEpoch_) return;
        // The old pane's output stops here; the new one's starts with its replay.
        selected_.clear();
        auto found = parseTmuxPaneLookup(reply);
        if (!found) {
            emitData(tmuxNoPaneNotice(requested));
            return;
        }
        std::vector<std::string> commands;
        std::vector<ReplyHandler> handlers;
        if (found->session != session_) {
            commands.push_back(tmuxSwitchClientCommand(found->session));
            handlers.emplace_back();
        }
        auto shared = std::make_shared<Selection>();
        commands.push_back(tmuxPaneStateCommand(found->pane));
        handlers.emplace_back([shared](const TmuxControlEvent& r) {
            if (!r.lines.empty()) shared->state = parseTmuxPaneState(r.lines.front());
        });
        commands.push_back(tmuxCaptureCommand(found->pane));
        handlers.emplace_back([shared](const TmuxControlEvent& r) { shared->lines = r.lines; });
        commands.push_back(tmuxSavedScreenCaptureCommand(found->pane));
        handlers.emplace_back([this, epoch, shared](const TmuxControlEvent& r) { onSavedScreen(epoch, *shared, r); });
        command(joinTmuxCommands(commands), std::move(handlers));
    }

    void onSavedScreen(std::uint64_t epoch, const Selection& sel, const TmuxControlEvent& reply) {
        if (epoch != selectEpoch_ || !sel.state) return;
        const TmuxPaneState& state = *sel.state;
        TmuxCaptures captures = tmuxSplitCaptures(sel.lines, reply.lines, state);
        selected_ = state.pane;
        window_ = state.window;
        livePane_ = state.pane;
        liveWindow_ = state.window;
        width_ = state.width;
        height_ = state.height;
        emitSize();
        emitData(tmuxPaneSnapshot(captures.primary, captures.alternate, state));
        applySize();
    }

    StreamContext& ctx_;
    PtyChunkQueue& out_;
    Wakeup wake_;
    std::string toTmux_;
    bool attached_ = false;
    std::deque<ReplyHandler> pending_;
    std::deque<PtyChunk> outbox_;
    std::string session_;
    std::string selected_;
    std::string window_;
    int width_ = 0;
    int height_ = 0;
    std::uint64_t selectEpoch_ = 0;
    int cols_ = 0;
    int rows_ = 0;
    std::string livePane_;
    std::string liveWindow_;
};

// Reads tmux's output until %exit or its end; the reason of %exit, if any,
// goes to `reason`. Then ends the queue, so that what is queued still goes out.
asio::awaitable<void> readTmuxOutput(asio::posix::stream_descriptor& output, TmuxControlStream& stream,
                                     PtyChunkQueue& queue, std::optional<std::string>& reason) {
    TmuxControlReader reader;
    std::string buf(outputReadSize, '\0');
    bool going = true;
    while (going) {
        auto [ec, n] = co_await output.async_read_some(asio::buffer(buf), useTuple);
        std::vector<TmuxControlEvent> events;
        if (ec) {
            if (auto last = reader.finish()) events.push_back(std::move(*last));
            going = false;
        } else {
            events = reader.feed(std::string_view(buf.data(), n));
        }
        for (const TmuxControlEvent& ev : events) {
            if (auto exitReason = stream.handle(ev)) {
                // tmux exits without a reason when the command it was started
                // with failed; what it said about that is the reason then.
                if (exitReason->empty()) *exitReason = reader.lastForeignError();
                reason = std::move(exitReason);
                going = false;
                break;
            }
        }
        if (!co_await stream.flush()) co_return;
    }
    co_await endPtyChunks(queue);
}

// The first 4 KiB of what ssh and tmux say on their error output; `done`
// ends with it.
asio::awaitable<void> collectErrorOutput(asio::posix::stream_descriptor& err, std::string& kept,
                                         StreamContext& done) {
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await err.async_read_some(asio::buffer(buf), useTuple);
        if (ec) break;
        if (kept.size() < errorOutputKept) kept.append(buf, std::min(n, errorOutputKept - kept.size()));
    }
    done.cancel();
}

asio::awaitable<void> readClientMessages(PtyWebSocket& ws, TmuxControlStream& stream, PtyFlowControl& flow) {
    beast::flat_buffer in;
    for (;;) {
        in.clear();
        auto [ec, n] = co_await ws.async_read(in, useTuple);
        if (ec) co_return;
        std::string_view text(static_cast<const char*>(in.data().data()), in.size());
        auto msg = gatewayapi::decodePtyClientMessage(text);
        if (!msg) continue;
        if (msg->type == "input") {
            stream.sendInput(msg->data);
        } else if (msg->type == "resize") {
            const int cols = clientSize(msg->cols, maxCols);
            const int rows = clientSize(msg->rows, maxRows);
            if (cols > 0 && rows > 0) {
                stream.setClientSize(cols, rows);
                stream.applySize();
            }
        } else if (msg->type == "select") {
            if (validTmuxPaneName(msg->pane)) stream.selectPane(msg->pane);
        } else if (msg->type == "ack") {
            if (msg->bytes >= 0) flow.ack(msg->bytes);
        }
    }
}

asio::awaitable<void> answerError(Exchange& ex, http::status status, std::string_view message) {
    co_await writeJson(ex, status, errorBody(message));
}

}  // namespace

asio::awaitable<void> handleTmuxControl(Exchange& ex, HostRegistry& hosts, PtyStreamPool& ptyStreams, std::string host,
                                        std::vector<std::string> serverArgs, std::string muxSession,
                                        std::string pane) {
    if (!validTmuxPaneName(pane)) {
        co_await answerError(ex, http::status::bad_request, "invalid pane");
        co_return;
    }
    std::vector<std::string> tmuxArgs = std::move(serverArgs);
    tmuxArgs.insert(tmuxArgs.end(), {"-u", "-C", "attach"});
    if (!muxSession.empty()) tmuxArgs.insert(tmuxArgs.end(), {"-t", muxSession});
    if (!hosts.entry(host)) {
        co_await answerError(ex, http::status::bad_request, "invalid ssh host " + host);
        co_return;
    }
    RemoteMuxBinary binary = co_await resolveRemoteMuxBinary(hosts, host, "tmux");
    std::vector<std::string> words = binary.path.empty() ? remoteProgramCommand("tmux", tmuxArgs)
                                                         : remoteMuxCommand(binary.path, binary.os, tmuxArgs);
    // No remote terminal: tmux speaks its line protocol over plain pipes,
    // which the shared connection serves without blocking the others.
    std::vector<std::string> args = sshArgs(host, hosts.controlDir(), {"-T"});
    args.insert(args.end(), words.begin(), words.end());

    if (!ptyStreams.acquire(host)) {
        co_await answerError(ex, http::status::too_many_requests, "too many pty streams for this host");
        co_return;
    }
    PtyStreamSlot slot(ptyStreams, host);

    const int askedCols = clientSize(queryNumber(ex.query("cols")), maxCols);
    const int askedRows = clientSize(queryNumber(ex.query("rows")), maxRows);

    ex.keepAlive = false;
    beast::get_lowest_layer(ex.stream).expires_never();
    PtyWebSocket ws(std::move(ex.stream));
    if (co_await acceptPtyWebSocket(ex, ws)) co_return;

    auto exec = ws.get_executor();
    StreamTasks tasks(exec);
    PtyCloseWatch closeWatch(ws, tasks);
    leaveClosingToWatch(ws, closeWatch);

    SpawnOptions spawn;
    spawn.program = "ssh";
    spawn.args = args;
    spawn.env = withUtf8Locale(muxClientEnv());
    spawn.in = StdioMode::pipe;
    spawn.out = StdioMode::pipe;
    spawn.err = StdioMode::pipe;
    std::error_code startError;
    auto child = spawnProcess(spawn, startError);
    if (!child) {
        log::warn("gateway pty: tmux control start failed", {{"host", host}, {"err", startError.message()}});
        const websocket::close_reason failed(websocket::close_code::internal_error, "tmux control start failed");
        co_await closePtyWebSocket(ws, failed, closeWatch);
        co_await tasks.join();
        co_return;
    }
    const std::string pid = std::to_string(child->pid());
    log::info("gateway pty: tmux control attached",
              {{"pane", pane}, {"muxSession", muxSession}, {"host", host}, {"pid", pid}});

    asio::posix::stream_descriptor toTmux(exec, child->stdinFd.release());
    asio::posix::stream_descriptor fromTmux(exec, child->stdoutFd.release());
    asio::posix::stream_descriptor tmuxErrors(exec, child->stderrFd.release());

    StreamContext ctx(exec);
    StreamContext writerDone(exec);
    StreamContext exited(exec);
    StreamContext errorsRead(exec);
    PtyFlowControl flow(exec);
    PtyChunkQueue queue(exec, ptyChunkQueueCapacity);
    closePtyChunksOnCancel(ctx, queue);
    TmuxControlStream stream(exec, ctx, queue);
    stream.setClientSize(askedCols, askedRows);
    std::optional<std::string> exitReason;
    std::string errorOutput;

    tasks.spawn([](Process& p, StreamContext& done) -> asio::awaitable<void> {
        co_await reapChild(p);
        done.cancel();
    }(*child, exited));
    tasks.spawn(collectErrorOutput(tmuxErrors, errorOutput, errorsRead));
    tasks.spawn(stream.writeCommands(toTmux));
    tasks.spawn(readTmuxOutput(fromTmux, stream, queue, exitReason));
    tasks.spawn([](StreamContext& c, PtyWebSocket& w, PtyChunkQueue& q, PtyFlowControl& f,
                   StreamContext& done) -> asio::awaitable<void> {
        co_await writePtyChunks(c, w, q, f);
        c.cancel();
        done.cancel();
    }(ctx, ws, queue, flow, writerDone));
    // Once everything queued has gone out, the client gets the close frame,
    // with tmux's reason, or what ssh or tmux said when they have ended.
    // Their output ends a moment before their exit is seen; that moment is
    // waited for (briefly), or the error text would depend on the race.
    tasks.spawn([](StreamContext& c, StreamContext& writer, StreamContext& gone, StreamContext& errorsDone,
                   PtyWebSocket& w, PtyCloseWatch& watch, const std::optional<std::string>& reason,
                   const std::string& errors) -> asio::awaitable<void> {
        co_await c.wait();
        co_await writer.wait();
        std::string text = reason.value_or("");
        if (text.empty()) {
            asio::steady_timer bound(w.get_executor(), exitSettleTime);
            co_await (bound.async_wait(useTuple) || errorsDone.wait());
            if (errorsDone.cancelled()) co_await (bound.async_wait(useTuple) || gone.wait());
            if (gone.cancelled()) text = errors;
        }
        const websocket::close_reason close(websocket::close_code::normal, truncateCloseReason(text));
        co_await closePtyWebSocket(w, close, watch);
    }(ctx, writerDone, exited, errorsRead, ws, closeWatch, exitReason, errorOutput));

    stream.selectPane(pane);
    co_await readClientMessages(ws, stream, flow);
    ctx.cancel();

    // tmux detaches when its input ends; a client that does not is killed.
    {
        error_code ignored;
        toTmux.close(ignored);
    }
    asio::steady_timer grace(exec, inputCloseGrace);
    co_await (grace.async_wait(useTuple) || exited.wait());
    if (!exited.cancelled()) {
        child->signal(SIGKILL);
        co_await exited.wait();
    }
    log::info("gateway pty: tmux control detached", {{"pid", pid}});
    {
        error_code ignored;
        fromTmux.close(ignored);
        tmuxErrors.close(ignored);
    }
    co_await tasks.join();
}

}  // namespace zembu::bridge
