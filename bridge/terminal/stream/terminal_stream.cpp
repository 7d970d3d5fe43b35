#include "terminal/stream/terminal_stream.hpp"

#include <sys/socket.h>
#include <termios.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <sstream>

#include "exchange/child_exit.hpp"
#include "exchange/log.hpp"
#include "gatewayapi/wire.hpp"
#include "hostaccess/remote_command.hpp"
#include "terminal/protocol/client_size.hpp"
#include "terminal/protocol/mux_command.hpp"
#include "terminal/stream/output_writer.hpp"
#include "terminal/stream/pseudo_terminal.hpp"
#include "terminal/stream/stream_context.hpp"
#include "terminal/stream/stream_end.hpp"
#include "terminal/stream/stream_socket.hpp"

namespace zembu::bridge {

namespace {

using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr int initialCols = 120;
constexpr int initialRows = 32;
constexpr std::size_t readChunkSize = 16384;
// Input messages waiting for the terminal; beyond this the client is held back.
constexpr std::size_t inputQueueCapacity = 16;
// Largest single write of queued input to the terminal.
constexpr std::size_t inputWriteMax = 256 << 10;
// How often the terminal's mode is looked at until ssh has made it raw.
constexpr std::chrono::milliseconds rawModeCheckInterval{10};
// A tmux command beside the attach (over ssh: through the host's shared
// connection, or a new login) that has not ended by then is killed.
constexpr std::chrono::seconds sideCommandDeadline{15};

// A scroll of the session's history waiting for the terminal writer. Until
// the writer takes it, scrolls that follow with no input between add to it.
struct ScrollRequest {
    std::int64_t lines = 0;
    bool taken = false;
};

// Client input on its way to the terminal: bytes, or a scroll.
struct TerminalInput {
    std::string data;
    std::shared_ptr<ScrollRequest> scroll;
};
using PtyInputQueue = asio::experimental::channel<void(error_code, TerminalInput)>;

// Runs a short command beside the stream (no input, its output dropped) to
// its end, killed at sideCommandDeadline; `running` holds it meanwhile, for
// the stream's end to kill. False when it could not start.
asio::awaitable<bool> runSideCommand(SpawnOptions options, std::shared_ptr<Process>& running) {
    options.in = StdioMode::null;
    options.out = StdioMode::null;
    options.err = StdioMode::null;
    std::error_code ec;
    auto started = spawnProcess(options, ec);
    if (!started) {
        log::warn("gateway pty: side command not started", {{"program", options.program}, {"err", ec.message()}});
        co_return false;
    }
    // Shared with the deadline's handler, which may run after this frame is gone.
    running = std::make_shared<Process>(std::move(*started));
    asio::steady_timer deadline(co_await asio::this_coro::executor, sideCommandDeadline);
    deadline.async_wait([child = running](error_code e) {
        if (!e) child->signal(SIGKILL);
    });
    co_await reapChild(*running);
    deadline.cancel();
    running.reset();
    co_return true;
}

// Runs tmux commands for the stream's session, one at a time. Their output
// and their failures are not the stream's concern: scrolling down a pane in
// no mode fails and changes nothing.
class TmuxSide {
public:
    TmuxSide(StreamContext& ctx, std::optional<TmuxSideCommands> commands)
        : ctx_(ctx), commands_(std::move(commands)) {
        // A command still running when the stream ends goes with it.
        ctx.onCancel([this] {
            if (running_) running_->signal(SIGKILL);
        });
    }
    bool available() const { return commands_.has_value(); }

    asio::awaitable<void> scroll(std::int64_t lines) {
        if (commands_) co_await run(tmuxScrollArgs(commands_->serverArgs, commands_->session, lines));
    }
    asio::awaitable<void> leaveCopyMode() {
        if (commands_) co_await run(tmuxLeaveCopyModeArgs(commands_->serverArgs, commands_->session));
    }

private:
    asio::awaitable<void> run(std::vector<std::string> args) {
        if (args.empty() || ctx_.cancelled()) co_return;
        if (std::optional<SpawnOptions> options = commands_->command(args)) co_await runSideCommand(*options, running_);
    }

    StreamContext& ctx_;
    std::optional<TmuxSideCommands> commands_;
    std::shared_ptr<Process> running_;
};

// Takes the remote terminal's name out of the first output of a terminal
// over a socket (OSC remoteTtyMarker NAME BEL). What comes before it passes;
// a name that never comes within the first 64 KiB is given up on.
class TtyMarkerFilter {
public:
    // The bytes to pass on; `tty` is set once the name has come.
    std::string feed(std::string_view in, std::optional<std::string>& tty) {
        if (done_) return std::string(in);
        seen_ += in.size();
        std::string buf = std::move(held_);
        held_.clear();
        buf.append(in);
        const std::string start = "\x1b]" + std::string(remoteTtyMarker);
        const std::size_t at = buf.find(start);
        if (at != std::string::npos) {
            const std::size_t bell = buf.find('\a', at);
            if (bell != std::string::npos) {
                tty = buf.substr(at + start.size(), bell - at - start.size());
                done_ = true;
                return buf.substr(0, at) + buf.substr(bell + 1);
            }
            if (buf.size() - at > 512 || seen_ > searchLimit) {
                done_ = true;
                return buf;
            }
            held_ = buf.substr(at);
            return buf.substr(0, at);
        }
        if (seen_ > searchLimit) {
            done_ = true;
            return buf;
        }
        // A marker cut between two reads: hold back what may begin it.
        for (std::size_t keep = std::min(start.size() - 1, buf.size()); keep > 0; --keep) {
            if (std::string_view(buf).substr(buf.size() - keep) == std::string_view(start).substr(0, keep)) {
                held_ = buf.substr(buf.size() - keep);
                buf.resize(buf.size() - keep);
                break;
            }
        }
        return buf;
    }
    // Whether the name has come or been given up on.
    bool done() const { return done_; }
    // Bytes held back when the output ends.
    std::string rest() {
        done_ = true;
        return std::exchange(held_, {});
    }

private:
    static constexpr std::size_t searchLimit = 64 * 1024;
    std::string held_;
    std::size_t seen_ = 0;
    bool done_ = false;
};

// Sets the size of the remote terminal of a terminal over a socket, one
// command at a time; sizes asked for meanwhile go together as the last one.
class RemoteSize {
public:
    RemoteSize(asio::any_io_executor ex, StreamContext& ctx, StreamTasks& tasks, std::optional<SocketTerminal> terminal)
        : ctx_(ctx),
          tasks_(tasks),
          terminal_(std::move(terminal)),
          readyWait_(ex, asio::steady_timer::time_point::max()) {
        ctx.onCancel([this] {
            if (running_) running_->signal(SIGKILL);
            readyWait_.cancel();
        });
    }
    bool available() const { return terminal_.has_value(); }

    // The far end has set its terminal's modes (its name comes after), or
    // never will: input may go. Before that its terminal neither echoes
    // nor reads lines as the program will expect.
    void ready() {
        ready_ = true;
        readyWait_.cancel();
    }
    asio::awaitable<bool> waitReady() {
        while (!ready_ && !ctx_.cancelled()) co_await readyWait_.async_wait(useTuple);
        co_return !ctx_.cancelled();
    }

    void learnTty(std::string tty) {
        // Only a name of the usual form goes into a command.
        static const std::string prefix = "/dev/pts/";
        if (!tty.starts_with(prefix) || tty.size() == prefix.size() || tty.size() > 20) return;
        for (char c : tty.substr(prefix.size()))
            if (c < '0' || c > '9') return;
        tty_ = std::move(tty);
        kick();
    }
    void request(int cols, int rows) {
        if (cols == cols_ && rows == rows_ && !wanted_) return;
        wantCols_ = cols;
        wantRows_ = rows;
        wanted_ = true;
        kick();
    }
    void startedAt(int cols, int rows) {
        cols_ = cols;
        rows_ = rows;
    }

private:
    void kick() {
        if (busy_ || tty_.empty() || !wanted_ || ctx_.cancelled()) return;
        busy_ = true;
        tasks_.spawn(run());
    }
    asio::awaitable<void> run() {
        while (wanted_ && !ctx_.cancelled()) {
            wanted_ = false;
            const int cols = wantCols_, rows = wantRows_;
            if (cols == cols_ && rows == rows_) continue;
            std::optional<SpawnOptions> options = terminal_->resize(tty_, cols, rows);
            if (!options || !co_await runSideCommand(*options, running_)) break;
            cols_ = cols;
            rows_ = rows;
        }
        busy_ = false;
    }

    StreamContext& ctx_;
    StreamTasks& tasks_;
    std::optional<SocketTerminal> terminal_;
    std::string tty_;
    int cols_ = 0, rows_ = 0;
    int wantCols_ = 0, wantRows_ = 0;
    bool wanted_ = false;
    bool busy_ = false;
    std::shared_ptr<Process> running_;
    bool ready_ = false;
    asio::steady_timer readyWait_;
};

// What the program left behind: its last words, and whether it went away
// (the terminal's end) rather than the client.
struct ProgramEnd {
    OutputTail tail;
    bool ended = false;
};

asio::awaitable<void> readPtyOutput(asio::posix::stream_descriptor& master, PtyChunkQueue& queue, ProgramEnd& end,
                                    RemoteSize& size) {
    std::optional<TtyMarkerFilter> marker;
    if (size.available()) marker.emplace();
    std::string buf(readChunkSize, '\0');
    error_code ignored;
    master.non_blocking(true, ignored);
    for (;;) {
        auto [ec, n] = co_await master.async_read_some(asio::buffer(buf), useTuple);
        // EIO once every holder of the terminal's other side is gone.
        if (ec) break;
        // The terminal hands out a few KiB per read; taking what is already
        // there without waiting makes fewer, fuller chunks for a busy
        // terminal and costs one failed read for a single keystroke.
        while (n < buf.size()) {
            error_code more;
            std::size_t m = master.read_some(asio::buffer(buf.data() + n, buf.size() - n), more);
            if (more) break;  // nothing ready (or the end, which the next wait reports)
            n += m;
        }
        std::string chunk = buf.substr(0, n);
        if (marker) {
            std::optional<std::string> tty;
            chunk = marker->feed(chunk, tty);
            if (tty) size.learnTty(std::move(*tty));
            if (marker->done()) size.ready();
            if (chunk.empty()) continue;
        }
        end.tail.add(chunk);
        if (!co_await sendPtyChunk(queue, std::move(chunk))) co_return;
    }
    if (marker) {
        size.ready();
        if (std::string rest = marker->rest(); !rest.empty()) {
            end.tail.add(rest);
            if (!co_await sendPtyChunk(queue, std::move(rest))) co_return;
        }
    }
    end.ended = true;
    co_await endPtyChunks(queue);
}

// Input waits until the child (ssh, or a local multiplexer client) has put
// the terminal in raw mode: before that the
// line discipline would echo it, cut long lines, and act on ^C or ^D itself.
asio::awaitable<bool> waitForRawMode(StreamContext& ctx, asio::posix::stream_descriptor& master) {
    asio::steady_timer pause(master.get_executor());
    for (;;) {
        if (ctx.cancelled()) co_return false;
        termios mode{};
        if (::tcgetattr(master.native_handle(), &mode) != 0) co_return false;
        if ((mode.c_lflag & ICANON) == 0) co_return true;
        pause.expires_after(rawModeCheckInterval);
        co_await pause.async_wait(useTuple);
    }
}

// Writes client input to the terminal, joining what has queued up meanwhile
// into one write, and runs the scrolls in their turn among it. Runs apart
// from the reading of client messages, so that a terminal that takes no
// input (a program that does not read) holds back neither acknowledgements
// nor the notice of a client that has gone.
asio::awaitable<void> writeTerminalInput(StreamContext& ctx, asio::posix::stream_descriptor& master,
                                         PtyInputQueue& queue, TmuxSide& tmux, RemoteSize& remote) {
    const bool overSocket = remote.available();
    bool raw = false;
    // After a scroll back the pane may still be in copy mode, which would
    // take typed keys as its own commands.
    bool mayBeInCopyMode = false;
    std::optional<TerminalInput> next;
    std::string pending;
    for (;;) {
        TerminalInput item;
        if (next) {
            item = std::move(*next);
            next.reset();
        } else {
            auto [ec, first] = co_await queue.async_receive(useTuple);
            if (ec) co_return;
            item = std::move(first);
        }
        if (item.scroll) {
            item.scroll->taken = true;
            const std::int64_t lines = item.scroll->lines;
            co_await tmux.scroll(lines);
            if (lines < 0) mayBeInCopyMode = true;
            continue;
        }
        pending = std::move(item.data);
        while (pending.size() < inputWriteMax && !next &&
               queue.try_receive([&](error_code, TerminalInput more) {
                   if (more.scroll) next = std::move(more);
                   else pending += more.data;
               })) {
        }
        if (!raw) {
            // Over a socket there is no line discipline on this side; the
            // far end's terminal is ready once it says so.
            raw = overSocket ? co_await remote.waitReady() : co_await waitForRawMode(ctx, master);
            if (!raw) co_return;
        }
        if (mayBeInCopyMode) {
            co_await tmux.leaveCopyMode();
            mayBeInCopyMode = false;
        }
        auto [wec, n] = co_await asio::async_write(master, asio::buffer(pending), useTuple);
        if (wec) {
            ctx.cancel();
            co_return;
        }
    }
}

struct TerminalSession {
    PtyWebSocket& ws;
    asio::posix::stream_descriptor& master;
    PtyFlowControl& flow;
    PtyInputQueue& input;
    PtyChunkQueue& output;
    TmuxSide& tmux;
    RemoteSize& remoteSize;
    // The last scroll queued, while nothing has been queued after it.
    std::shared_ptr<ScrollRequest> lastScroll;
};

// Queues input for the terminal writer; false once the stream is over. While
// the queue is full no more client messages are read (the client is held
// back), but its socket is watched so that its leaving ends the stream.
asio::awaitable<bool> queueInput(TerminalSession& s, TerminalInput data) {
    if (s.input.try_send(error_code{}, std::move(data))) co_return true;
    auto done = co_await (s.input.async_send(error_code{}, std::move(data), useTuple) || clientGone(s.ws));
    if (done.index() == 1) co_return false;
    auto [ec] = std::get<0>(done);
    co_return !ec;
}

asio::awaitable<void> runInputLoop(TerminalSession s) {
    beast::flat_buffer in;
    for (;;) {
        in.clear();
        auto [ec, n] = co_await s.ws.async_read(in, useTuple);
        if (ec) co_return;
        std::string_view text(static_cast<const char*>(in.data().data()), in.size());
        auto msg = gatewayapi::decodePtyClientMessage(text);
        if (!msg) continue;
        if (msg->type == "input") {
            if (msg->data.empty()) continue;
            s.lastScroll.reset();
            if (!co_await queueInput(s, {std::move(msg->data), nullptr})) co_return;
        } else if (msg->type == "scroll") {
            // Not a tmux session, or no non-zero count: nothing to do.
            if (!s.tmux.available() || msg->lines == 0) continue;
            const std::int64_t lines = clampTmuxScroll(msg->lines);
            if (s.lastScroll && !s.lastScroll->taken) {
                s.lastScroll->lines = clampTmuxScroll(s.lastScroll->lines + lines);
                continue;
            }
            s.lastScroll = std::make_shared<ScrollRequest>(ScrollRequest{lines, false});
            if (!co_await queueInput(s, {{}, s.lastScroll})) co_return;
        } else if (msg->type == "resize") {
            const int cols = clientSize(msg->cols, maxClientCols);
            const int rows = clientSize(msg->rows, maxClientRows);
            if (cols <= 0 || rows <= 0) continue;
            if (s.remoteSize.available()) s.remoteSize.request(cols, rows);
            else resizePseudoTerminal(s.master.native_handle(), cols, rows);
        } else if (msg->type == "ack") {
            if (msg->bytes >= 0) s.flow.ack(msg->bytes);
        } else if (msg->type == "ping") {
            answerPing(s.output);
        }
    }
}

}  // namespace

asio::awaitable<void> runTerminalStream(Exchange& ex, PtyStreamPool& ptyStreams, const std::string& poolKey,
                                        TerminalChild terminal) {
    const std::string& host = poolKey;
    const std::string& mux = terminal.mux;
    const std::string& session = terminal.muxSession;
    if (!ptyStreams.acquire(host)) {
        co_await writeError(ex, http::status::too_many_requests, "too many pty streams for this host");
        co_return;
    }
    // Declared before everything of the stream, so the slot goes back last.
    PtyStreamSlot slot(ptyStreams, host);

    PtyStreamSocket client(ex);
    if (!co_await client.accept(ex)) co_return;
    PtyWebSocket& ws = client.ws;
    StreamTasks& tasks = client.tasks;
    PtyCloseWatch& closeWatch = client.closeWatch;
    auto exec = ws.get_executor();

    const websocket::close_reason startFailed(websocket::close_code::internal_error, "pty start failed");
    if (!terminal.refusal.empty()) {
        // Shown as the terminal's last words; the reason tells a refusal
        // that would repeat from a link that may come back.
        std::string shown = "\r\n";
        for (char c : terminal.refusal) {
            if (c == '\n') shown += '\r';
            shown += c;
        }
        shown += "\r\n";
        ws.binary(true);
        co_await ws.async_write(asio::buffer(shown), useTuple);
        const std::string reason = terminalEndReason(255, terminal.refusal);
        co_await closePtyWebSocket(ws, websocket::close_reason(websocket::close_code::normal, reason), closeWatch);
        co_await tasks.join();
        co_return;
    }
    const int startCols = terminal.cols > 0 ? terminal.cols : initialCols;
    const int startRows = terminal.rows > 0 ? terminal.rows : initialRows;
    std::error_code startError;
    UniqueFd ours;
    std::optional<Process> child;
    if (terminal.overSocket) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            startError = std::error_code(errno, std::generic_category());
        } else {
            ours = UniqueFd(pair[0]);
            UniqueFd theirs(pair[1]);
            SpawnOptions o{.program = terminal.program, .args = terminal.args, .env = terminal.env};
            o.stdioFd = theirs.get();
            child = spawnProcess(o, startError);
        }
    } else if (auto pty = openPseudoTerminal(startCols, startRows, startError)) {
        child = startOnPseudoTerminal(*pty, terminal.program, terminal.args, terminal.env, startError);
        if (child) ours = std::move(pty->master);
    }
    if (!child) {
        log::warn("gateway pty: pty start failed", {{"host", host}, {"err", startError.message()}});
        co_await closePtyWebSocket(ws, startFailed, closeWatch);
        co_await tasks.join();
        co_return;
    }
    const std::string pid = std::to_string(child->pid());
    log::info("gateway pty: client attached", {{"mux", mux}, {"muxSession", session}, {"pid", pid}});

    asio::posix::stream_descriptor master(exec, ours.release());
    StreamContext ctx(exec);
    PtyFlowControl flow(exec);
    PtyChunkQueue queue(exec, ptyChunkQueueCapacity);
    PtyInputQueue input(exec, inputQueueCapacity);

    closePtyChunksOnCancel(ctx, queue);
    ctx.onCancel([&input] {
        input.cancel();
        input.close();
    });
    // Ends a terminal write that nobody reads any more.
    ctx.onCancel([&master] {
        error_code ignored;
        master.cancel(ignored);
    });
    ProgramEnd programEnd;
    TmuxSide tmux(ctx, std::move(terminal.tmux));
    RemoteSize remoteSize(exec, ctx, tasks, std::move(terminal.overSocket));
    remoteSize.startedAt(startCols, startRows);
    tasks.spawn(readPtyOutput(master, queue, programEnd, remoteSize));
    tasks.spawn(writeTerminalInput(ctx, master, input, tmux, remoteSize));
    tasks.spawn([](StreamContext& c, PtyWebSocket& w, PtyChunkQueue& q, PtyFlowControl& f) -> asio::awaitable<void> {
        co_await writePtyChunks(c, w, q, f);
        c.cancel();
    }(ctx, ws, queue, flow));
    // Whoever ends the stream, the client gets a close frame after all the
    // output, and the input loop's pending read ends with it. A program that
    // ended says why in the reason, so a client can tell an end from a drop.
    tasks.spawn([](StreamContext& c, PtyWebSocket& w, PtyCloseWatch& watch, ProgramEnd& end,
                   Process& program) -> asio::awaitable<void> {
        co_await c.wait();
        std::string reason;
        if (end.ended) reason = terminalEndReason(exitCodeOf(co_await reapChild(program)), end.tail.text());
        co_await closePtyWebSocket(w, websocket::close_reason(websocket::close_code::normal, reason), watch);
    }(ctx, ws, closeWatch, programEnd, *child));

    co_await runInputLoop({ws, master, flow, input, queue, tmux, remoteSize, nullptr});

    ctx.cancel();
    {
        error_code ignored;
        master.close(ignored);
    }
    child->signal(SIGKILL);
    co_await reapChild(*child);
    log::info("gateway pty: client detached", {{"mux", mux}, {"pid", pid}});
    co_await tasks.join();
}

}  // namespace zembu::bridge
