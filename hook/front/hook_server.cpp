#include "front/hook_server.hpp"

#include <boost/json/object.hpp>

#include "common/hook_token.hpp"
#include "common/process.hpp"
#include "exchange/blocking_call.hpp"
#include "exchange/http_connection.hpp"
#include "gatewayapi/json_encode.hpp"
#include "front/local_pty.hpp"
#include "front/request_origin.hpp"
#include "listing/tmux_servers.hpp"
#include "terminal/mux_routes.hpp"
#include "terminal/terminal_stream.hpp"

namespace zembu::hook {

namespace http = bridge::http;
using bridge::errorBody;
using bridge::Exchange;
using bridge::writeJson;

namespace {

std::optional<std::string_view> headerValue(const Exchange& ex, http::field name) {
    auto it = ex.header().find(name);
    if (it == ex.header().end()) return std::nullopt;
    return std::string_view(it->value());
}

std::optional<std::string_view> headerValue(const Exchange& ex, std::string_view name) {
    auto it = ex.header().find(name);
    if (it == ex.header().end()) return std::nullopt;
    return std::string_view(it->value());
}

asio::awaitable<bool> onlyGet(Exchange& ex) {
    if (ex.method() == http::verb::get) co_return true;
    co_await writeJson(ex, http::status::method_not_allowed, errorBody("method not allowed"));
    co_return false;
}

// POST /v1/sessions?name=NAME: a new detached tmux session.
asio::awaitable<void> newSession(Exchange& ex) {
    const std::string name = ex.query("name");
    if (!validNewSessionName(name)) {
        co_await writeJson(ex, http::status::bad_request, errorBody("invalid session name"));
        co_return;
    }
    const std::string tmux = findExecutable("tmux");
    if (tmux.empty()) {
        co_await writeJson(ex, http::status::unprocessable_entity, errorBody("tmux is not installed"));
        co_return;
    }
    NewSession made = co_await bridge::runBlocking([&] { return createTmuxSession(name, tmux); });
    if (made.status == 201) {
        co_await writeJson(ex, http::status::created, boost::json::object{{"name", name}});
    } else {
        co_await writeJson(ex, static_cast<http::status>(made.status), errorBody(made.error));
    }
}

// The readiness answer, with the proof of the token when a client asks for it.
asio::awaitable<void> writeVersion(Exchange& ex, const std::string& version, const std::string& token) {
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    if (auto nonce = headerValue(ex, zembu::hookChallengeHeader); nonce && zembu::validHookNonce(*nonce))
        res.set(zembu::hookProofHeader, zembu::hookProof(token, *nonce));
    res.body() = bridge::gatewayapi::encodeJson(boost::json::object{{"version", version}}) + "\n";
    res.keep_alive(ex.keepsConnection());
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(ex.stream, res, bridge::useTuple);
    if (ec) ex.keepAlive = false;
}

}  // namespace

HookServer::HookServer(unsigned short port, std::string version, std::string token,
                       const std::string& controlDirOption)
    : port_(port),
      version_(std::move(version)),
      token_(std::move(token)),
      // Not the bridge's folder: each keeps its forwards in a state file
      // there, which the other would take for its own.
      remote_(bridge::HostRegistry::Exact{}, bridge::chooseControlDir(controlDirOption, "zembu-hook-ssh")) {}

void HookServer::close() {
    if (closed_.exchange(true)) return;
    remote_.hosts.close(std::chrono::seconds(3));
}

asio::awaitable<void> HookServer::serveConnection(tcp::socket socket) {
    co_await bridge::serveHttpConnection(std::move(socket), [this](Exchange& ex) { return serveRequest(ex); });
}

asio::awaitable<void> HookServer::serveRequest(Exchange& ex) {
    switch (checkRequestOrigin(headerValue(ex, http::field::host), headerValue(ex, http::field::origin), port_)) {
    case OriginVerdict::allowed:
        break;
    case OriginVerdict::foreignHost:
        ex.keepAlive = false;
        co_await writeJson(ex, http::status::forbidden, errorBody("forbidden: Host is not this daemon's"));
        co_return;
    case OriginVerdict::foreignOrigin:
        ex.keepAlive = false;
        co_await writeJson(ex, http::status::forbidden, errorBody("forbidden: cross-origin request"));
        co_return;
    }

    // The embedded server passes "/gateway/..." paths on as the page wrote them.
    ex.path = bridge::normaliseBridgePath(ex.path);
    if (ex.path == "/v1/version") {
        if (co_await onlyGet(ex)) co_await writeVersion(ex, version_, token_);
        co_return;
    }
    // Everything else acts or tells what this user has: only for who holds the token.
    auto token = headerValue(ex, zembu::hookTokenHeader);
    if (!token || !zembu::sameSecret(*token, token_)) {
        ex.keepAlive = false;
        co_await writeJson(ex, http::status::unauthorized, errorBody("missing or wrong daemon token"));
        co_return;
    }
    if (ex.path == "/v1/sessions" && ex.method() == http::verb::post) {
        co_await newSession(ex);
    } else if (ex.path == "/v1/sessions") {
        if (co_await onlyGet(ex)) {
            auto listing = co_await bridge::runBlocking([] { return listTmuxSessions(); });
            co_await writeJson(ex, http::status::ok, listing);
        }
    } else if (ex.path == "/v1/pty") {
        if (ex.query("host").empty()) {
            co_await handleLocalPty(ex, ptyStreams_);
        } else {
            co_await bridge::handlePty(ex, remote_.hosts, remote_.ptyStreams);
        }
    } else if (ex.path == "/v1/mux/binary") {
        co_await bridge::handleMuxBinary(ex);
    } else if (ex.path == "/v1/herdr/sidebar") {
        co_await bridge::handleHerdrSidebar(ex);
    } else if (const bridge::Route* route = bridge::findRoute(ex.path);
               route && route->admission == bridge::Admission::always) {
        // Forwards and the host proxy, as the bridge answers them.
        co_await route->handler(remote_, ex);
    } else {
        co_await writeJson(ex, http::status::not_found, errorBody("not found"));
    }
}

}  // namespace zembu::hook
