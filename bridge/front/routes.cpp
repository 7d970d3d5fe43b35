#include "front/routes.hpp"

#include <array>

#include "hostaccess/host_forward.hpp"
#include "hostaccess/host_proxy.hpp"
#include "terminal/mux_routes.hpp"
#include "terminal/terminal_stream.hpp"

namespace zembu::bridge {

namespace {

// The two local multiplexer questions belong to the host daemon; the
// bridge knows the paths and their answers but never lets them in.
constexpr std::array routeTable{
    Route{"/v1/pty", false, Admission::withHost,
          [](BridgeState& s, Exchange& ex) { return handlePty(ex, s.hosts, s.ptyStreams); }},
    Route{"/v1/hosts/forward", false, Admission::always,
          [](BridgeState& s, Exchange& ex) { return handleHostForward(ex, s.hosts); }},
    Route{"/v1/hosts/forwards", false, Admission::always,
          [](BridgeState& s, Exchange& ex) { return handleHostForwards(ex, s.hosts); }},
    Route{"/v1/hosts/unforward", false, Admission::always,
          [](BridgeState& s, Exchange& ex) { return handleHostUnforward(ex, s.hosts); }},
    Route{"/hosts/", true, Admission::always,
          [](BridgeState& s, Exchange& ex) { return handleHostProxy(ex, s.hosts); }},
    Route{"/v1/mux/binary", false, Admission::never, [](BridgeState&, Exchange& ex) { return handleMuxBinary(ex); }},
    Route{"/v1/herdr/sidebar", false, Admission::never,
          [](BridgeState&, Exchange& ex) { return handleHerdrSidebar(ex); }},
};

}  // namespace

std::span<const Route> routes() { return routeTable; }

const Route* findRoute(std::string_view path) {
    for (const Route& r : routeTable) {
        if (r.prefix ? path.starts_with(r.path) : path == r.path) return &r;
    }
    return nullptr;
}

bool admits(const Route& route, bool hasHost) {
    switch (route.admission) {
        case Admission::always: return true;
        case Admission::withHost: return hasHost;
        case Admission::never: return false;
    }
    return false;
}

std::string normaliseBridgePath(std::string_view p) {
    if (p.starts_with("/gateway/")) return std::string(p.substr(8));
    return std::string(p);
}

}  // namespace zembu::bridge
