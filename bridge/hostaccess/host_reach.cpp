/*
 * Answers whether a host's ssh server can be reached, as a JSON state with a reason where there is
 * one. The handler first uses what the bridge already knows: a prompt waiting for the user, then a
 * running shared connection. Only without either does it probe: ssh's own settings give the real
 * host and port, the name is resolved, and a TCP connection reads the greeting. Each step ends the
 * probe with its own state when it fails. Blocking steps go through runBlocking, while the
 * connection itself runs as a coroutine.
 */
#include "hostaccess/host_reach.hpp"

#include "hostaccess/host_registry.hpp"
#include "hostaccess/ssh_prompts.hpp"

#include <netdb.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <cstring>

#include "common/close_on_exec.hpp"
#include "common/or_error.hpp"
#include "common/process_run.hpp"
#include "exchange/blocking_call.hpp"
#include "hostaccess/host_registry.hpp"
#include "hostaccess/ssh_reach.hpp"
#include "hostaccess/ssh_target.hpp"

namespace zembu::bridge {

namespace {

using boost::system::error_code;

// Holds for each run of `ssh -G`, so a failing target may take two of these. The error text in
// sshEndpoint spells out the 10 s, as askServer's does the 5 s below: change them together.
constexpr auto configDeadline = std::chrono::seconds(10);
// For the connection and the server's first line together.
constexpr auto answerDeadline = std::chrono::seconds(5);

// The outcome of any step; both strings go to the client as they stand.
struct Reach {
    std::string state;
    std::string reason;  // empty when reachable
};

// Where `ssh -G` says the target leads, or why it could not say.
OrError<SshEndpoint> sshEndpoint(const std::string& target) {
    SpawnOptions o;
    o.program = "ssh";
    o.args = sshArgs(target, "", {"-G"});
    o.in = StdioMode::null;
    // Its warnings would land amid the settings; they are read only when it fails.
    o.err = StdioMode::null;
    ProcessRun run = runProcess(o, configDeadline);
    if (run.startError) return failure<SshEndpoint>(sshStartError(run.startError));
    if (!run.timedOut && exitCodeOf(run.status) == 0) return success(parseSshConfigDump(run.output));
    if (run.timedOut) return failure<SshEndpoint>("ssh -G did not finish within 10 s");
    // The settings run dropped stderr, so the cause is lost: run it once more with stderr merged
    // in. A timeout has returned by now and is not repeated.
    o.err = StdioMode::merge;
    ProcessRun again = runProcess(o, configDeadline);
    std::string why = sshFailureDetail(trimSpace(again.output), runEndText(run));
    return failure<SshEndpoint>(why.empty() ? "ssh -G failed" : why);
}

// ssh's own words for a name that does not resolve (it cuts the name at 100 bytes).
std::string unresolvedText(const std::string& name, int gaiError, int savedErrno) {
    // EAI_SYSTEM only says that the cause is in errno; the other codes have a text of their own.
    const char* why = gaiError == EAI_SYSTEM && savedErrno != 0 ? std::strerror(savedErrno) : gai_strerror(gaiError);
    return "Could not resolve hostname " + name.substr(0, 100) + ": " + why;
}

OrError<std::vector<tcp::endpoint>> resolve(const std::string& name, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Cleared so that a value left by an earlier call is not taken for the cause.
    errno = 0;
    const int rc = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return failure<std::vector<tcp::endpoint>>(unresolvedText(name, rc, errno));
    std::vector<tcp::endpoint> endpoints;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Only these two families fit the storage of a tcp::endpoint that the copy below writes
        // into.
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        tcp::endpoint e;
        std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
        e.resize(a->ai_addrlen);
        endpoints.push_back(e);
    }
    ::freeaddrinfo(found);
    if (endpoints.empty()) return failure<std::vector<tcp::endpoint>>(unresolvedText(name, EAI_NONAME, 0));
    return success(std::move(endpoints));
}

// Connects to the first address that takes the connection, as ssh does,
// and reads until the server's first bytes tell whether it speaks SSH.
asio::awaitable<Reach> askServer(const std::vector<tcp::endpoint>& endpoints, const SshEndpoint& where) {
    const std::string place = where.hostName + " port " + where.port;
    const auto deadline = std::chrono::steady_clock::now() + answerDeadline;
    auto exec = co_await asio::this_coro::executor;
    std::optional<beast::tcp_stream> stream;
    error_code ec;
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(exec);
        ec = openCloseOnExec(socket, endpoint.protocol());
        if (ec) continue;
        stream.emplace(std::move(socket));
        // A fixed point in time, not a span per step: a connection that took 3 s leaves 2 s for
        // the greeting, and a second address gets only what the first left over.
        stream->expires_at(deadline);
        std::tie(ec) = co_await stream->async_connect(endpoint, useTuple);
        if (!ec) break;
        stream.reset();
        // The deadline is shared, so no time is left for the remaining addresses.
        if (ec == beast::error::timeout) break;
    }
    if (!stream) {
        // With several addresses this is the last one's error. resolve never succeeds with an
        // empty list, so ec has been set here.
        const std::string why = ec == beast::error::timeout ? "Connection timed out" : ec.message();
        co_return Reach{"unreachable", "connect to host " + place + ": " + why};
    }
    std::string received;
    char buf[512];
    for (;;) {
        auto [rec, n] = co_await stream->async_read_some(asio::buffer(buf), useTuple);
        // Kept across reads, as the greeting may arrive in pieces.
        received.append(buf, n);
        if (rec == beast::error::timeout) co_return Reach{"unreachable", "no answer from " + place + " within 5 s"};
        // No value means that the bytes so far do not decide it, so the loop reads on. The second
        // argument tells that the read failed or the stream ended.
        const std::optional<bool> ssh = isSshGreeting(received, static_cast<bool>(rec));
        if (ssh && *ssh) co_return Reach{"reachable", {}};
        if (ssh) co_return Reach{"unreachable", place + " is not an ssh server"};
    }
}

asio::awaitable<Reach> reach(std::string target) {
    // Both `ssh -G` and getaddrinfo block, so neither may run on the event loop.
    OrError<SshEndpoint> where = co_await runBlocking([target] { return sshEndpoint(target); });
    if (failed(where)) co_return Reach{"unknown", errorOf(where)};
    const SshEndpoint& endpoint = std::get<0>(where);
    // A direct connection would not take the route ssh takes, so its result would say nothing.
    if (endpoint.throughProxy()) co_return Reach{"unknown", "reached through a proxy"};
    if (endpoint.hostName.empty() || endpoint.port.empty()) co_return Reach{"unknown", "ssh -G named no host"};
    auto resolved = co_await runBlocking(
        [name = endpoint.hostName, port = endpoint.port] { return resolve(name, port); });
    if (failed(resolved)) co_return Reach{"unknown-host", errorOf(resolved)};
    // askServer takes references: `resolved` and `where` live in this coroutine's frame, which
    // stays until the await is over.
    co_return co_await askServer(std::get<0>(resolved), endpoint);
}

}  // namespace

asio::awaitable<void> handleHostReach(Exchange& ex, HostRegistry& hosts, const SshPromptBroker& prompts) {
    if (!co_await requireMethod(ex, http::verb::get)) co_return;
    const std::string target = ex.query("host");
    if (target.empty()) {
        co_await writeError(ex, http::status::bad_request, "missing ssh host");
        co_return;
    }
    if (!validSshTarget(target)) {
        co_await writeError(ex, http::status::bad_request, "invalid ssh host " + target);
        co_return;
    }
    // Not entry(), which would make an entry for a host merely asked about, or renew its last use.
    // Holding the pointer also keeps the entry from being evicted as idle meanwhile.
    auto entry = hosts.existing(target);
    Reach r;
    if (prompts.asking(target)) {
        r = {"asking", "ssh waits for your answer"};
    } else if (entry && co_await runBlocking([entry] { return entry->masterRunning(); })) {
        r = {"connected", {}};
    } else {
        r = co_await reach(target);
        // An old login error replaces only "reachable"; for a host that does not answer, the
        // probe's reason is the current one.
        if (r.state == "reachable" && entry && !entry->lastError().empty()) r = {"refused", entry->lastError()};
    }
    boost::json::object answer{{"state", r.state}};
    if (!r.reason.empty()) answer["reason"] = r.reason;
    co_await writeJson(ex, http::status::ok, answer);
}

}  // namespace zembu::bridge
