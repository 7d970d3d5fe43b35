#include "hostaccess/host_proxy.hpp"

#include <sys/socket.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <cerrno>
#include <limits>

#include "common/hook_token.hpp"
#include "hostaccess/ssh_transport.hpp"

namespace zembu::bridge {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t relayBufferSize = 32 * 1024;

// Characters a path keeps unescaped on the way to the gateway.
constexpr boost::urls::grammar::lut_chars pathChars(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~$&+,/:;=@");

// Calls `fn` with each trimmed, non-empty item of a comma-separated header value.
template <class Fn>
void forEachToken(std::string_view list, Fn&& fn) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
        auto comma = list.find(',', pos);
        std::string_view item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) fn(item);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
}

bool hasToken(std::string_view list, std::string_view token) {
    bool found = false;
    forEachToken(list, [&](std::string_view item) { found = found || boost::algorithm::iequals(item, token); });
    return found;
}

std::vector<std::string> connectionTokens(const http::fields& f) {
    std::vector<std::string> out;
    for (auto& field : f)
        if (field.name() == http::field::connection)
            forEachToken(field.value(), [&](std::string_view item) { out.emplace_back(item); });
    return out;
}

bool isHopByHop(std::string_view name, const std::vector<std::string>& named) {
    static constexpr std::string_view fixed[] = {"Connection", "Keep-Alive", "Proxy-Connection",
                                                 "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                                 "Trailer", "Transfer-Encoding", "Upgrade"};
    for (auto f : fixed)
        if (boost::algorithm::iequals(name, f)) return true;
    for (auto& n : named)
        if (boost::algorithm::iequals(name, n)) return true;
    return false;
}

bool isForwardingHeader(std::string_view name) {
    return boost::algorithm::iequals(name, "Forwarded") || boost::algorithm::iequals(name, "X-Forwarded-For") ||
           boost::algorithm::iequals(name, "X-Forwarded-Host") || boost::algorithm::iequals(name, "X-Forwarded-Proto");
}

// The Upgrade value when the headers ask for a protocol switch, else empty.
std::string upgradeType(const http::fields& f) {
    bool asks = false;
    for (auto& field : f)
        if (field.name() == http::field::connection && hasToken(field.value(), "upgrade")) asks = true;
    if (!asks) return {};
    auto it = f.find(http::field::upgrade);
    return it == f.end() ? std::string{} : std::string(it->value());
}

template <class Fields>
void copyEndToEnd(const Fields& from, Fields& to) {
    auto named = connectionTokens(from);
    for (auto& field : from) {
        std::string_view name = field.name_string();
        if (isHopByHop(name, named) || isForwardingHeader(name)) continue;
        to.insert(field.name_string(), field.value());
    }
}

std::string transportErrorText(const boost::system::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message)
        return "EOF";
    return ec.message();
}

// Copies bytes one way until end of stream, then ends the other side's writing.
template <class From, class To, class OnEof>
asio::awaitable<void> pump(From& from, To& to, beast::flat_buffer& pending, OnEof onEof) {
    if (pending.size() > 0) {
        auto [ec, n] = co_await asio::async_write(to, pending.data(), useTuple);
        if (ec) co_return;
        pending.consume(n);
    }
    std::vector<char> buf(relayBufferSize);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), useTuple);
        if (n > 0) {
            auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), useTuple);
            if (wec) break;
        }
        if (ec) break;
    }
    onEof();
}

// Only these may reach the daemon twice: sending one again cannot change anything there.
bool safeToRepeat(http::verb m) {
    return m == http::verb::get || m == http::verb::head || m == http::verb::options || m == http::verb::trace;
}

// Calls `onGone` once the client has closed or reset its connection. Bytes
// it sends meanwhile (a pipelined request) are left for the front, and the
// watch can learn nothing more; it then waits until it is cancelled.
template <class OnGone>
asio::awaitable<void> watchClient(tcp::socket& client, OnGone onGone) {
    for (;;) {
        auto [ec] = co_await client.async_wait(tcp::socket::wait_read, useTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (!ec) {
            char c;
            ssize_t n = ::recv(client.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n > 0) {
                asio::steady_timer never(client.get_executor(), asio::steady_timer::time_point::max());
                co_await never.async_wait(useTuple);
                co_return;
            }
        }
        onGone();
        co_return;
    }
}

struct HeadRead {
    boost::system::error_code ec;
    std::size_t n = 0;
};

asio::awaitable<HeadRead> readHead(SshConn& conn, http::response_parser<http::buffer_body>& p) {
    auto [ec, n] = co_await http::async_read_header(conn, conn.readBuffer, p, useTuple);
    co_return HeadRead{ec, n};
}

// An interim (1xx) answer goes on to the client, which then waits for the final one.
asio::awaitable<bool> writeInterim(beast::tcp_stream& client, const http::response_header<>& up) {
    http::response<http::empty_body> res;
    res.version(11);
    res.result(up.result_int());
    res.reason(up.reason());
    copyEndToEnd(static_cast<const http::fields&>(up), static_cast<http::fields&>(res));
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(client, sr, useTuple);
    co_return !ec;
}

// Relays the answer body piece by piece (so event streams flow) and ends it
// exactly once. False when either side failed before the end.
asio::awaitable<bool> relayAnswerBody(beast::tcp_stream& client, SshConn& conn,
                                      http::response_parser<http::buffer_body>& parser,
                                      http::response_serializer<http::buffer_body>& rs,
                                      http::response<http::buffer_body>& res, std::vector<char>& buf) {
    for (;;) {
        if (!parser.is_done()) {
            parser.get().body().data = buf.data();
            parser.get().body().size = buf.size();
            auto [rec, rn] = co_await http::async_read_some(conn, conn.readBuffer, parser, useTuple);
            if (rec == http::error::need_buffer) rec = {};
            if (rec) co_return false;
            res.body().size = buf.size() - parser.get().body().size;
            res.body().more = !parser.is_done();
            if (res.body().size == 0 && res.body().more) continue;
            // An empty piece must be no piece: Beast would frame it as a chunk
            // of its own, and a chunked answer would end twice.
            res.body().data = res.body().size == 0 ? nullptr : buf.data();
        } else {
            res.body().data = nullptr;
            res.body().size = 0;
            res.body().more = false;
        }
        auto [wec, wn] = co_await http::async_write(client, rs, useTuple);
        if (wec == http::error::need_buffer) wec = {};
        if (wec) co_return false;
        if (!res.body().more) co_return true;
    }
}

// The gateway error answer: give a just-failed `ssh` ~300 ms to report why.
asio::awaitable<void> writeGatewayError(Exchange& ex, HostEntry& entry, const std::string& err) {
    std::string reason;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 6; ++i) {
        reason = entry.lastError();
        if (!reason.empty()) break;
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(useTuple);
    }
    std::string msg = "ssh bridge to " + entry.name() + " failed: " + err;
    if (!reason.empty()) msg += " (" + reason + ")";
    co_await writeError(ex, http::status::bad_gateway, msg);
}

struct ProxyTarget {
    std::shared_ptr<HostEntry> entry;
    std::string upstreamTarget;  // the path re-encoded, with the query as sent
};

// "/hosts/<target>/<path>"; answers the client itself when that names no host.
asio::awaitable<std::optional<ProxyTarget>> findTarget(Exchange& ex, HostRegistry& hosts) {
    std::string_view rest = ex.path;
    if (rest.starts_with("/hosts/")) rest.remove_prefix(7);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) {
        co_await writeError(ex, http::status::not_found, "not found");
        co_return std::nullopt;
    }
    std::string target(rest.substr(0, slash));
    auto entry = hosts.entry(target);
    if (!entry) {
        co_await writeError(ex, http::status::bad_request, "invalid ssh host " + target);
        co_return std::nullopt;
    }
    std::string upstreamTarget = boost::urls::encode(rest.substr(slash), pathChars);
    if (!ex.rawQuery.empty()) upstreamTarget += "?" + ex.rawQuery;
    co_return ProxyTarget{std::move(entry), std::move(upstreamTarget)};
}

// The head that goes to the daemon, and what the client's head asks of the relay.
struct UpstreamRequest {
    http::request<http::buffer_body> message;
    std::string upgrade;  // the protocol the client asks to switch to, or empty
    bool isHead = false;
    bool repeatable = false;
    // Interim answers mean nothing to an HTTP/1.0 client and must not reach it.
    bool interimAllowed = false;
    bool hasBody = false;
    bool sendContinue = false;
};

// Reads the client's head, so it must run before the body parser takes it over.
UpstreamRequest upstreamRequest(const Exchange& ex, const HostEntry& entry, const std::string& upstreamTarget) {
    const auto& in = ex.header();
    UpstreamRequest up;
    auto& out = up.message;
    out.version(11);
    out.target(upstreamTarget);
    if (in.method() == http::verb::unknown) out.method_string(in.method_string());
    else out.method(in.method());
    copyEndToEnd(static_cast<const http::fields&>(in), static_cast<http::fields&>(out));
    out.set(http::field::host, entry.daemonAddress());
    // This machine's daemon token never travels; the remote daemon's is set per relay.
    out.erase(hookTokenHeader);
    up.upgrade = upgradeType(in);
    if (!up.upgrade.empty()) {
        out.set(http::field::connection, "Upgrade");
        out.set(http::field::upgrade, up.upgrade);
    }
    up.isHead = in.method() == http::verb::head;
    up.repeatable = safeToRepeat(in.method());
    up.interimAllowed = in.version() >= 11;
    const bool chunkedIn = ex.parser.chunked();
    const auto lengthIn = ex.parser.content_length();
    up.hasBody = chunkedIn || lengthIn.value_or(0) > 0;
    // The bridge answers the client's "100-continue" itself, right before it
    // reads the body; the daemon gets the body at once and no expectation.
    if (hasToken(in[http::field::expect], "100-continue")) {
        out.erase(http::field::expect);
        up.sendContinue = up.hasBody && up.interimAllowed;
    }
    if (chunkedIn) out.chunked(true);
    else if (lengthIn && *lengthIn > 0) out.content_length(*lengthIn);
    return up;
}

// One request relayed over a host's relays and its answer back. Each step
// either goes on, asks for the request again on a fresh relay, or has
// finished the exchange (answered, or given the connection up).
class ProxiedRequest {
public:
    ProxiedRequest(Exchange& ex, HostEntry& entry, UpstreamRequest up)
        : ex_(ex), entry_(entry), up_(std::move(up)), reqParser_(std::move(ex.parser)), buf_(relayBufferSize) {
        reqParser_.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (!up_.hasBody) ex_.bodyUnread = false;
        // Reads take what the buffer has room for; a small buffer would relay bodies in 512-byte pieces.
        ex_.buffer.reserve(relayBufferSize);
    }

    asio::awaitable<void> run() {
        for (int attempt = 0;; ++attempt) {
            auto got = co_await entry_.transport().acquire();
            if (!got.conn) {
                co_await writeGatewayError(ex_, entry_, got.error);
                co_return;
            }
            conn_ = got.conn;
            conn_->readBuffer.reserve(relayBufferSize);
            up_.message.set(hookTokenHeader, conn_->hookToken);
            // A relay that sat idle may have died under us; a request without a
            // body whose repetition is harmless is sent once more on a fresh one.
            const bool mayRetry = got.reused && attempt == 0 && !up_.hasBody && up_.repeatable;
            http::request_serializer<http::buffer_body> sr{up_.message};
            Step step = co_await sendHead(sr, mayRetry);
            if (step == Step::next) step = co_await sendBody(sr);
            if (step == Step::next) step = co_await readAnswerHead(mayRetry);
            if (step == Step::retry) continue;
            if (step == Step::done) co_return;
            break;
        }
        if (resParser_->get().result() == http::status::switching_protocols && !up_.upgrade.empty()) {
            co_await relaySwitchedProtocol();
            co_return;
        }
        co_await relayAnswer();
    }

private:
    enum class Step { next, retry, done };

    void clientGone() {
        clientGone_ = true;
        if (conn_) conn_->close();
    }

    // The relay and the client's connection both end: the exchange cannot go on.
    void abandon() {
        conn_->close();
        ex_.keepAlive = false;
    }

    asio::awaitable<Step> sendHead(http::request_serializer<http::buffer_body>& sr, bool mayRetry) {
        auto& out = up_.message;
        out.body().data = nullptr;
        out.body().size = 0;
        out.body().more = up_.hasBody;
        auto [wec, wn] = co_await http::async_write_header(*conn_, sr, useTuple);
        if (wec) {
            conn_->close();
            if (mayRetry) co_return Step::retry;
            co_await writeGatewayError(ex_, entry_, transportErrorText(wec));
            co_return Step::done;
        }
        if (up_.sendContinue) {
            up_.sendContinue = false;
            http::response<http::empty_body> cont{http::status::continue_, 11};
            http::response_serializer<http::empty_body> cs{cont};
            auto [cec, cn] = co_await http::async_write_header(ex_.stream, cs, useTuple);
            if (cec) {
                abandon();
                co_return Step::done;
            }
        }
        co_return Step::next;
    }

    asio::awaitable<Step> sendBody(http::request_serializer<http::buffer_body>& sr) {
        auto& out = up_.message;
        while (up_.hasBody && !reqParser_.is_done()) {
            reqParser_.get().body().data = buf_.data();
            reqParser_.get().body().size = buf_.size();
            auto [rec, rn] = co_await http::async_read_some(ex_.stream, ex_.buffer, reqParser_, useTuple);
            if (rec == http::error::need_buffer) rec = {};
            if (rec) {  // the client went away mid-body
                abandon();
                co_return Step::done;
            }
            out.body().size = buf_.size() - reqParser_.get().body().size;
            out.body().more = !reqParser_.is_done();
            if (out.body().size == 0 && out.body().more) continue;
            out.body().data = out.body().size == 0 ? nullptr : buf_.data();
            auto [bec, bn] = co_await http::async_write(*conn_, sr, useTuple);
            if (bec == http::error::need_buffer) bec = {};
            if (bec) {
                conn_->close();
                co_await writeGatewayError(ex_, entry_, transportErrorText(bec));
                co_return Step::done;
            }
        }
        if (reqParser_.is_done()) ex_.bodyUnread = false;
        co_return Step::next;
    }

    // Up to the final answer's head, relaying interim answers on the way.
    asio::awaitable<Step> readAnswerHead(bool mayRetry) {
        asio::steady_timer deadline(co_await asio::this_coro::executor, SshTransport::responseHeaderTimeout);
        bool timedOut = false;
        deadline.async_wait([&, c = conn_](boost::system::error_code e) {
            if (e) return;
            timedOut = true;
            c->cancel();
        });
        HeadRead head;
        bool relayedInterim = false;
        for (;;) {
            auto& resParser = resParser_.emplace();
            resParser.body_limit(std::numeric_limits<std::uint64_t>::max());
            if (up_.isHead) resParser.skip(true);
            auto raced =
                co_await (readHead(*conn_, resParser) || watchClient(ex_.stream.socket(), [this] { clientGone(); }));
            if (raced.index() == 1 || clientGone_) {
                abandon();
                co_return Step::done;
            }
            head = std::get<0>(raced);
            if (head.ec) break;
            const unsigned status = resParser.get().result_int();
            if (status / 100 != 1 || status == 101) break;
            relayedInterim = true;
            if (up_.interimAllowed) {
                const bool written = co_await writeInterim(ex_.stream, resParser.get().base());
                if (!written) {
                    abandon();
                    co_return Step::done;
                }
            }
        }
        deadline.cancel();
        if (head.ec) {
            conn_->close();
            // After an interim answer the daemon has the request: not again.
            if (mayRetry && !timedOut && head.n == 0 && !relayedInterim) co_return Step::retry;
            // Chosen before the co_await: GCC 12 freed a conditional's temporary
            // inside the coroutine frame when it sat in the awaited call.
            std::string err = transportErrorText(head.ec);
            if (timedOut) err = "timeout awaiting response headers";
            co_await writeGatewayError(ex_, entry_, err);
            co_return Step::done;
        }
        co_return Step::next;
    }

    asio::awaitable<void> relaySwitchedProtocol() {
        auto& upRes = resParser_->get();
        http::response<http::empty_body> res{upRes.result(), 11};
        copyEndToEnd(static_cast<const http::fields&>(upRes.base()), static_cast<http::fields&>(res));
        res.set(http::field::connection, "Upgrade");
        if (auto it = upRes.find(http::field::upgrade); it != upRes.end()) res.set(http::field::upgrade, it->value());
        http::response_serializer<http::empty_body> rs{res};
        ex_.keepAlive = false;
        auto [ec, n] = co_await http::async_write_header(ex_.stream, rs, useTuple);
        if (ec) {
            conn_->close();
            co_return;
        }
        auto& client = ex_.stream.socket();
        co_await (pump(client, *conn_, ex_.buffer, [this] { conn_->closeWrite(); }) &&
                  pump(*conn_, client, conn_->readBuffer, [&client] {
                      boost::system::error_code sec;
                      client.shutdown(tcp::socket::shutdown_send, sec);
                  }));
        conn_->close();
    }

    asio::awaitable<void> relayAnswer() {
        auto& resParser = *resParser_;
        auto& upRes = resParser.get();
        // The daemon's own status number and reason text, named by Beast or not.
        http::response<http::buffer_body> res;
        res.version(11);
        res.result(upRes.result_int());
        res.reason(upRes.reason());
        copyEndToEnd(static_cast<const http::fields&>(upRes.base()), static_cast<http::fields&>(res));
        // Should a browser ever open a relayed answer as a page, it gets no
        // origin of ours to act with, and no guessing of its type.
        res.set("Content-Security-Policy", "sandbox");
        res.set("X-Content-Type-Options", "nosniff");
        const unsigned status = upRes.result_int();
        const bool bodyless = up_.isHead || status == 204 || status == 304 || status / 100 == 1;
        if (auto len = resParser.content_length()) res.content_length(*len);
        else if (!bodyless) res.chunked(true);  // unframed or chunked upstream: chunked to the client
        res.keep_alive(ex_.keepsConnection());

        http::response_serializer<http::buffer_body> rs{res};
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = !bodyless && !resParser.is_done();
        auto [hw, hwn] = co_await http::async_write_header(ex_.stream, rs, useTuple);
        if (hw) {
            abandon();
            co_return;
        }
        auto& transport = entry_.transport();
        if (bodyless) {
            if (!resParser.is_done() && !up_.isHead) conn_->close();
            else if (resParser.keep_alive()) transport.release(std::move(conn_));
            else conn_->close();
            co_return;
        }
        auto raced = co_await (relayAnswerBody(ex_.stream, *conn_, resParser, rs, res, buf_) ||
                               watchClient(ex_.stream.socket(), [this] { clientGone(); }));
        if (raced.index() == 1 || clientGone_ || !std::get<0>(raced)) {
            abandon();  // the answer is cut short; so is the client's connection
            co_return;
        }
        if (resParser.keep_alive()) transport.release(std::move(conn_));
        else conn_->close();
    }

    Exchange& ex_;
    HostEntry& entry_;
    UpstreamRequest up_;
    http::request_parser<http::buffer_body> reqParser_;
    std::vector<char> buf_;
    std::shared_ptr<SshConn> conn_;
    bool clientGone_ = false;
    std::optional<http::response_parser<http::buffer_body>> resParser_;
};

}  // namespace

asio::awaitable<void> handleHostProxy(Exchange& ex, HostRegistry& hosts) {
    auto target = co_await findTarget(ex, hosts);
    if (!target) co_return;
    ProxiedRequest request(ex, *target->entry, upstreamRequest(ex, *target->entry, target->upstreamTarget));
    co_await request.run();
}

}  // namespace zembu::bridge
