// Latency of a small GET to the remote daemon: through the bridge over a warm
// relay, straight to the daemon (the floor), and over a fresh `ssh -W` per
// request (what a client without a relay pool pays).
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/sshd_fixture.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace zembu;

namespace {

struct Stats {
    double median, p99;
};

// Takes the vector by value, so the sort leaves the caller's samples in the order they were
// measured. Needs at least one sample.
Stats summarise(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    // Both are picked by index, without interpolation: of 3000 samples the median is index 1500
    // and the p99 index 2970; of 40 samples they are 20 and 39, so there the p99 is simply the
    // slowest request.
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// GETs over one keep-alive connection; microseconds per request.
std::vector<double> keepAliveGets(int port, const std::string& target, const std::string& token, int n) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    // Without this, Nagle's algorithm may hold a small segment back until earlier data is
    // acknowledged, and that wait would count as latency.
    s.set_option(tcp::no_delay(true));
    // Lives across the loop because http::read may take in bytes past the end of one response;
    // they stay here for the next read.
    beast::flat_buffer buf;
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1");
        // An empty token means a direct request to the daemon, which gets no bridge header.
        if (!token.empty()) req.set("X-Zembu-Bridge-Token", token);
        // The request is already built and the connection open, so only the write and the read of
        // the whole response are timed.
        auto t0 = Clock::now();
        http::write(s, req);
        http::response<http::string_body> res;
        http::read(s, buf, res);
        auto t1 = Clock::now();
        // An error reply may come back faster than a real one, so a single one ends the benchmark
        // instead of entering the samples.
        if (res.result() != http::status::ok) {
            std::fprintf(stderr, "unexpected status %d: %s\n", res.result_int(), res.body().c_str());
            std::exit(1);
        }
        out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return out;
}

// One `ssh -W` process per request, as a client without a pool would do.
std::vector<double> freshSshGets(const testing::SshdFixture& sshd, int daemonPort, int n) {
    std::vector<double> out;
    std::string req = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < n; ++i) {
        // Started before the spawn, so that process start, connection and login all count towards
        // the request.
        auto t0 = Clock::now();
        // With -W, ssh ties its stdin and stdout to the daemon's port as seen from the host, so
        // the raw HTTP text can go through the pipes. BatchMode makes ssh fail instead of asking
        // for a password.
        SpawnOptions o{.program = sshd.binDir() + "/ssh",
                       .args = {"-o", "BatchMode=yes", "-W", "127.0.0.1:" + std::to_string(daemonPort), "devbox"}};
        o.in = StdioMode::pipe;
        o.out = StdioMode::pipe;
        o.err = StdioMode::null;
        std::error_code ec;
        auto p = spawnProcess(o, ec);
        if (!p) std::exit(1);
        if (::write(p->stdinFd.get(), req.data(), req.size()) < 0) std::exit(1);
        std::string got;
        char b[4096];
        ssize_t r;
        while ((r = ::read(p->stdoutFd.get(), b, sizeof b)) > 0) {
            got.append(b, static_cast<size_t>(r));
            // Stops at the end of the body rather than at end of file, which keeps ssh's shutdown
            // out of the time. The search covers all of `got`, so a match split over two reads is
            // found.
            if (got.find("\r\n\r\nok\n") != std::string::npos) break;
        }
        auto t1 = Clock::now();
        // Gives ssh the end of its input before waiting for it; both come after t1 and are not
        // timed.
        p->stdinFd.reset();
        p->wait();
        // Also catches an ssh that failed to log in: its output ends with `got` still empty.
        if (got.find(" 200 ") == std::string::npos) {
            std::fprintf(stderr, "fresh ssh request failed\n");
            std::exit(1);
        }
        out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // First argument: requests per keep-alive path. Second: fresh ssh requests, far fewer by
    // default because each pays for a login.
    int n = argc > 1 ? std::atoi(argv[1]) : 3000;
    int nSsh = argc > 2 ? std::atoi(argv[2]) : 40;
    testing::SshdFixture sshd;
    testing::FakeDaemon daemon;
    char tmpl[] = "/tmp/zcb.XXXXXX";
    std::string controlDir = ::mkdtemp(tmpl);
    testing::BridgeProcess::Options o;
    o.env = sshd.environment();
    o.extraArgs = {"--control-dir", controlDir};
    testing::BridgeProcess bridge(o);

    // %23 is an encoded '#', which unencoded would start a URL fragment. For daemon port 4000 the
    // path is /gateway/hosts/devbox%234000/small.
    std::string viaBridge = "/gateway/hosts/devbox%23" + std::to_string(daemon.port()) + "/small";
    keepAliveGets(bridge.port(), viaBridge, bridge.token(), 50);  // warm the relay
    keepAliveGets(daemon.port(), "/small", "", 50);

    auto floor = summarise(keepAliveGets(daemon.port(), "/small", "", n));
    auto warm = summarise(keepAliveGets(bridge.port(), viaBridge, bridge.token(), n));
    auto fresh = summarise(freshSshGets(sshd, daemon.port(), nSsh));

    std::printf("small GET to the remote daemon (%d requests; %d for fresh ssh)\n", n, nSsh);
    std::printf("  %-34s %12s %12s\n", "", "median (ms)", "p99 (ms)");
    std::printf("  %-34s %12.3f %12.3f\n", "direct to the daemon (floor)", floor.median / 1000, floor.p99 / 1000);
    std::printf("  %-34s %12.3f %12.3f\n", "bridge, warm ssh relay", warm.median / 1000, warm.p99 / 1000);
    std::printf("  %-34s %12.3f %12.3f\n", "fresh ssh -W per request", fresh.median / 1000, fresh.p99 / 1000);
    // Samples are in microseconds: medians of 600 through the bridge and 200 direct give 0.4 ms
    // added, and 30000 for fresh ssh gives a speedup of 50.
    double added = (warm.median - floor.median) / 1000;
    double speedup = fresh.median / warm.median;
    std::printf("  bridge adds %.3f ms over the floor at the median (goal: within 1 ms) %s\n", added,
                added <= 1.0 ? "[met]" : "[missed]");
    std::printf("  bridge is %.1fx faster than a fresh ssh per request (goal: at least 20x) %s\n", speedup,
                speedup >= 20 ? "[met]" : "[missed]");
    // The bridge was given controlDir to work in, so it is stopped before the folder is removed.
    bridge.stop(SIGTERM);
    std::filesystem::remove_all(controlDir);
    return 0;
}
