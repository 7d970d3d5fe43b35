#pragma once
#include <span>
#include <string>
#include <string_view>

#include "exchange/exchange.hpp"
#include "front/agent_board.hpp"
#include "hostaccess/host_registry.hpp"
#include "hostaccess/ssh_prompts.hpp"
#include "hostaccess/remote_hook.hpp"
#include "terminal/stream/stream_pool.hpp"

namespace zembu::hook {

// What the daemon's route handlers share: one per daemon.
struct HookState {
    HookState(std::string version, std::string token, std::string controlDir)
        : version(std::move(version)),
          token(std::move(token)),
          hosts(bridge::HostRegistry::Exact{}, std::move(controlDir)) {}
    const std::string version;
    const std::string token;
    // Terminals on this machine, all under one key.
    bridge::PtyStreamPool localStreams{bridge::PtyStreamPool::totalLimit};
    // Remote hosts, served as the bridge serves them.
    bridge::HostRegistry hosts;
    bridge::PtyStreamPool remoteStreams;
    // The prompts of the ssh it starts for remote hosts.
    bridge::SshPromptBroker prompts;
    // What it copies to hosts without a daemon: itself, when statically linked.
    const bridge::RemoteHookSettings remoteHook = bridge::remoteHookSettingsFromEnvironment();
    // The coding agents' events, as their hooks report them.
    AgentBoard agents{agentRecordsPath()};
};

// Which requests for a route the daemon lets through, by their `host` query value.
enum class HostRule { any, withHost, withoutHost };

struct HookRoute {
    std::string_view path;
    bool prefix;                // `path` is a prefix rather than the whole path
    bridge::http::verb method;  // bridge::http::verb::unknown: any method
    HostRule host;
    bool open;  // served without the daemon's token
    bridge::asio::awaitable<void> (*handler)(HookState&, bridge::Exchange&);
};

// Every route of the daemon, looked up in order.
std::span<const HookRoute> hookRoutes();
// The first route for a normalised path, method and host presence, or nullptr.
const HookRoute* findHookRoute(std::string_view path, bridge::http::verb method, bool hasHost);

}  // namespace zembu::hook
