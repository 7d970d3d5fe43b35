#include "front/hook_server.hpp"

#include "common/hook_token.hpp"
#include "exchange/http_connection.hpp"
#include "front/request_origin.hpp"
#include "gatewayapi/request_target.hpp"

namespace zembu::hook {

namespace http = bridge::http;
using bridge::Exchange;
using bridge::writeError;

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

}  // namespace

HookServer::HookServer(unsigned short port, std::string version, std::string token,
                       const std::string& controlDirOption, std::optional<std::chrono::seconds> exitWhenIdle)
    : port_(port),
      // Not the bridge's folder: each keeps its forwards in a state file
      // there, which the other would take for its own.
      state_(std::move(version), std::move(token), bridge::chooseControlDir(controlDirOption, "zembu-hook-ssh")) {
    if (exitWhenIdle) idle_ = std::make_shared<IdleWatch>(*exitWhenIdle);
}

asio::awaitable<void> HookServer::untilIdle() {
    if (!idle_) {
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(bridge::useTuple);
        co_return;
    }
    // A forward lives without a connection: it holds the daemon as one does.
    co_await idle_->untilIdle([this] { return state_.hosts.anyForwards(); });
}

void HookServer::close() {
    if (closed_.exchange(true)) return;
    state_.hosts.close(std::chrono::seconds(3));
}

asio::awaitable<void> HookServer::serveConnection(tcp::socket socket) {
    auto inUse = IdleWatch::inUse(idle_);
    co_await bridge::serveHttpConnection(std::move(socket), [this](Exchange& ex) { return serveRequest(ex); });
}

asio::awaitable<void> HookServer::serveRequest(Exchange& ex) {
    switch (checkRequestOrigin(headerValue(ex, http::field::host), headerValue(ex, http::field::origin), port_)) {
    case OriginVerdict::allowed:
        break;
    case OriginVerdict::foreignHost:
        ex.keepAlive = false;
        co_await writeError(ex, http::status::forbidden, "forbidden: Host is not this daemon's");
        co_return;
    case OriginVerdict::foreignOrigin:
        ex.keepAlive = false;
        co_await writeError(ex, http::status::forbidden, "forbidden: cross-origin request");
        co_return;
    }

    // The embedded server passes "/gateway/..." paths on as the page wrote them.
    ex.path = bridge::normaliseBridgePath(ex.path);
    const HookRoute* route = findHookRoute(ex.path, ex.method(), !ex.query("host").empty());
    // Everything but the version acts or tells what this user has: only for who holds the token.
    if (!route || !route->open) {
        auto token = headerValue(ex, zembu::hookTokenHeader);
        if (!token || !zembu::sameSecret(*token, state_.token)) {
            ex.keepAlive = false;
            co_await writeError(ex, http::status::unauthorized, "missing or wrong daemon token");
            co_return;
        }
    }
    if (!route) {
        co_await writeError(ex, http::status::not_found, "not found");
        co_return;
    }
    co_await route->handler(state_, ex);
}

}  // namespace zembu::hook
