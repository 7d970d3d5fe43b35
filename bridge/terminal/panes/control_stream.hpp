#pragma once
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/exchange.hpp"
#include "gatewayapi/wire.hpp"
#include "hostaccess/host_registry.hpp"
#include "terminal/protocol/client_size.hpp"
#include "terminal/stream/output_writer.hpp"
#include "terminal/stream/stream_context.hpp"
#include "terminal/stream/stream_pool.hpp"
#include "terminal/stream/stream_socket.hpp"

// What the pane streams share: a multiplexer's control command run on the
// host through `ssh -T` (or on this machine), spoken to over pipes, its
// output turned into terminal output for the client under the plain
// terminal's flow control.
namespace zembu::bridge {

// A multiplexer's control command as it is started, on the host through
// ssh or on this machine.
struct ControlCommand {
    std::string program;
    std::vector<std::string> args;  // without argv[0]
    std::vector<std::string> env;   // NAME=value, the whole environment
};

// The environment a control command runs with, beside what `extra` adds.
std::vector<std::string> controlCommandEnv(std::vector<std::string> extra = {});

// The ssh command that runs `program` with `args` on the host, through the
// path the host's daemon reports for it when it reports one. Over the
// host's shared connection: a control command speaks through plain pipes,
// which the connection serves without holding up the others.
asio::awaitable<ControlCommand> controlSshCommand(HostRegistry& hosts, const std::string& host,
                                                  const std::string& program, const std::vector<std::string>& args);

// Reads the client's messages until it goes, handing each one that decodes
// to `handle`; the others are skipped.
asio::awaitable<void> readClientMessages(PtyWebSocket& ws,
                                         const std::function<void(const gatewayapi::PtyClientMessage&)>& handle);

// Text for the control command's input, written in order by one task, so
// that reading the client (and its acknowledgements) never waits on the
// command taking its input.
class ControlInput {
public:
    ControlInput(asio::any_io_executor ex, StreamContext& ctx);
    ControlInput(const ControlInput&) = delete;
    ControlInput& operator=(const ControlInput&) = delete;

    void write(std::string_view text);
    // Nothing is written before this (tmux must first have attached).
    void open();
    // Writes until the stream ends; a failed write ends it.
    asio::awaitable<void> run(asio::posix::stream_descriptor& input);

private:
    StreamContext& ctx_;
    asio::experimental::channel<void(boost::system::error_code)> wake_;
    std::string pending_;
    bool open_ = false;
};

// What a protocol works with once its command runs.
struct ControlSession {
    asio::any_io_executor exec;
    StreamTasks& tasks;
    // The stream's life; whoever ends the stream cancels it.
    StreamContext& ctx;
    PtyFlowControl& flow;
    // Output for the client; the reader of the command's output ends it.
    PtyChunkQueue& queue;
    ControlInput& input;
    asio::posix::stream_descriptor& output;
    PtyWebSocket& ws;
    // Why the command ended, when it said so (possibly empty); set by the
    // reader of its output.
    std::optional<std::string>& reason;
};

class ControlProtocol {
public:
    virtual ~ControlProtocol() = default;
    // "tmux control" or "herdr control", for the start failure.
    virtual std::string_view name() const = 0;
    virtual void started(const std::string& pid) = 0;
    virtual void released(const std::string& pid) = 0;
    // Spawns the reader of the command's output, which ends the queue when
    // it stops, and whatever else the protocol runs beside the client.
    virtual void start(ControlSession& s) = 0;
    // Reads the client's messages until it goes or the stream ends.
    virtual asio::awaitable<void> readClient(ControlSession& s) = 0;
};

// Takes a slot of `poolKey`'s streams (429 when none is left), takes the
// connection over as a terminal WebSocket and runs `command` for
// `protocol` until the client or the command goes. The client's close
// carries the command's reason, or what ssh and the command said on their
// error output when they ended without one.
asio::awaitable<void> runControlStream(Exchange& ex, PtyStreamPool& ptyStreams, const std::string& poolKey,
                                       ControlCommand command, ControlProtocol& protocol);

}  // namespace zembu::bridge
