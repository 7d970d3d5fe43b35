#pragma once
#include <functional>
#include <optional>

#include "common/process.hpp"
#include "exchange/exchange.hpp"
#include "terminal/stream/stream_pool.hpp"

namespace zembu::bridge {

// How a stream attached to a tmux session runs tmux beside the attach, on
// the session's host, to scroll the session's history: `command` gives the
// child that runs `tmux <tmuxArgs>` there (the server options are in
// `tmuxArgs` already), or nullopt when none may start now.
struct TmuxSideCommands {
    std::vector<std::string> serverArgs;
    std::string session;  // checked already; not empty
    std::function<std::optional<SpawnOptions>(const std::vector<std::string>& tmuxArgs)> command;
};

// A child that talks to the stream over a socket pair instead of a
// pseudo-terminal: an ssh riding the host's shared connection, whose master
// then writes to it without blocking, so a terminal the client does not read
// holds back only itself. The terminal at the far end names itself first in
// its output (see remoteTerminalCommand); sizes are set there by `resize`,
// which gives the child that does it, or nullopt when none may start now.
struct SocketTerminal {
    std::function<std::optional<SpawnOptions>(const std::string& tty, int cols, int rows)> resize;
};

// The child a terminal stream runs on its pseudo-terminal.
struct TerminalChild {
    std::string program;
    std::vector<std::string> args;  // without argv[0]
    std::vector<std::string> env;   // NAME=value, the whole environment
    std::string mux, muxSession;    // for the log
    // Set for a tmux session: the client may then scroll it
    // ({"type":"scroll","lines":N}); other streams ignore that message.
    std::optional<TmuxSideCommands> tmux;
    std::optional<SocketTerminal> overSocket;
    // The size to start at (0: the stream's default).
    int cols = 0, rows = 0;
    // Set when the child must not start (its host's login failed): the
    // client is shown this and the stream ends with it.
    std::string refusal;
};

// One terminal stream, however its child is started (`ssh -t` to a host, or
// the multiplexer on this machine): takes a slot for `poolKey` (429 when
// none is left), accepts the WebSocket, starts `child` on a new
// pseudo-terminal and relays output (flow-controlled), input and resizes
// until either side ends. A scroll runs tmux beside the attach (tmux draws
// on the alternate screen, so the client has no history of its own to
// scroll): N < 0 lines back into copy mode, N > 0 down again, |N| at most
// 1000; scrolls that come while one runs go together as one after it. Input
// after a scroll back first leaves copy mode, so keys never land there, and
// keeps its order with the scrolls.
asio::awaitable<void> runTerminalStream(Exchange& ex, PtyStreamPool& ptyStreams, const std::string& poolKey,
                                        TerminalChild child);

}  // namespace zembu::bridge
