/*
 * Maps a request to the handler that answers it. The table ties a path, a method and a host rule
 * to a function; findHookRoute walks it from the top and returns the first row that fits. The
 * server then reads that row's open flag to decide on the token and calls its handler with the
 * shared HookState. Order matters: a row for one method has to stand above the row that takes any
 * method on the same path, or it is never reached. The handlers defined here cover the version and
 * the tmux sessions.
 */
#include "front/hook_routes.hpp"

#include <array>
#include <boost/json/object.hpp>

#include "common/hook_token.hpp"
#include "common/process.hpp"
#include "exchange/blocking_call.hpp"
#include "front/agent_routes.hpp"
#include "front/local_pty.hpp"
#include "front/mux_routes.hpp"
#include "gatewayapi/json_encode.hpp"
#include "hostaccess/host_aliases.hpp"
#include "hostaccess/host_forward.hpp"
#include "hostaccess/host_proxy.hpp"
#include "hostaccess/host_reach.hpp"
#include "hostaccess/ssh_prompt_route.hpp"
#include "listing/tmux_servers.hpp"
#include "terminal/pty/pty_route.hpp"

namespace zembu::hook {

namespace asio = bridge::asio;
namespace http = bridge::http;
using bridge::Exchange;
using bridge::writeError;
using bridge::writeJson;

namespace {

// Beast's value for a method it does not recognise, used in the table for "no restriction". A
// handler behind such a row that wants one method has to check for it, as version and listSessions
// do.
constexpr http::verb any = http::verb::unknown;

// The readiness answer, with the proof of the token when a client asks for it.
asio::awaitable<void> version(HookState& s, Exchange& ex) {
    if (!co_await bridge::requireMethod(ex, http::verb::get)) co_return;
    // 11 is Beast's notation for HTTP/1.1.
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    if (auto it = ex.header().find(zembu::hookChallengeHeader); it != ex.header().end()) {
        const std::string_view nonce = it->value();
        // A malformed nonce is not an error: the version still goes out, just without the proof
        // header.
        if (zembu::validHookNonce(nonce)) res.set(zembu::hookProofHeader, zembu::hookProof(s.token, nonce));
    }
    res.body() = bridge::gatewayapi::encodeJson(boost::json::object{{"version", s.version}}) + "\n";
    res.keep_alive(ex.keepsConnection());
    // Derives Content-Length from the body, so it has to come after the body is set.
    res.prepare_payload();
    // With useTuple a failed write comes back as a value instead of an exception; the connection
    // is then marked as not to be kept for another request.
    auto [ec, n] = co_await http::async_write(ex.stream, res, bridge::useTuple);
    if (ec) ex.keepAlive = false;
}

// POST /v1/sessions?name=NAME: a new detached tmux session.
asio::awaitable<void> newSession(HookState&, Exchange& ex) {
    // No method check here: the table sends only POST to this handler.
    const std::string name = ex.query("name");
    if (!validNewSessionName(name)) {
        co_await writeError(ex, http::status::bad_request, "invalid session name");
        co_return;
    }
    const std::string tmux = findExecutable("tmux");
    if (tmux.empty()) {
        co_await writeError(ex, http::status::unprocessable_entity, "tmux is not installed");
        co_return;
    }
    // Starting tmux blocks, so it runs off the event loop. Capturing by reference works because
    // `name` and `tmux` live in this coroutine's frame, which stays in place while it waits for
    // the result.
    NewSession made = co_await bridge::runBlocking([&] { return createTmuxSession(name, tmux); });
    if (made.status == 201) {
        co_await writeJson(ex, http::status::created, boost::json::object{{"name", name}});
    } else {
        // The status in `made` is already an HTTP number, so a failure is passed on under its own
        // code and text.
        co_await writeError(ex, static_cast<http::status>(made.status), made.error);
    }
}

asio::awaitable<void> listSessions(HookState&, Exchange& ex) {
    // POST on this path is taken by the row above, so what is turned away here is the other
    // methods, such as DELETE.
    if (!co_await bridge::requireMethod(ex, http::verb::get)) co_return;
    auto listing = co_await bridge::runBlocking([] { return listTmuxSessions(); });
    co_await writeJson(ex, http::status::ok, listing);
}

// The desktop's embedded server asks the daemon first for remote hosts too
// ("/gateway/hosts/...", forwards, terminals with a host) and the bridge
// only when no daemon answers, so those rows are the bridge's handlers.
constexpr std::array routeTable{
    HookRoute{"/v1/version", false, any, HostRule::any, true, version},
    HookRoute{"/v1/sessions", false, http::verb::post, HostRule::any, false, newSession},
    HookRoute{"/v1/sessions", false, any, HostRule::any, false, listSessions},
    HookRoute{"/v1/pty", false, any, HostRule::withoutHost, false,
              [](HookState& s, Exchange& ex) { return handleLocalPty(ex, s.localStreams); }},
    HookRoute{"/v1/pty", false, http::verb::post, HostRule::withHost, false,
              [](HookState& s, Exchange& ex) { return bridge::handlePtySidebar(ex, s.hosts); }},
    HookRoute{"/v1/pty", false, any, HostRule::withHost, false,
              [](HookState& s, Exchange& ex) { return bridge::handlePty(ex, s.hosts, s.remoteStreams); }},
    HookRoute{"/v1/mux/binary", false, any, HostRule::any, false,
              [](HookState&, Exchange& ex) { return handleMuxBinary(ex); }},
    HookRoute{"/v1/herdr/sidebar", false, any, HostRule::any, false,
              [](HookState&, Exchange& ex) { return handleHerdrSidebar(ex); }},
    HookRoute{"/v1/hosts/forward", false, any, HostRule::any, false,
              [](HookState& s, Exchange& ex) { return bridge::handleHostForward(ex, s.hosts); }},
    HookRoute{"/v1/hosts/forwards", false, any, HostRule::any, false,
              [](HookState& s, Exchange& ex) { return bridge::handleHostForwards(ex, s.hosts); }},
    HookRoute{"/v1/hosts/unforward", false, any, HostRule::any, false,
              [](HookState& s, Exchange& ex) { return bridge::handleHostUnforward(ex, s.hosts); }},
    HookRoute{"/v1/hosts/aliases", false, any, HostRule::any, false,
              [](HookState&, Exchange& ex) { return bridge::handleHostAliases(ex); }},
    HookRoute{"/v1/hosts/reach", false, any, HostRule::any, false,
              [](HookState& s, Exchange& ex) { return bridge::handleHostReach(ex, s.hosts, s.prompts); }},
    HookRoute{"/v1/prompts", false, any, HostRule::any, false,
              [](HookState& s, Exchange& ex) { return bridge::handleSshPrompts(ex, s.prompts); }},
    HookRoute{"/v1/hosts/daemon/start", false, any, HostRule::any, false,
              [](HookState& s, Exchange& ex) { return bridge::handleDaemonStart(ex, s.hosts, s.remoteHook); }},
    HookRoute{"/v1/hosts/daemon/install", false, any, HostRule::any, false,
              [](HookState& s, Exchange& ex) { return bridge::handleDaemonInstall(ex, s.hosts, s.remoteHook); }},
    HookRoute{"/v1/agents/events", false, any, HostRule::any, false,
              [](HookState& s, Exchange& ex) { return handleAgentEvent(ex, s.agents); }},
    HookRoute{"/v1/agents", false, any, HostRule::any, false,
              [](HookState& s, Exchange& ex) { return handleAgentList(ex, s.agents); }},
    HookRoute{"/v1/agents/stream", false, any, HostRule::any, false,
              [](HookState& s, Exchange& ex) { return handleAgentStream(ex, s.agents); }},
    HookRoute{"/v1/agents/forget", false, any, HostRule::any, false,
              [](HookState& s, Exchange& ex) { return handleAgentForget(ex, s.agents); }},
    HookRoute{"/hosts/", true, any, HostRule::any, false,
              [](HookState& s, Exchange& ex) { return bridge::handleHostProxy(ex, s.hosts); }},
};

// The last return is reached only by a value outside the enum; such a rule admits nothing.
bool hostAdmitted(HostRule rule, bool hasHost) {
    switch (rule) {
        case HostRule::any: return true;
        case HostRule::withHost: return hasHost;
        case HostRule::withoutHost: return !hasHost;
    }
    return false;
}

}  // namespace

// The span views the constant table, so it and pointers to its rows stay valid for the whole run.
std::span<const HookRoute> hookRoutes() { return routeTable; }

// POST /v1/pty with a host skips the withoutHost row and stops at the sidebar row; GET with a host
// skips that one too, for its method, and reaches handlePty. Without a host both methods end at
// handleLocalPty.
const HookRoute* findHookRoute(std::string_view path, http::verb method, bool hasHost) {
    for (const HookRoute& r : routeTable) {
        if (r.method != any && r.method != method) continue;
        if (!hostAdmitted(r.host, hasHost)) continue;
        // An exact row does not accept a trailing slash: "/v1/agents/" is not "/v1/agents". The
        // prefix row takes "/hosts/a/b" but not "/hosts".
        if (r.prefix ? path.starts_with(r.path) : path == r.path) return &r;
    }
    // Each path in the table also has a row for any method, so a wrong method alone does not lead
    // here; the path is unknown.
    return nullptr;
}

}  // namespace zembu::hook
