#pragma once
#include <span>
#include <string>
#include <string_view>

#include "exchange/exchange.hpp"
#include "hostaccess/host_registry.hpp"
#include "terminal/stream_pool.hpp"

namespace zembu::bridge {

// What the route handlers share: one per bridge.
struct BridgeState {
    explicit BridgeState(std::string controlDirOption) : hosts(std::move(controlDirOption)) {}
    BridgeState(HostRegistry::Exact exact, std::string controlDir) : hosts(exact, std::move(controlDir)) {}
    HostRegistry hosts;
    PtyStreamPool ptyStreams;
};

// Which requests for a route the front lets through.
enum class Admission {
    always,
    withHost,  // only with a non-empty `host` query value
    never,     // answered "not found", like an unknown path
};

struct Route {
    std::string_view path;
    bool prefix;  // `path` is a prefix rather than the whole path
    Admission admission;
    asio::awaitable<void> (*handler)(BridgeState&, Exchange&);
};

// Every route of the bridge, looked up in order.
std::span<const Route> routes();
// The route for a normalised path, or nullptr.
const Route* findRoute(std::string_view path);
bool admits(const Route& route, bool hasHost);

// Maps "/gateway/X" to "/X"; other paths are returned unchanged.
std::string normaliseBridgePath(std::string_view decodedPath);

}  // namespace zembu::bridge
