// fake-hookd: a stand-in for the host daemon's gateway in tests and benchmarks.
//
//   fake-hookd serve              listen on 127.0.0.1:24543
//   fake-hookd --listen ADDR      listen elsewhere (port 0 picks one)
//
// Prints {"address":"host:port"} on stdout once listening. Routes:
//   GET  /v1/version              200 {"name":"fake-hookd","version":...}
//   GET  /v1/mux/binary?mux=M     200 {"os","path"} (FAKE_HOOKD_MUX_PATH/OS override), 404 when not found
//   POST /v1/herdr/sidebar        FAKE_HOOKD_SIDEBAR_STATUS (default 204), FAKE_HOOKD_SIDEBAR_ERROR as error body
//   *    /echo...                 200 JSON: method, target, headers, body
//   GET  /events?count=N&ms=M     an event stream of N events M ms apart
//   GET  /ws                      WebSocket echo
//   GET  /small                   200 "ok\n" (benchmarks)
//   *    /status?code=N&reason=R  answers status N (with reason text R when given)
//   GET  /chunked?parts=N         a chunked answer of N pieces "part I\n"
//   GET  /unframed                an answer without length, ended by closing
//   GET  /interim?codes=A,B       the interim answers A, B (1xx), then 200 JSON
//   GET  /slow?ms=M               200 "slow\n" after M ms
//   *    /count[?drop=reused]     counts requests by method; with drop=reused a
//                                 request that is not the first on its connection
//                                 is counted and the connection closed unanswered
//   GET  /counts                  200 JSON: requests counted by /count, by method
//   *    /digest                  200 JSON: body length and FNV-1a 64 hash (hex)
// Like the daemon, it reads (or makes) its user's daemon token: /v1/version
// answers a challenge with the proof, every other route wants the token
// (401 without). Run as another user, it is a daemon of that user.
// A request with "Expect: 100-continue" gets "100 Continue" before its body
// is read, as a real server answers it.
// Every request head is appended to $FAKE_HOOKD_LOG when set.
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "common/completion_token.hpp"
#include "common/hook_token.hpp"
#include "common/host_port.hpp"
#include "common/process.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using zembu::useTuple;

namespace {

// Set in main before the first connection is accepted and only read after that.
std::string daemonToken;

// def stands in for an unset variable only; one set to the empty string gives the empty string.
std::string env(const char* name, const char* def = "") {
    const char* v = std::getenv(name);
    return v ? v : def;
}

void logHead(const http::request<http::string_body>& req) {
    std::string path = env("FAKE_HOOKD_LOG");
    if (path.empty()) return;
    static std::mutex mu;
    std::lock_guard lock(mu);
    // Opened and closed for each request, so the entry is in the file before the request is
    // answered and a test can read it as soon as it has the answer.
    std::ofstream out(path, std::ios::app);
    out << req.method_string() << " " << req.target() << "\n";
    for (auto& f : req) out << f.name_string() << ": " << f.value() << "\n";
    // A blank line ends the entry; the body isn't logged.
    out << "\n";
}

// Takes the first parameter of that name, percent-decoded. def is for a missing name only:
// "?count=" gives an empty string, which atoi then reads as 0.
std::string queryValue(const boost::urls::url_view& u, std::string_view key, std::string def) {
    auto it = u.params().find(key);
    return it == u.params().end() ? def : std::string((*it).value);
}

asio::awaitable<void> webSocketEcho(tcp::socket sock, http::request<http::string_body> req) {
    websocket::stream<tcp::socket> ws(std::move(sock));
    // The HTTP parser has already taken the upgrade request off the socket, so it is handed over
    // here instead of being read again.
    auto [ec] = co_await ws.async_accept(req, useTuple);
    if (ec) co_return;
    beast::flat_buffer buf;
    for (;;) {
        auto [rec, n] = co_await ws.async_read(buf, useTuple);
        if (rec) co_return;
        // Answers in the kind the message came in, text or binary.
        ws.text(ws.got_text());
        auto [wec, wn] = co_await ws.async_write(buf.data(), useTuple);
        if (wec) co_return;
        // async_read appends to the buffer, so without this the next echo would repeat the earlier
        // messages.
        buf.consume(buf.size());
    }
}

// Sends each event as a chunk of its own, so the client sees it when it is made and not at the
// end. The pause falls between events only: count 3 and ms 200 take about 400 ms.
asio::awaitable<void> eventStream(tcp::socket& sock, const http::request<http::string_body>& req, int count, int ms) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.chunked(true);
    // With an empty body the serializer is used for the head alone; the chunks are written by hand
    // below.
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(sock, sr, useTuple);
    if (ec) co_return;
    asio::steady_timer t(sock.get_executor());
    for (int i = 1; i <= count; ++i) {
        std::string ev = "data: " + std::to_string(i) + "\n\n";
        auto [wec, wn] = co_await asio::async_write(sock, http::make_chunk(asio::buffer(ev)), useTuple);
        if (wec) co_return;
        if (i < count) {
            t.expires_after(std::chrono::milliseconds(ms));
            co_await t.async_wait(useTuple);
        }
    }
    // The empty last chunk marks the end of the body; without it the client would take the answer
    // for cut off.
    co_await asio::async_write(sock, http::make_chunk_last(), useTuple);
}

http::response<http::string_body> jsonAnswer(http::status st, const json::value& v, unsigned version) {
    http::response<http::string_body> res{st, version};
    res.set(http::field::content_type, "application/json");
    res.body() = json::serialize(v) + "\n";
    // Sets Content-Length, which tells the client where the answer ends so that the connection can
    // be used again.
    res.prepare_payload();
    return res;
}

// Shared by the connections for the life of the process. It needs no lock because a single thread
// runs the io_context; a second one would change that.
std::map<std::string, int> requestCounts;

std::string fnv1a(std::string_view data) {
    std::uint64_t h = 14695981039346656037ull;
    // Unsigned, so bytes above 127 aren't sign-extended into the upper bits of the hash. The
    // multiplication wraps modulo 2^64, as FNV-1a expects.
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // Sixteen zero-padded hex digits and the terminating null.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

// "102,103" gives 102 and 103. An empty piece reads as 0, so "1,,2" gives 1, 0, 2, but a trailing
// comma adds nothing.
std::vector<int> intList(const std::string& text) {
    std::vector<int> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        out.push_back(std::atoi(text.substr(pos, comma - pos).c_str()));
        pos = comma + 1;
    }
    return out;
}

asio::awaitable<void> chunkedAnswer(tcp::socket& sock, int parts) {
    // Answers as HTTP/1.1 whatever version the request had, since chunked encoding doesn't exist
    // in 1.0.
    http::response<http::empty_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/plain");
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(sock, sr, useTuple);
    if (ec) co_return;
    for (int i = 1; i <= parts; ++i) {
        std::string piece = "part " + std::to_string(i) + "\n";
        auto [wec, wn] = co_await asio::async_write(sock, http::make_chunk(asio::buffer(piece)), useTuple);
        if (wec) co_return;
    }
    co_await asio::async_write(sock, http::make_chunk_last(), useTuple);
}

// Writes each code as a head without a body and returns false when a write fails. The final answer
// is left to the session.
asio::awaitable<bool> interimAnswers(tcp::socket& sock, const std::string& codes) {
    for (int code : intList(codes)) {
        std::string head = "HTTP/1.1 " + std::to_string(code) + " Interim\r\n";
        if (code == 103) head += "Link: </style.css>; rel=preload\r\n";
        head += "\r\n";
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), useTuple);
        if (ec) co_return false;
    }
    co_return true;
}

// Serves one connection: read a request, check the token, answer, and go round again while
// keep-alive lasts. Routes that write to the socket themselves come first and then end the session
// or continue. /count, /interim and /slow only do their extra work there and fall through to the
// chain that builds an ordinary answer in res.
asio::awaitable<void> session(tcp::socket sock) {
    // Lives across requests, because a read may already have taken in the start of the next one.
    beast::flat_buffer buf;
    int provedOn = -1;  // the request that answered a challenge, if any
    for (int served = 0;; ++served) {
        // A parser handles a single message, so each request gets a new one.
        http::request_parser<http::string_body> parser;
        // 64 MiB; a larger body fails the read and ends the session.
        parser.body_limit(64 << 20);
        // The head is read on its own because a client that sent Expect may hold its body back
        // until it sees the 100.
        auto [hec, hn] = co_await http::async_read_header(sock, buf, parser, useTuple);
        if (hec) co_return;
        if (beast::iequals(parser.get()[http::field::expect], "100-continue") && !parser.is_done()) {
            http::response<http::empty_body> cont{http::status::continue_, 11};
            auto [cec, cn] = co_await http::async_write(sock, cont, useTuple);
            if (cec) co_return;
        }
        auto [ec, n] = co_await http::async_read(sock, buf, parser, useTuple);
        if (ec) co_return;
        auto req = parser.release();
        logHead(req);
        // A target such as "*" isn't in origin form. The path is then the raw target, which equals
        // none of the route names that go on to use *u, so u is dereferenced only after it has
        // parsed.
        auto u = boost::urls::parse_origin_form(req.target());
        std::string path = u ? std::string(u->path()) : std::string(req.target());

        // Comes before the routes, so a refused request is in the log but isn't counted by /count.
        if (path != "/v1/version" && !zembu::sameSecret(req[zembu::hookTokenHeader], daemonToken)) {
            auto res = jsonAnswer(http::status::unauthorized, {{"error", "missing or wrong daemon token"}}, req.version());
            res.keep_alive(false);
            co_await http::async_write(sock, res, useTuple);
            co_return;
        }
        // A plain request to /ws isn't an upgrade and ends in the 404 below.
        if (path == "/ws" && websocket::is_upgrade(req)) {
            co_await webSocketEcho(std::move(sock), std::move(req));
            co_return;
        }
        if (path == "/events") {
            int count = std::atoi(queryValue(*u, "count", "3").c_str());
            int ms = std::atoi(queryValue(*u, "ms", "200").c_str());
            co_await eventStream(sock, req, count, ms);
            // The stream uses up the connection: no further request is read, even with keep-alive.
            co_return;
        }

        if (path == "/chunked") {
            co_await chunkedAnswer(sock, std::atoi(queryValue(*u, "parts", "3").c_str()));
            if (!req.keep_alive()) co_return;
            // This route has sent its whole answer, so the chain below must not send another.
            continue;
        }
        if (path == "/unframed") {
            // Has neither a length nor chunks, so closing the socket is what ends the body.
            std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nunframed body\n";
            co_await asio::async_write(sock, asio::buffer(raw), useTuple);
            co_return;
        }
        // provedOn starts at -1, so without a challenge request 0 is answered and request 1
        // dropped (1 > 0). After a challenge on request 0, request 1 is answered and request 2
        // dropped (2 > 1).
        if (path == "/count") {
            std::string method(req.method_string());
            // Counted before the drop is decided, so a request dropped once and sent again on a
            // new connection shows up as 2 in /counts.
            ++requestCounts[method];
            // The bridge's proof of the daemon comes first on each relay; it is no reuse.
            if (queryValue(*u, "drop", "") == "reused" && served > provedOn + 1) co_return;
        }
        if (path == "/interim") {
            const bool sent = co_await interimAnswers(sock, queryValue(*u, "codes", "102"));
            if (!sent) co_return;
        }
        if (path == "/slow") {
            int ms = std::atoi(queryValue(*u, "ms", "1000").c_str());
            asio::steady_timer t(sock.get_executor(), std::chrono::milliseconds(ms));
            // Suspends this coroutine only; other connections are served in the meantime on the
            // same thread.
            co_await t.async_wait(useTuple);
        }

        http::response<http::string_body> res;
        if (path == "/v1/version") {
            res = jsonAnswer(http::status::ok, {{"name", "fake-hookd"}, {"version", "0.0.0-test"}}, req.version());
        } else if (path == "/small") {
            res = http::response<http::string_body>{http::status::ok, req.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = "ok\n";
            res.prepare_payload();
        } else if (path == "/status") {
            res = http::response<http::string_body>{};
            res.version(req.version());
            // Set as a number, so codes Beast has no name for can be sent too.
            res.result(static_cast<unsigned>(std::atoi(queryValue(*u, "code", "200").c_str())));
            if (std::string reason = queryValue(*u, "reason", ""); !reason.empty()) res.reason(reason);
            res.set(http::field::content_type, "text/plain");
            res.body() = "status " + std::to_string(res.result_int()) + "\n";
            res.prepare_payload();
        } else if (path == "/count") {
            res = jsonAnswer(http::status::ok, {{"method", std::string(req.method_string())}}, req.version());
        } else if (path == "/counts") {
            json::object counts;
            // Methods not yet seen are absent rather than 0, and requests to /counts aren't
            // counted themselves.
            for (auto& [m, c] : requestCounts) counts[m] = c;
            res = jsonAnswer(http::status::ok, counts, req.version());
        } else if (path == "/interim") {
            res = jsonAnswer(http::status::ok, {{"final", true}}, req.version());
        } else if (path == "/slow") {
            res = http::response<http::string_body>{http::status::ok, req.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = "slow\n";
            res.prepare_payload();
        } else if (path == "/digest") {
            // Lets a test compare a large body by length and hash without having it sent back.
            res = jsonAnswer(http::status::ok, {{"bytes", req.body().size()}, {"fnv", fnv1a(req.body())}},
                             req.version());
        } else if (path == "/v1/mux/binary") {
            std::string mux = queryValue(*u, "mux", "");
            std::string found = env("FAKE_HOOKD_MUX_PATH");
            // FAKE_HOOKD_MUX_PATH wins for whatever name is asked for; the search is made only for
            // these two, so another name without the override gets the 404.
            if (found.empty() && (mux == "tmux" || mux == "herdr")) found = zembu::findExecutable(mux);
            if (found.empty())
                res = jsonAnswer(http::status::not_found, {{"error", mux + " not found"}}, req.version());
            else
                res = jsonAnswer(http::status::ok, {{"os", env("FAKE_HOOKD_MUX_OS", "linux")}, {"path", found}},
                                 req.version());
        } else if (path == "/v1/herdr/sidebar" && req.method() == http::verb::post) {
            int status = std::atoi(env("FAKE_HOOKD_SIDEBAR_STATUS", "204").c_str());
            std::string err = env("FAKE_HOOKD_SIDEBAR_ERROR");
            // A 204 must not carry a Content-Length, so prepare_payload is left out here.
            if (status == 204) {
                res = http::response<http::string_body>{http::status::no_content, req.version()};
            } else {
                res = http::response<http::string_body>{static_cast<http::status>(status), req.version()};
                res.set(http::field::content_type, "application/json");
                // Without an error text the chosen status goes out with an empty body.
                if (!err.empty()) res.body() = json::serialize(json::object{{"error", err}});
                res.prepare_payload();
            }
        } else if (path.starts_with("/echo")) {
            json::object headers;
            // Names keep the spelling the client used; a header repeated in the same spelling
            // shows its last value only.
            for (auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
            res = jsonAnswer(http::status::ok,
                             {{"method", std::string(req.method_string())},
                              {"target", std::string(req.target())},
                              {"headers", headers},
                              {"body", req.body()}},
                             req.version());
        } else {
            res = jsonAnswer(http::status::not_found, {{"error", "not found"}}, req.version());
        }
        // A missing or malformed challenge still gets the version, just without a proof. provedOn
        // is set only when a proof is sent, so that /count doesn't take the request after it for a
        // reuse.
        if (path == "/v1/version" && zembu::validHookNonce(req[zembu::hookChallengeHeader])) {
            provedOn = served;
            res.set(zembu::hookProofHeader, zembu::hookProof(daemonToken, req[zembu::hookChallengeHeader]));
        }
        // Follows the request for each answer built above, in step with the check after the write
        // that ends the session.
        res.keep_alive(req.keep_alive());
        http::response_serializer<http::string_body> sr{res};
        // A HEAD answer carries the length of the body it leaves out.
        boost::system::error_code wec;
        if (req.method() == http::verb::head)
            std::tie(wec, std::ignore) = co_await http::async_write_header(sock, sr, useTuple);
        else
            std::tie(wec, std::ignore) = co_await http::async_write(sock, sr, useTuple);
        if (wec || !req.keep_alive()) co_return;
    }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc) {
    // Each connection runs in a coroutine of its own, so a slow or streaming one doesn't hold up
    // the next accept.
    for (;;) {
        auto [ec, sock] = co_await acc.async_accept(useTuple);
        if (ec) co_return;
        // Turns off Nagle's algorithm, which could hold small writes back; events and chunks are
        // written one by one and should leave at once.
        sock.set_option(tcp::no_delay(true));
        // The coroutine owns the socket from here on, so the connection closes when session
        // returns.
        asio::co_spawn(acc.get_executor(), session(std::move(sock)), asio::detached);
    }
}

}  // namespace

// Exits with 2 for bad arguments or a listen address without a port, and with 1 when the token
// can't be had or listening fails.
int main(int argc, char** argv) {
    std::string listen;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "serve") {
            // Only fills a gap, so "--listen X serve" keeps X.
            if (listen.empty()) listen = "127.0.0.1:24543";
        } else if (a == "--listen" && i + 1 < argc) {
            listen = argv[++i];
        } else if (a.rfind("--listen=", 0) == 0) {
            listen = a.substr(9);
        } else {
            std::cerr << "usage: fake-hookd [serve] [--listen host:port]\n";
            return 2;
        }
    }
    if (listen.empty()) listen = "127.0.0.1:24543";
    // Done before the socket is opened, so nothing listens without a token.
    auto token = zembu::loadOrCreateHookToken(zembu::hookTokenPath());
    if (token.token.empty()) {
        std::cerr << "fake-hookd: " << token.error << "\n";
        return 1;
    }
    daemonToken = token.token;
    const auto split = zembu::splitHostPort(listen);
    if (!split) {
        std::cerr << "fake-hookd: listen " << listen << ": missing port\n";
        return 2;
    }
    asio::io_context ioc(1);
    tcp::endpoint ep(asio::ip::make_address(split->host),
                     static_cast<unsigned short>(std::atoi(std::string(split->port).c_str())));
    tcp::acceptor acc(ioc);
    boost::system::error_code ec;
    acc.open(ep.protocol(), ec);
    // Each step runs only if the ones before it worked, so ec keeps the first failure.
    // reuse_address has to be set before bind; it lets a restarted server take the port while old
    // connections are still in TIME_WAIT.
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "fake-hookd: listen " << listen << ": " << ec.message() << "\n";
        return 1;
    }
    // Asked of the socket, since with port 0 the system has picked the number.
    auto bound = acc.local_endpoint();
    // Printed after listen has succeeded, so whoever waits for this line can connect at once.
    // std::endl matters: in a pipe the line would otherwise stay in the buffer.
    std::cout << "{\"address\":\"" << bound.address().to_string() << ":" << bound.port() << "\"}" << std::endl;
    std::cerr << "fake-hookd: serving on " << bound << std::endl;
    asio::signal_set sig(ioc, SIGINT, SIGTERM);
    // Stopping the context makes run return without waiting for open sessions, and the process
    // exits with 0.
    sig.async_wait([&](auto, int) { ioc.stop(); });
    asio::co_spawn(ioc, acceptLoop(acc), asio::detached);
    ioc.run();
    return 0;
}
