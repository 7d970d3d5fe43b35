/*
 * Answers the requests that open, list and stop port forwards. The two changing handlers read a
 * JSON record and check its ports and host before anything is touched, then run the blocking work
 * through runBlocking and turn its outcome into a response. The bridge's own forwards come from
 * the HostRegistry, other ssh tunnels from inspecting processes, and a successful change is
 * followed by saving the forward state. Their deadlines are set before the blocking call, so time
 * spent waiting for it to start counts as well.
 */
#include "hostaccess/host_forward.hpp"

#include <limits>

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>

#include "exchange/blocking_call.hpp"
#include "hostaccess/tunnel_processes.hpp"

#include "gatewayapi/wire.hpp"

namespace zembu::bridge {

namespace {

constexpr std::size_t maxBodyRead = 1 << 20;

// Reads at most 1 MiB of the body and decodes the first JSON value in it.
asio::awaitable<std::optional<boost::json::value>> readJsonBody(Exchange& ex) {
    // Moves the exchange's parser into one that delivers the body piece by piece. `ex.parser` is
    // left moved-from, so the body can be read this way only once per exchange.
    http::request_parser<http::buffer_body> p{std::move(ex.parser)};
    // Beast would otherwise fail a request whose body exceeds its default limit. Here only the
    // front matters, and `maxBodyRead` bounds what is kept.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    std::string body;
    std::vector<char> buf(64 * 1024);
    while (!p.is_done() && body.size() < maxBodyRead) {
        p.get().body().data = buf.data();
        p.get().body().size = std::min(buf.size(), maxBodyRead - body.size());
        std::size_t asked = p.get().body().size;
        auto [ec, n] = co_await http::async_read_some(ex.stream, ex.buffer, p, useTuple);
        // Only says that the supplied buffer is full; the next round provides room again.
        if (ec == http::error::need_buffer) ec = {};
        // Beast lowers `size` by what it stored, so the difference is what arrived: 65536 asked
        // with 65000 left means 536 bytes.
        body.append(buf.data(), asked - p.get().body().size);
        if (ec) break;
        if (auto v = gatewayapi::parseFirstValue(body, maxBodyRead); v && !body.empty()) {
            // Stop as soon as the first value is complete, unless it could
            // still grow (a number at the very end of what arrived).
            char last = body.back();
            // Returning early leaves body bytes on the stream, so the flag is cleared only when
            // the parser has reached the body's end.
            if (p.is_done()) ex.bodyUnread = false;
            if (!(last >= '0' && last <= '9') || p.is_done()) co_return v;
        }
    }
    if (p.is_done()) ex.bodyUnread = false;
    // Reached after a read error, at the size cap or at the end of the body; what arrived may
    // still hold a complete value.
    co_return gatewayapi::parseFirstValue(body, maxBodyRead);
}

// Reads and decodes the body as a record; answers 400 when it is not one.
template <class T>
asio::awaitable<std::optional<T>> readRecord(Exchange& ex, std::optional<T> (*decode)(const boost::json::value&)) {
    // An unparsable body and a record the decoder refuses get the same answer. When the result is
    // nullopt the 400 has already been sent, so the caller just returns.
    auto v = co_await readJsonBody(ex);
    std::optional<T> r = v ? decode(*v) : std::nullopt;
    if (!r) co_await writeError(ex, http::status::bad_request, "invalid JSON body");
    co_return r;
}

using Clock = std::chrono::steady_clock;
constexpr auto forwardDeadline = std::chrono::seconds(30);
constexpr auto unforwardDeadline = std::chrono::seconds(15);

constexpr auto listDeadline = std::chrono::seconds(10);
constexpr int portFreeLooks = 20;
constexpr auto portFreePause = std::chrono::milliseconds(100);

// Never less than 1 ms, so a deadline that has passed still gives a positive timeout.
std::chrono::milliseconds timeLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

// The bridge's own live forwards, then the ssh tunnels found listening
// here, each port once (the bridge's own first), with the hosts' display
// names, by host then port. One lsof and one ps whatever the number of tunnels.
gatewayapi::HostForwards tunnelSnapshot(HostRegistry& hosts, const ProcessInspection& inspect) {
    // One deadline covers both inspection calls, so the second gets only what the first left over.
    const auto deadline = Clock::now() + listDeadline;
    gatewayapi::HostForwards snap;
    std::set<int> seen;
    for (auto& [host, port] : hosts.activeForwards()) {
        snap.forwards.push_back({host, port, 0, ""});
        // Marking the bridge's own ports first keeps their listening processes from being listed
        // again below.
        seen.insert(port);
    }
    // If the listing fails, the snapshot still holds the bridge's own forwards.
    if (auto listening = inspect.listListeningPorts(timeLeft(deadline))) {
        std::vector<ListeningPort> tunnels;
        std::vector<int> pids;
        for (const ListeningPort& l : *listening) {
            // The order matters: a port is marked as seen only once its process has proved to be
            // an ssh tunnel, so another program's entry cannot hide a tunnel on the same port. Of
            // several tunnel entries for one port the first is kept.
            if (!inspect.isSshTunnelListener(l.process) || !seen.insert(l.port).second) continue;
            tunnels.push_back(l);
            pids.push_back(l.pid);
        }
        auto commandLines = inspect.processCommandLines(pids, timeLeft(deadline));
        for (const ListeningPort& l : tunnels)
            snap.forwards.push_back({sshTunnelTarget(commandLines[l.pid]), l.port, l.pid, ""});
    }
    // An entry without a host keeps an empty name, which toJson leaves out.
    for (auto& f : snap.forwards)
        if (!f.host.empty()) f.name = tunnelNameResolver().resolve(f.host);
    std::sort(snap.forwards.begin(), snap.forwards.end(), [](const auto& a, const auto& b) {
        return std::tie(a.host, a.port) < std::tie(b.host, b.port);
    });
    return snap;
}

struct Unforwarded {
    http::status status = http::status::ok;
    std::string error;
};

// The bridge's own forward through `entry` when there is one; else (or when
// that fails and a pid is given) the ssh tunnel `pid`, which must be an ssh
// process of this user listening on the port.
Unforwarded unforward(HostRegistry& hosts, const std::shared_ptr<HostEntry>& entry, int port, std::int64_t pid,
                      Clock::time_point deadline) {
    // Every successful way out goes through here, so the state is saved even when the port turned
    // out to be free already.
    auto done = [&]() -> Unforwarded {
        hosts.persistForwardState();
        return {};
    };
    if (entry) {
        std::string err = entry->cancelForward(port, deadline);
        if (err.empty()) return done();
        // Without a pid there is nothing else to try, so the error is final; with one, the attempt
        // goes on to the tunnel's process.
        if (pid < 1) return {http::status::bad_gateway, err};
    }
    // A port that nobody holds counts as stopped, and no process is touched.
    if (localPortFree(port)) return done();
    // A pid beyond int's range becomes 0 instead of being narrowed to some other process's number;
    // 4294967297 would typically turn into 1.
    const int tunnelPid = pid > 0 && pid <= std::numeric_limits<int>::max() ? static_cast<int>(pid) : 0;
    SshTunnelStop stop = stopSshTunnel(port, tunnelPid, timeLeft(deadline));
    switch (stop.outcome) {
        case SshTunnelStop::Outcome::notATunnel:
            return {http::status::bad_request,
                    "pid " + std::to_string(pid) + " is not an ssh tunnel listening on port " + std::to_string(port)};
        case SshTunnelStop::Outcome::failed: return {http::status::bad_gateway, stop.error};
        case SshTunnelStop::Outcome::stopped: break;
    }
    // The port may stay taken for a moment after the process was stopped. 20 looks with 100 ms
    // pauses wait about two seconds. The sleep blocks its thread, which is why this function is
    // called through runBlocking.
    for (int look = 0; look < portFreeLooks; ++look) {
        if (localPortFree(port)) return done();
        std::this_thread::sleep_for(portFreePause);
    }
    return {http::status::bad_gateway, "port " + std::to_string(port) + " is still in use after stopping the tunnel"};
}

asio::awaitable<void> answerOk(Exchange& ex) {
    co_await writeJson(ex, http::status::ok, gatewayapi::toJson(gatewayapi::OKResult{}));
}

}  // namespace

asio::awaitable<void> handleHostForward(Exchange& ex, HostRegistry& hosts) {
    const bool allowed = co_await requireMethod(ex, http::verb::post);
    if (!allowed) co_return;
    auto req = co_await readRecord(ex, &gatewayapi::decodeHostForwardRequest);
    if (!req) co_return;
    if (req->ports.empty() || req->ports.size() > 16) {
        co_await writeError(ex, http::status::bad_request, "ports must list 1-16 ports");
        co_return;
    }
    // The whole list is checked before any port is forwarded, so a bad entry cannot leave the
    // request half done. A null element arrives as 0 and is refused here.
    for (auto port : req->ports) {
        if (port < 1 || port > 65535) {
            co_await writeError(ex, http::status::bad_request, "invalid port " + std::to_string(port));
            co_return;
        }
    }
    if (!hosts.entry(req->host)) {
        co_await writeError(ex, http::status::bad_request, "invalid ssh host " + req->host);
        co_return;
    }
    auto entry = hosts.entry(req->host);
    const auto deadline = Clock::now() + forwardDeadline;
    // Capturing by reference works because this coroutine stays suspended, with its locals alive,
    // until the result is there.
    std::string err = co_await runBlocking([&] {
        std::string failed = entry->forwardPorts(req->ports, deadline);
        // The state is saved only when forwardPorts reports no error.
        if (failed.empty()) hosts.persistForwardState();
        return failed;
    });
    if (!err.empty()) {
        co_await writeError(ex, http::status::bad_gateway, err);
        co_return;
    }
    co_await answerOk(ex);
}

asio::awaitable<void> handleHostForwards(Exchange& ex, HostRegistry& hosts) {
    const bool allowed = co_await requireMethod(ex, http::verb::get);
    if (!allowed) co_return;
    gatewayapi::HostForwards list =
        co_await runBlocking([&] { return tunnelSnapshot(hosts, desktopProcessInspection()); });
    co_await writeJson(ex, http::status::ok, gatewayapi::toJson(list));
}

asio::awaitable<void> handleHostUnforward(Exchange& ex, HostRegistry& hosts) {
    const bool allowed = co_await requireMethod(ex, http::verb::post);
    if (!allowed) co_return;
    auto req = co_await readRecord(ex, &gatewayapi::decodeHostUnforwardRequest);
    if (!req) co_return;
    if (req->port < 1 || req->port > 65535) {
        co_await writeError(ex, http::status::bad_request, "invalid port " + std::to_string(req->port));
        co_return;
    }
    // An empty host and one the registry refuses both give null, which is acceptable as long as
    // the request names a pid.
    std::shared_ptr<HostEntry> entry = req->host.empty() ? nullptr : hosts.entry(req->host);
    if (!entry && req->pid < 1) {
        co_await writeError(ex, http::status::bad_request, "need a valid ssh host or the tunnel's pid");
        co_return;
    }
    const auto deadline = Clock::now() + unforwardDeadline;
    // The range check above makes this narrowing exact. The pid stays 64-bit, because unforward
    // checks its range itself.
    const int port = static_cast<int>(req->port);
    const std::int64_t pid = req->pid;
    Unforwarded done = co_await runBlocking([&] { return unforward(hosts, entry, port, pid, deadline); });
    if (done.status == http::status::ok) {
        co_await answerOk(ex);
        co_return;
    }
    // The status tells a pid that is not a matching tunnel (400) from a failed attempt to stop it
    // (502).
    co_await writeError(ex, done.status, done.error);
}

}  // namespace zembu::bridge
