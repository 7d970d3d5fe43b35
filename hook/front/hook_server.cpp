#include "front/hook_server.hpp"

#include <boost/json/object.hpp>

#include "exchange/blocking_call.hpp"
#include "exchange/http_connection.hpp"
#include "front/local_pty.hpp"
#include "front/request_origin.hpp"
#include "listing/tmux_servers.hpp"
#include "terminal/mux_routes.hpp"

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

asio::awaitable<bool> onlyGet(Exchange& ex) {
    if (ex.method() == http::verb::get) co_return true;
    co_await writeJson(ex, http::status::method_not_allowed, errorBody("method not allowed"));
    co_return false;
}

}  // namespace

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

    if (ex.path == "/v1/version") {
        if (co_await onlyGet(ex)) co_await writeJson(ex, http::status::ok, boost::json::object{{"version", version_}});
    } else if (ex.path == "/v1/sessions") {
        if (co_await onlyGet(ex)) {
            auto listing = co_await bridge::runBlocking([] { return listTmuxSessions(); });
            co_await writeJson(ex, http::status::ok, listing);
        }
    } else if (ex.path == "/v1/pty") {
        co_await handleLocalPty(ex, ptyStreams_);
    } else if (ex.path == "/v1/mux/binary") {
        co_await bridge::handleMuxBinary(ex);
    } else if (ex.path == "/v1/herdr/sidebar") {
        co_await bridge::handleHerdrSidebar(ex);
    } else {
        co_await writeJson(ex, http::status::not_found, errorBody("not found"));
    }
}

}  // namespace zembu::hook
