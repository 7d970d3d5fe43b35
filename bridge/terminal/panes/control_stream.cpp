/*
 * Runs a multiplexer's control command as a child process and bridges its pipes to a client's
 * WebSocket. runControlStream takes a pool slot, accepts the socket, spawns the command and starts
 * tasks for reaping, error output, input, output and the close frame, while the protocol object
 * reads the client. The tasks share one StreamContext for the stream's life. Teardown keeps a
 * fixed order: cancel, close the child's input, wait or kill, close its output pipes, join the
 * tasks.
 */
#include "terminal/panes/control_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <csignal>

#include "exchange/child_exit.hpp"
#include "exchange/log.hpp"
#include "hostaccess/remote_command.hpp"
#include "hostaccess/remote_daemon.hpp"
#include "hostaccess/ssh_prompt_env.hpp"
#include "hostaccess/ssh_target.hpp"
#include "terminal/protocol/mux_client_env.hpp"
#include "terminal/panes/pane_stream.hpp"

namespace zembu::bridge {

namespace {

using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t errorOutputKept = 4096;
// Time the command gets between the closing of its input and SIGKILL.
constexpr std::chrono::seconds inputCloseGrace{2};
constexpr std::chrono::seconds exitSettleTime{1};

// The first 4 KiB of what ssh and the command say on their error output;
// `done` ends with it.
asio::awaitable<void> collectErrorOutput(asio::posix::stream_descriptor& err, std::string& kept,
                                         StreamContext& done) {
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await err.async_read_some(asio::buffer(buf), useTuple);
        if (ec) break;
        // Reading goes on past the limit, since a child blocked on a full pipe might never exit.
        // With 4000 bytes kept and 500 read, 96 are added.
        if (kept.size() < errorOutputKept) kept.append(buf, std::min(n, errorOutputKept - kept.size()));
    }
    done.cancel();
}

}  // namespace

std::vector<std::string> controlCommandEnv(std::vector<std::string> extra) {
    std::vector<std::string> env = withUtf8Locale(muxClientEnv());
    env.insert(env.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    return env;
}

asio::awaitable<ControlCommand> controlSshCommand(HostRegistry& hosts, const std::string& host,
                                                  const std::string& program, const std::vector<std::string>& args) {
    RemoteMuxBinary binary = co_await resolveRemoteMuxBinary(hosts, host, program);
    if (auto entry = hosts.entry(host)) co_await entry->ensureMaster();
    std::vector<std::string> words = binary.path.empty() ? remoteProgramCommand(program, args)
                                                         : remoteMuxCommand(binary.path, binary.os, args);
    std::vector<std::string> out = sshArgs(host, hosts.controlDir(), {"-T"});
    out.insert(out.end(), words.begin(), words.end());
    co_return ControlCommand{"ssh", std::move(out), withSshPromptEnv(controlCommandEnv(), host)};
}

asio::awaitable<void> readClientMessages(PtyWebSocket& ws,
                                         const std::function<void(const gatewayapi::PtyClientMessage&)>& handle) {
    beast::flat_buffer in;
    for (;;) {
        in.clear();
        auto [ec, n] = co_await ws.async_read(in, useTuple);
        if (ec) co_return;
        std::string_view text(static_cast<const char*>(in.data().data()), in.size());
        if (auto msg = gatewayapi::decodePtyClientMessage(text)) handle(*msg);
    }
}

ControlInput::ControlInput(asio::any_io_executor ex, StreamContext& ctx) : ctx_(ctx), wake_(ex, 1) {
    // Wakes run() if it is waiting, so that it can end. The handler holds this, so the object must
    // still exist when ctx is cancelled.
    ctx_.onCancel([this] {
        wake_.cancel();
        wake_.close();
    });
}

void ControlInput::write(std::string_view text) {
    pending_ += text;
    // The channel holds one wake-up; a try_send that fails on a full channel loses nothing, since
    // run() looks at pending_ and open_ again after each wake.
    wake_.try_send(error_code{});
}

void ControlInput::open() {
    open_ = true;
    wake_.try_send(error_code{});
}

asio::awaitable<void> ControlInput::run(asio::posix::stream_descriptor& input) {
    std::string writing;
    while (!ctx_.cancelled()) {
        if (pending_.empty() || !open_) {
            auto [ec] = co_await wake_.async_receive(useTuple);
            if (ec) co_return;
            continue;
        }
        // Text that arrives during the write goes to pending_, so the buffer being written stays
        // put. The swap hands pending_ the text written last round, hence the clear.
        writing.swap(pending_);
        pending_.clear();
        auto [ec, n] = co_await asio::async_write(input, asio::buffer(writing), useTuple);
        if (ec) {
            ctx_.cancel();
            co_return;
        }
    }
}

asio::awaitable<void> runControlStream(Exchange& ex, PtyStreamPool& ptyStreams, const std::string& poolKey,
                                       ControlCommand command, ControlProtocol& protocol) {
    const std::string& host = poolKey;
    // Checked before the WebSocket handshake, while a plain HTTP error can still be sent.
    if (!ptyStreams.acquire(host)) {
        co_await writeError(ex, http::status::too_many_requests, "too many pty streams for this host");
        co_return;
    }
    PtyStreamSlot slot(ptyStreams, host);
    PtyStreamSocket client(ex);
    if (!co_await client.accept(ex)) co_return;

    auto exec = client.ws.get_executor();
    SpawnOptions spawn;
    spawn.program = std::move(command.program);
    spawn.args = std::move(command.args);
    spawn.env = std::move(command.env);
    spawn.in = StdioMode::pipe;
    spawn.out = StdioMode::pipe;
    spawn.err = StdioMode::pipe;
    std::error_code startError;
    auto child = spawnProcess(spawn, startError);
    if (!child) {
        const std::string failed = std::string(protocol.name()) + " start failed";
        log::warn("gateway pty: " + failed, {{"host", host}, {"err", startError.message()}});
        co_await closePtyWebSocket(client.ws, websocket::close_reason(websocket::close_code::internal_error, failed),
                                   client.closeWatch);
        co_await client.tasks.join();
        co_return;
    }
    const std::string pid = std::to_string(child->pid());
    protocol.started(pid);

    // release() hands each descriptor to its stream, which closes it from then on.
    asio::posix::stream_descriptor toChild(exec, child->stdinFd.release());
    asio::posix::stream_descriptor fromChild(exec, child->stdoutFd.release());
    asio::posix::stream_descriptor childErrors(exec, child->stderrFd.release());

    // Cancelling ctx ends the stream; the other three are only signals, where cancelled means that
    // the writer, the child or the error reader has finished.
    StreamContext ctx(exec);
    StreamContext writerDone(exec);
    StreamContext exited(exec);
    StreamContext errorsRead(exec);
    PtyFlowControl flow(exec);
    PtyChunkQueue queue(exec, ptyChunkQueueCapacity);
    closePtyChunksOnCancel(ctx, queue);
    ControlInput input(exec, ctx);
    std::optional<std::string> reason;
    std::string errorOutput;
    StreamTasks& tasks = client.tasks;
    ControlSession session{exec, tasks, ctx, flow, queue, input, fromChild, client.ws, reason};

    // State is passed as parameters, not captured: the lambda object is gone after this statement,
    // but the coroutine keeps its parameters. The references stay good because the tasks are
    // joined before the locals go.
    tasks.spawn([](Process& p, StreamContext& done) -> asio::awaitable<void> {
        co_await reapChild(p);
        done.cancel();
    }(*child, exited));
    tasks.spawn(collectErrorOutput(childErrors, errorOutput, errorsRead));
    tasks.spawn(input.run(toChild));
    tasks.spawn([](StreamContext& c, PtyWebSocket& w, PtyChunkQueue& q, PtyFlowControl& f,
                   StreamContext& done) -> asio::awaitable<void> {
        co_await writePtyChunks(c, w, q, f);
        // Also reached when the queue has ended and drained, so the end of the command's output
        // ends the stream.
        c.cancel();
        done.cancel();
    }(ctx, client.ws, queue, flow, writerDone));
    // Once everything queued has gone out, the client gets the close frame,
    // with the command's reason, or what ssh or the command said when they
    // have ended. Their output ends a moment before their exit is seen; that
    // moment is waited for (briefly), or the text would depend on the race.
    tasks.spawn([](StreamContext& c, StreamContext& writer, StreamContext& gone, StreamContext& errorsDone,
                   PtyWebSocket& w, PtyCloseWatch& watch, const std::optional<std::string>& said,
                   const std::string& errors) -> asio::awaitable<void> {
        co_await c.wait();
        // The writer must be out of its last write before the close frame goes out on the same
        // socket.
        co_await writer.wait();
        std::string text = said.value_or("");
        if (text.empty()) {
            // One timer bounds both waits: if the error output ends after 0.3 s, 0.7 s is left for
            // the exit. If the exit is not seen by then, the close reason stays empty.
            asio::steady_timer bound(w.get_executor(), exitSettleTime);
            co_await (bound.async_wait(useTuple) || errorsDone.wait());
            if (errorsDone.cancelled()) co_await (bound.async_wait(useTuple) || gone.wait());
            if (gone.cancelled()) text = errors;
        }
        const websocket::close_reason close(websocket::close_code::normal, truncateCloseReason(text));
        co_await closePtyWebSocket(w, close, watch);
    }(ctx, writerDone, exited, errorsRead, client.ws, client.closeWatch, reason, errorOutput));

    protocol.start(session);
    co_await protocol.readClient(session);
    // When the client left first, nothing else may have ended the stream yet; this stops the
    // writer and the input task and lets the close task proceed.
    ctx.cancel();

    // The command ends when its input does; one that does not is killed.
    {
        error_code ignored;
        toChild.close(ignored);
    }
    asio::steady_timer grace(exec, inputCloseGrace);
    co_await (grace.async_wait(useTuple) || exited.wait());
    if (!exited.cancelled()) {
        child->signal(SIGKILL);
        co_await exited.wait();
    }
    // Called only once the exit has been seen, as the counterpart of started() above.
    protocol.released(pid);
    {
        error_code ignored;
        // A process the command left behind may still hold the pipes open; closing these ends
        // stops pending reads, which join() would otherwise wait for.
        fromChild.close(ignored);
        childErrors.close(ignored);
    }
    co_await tasks.join();
}

}  // namespace zembu::bridge
