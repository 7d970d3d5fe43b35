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
// Every request head is appended to $FAKE_HOOKD_LOG when set.
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "common/process.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

namespace {

std::string env(const char* name, const char* def = "") {
    const char* v = std::getenv(name);
    return v ? v : def;
}

void logHead(const http::request<http::string_body>& req) {
    std::string path = env("FAKE_HOOKD_LOG");
    if (path.empty()) return;
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::ofstream out(path, std::ios::app);
    out << req.method_string() << " " << req.target() << "\n";
    for (auto& f : req) out << f.name_string() << ": " << f.value() << "\n";
    out << "\n";
}

std::string queryValue(const boost::urls::url_view& u, std::string_view key, std::string def) {
    auto it = u.params().find(key);
    return it == u.params().end() ? def : std::string((*it).value);
}

asio::awaitable<void> webSocketEcho(tcp::socket sock, http::request<http::string_body> req) {
    websocket::stream<tcp::socket> ws(std::move(sock));
    auto [ec] = co_await ws.async_accept(req, tok);
    if (ec) co_return;
    beast::flat_buffer buf;
    for (;;) {
        auto [rec, n] = co_await ws.async_read(buf, tok);
        if (rec) co_return;
        ws.text(ws.got_text());
        auto [wec, wn] = co_await ws.async_write(buf.data(), tok);
        if (wec) co_return;
        buf.consume(buf.size());
    }
}

asio::awaitable<void> eventStream(tcp::socket& sock, const http::request<http::string_body>& req, int count, int ms) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(sock, sr, tok);
    if (ec) co_return;
    asio::steady_timer t(sock.get_executor());
    for (int i = 1; i <= count; ++i) {
        std::string ev = "data: " + std::to_string(i) + "\n\n";
        auto [wec, wn] = co_await asio::async_write(sock, http::make_chunk(asio::buffer(ev)), tok);
        if (wec) co_return;
        if (i < count) {
            t.expires_after(std::chrono::milliseconds(ms));
            co_await t.async_wait(tok);
        }
    }
    co_await asio::async_write(sock, http::make_chunk_last(), tok);
}

http::response<http::string_body> jsonAnswer(http::status st, const json::value& v, unsigned version) {
    http::response<http::string_body> res{st, version};
    res.set(http::field::content_type, "application/json");
    res.body() = json::serialize(v) + "\n";
    res.prepare_payload();
    return res;
}

asio::awaitable<void> session(tcp::socket sock) {
    beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 << 20);
        auto [ec, n] = co_await http::async_read(sock, buf, parser, tok);
        if (ec) co_return;
        auto req = parser.release();
        logHead(req);
        auto u = boost::urls::parse_origin_form(req.target());
        std::string path = u ? std::string(u->path()) : std::string(req.target());

        if (path == "/ws" && websocket::is_upgrade(req)) {
            co_await webSocketEcho(std::move(sock), std::move(req));
            co_return;
        }
        if (path == "/events") {
            int count = std::atoi(queryValue(*u, "count", "3").c_str());
            int ms = std::atoi(queryValue(*u, "ms", "200").c_str());
            co_await eventStream(sock, req, count, ms);
            co_return;
        }

        http::response<http::string_body> res;
        if (path == "/v1/version") {
            res = jsonAnswer(http::status::ok, {{"name", "fake-hookd"}, {"version", "0.0.0-test"}}, req.version());
        } else if (path == "/small") {
            res = http::response<http::string_body>{http::status::ok, req.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = "ok\n";
            res.prepare_payload();
        } else if (path == "/v1/mux/binary") {
            std::string mux = queryValue(*u, "mux", "");
            std::string found = env("FAKE_HOOKD_MUX_PATH");
            if (found.empty() && (mux == "tmux" || mux == "herdr")) found = zembu::findExecutable(mux);
            if (found.empty())
                res = jsonAnswer(http::status::not_found, {{"error", mux + " not found"}}, req.version());
            else
                res = jsonAnswer(http::status::ok, {{"os", env("FAKE_HOOKD_MUX_OS", "linux")}, {"path", found}},
                                 req.version());
        } else if (path == "/v1/herdr/sidebar" && req.method() == http::verb::post) {
            int status = std::atoi(env("FAKE_HOOKD_SIDEBAR_STATUS", "204").c_str());
            std::string err = env("FAKE_HOOKD_SIDEBAR_ERROR");
            if (status == 204) {
                res = http::response<http::string_body>{http::status::no_content, req.version()};
            } else {
                res = http::response<http::string_body>{static_cast<http::status>(status), req.version()};
                res.set(http::field::content_type, "application/json");
                if (!err.empty()) res.body() = json::serialize(json::object{{"error", err}});
                res.prepare_payload();
            }
        } else if (path.starts_with("/echo")) {
            json::object headers;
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
        res.keep_alive(req.keep_alive());
        auto [wec, wn] = co_await http::async_write(sock, res, tok);
        if (wec || !req.keep_alive()) co_return;
    }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc) {
    for (;;) {
        auto [ec, sock] = co_await acc.async_accept(tok);
        if (ec) co_return;
        sock.set_option(tcp::no_delay(true));
        asio::co_spawn(acc.get_executor(), session(std::move(sock)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "serve") {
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
    auto colon = listen.rfind(':');
    asio::io_context ioc(1);
    tcp::endpoint ep(asio::ip::make_address(listen.substr(0, colon)),
                     static_cast<unsigned short>(std::atoi(listen.substr(colon + 1).c_str())));
    tcp::acceptor acc(ioc);
    boost::system::error_code ec;
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "fake-hookd: listen " << listen << ": " << ec.message() << "\n";
        return 1;
    }
    auto bound = acc.local_endpoint();
    std::cout << "{\"address\":\"" << bound.address().to_string() << ":" << bound.port() << "\"}" << std::endl;
    std::cerr << "fake-hookd: serving on " << bound << std::endl;
    asio::signal_set sig(ioc, SIGINT, SIGTERM);
    sig.async_wait([&](auto, int) { ioc.stop(); });
    asio::co_spawn(ioc, acceptLoop(acc), asio::detached);
    ioc.run();
    return 0;
}
