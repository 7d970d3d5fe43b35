#pragma once
#include <span>
#include <string>
#include <string_view>

#include "exchange/exchange.hpp"
#include "hostaccess/host_registry.hpp"
#include "hostaccess/ssh_prompts.hpp"
#include "hostaccess/remote_hook.hpp"
#include "terminal/stream/stream_pool.hpp"

namespace zembu::bridge {

// What the route handlers share: one per bridge.
struct BridgeState {
    explicit BridgeState(std::string controlDirOption) : hosts(std::move(controlDirOption)) {}
    BridgeState(HostRegistry::Exact exact, std::string controlDir) : hosts(exact, std::move(controlDir)) {}
    HostRegistry hosts;
    PtyStreamPool ptyStreams;
    SshPromptBroker prompts;
    const RemoteHookSettings remoteHook = remoteHookSettingsFromEnvironment();
};

// Which requests for a route the front lets through.
enum class Admission {
    always,
    withHost,  // only with a non-empty `host` query value
};

struct Route {
    std::string_view path;
    bool prefix;        // `path` is a prefix rather than the whole path
    http::verb method;  // http::verb::unknown: any method
    Admission admission;
    asio::awaitable<void> (*handler)(BridgeState&, Exchange&);
};

// Every route of the bridge, looked up in order.
std::span<const Route> routes();
// The first route for a normalised path and method, or nullptr.
const Route* findRoute(std::string_view path, http::verb method);
bool admits(const Route& route, bool hasHost);

}  // namespace zembu::bridge
