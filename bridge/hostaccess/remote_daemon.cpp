/*
 * Sends single HTTP requests to the daemon on an ssh host and turns the answers into plain values.
 * gatewayRequest borrows a connection from the host's transport, runs one exchange under a
 * deadline, and hands the connection back or closes it. The two callers build an escaped target,
 * then map transport failure, HTTP status and body to a result of their own, so neither reports
 * failure by an HTTP answer.
 */
#include "hostaccess/remote_daemon.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "common/hook_token.hpp"
#include "gatewayapi/wire.hpp"
#include "hostaccess/host_registry.hpp"
#include "hostaccess/ssh_transport.hpp"

namespace zembu::bridge {

namespace {

std::string queryEscape(std::string_view value) { return boost::urls::encode(value, boost::urls::unreserved_chars); }

// A space is not in the set, so a path such as /opt/my tools/tmux passes and still has to be
// quoted by whoever puts it on a command line.
bool hasUnsafePathChar(std::string_view p) {
    return p.find_first_of("\"'`$;|&<>\n\r\t") != std::string_view::npos;
}

}  // namespace

asio::awaitable<GatewayAnswer> gatewayRequest(HostEntry& entry, http::verb method, std::string target,
                                              std::chrono::seconds deadline, std::size_t bodyLimit) {
    GatewayAnswer out;
    auto& transport = entry.transport();
    auto got = co_await transport.acquire();
    if (!got.conn) {
        out.error = got.error;
        out.absence = got.absence;
        co_return out;
    }
    auto conn = got.conn;
    auto ex = co_await asio::this_coro::executor;
    // The deadline starts once acquire has handed over a connection; time spent waiting for that
    // connection does not count towards it.
    asio::steady_timer timer(ex, deadline);
    bool timedOut = false;
    // The handler holds its own reference to conn. A cancelled wait arrives with an error and
    // returns before touching timedOut, which lives in the coroutine's frame.
    timer.async_wait([&timedOut, conn](boost::system::error_code e) {
        if (e) return;
        timedOut = true;
        conn->cancel();
    });

    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, entry.daemonAddress());
    req.set(hookTokenHeader, conn->hookToken);
    // A POST without a body still states its length as 0, so the daemon does not have to guess
    // whether one follows.
    if (method == http::verb::post) req.content_length(0);
    auto [wec, wn] = co_await http::async_write(*conn, req, useTuple);
    if (wec) {
        conn->close();
        out.error = timedOut ? "context deadline exceeded" : wec.message();
        co_return out;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(bodyLimit);
    auto [rec, rn] = co_await http::async_read_header(*conn, conn->readBuffer, parser, useTuple);
    if (rec) {
        conn->close();
        out.error = timedOut ? "context deadline exceeded" : (rec == http::error::end_of_stream ? "EOF" : rec.message());
        co_return out;
    }
    // ok is set as soon as the header is in. A body that then breaks off or passes bodyLimit
    // leaves ok and status as they are, and only decides that the connection is closed below.
    out.ok = true;
    out.status = static_cast<int>(parser.get().result_int());
    auto [bec, bn] = co_await http::async_read(*conn, conn->readBuffer, parser, useTuple);
    timer.cancel();
    out.body = parser.get().body();
    // Only a connection whose response was read to its end, and which the daemon agrees to keep
    // open, can carry another request; on any other, leftover bytes would be taken for the next
    // answer.
    if (!bec && parser.is_done() && parser.keep_alive()) transport.release(std::move(conn));
    else conn->close();
    co_return out;
}

// Only a daemon that proved itself the login user's is asked (the relay
// does that); with none, the caller leaves finding tmux to the login shell.
asio::awaitable<RemoteMuxBinary> resolveRemoteMuxBinary(HostRegistry& hosts, std::string host, std::string mux) {
    auto entry = hosts.entry(host);
    if (!entry) co_return RemoteMuxBinary{};
    std::string target = "/v1/mux/binary?mux=" + queryEscape(mux);
    auto res = co_await gatewayRequest(*entry, http::verb::get, target, std::chrono::seconds(15), 1 << 20);
    // Each failure from here on gives the same empty result, so the caller tests only whether path
    // is empty.
    if (!res.ok || res.status != 200) co_return RemoteMuxBinary{};
    auto v = gatewayapi::parseFirstValue(res.body);
    if (!v) co_return RemoteMuxBinary{};
    auto bin = gatewayapi::decodeMuxBinary(*v);
    if (!bin || bin->path.empty() || hasUnsafePathChar(bin->path)) co_return RemoteMuxBinary{};
    co_return RemoteMuxBinary{bin->path, bin->os};
}

asio::awaitable<std::string> applyRemoteHerdrSidebar(HostRegistry& hosts, std::string host, std::string mode,
                                                     std::string session) {
    auto entry = hosts.entry(host);
    if (!entry) co_return "invalid ssh host " + host;
    // Keys go in ascending order: "mode" < "muxSession". Values are escaped
    // fully: the daemon reads a bare '+' as a space.
    std::string target = "/v1/herdr/sidebar?mode=" + queryEscape(mode);
    if (!session.empty()) target += "&muxSession=" + queryEscape(session);
    auto res = co_await gatewayRequest(*entry, http::verb::post, target, std::chrono::seconds(20), 4096);
    // Without a response there is only the transport's text. After that the order is 204 for
    // success, 404 for a daemon that lacks this route, then the daemon's own error text, and the
    // bare status number last.
    if (!res.ok) co_return res.error;
    if (res.status == 204) co_return std::string{};
    if (res.status == 404) co_return "zembu-hook on " + host + " is too old to change the Herdr sidebar; update it";
    std::string text = gatewayapi::decodeErrorBody(res.body);
    if (!text.empty()) co_return text;
    co_return "Herdr sidebar update on " + host + " failed (" + std::to_string(res.status) + ")";
}

}  // namespace zembu::bridge
