// One pane of a live tmux session, through a tmux client in control mode on
// the host: the pane is replayed on selection, then its output is forwarded
// and the client's keys are sent to it.
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "exchange/log.hpp"
#include "gatewayapi/json_encode.hpp"
#include "gatewayapi/wire.hpp"
#include "terminal/panes/control_stream.hpp"
#include "terminal/protocol/pane_replay.hpp"
#include "terminal/panes/pane_stream.hpp"
#include "terminal/protocol/tmux_control.hpp"
#include "terminal/stream/output_queue.hpp"

namespace zembu::bridge {

namespace {

constexpr std::size_t outputReadSize = 16384;

// The state of one stream. Everything runs on the stream's strand: the tmux
// reader is the only caller of handle() (and so of the reply handlers), the
// client reader and the handlers write commands, which reach tmux in the
// order they were made, so replies pair with `pending_`.
class TmuxControlStream {
public:
    using ReplyHandler = std::function<void(const TmuxControlEvent&)>;

    TmuxControlStream(ControlInput& input, PtyChunkQueue& out) : input_(input), out_(out) {}

    // Queues a command line with one handler (possibly empty) for each
    // command it holds.
    void command(const std::string& text, std::vector<ReplyHandler> handlers) {
        for (auto& h : handlers) pending_.push_back(std::move(h));
        input_.write(text);
        input_.write("\n");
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
                // Commands wait until tmux reports the session it attached
                // to: tmux 3.3a's server can crash on commands from a control
                // client that is still attaching.
                session_ = ev.session;
                input_.open();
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
    // What comes before the first pane is live waits for it: typed right
    // after the stream opened, it was lost.
    void sendInput(const std::string& bytes) {
        if (bytes.empty()) return;
        if (livePane_.empty()) {
            if (heldInput_.size() + bytes.size() <= maxHeldInput) heldInput_ += bytes;
            return;
        }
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
        if (!heldInput_.empty()) sendInput(std::exchange(heldInput_, {}));
    }

    ControlInput& input_;
    PtyChunkQueue& out_;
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
    static constexpr std::size_t maxHeldInput = 256 * 1024;
    std::string heldInput_;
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

class TmuxPaneProtocol final : public ControlProtocol {
public:
    TmuxPaneProtocol(std::string host, std::string muxSession, std::string pane, int cols, int rows)
        : host_(std::move(host)), muxSession_(std::move(muxSession)), pane_(std::move(pane)), cols_(cols), rows_(rows) {}

    std::string_view name() const override { return "tmux control"; }
    void started(const std::string& pid) override {
        log::info("gateway pty: tmux control attached",
                  {{"pane", pane_}, {"muxSession", muxSession_}, {"host", host_}, {"pid", pid}});
    }
    void released(const std::string& pid) override { log::info("gateway pty: tmux control detached", {{"pid", pid}}); }

    void start(ControlSession& s) override {
        stream_.emplace(s.input, s.queue);
        stream_->setClientSize(cols_, rows_);
        s.tasks.spawn(readTmuxOutput(s.output, *stream_, s.queue, s.reason));
        stream_->selectPane(pane_);
    }
    asio::awaitable<void> readClient(ControlSession& s) override {
        TmuxControlStream& stream = *stream_;
        co_await readClientMessages(s.ws, [&stream, &s](const gatewayapi::PtyClientMessage& msg) {
            if (msg.type == "input") {
                stream.sendInput(msg.data);
            } else if (msg.type == "resize") {
                const int cols = clientSize(msg.cols, maxClientCols);
                const int rows = clientSize(msg.rows, maxClientRows);
                if (cols > 0 && rows > 0) {
                    stream.setClientSize(cols, rows);
                    stream.applySize();
                }
            } else if (msg.type == "select") {
                if (validTmuxPaneName(msg.pane)) stream.selectPane(msg.pane);
            } else if (msg.type == "ack") {
                if (msg.bytes >= 0) s.flow.ack(msg.bytes);
            } else if (msg.type == "ping") {
                answerPing(s.queue);
            }
        });
    }

private:
    std::string host_, muxSession_, pane_;
    int cols_, rows_;
    std::optional<TmuxControlStream> stream_;
};

}  // namespace

std::vector<std::string> tmuxPaneArgs(std::vector<std::string> serverArgs, const PaneRequest& request) {
    std::vector<std::string> args = std::move(serverArgs);
    args.insert(args.end(), {"-u", "-C", "attach"});
    if (!request.muxSession.empty()) args.insert(args.end(), {"-t", request.muxSession});
    return args;
}

asio::awaitable<void> runTmuxPaneStream(Exchange& ex, PtyStreamPool& ptyStreams, const std::string& poolKey,
                                        ControlCommand command, PaneRequest request) {
    TmuxPaneProtocol protocol(poolKey, request.muxSession, request.pane, request.cols, request.rows);
    co_await runControlStream(ex, ptyStreams, poolKey, std::move(command), protocol);
}

asio::awaitable<void> handleTmuxControl(Exchange& ex, HostRegistry& hosts, PtyStreamPool& ptyStreams, std::string host,
                                        std::vector<std::string> serverArgs, PaneRequest request) {
    if (!validTmuxPaneName(request.pane)) {
        co_await writeError(ex, http::status::bad_request, "invalid pane");
        co_return;
    }
    if (!hosts.entry(host)) {
        co_await writeError(ex, http::status::bad_request, "invalid ssh host " + host);
        co_return;
    }
    ControlCommand command =
        co_await controlSshCommand(hosts, host, "tmux", tmuxPaneArgs(std::move(serverArgs), request));
    co_await runTmuxPaneStream(ex, ptyStreams, host, std::move(command), std::move(request));
}

}  // namespace zembu::bridge
