// Benchmark peer for bench/shell_server/run.
//
//   zembu-shell-server-bench serve
//       Starts the embedded server on 127.0.0.1:0 with the compiled web client,
//       prints its host:port and serves until standard input closes.
//   zembu-shell-server-bench forward-latency <requests>
//       Stands in for the daemon on 127.0.0.1:24543 and times GETs straight to
//       it against GETs forwarded by the embedded server. Exits 2 when the
//       port is busy.
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/completion_token.hpp"
#include "shell/embedded_server/embedded_server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono;

namespace {

// The first step that fails leaves its error in ec and skips the rest. The acceptor comes back
// either way, so the caller must check ec before using it.
tcp::acceptor listenOn(asio::io_context& io, unsigned short port, boost::system::error_code& ec) {
    tcp::acceptor a(io);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    return a;
}

std::unique_ptr<zembu::shell::EmbeddedServer> startEmbedded() {
    auto started = zembu::shell::EmbeddedServer::start({"127.0.0.1:1", "bench"});
    // A failed start becomes an exception, which main prints before returning 1.
    if (!started) throw boost::system::system_error(started.error());
    return std::move(*started);
}

unsigned short portOf(const zembu::shell::EmbeddedServer& server) {
    const std::string& address = server.address();
    return static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Owns its socket and serves one request per connection: it reads up to the blank line that ends
// the head, sends the fixed reply and ends its side.
asio::awaitable<void> answer(tcp::socket s) {
    std::string buf;
    char chunk[4096];
    // Searches everything read so far, so a blank line split across two reads is still found.
    while (buf.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), zembu::useTuple);
        if (ec) co_return;
        buf.append(chunk, n);
    }
    // Content-Length must match the JSON text, 17 bytes here; change both together.
    static constexpr std::string_view reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
        "{\"version\":\"1.0\"}";
    co_await asio::async_write(s, asio::buffer(reply), zembu::useTuple);
    boost::system::error_code ec;
    // Sends end-of-file, which timeOneGet waits for. An error is ignored because the peer may
    // already be gone.
    s.shutdown(tcp::socket::shutdown_send, ec);
}

// Holds the acceptor by reference, so the acceptor must outlive the loop.
asio::awaitable<void> upstreamLoop(tcp::acceptor& a) {
    for (;;) {
        auto [ec, s] = co_await a.async_accept(zembu::useTuple);
        if (ec) co_return;
        s.set_option(tcp::no_delay(true), ec);
        // Each connection runs in its own coroutine, so a slow client does not hold up the next
        // accept.
        asio::co_spawn(a.get_executor(), answer(std::move(s)), asio::detached);
    }
}

// Opens a new connection per call, so the milliseconds returned cover connecting, sending and
// reading until the peer closes.
double timeOneGet(asio::io_context& io, unsigned short port, const std::string& request) {
    auto start = steady_clock::now();
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    s.set_option(tcp::no_delay(true));
    asio::write(s, asio::buffer(request));
    char buf[4096];
    boost::system::error_code ec;
    std::size_t total = 0;
    while (!ec) total += s.read_some(asio::buffer(buf), ec);
    auto end = steady_clock::now();
    // A connection that ends before any byte arrives must not pass for a fast answer.
    if (total == 0) throw std::runtime_error("empty answer");
    return duration<double, std::milli>(end - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. With 5000 samples the median is
// index 2500 and p99 index 4950.
void report(const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double median = v[v.size() / 2];
    double p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    std::printf("%-28s median %.3f ms   p99 %.3f ms\n", name, median, p99);
}

int forwardLatency(int requests) {
    asio::io_context upstreamIo(1);
    boost::system::error_code ec;
    tcp::acceptor a = listenOn(upstreamIo, 24543, ec);
    if (ec) {
        std::fprintf(stderr, "127.0.0.1:24543 is busy (%s)\n", ec.message().c_str());
        return 2;
    }
    // Spawned before the thread starts, since run() returns at once when the context has no work.
    asio::co_spawn(upstreamIo, upstreamLoop(a), asio::detached);
    std::thread upstreamThread([&] { upstreamIo.run(); });

    auto server = startEmbedded();
    unsigned short embedded = portOf(*server);
    const std::string address = "127.0.0.1:" + std::to_string(embedded);
    const std::string direct = "GET /v1/version HTTP/1.1\r\nHost: 127.0.0.1:24543\r\n\r\n";
    const std::string forwarded = "GET /v1/version HTTP/1.1\r\nHost: " + address + "\r\n\r\n";

    asio::io_context io;
    // These timings are dropped, which keeps first-use costs out of the samples.
    for (int i = 0; i < 200; ++i) {  // warm-up
        timeOneGet(io, 24543, direct);
        timeOneGet(io, embedded, forwarded);
    }
    std::vector<double> directTimes, forwardedTimes;
    // The two paths take turns, so a change in machine load falls on both alike.
    for (int i = 0; i < requests; ++i) {
        directTimes.push_back(timeOneGet(io, 24543, direct));
        forwardedTimes.push_back(timeOneGet(io, embedded, forwarded));
    }
    report("straight to the upstream", directTimes);
    report("through the embedded server", forwardedTimes);
    std::sort(directTimes.begin(), directTimes.end());
    std::sort(forwardedTimes.begin(), forwardedTimes.end());
    // This is the difference of the two medians, not the median of paired differences: 0.10 ms
    // direct and 0.35 ms forwarded give 0.25 ms. It needs both vectors sorted, because report()
    // sorted only copies.
    double added = forwardedTimes[forwardedTimes.size() / 2] - directTimes[directTimes.size() / 2];
    std::printf("added by forwarding (median) %.3f ms   (goal < 0.300 ms)\n", added);

    // The accept loop does not end by itself, so without stop() the join would wait forever.
    upstreamIo.stop();
    upstreamThread.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "serve") {
            auto server = startEmbedded();
            std::printf("127.0.0.1:%u\n", portOf(*server));
            // Output to a pipe is buffered, so without the flush a parent process would not see
            // the address while this one waits below.
            std::fflush(stdout);
            char c;
            // The bytes read are ignored; end of input or a read error ends the loop, and
            // returning destroys the server.
            while (::read(0, &c, 1) > 0) {
            }
            return 0;
        }
        if (mode == "forward-latency") return forwardLatency(argc > 2 ? std::stoi(argv[2]) : 5000);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zembu-shell-server-bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: zembu-shell-server-bench serve | forward-latency [requests]\n");
    return 64;
}
