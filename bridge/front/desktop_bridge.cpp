/*
 * Stands between the HTTP connection loop and the route handlers. Each request on a connection
 * passes the token check, loses its token header, gets its path normalised and is then matched to
 * a route. Connections share one BridgeState, which is handed to each handler.
 */
#include "front/desktop_bridge.hpp"

#include "exchange/http_connection.hpp"
#include "gatewayapi/request_target.hpp"

namespace zembu::bridge {

namespace {

constexpr std::string_view tokenHeader = "X-Zembu-Bridge-Token";

}  // namespace

DesktopBridge::DesktopBridge(std::string token, std::string controlDirOption)
    : state_(std::move(controlDirOption)), token_(std::move(token)) {}

// Collects the differing bits of all byte pairs in `diff`, so the loop does not stop at the first
// mismatch. Only a wrong length or an empty token returns early.
bool DesktopBridge::authorised(std::string_view presented) const {
    if (token_.empty() || presented.size() != token_.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token_.size(); ++i)
        diff |= static_cast<unsigned char>(token_[i]) ^ static_cast<unsigned char>(presented[i]);
    return diff == 0;
}

void DesktopBridge::close() {
    // A second caller returns at once, even if the first is still closing.
    if (closed_.exchange(true)) return;
    state_.hosts.close(std::chrono::seconds(3));
}

asio::awaitable<void> DesktopBridge::serveConnection(tcp::socket socket) {
    // The lambda holds `this`, so the bridge must outlive its connections.
    co_await serveHttpConnection(std::move(socket), [this](Exchange& ex) { return serveRequest(ex); });
}

asio::awaitable<void> DesktopBridge::serveRequest(Exchange& ex) {
    auto& req = ex.parser.get();
    auto tokenIt = req.find(tokenHeader);
    std::string_view presented = tokenIt == req.end() ? std::string_view{} : std::string_view(tokenIt->value());
    if (!authorised(presented)) {
        ex.keepAlive = false;  // the body was not read; the connection cannot carry another request
        co_await writeError(ex, http::status::unauthorized, "unauthorized");
        co_return;
    }
    // Done before any handler runs, so one that forwards the headers does not pass the token on.
    // `presented` must not be used after this.
    req.erase(tokenHeader);
    ex.path = normaliseBridgePath(ex.path);
    const Route* route = findRoute(ex.path, ex.method());
    // "/v1/pty?host=" has an empty host and gets the same 404 as an unknown path.
    if (!route || !admits(*route, !ex.query("host").empty())) {
        co_await writeError(ex, http::status::not_found, "not found");
    } else {
        co_await route->handler(state_, ex);
    }
}

}  // namespace zembu::bridge
