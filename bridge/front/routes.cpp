/*
 * Maps a request's path and method to the function that answers it. findRoute picks a row from a
 * constant table, admits then checks that row's condition, and the caller invokes the handler with
 * the shared state. Each handler is a small adapter that passes on just the parts of BridgeState
 * its route needs.
 */
#include "front/routes.hpp"

#include <array>

#include "hostaccess/host_aliases.hpp"
#include "hostaccess/host_forward.hpp"
#include "hostaccess/host_proxy.hpp"
#include "hostaccess/host_reach.hpp"
#include "hostaccess/ssh_prompt_route.hpp"
#include "terminal/pty/pty_route.hpp"

namespace zembu::bridge {

namespace {

// Beast also reports a method it does not recognise as unknown, so such requests can match only
// the rows marked with this value.
constexpr http::verb any = http::verb::unknown;

// Order matters: the POST row for "/v1/pty" must stay ahead of the row for any method, which would
// otherwise take its requests. The lambdas must capture nothing, or they would not convert to the
// plain function pointer in Route.
constexpr std::array routeTable{
    Route{"/v1/pty", false, http::verb::post, Admission::withHost,
          [](BridgeState& s, Exchange& ex) { return handlePtySidebar(ex, s.hosts); }},
    Route{"/v1/pty", false, any, Admission::withHost,
          [](BridgeState& s, Exchange& ex) { return handlePty(ex, s.hosts, s.ptyStreams); }},
    Route{"/v1/hosts/forward", false, any, Admission::always,
          [](BridgeState& s, Exchange& ex) { return handleHostForward(ex, s.hosts); }},
    Route{"/v1/hosts/forwards", false, any, Admission::always,
          [](BridgeState& s, Exchange& ex) { return handleHostForwards(ex, s.hosts); }},
    Route{"/v1/hosts/unforward", false, any, Admission::always,
          [](BridgeState& s, Exchange& ex) { return handleHostUnforward(ex, s.hosts); }},
    Route{"/v1/hosts/aliases", false, any, Admission::always,
          [](BridgeState&, Exchange& ex) { return handleHostAliases(ex); }},
    Route{"/v1/hosts/reach", false, any, Admission::always,
          [](BridgeState& s, Exchange& ex) { return handleHostReach(ex, s.hosts, s.prompts); }},
    Route{"/v1/prompts", false, any, Admission::always,
          [](BridgeState& s, Exchange& ex) { return handleSshPrompts(ex, s.prompts); }},
    Route{"/v1/hosts/daemon/start", false, any, Admission::always,
          [](BridgeState& s, Exchange& ex) { return handleDaemonStart(ex, s.hosts, s.remoteHook); }},
    Route{"/v1/hosts/daemon/install", false, any, Admission::always,
          [](BridgeState& s, Exchange& ex) { return handleDaemonInstall(ex, s.hosts, s.remoteHook); }},
    Route{"/hosts/", true, any, Admission::always,
          [](BridgeState& s, Exchange& ex) { return handleHostProxy(ex, s.hosts); }},
};

}  // namespace

std::span<const Route> routes() { return routeTable; }

// The result points into the static table and stays valid for the whole run. "/hosts/a/b" matches
// the prefix row but "/hosts" does not, and "/v1/pty/" is not "/v1/pty".
const Route* findRoute(std::string_view path, http::verb method) {
    for (const Route& r : routeTable) {
        if (r.method != any && r.method != method) continue;
        if (r.prefix ? path.starts_with(r.path) : path == r.path) return &r;
    }
    return nullptr;
}

// Judges the row already chosen; a refusal does not send the search on to later rows. A POST to
// "/v1/pty" without a host is therefore refused outright.
bool admits(const Route& route, bool hasHost) {
    switch (route.admission) {
        case Admission::always: return true;
        case Admission::withHost: return hasHost;
    }
    // Reached only by a value outside the enumerators, which is refused.
    return false;
}

}  // namespace zembu::bridge
