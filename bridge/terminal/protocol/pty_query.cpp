/*
 * Reads a terminal request's query string into a PtyQuery and resolves that into the command to
 * attach with, or a refusal carrying an HTTP status. Parsing rejects nothing itself; ptyTarget
 * checks the session and the multiplexer, while pane names have their own check in validPaneName.
 */
#include "terminal/protocol/pty_query.hpp"

#include "gatewayapi/request_target.hpp"
#include "terminal/protocol/client_size.hpp"
#include "terminal/protocol/herdr_control.hpp"
#include "terminal/protocol/tmux_control.hpp"
#include "terminal/protocol/tmux_server.hpp"

namespace zembu::bridge {

PtyQuery parsePtyQuery(std::string_view rawQuery) {
    // A missing key and an empty value both read as "".
    auto value = [rawQuery](std::string_view key) { return firstQueryValue(rawQuery, key).value_or(""); };
    PtyQuery q;
    q.host = value("host");
    q.mux = value("mux");
    q.muxSession = value("muxSession");
    q.hideSidebar = firstQueryValue(rawQuery, "hideSidebar");
    q.pane = {q.muxSession, value("pane"), querySize(value("cols"), maxClientCols),
              querySize(value("rows"), maxClientRows)};
    return q;
}

PtyTarget ptyTarget(const PtyQuery& query) {
    PtyTarget t;
    if (auto error = muxSessionError(query.muxSession); !error.empty()) {
        t.refusal = PtyRefusal{PtyRefusal::Reason::muxSession, 400, std::string(error)};
        return t;
    }
    std::string mux = query.mux;
    std::vector<std::string> serverArgs;
    // "tmux:work" yields the server name "work" and leaves plain "tmux", the form muxAttachCommand
    // knows.
    if (mux.starts_with("tmux:")) {
        const std::string name = mux.substr(5);
        auto args = ptyTmuxServerArgs(query.host, name);
        if (!args) {
            t.refusal = PtyRefusal{PtyRefusal::Reason::tmuxServer, 422, "unknown tmux server " + name};
            return t;
        }
        serverArgs = std::move(*args);
        mux = "tmux";
    }
    auto attach = muxAttachCommand(mux, serverArgs, query.muxSession);
    if (!attach) {
        t.refusal = PtyRefusal{PtyRefusal::Reason::mux, 400, "mux must be herdr or tmux"};
        return t;
    }
    // Moved only now, because muxAttachCommand above still needed both values.
    t.mux = std::move(mux);
    t.serverArgs = std::move(serverArgs);
    t.attach = std::move(*attach);
    return t;
}

std::string herdrSidebarMode(const PtyQuery& query) {
    // Just the exact text "true" hides it; an absent key, an empty value or "1" gives "compact".
    return query.hideSidebar == "true" ? "hidden" : "compact";
}

bool validPaneName(std::string_view mux, std::string_view pane) {
    return mux == "tmux" ? validTmuxPaneName(pane) : validHerdrPaneName(pane);
}

}  // namespace zembu::bridge
