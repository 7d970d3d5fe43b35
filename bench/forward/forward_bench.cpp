// Port forwards through the bridge against plain ssh, all through one sshd
// in a network namespace of its own (its 127.0.0.1 is the "remote" one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/ports.hpp"
#include "tools/testing/sshd_fixture.hpp"
#include "tools/testing/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zembu::Process;
using zembu::SpawnOptions;
using zembu::testing::connectLoopback;
using zembu::testing::waitUntil;
using zembu::StdioMode;
using zembu::testing::BridgeProcess;
using zembu::testing::SshdFixture;

constexpr int warmRuns = 20;
constexpr int coldRuns = 8;
// 256 MiB. Keep it a whole number of MiB: the sender is told bulkBytes >> 20 and sends that many
// blocks of 1 MiB, while readAll compares against the exact byte count.
constexpr std::size_t bulkBytes = 256u << 20;
constexpr int bulkRuns = 3;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An even count gives the upper of the two middle values: for 8 samples that is index 4, the fifth
// smallest. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// argv[0] is the program and must be there; the rest are its arguments. An empty `env` leaves the
// SpawnOptions default in place. Throws only if the spawn fails: a program that starts and then
// fails shows up in the caller's wait(), with its output discarded.
Process start(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    SpawnOptions o{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
    if (!env.empty()) o.env = env;
    o.out = StdioMode::null;
    o.err = StdioMode::null;
    std::error_code ec;
    auto p = zembu::spawnProcess(o, ec);
    if (!p) throw std::runtime_error(argv[0] + ": " + ec.message());
    return std::move(*p);
}

// Whether something listens on 127.0.0.1:port, without connecting to it.
bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With this option, old connections in TIME_WAIT on the port do not make the bind fail, but on
    // Linux a live listener still does.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind is the answer: the port is taken. The socket never listens and is closed at
    // once, so a free port stays free.
    const bool busy = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return busy;
}

// MiB/s of reading everything a connection to 127.0.0.1:port sends.
double readAll(int port, std::size_t expect) {
    const auto t0 = Clock::now();
    int fd = connectLoopback(port);
    if (fd < 0) return 0;
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<std::size_t>(n);
    ::close(fd);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // A transfer cut short must not pass for a fast one; 0 can never win the caller's
    // best-of-runs.
    if (got != expect) {
        std::fprintf(stderr, "forward bench: read %zu of %zu bytes\n", got, expect);
        return 0;
    }
    // For example, 268435456 bytes in 0.5 s are 256 MiB / 0.5 = 512 MiB/s.
    return static_cast<double>(got) / (1 << 20) / secs;
}

// A plain login: until ssh has authenticated (its local command runs then),
// without a remote shell's start, which a forward does not wait for either.
bool loginAnswers(const std::string& ssh, const std::string& host, const std::vector<std::string>& env) {
    // ControlPath=none forces a connection of its own, since going through a running master would
    // skip the login being measured. -N asks for no remote command, and the local `echo ready`
    // writes to ssh's stdout, which is the pipe read below.
    SpawnOptions o{.program = ssh,
                   .args = {"-o", "ControlPath=none", "-o", "PermitLocalCommand=yes", "-o", "LocalCommand=echo ready",
                            "-N", host}};
    o.env = env;
    o.out = StdioMode::pipe;
    o.err = StdioMode::null;
    std::error_code ec;
    auto p = zembu::spawnProcess(o, ec);
    if (!p) return false;
    char buf[16];
    // Blocks until "ready" arrives or ssh exits. A failed login closes the pipe without output, so
    // the read returns 0 and the answer is false.
    const bool answered = ::read(p->stdoutFd.get(), buf, sizeof buf) > 0;
    // With -N ssh would stay connected after the login, so it has to be ended here.
    p->terminate(2000);
    return answered;
}

// Members are destroyed in reverse order, so `sshd` comes first to outlive the bridge that
// connects to it. The bridge sits behind a pointer because its options need the environment and
// folder that exist only once the constructor body runs.
struct Bench {
    SshdFixture sshd{SshdFixture::Options{.privateNetwork = true}};
    std::string controlDir;
    std::unique_ptr<BridgeProcess> bridge;

    Bench() {
        char tmpl[] = "/tmp/zfwb.XXXXXX";
        controlDir = ::mkdtemp(tmpl);
        BridgeProcess::Options o;
        o.env = sshd.environment();
        o.extraArgs = {"--control-dir", controlDir};
        bridge = std::make_unique<BridgeProcess>(o);
    }
    ~Bench() {
        bridge->stop(SIGTERM);
        std::error_code ec;
        // The overload with an error code does not throw for a file it cannot remove, which
        // matters in a destructor.
        std::filesystem::remove_all(controlDir, ec);
    }

    // Returns the HTTP status only; callers compare it with 200 and the response body is dropped.
    int post(const std::string& path, const std::string& body) {
        return zembu::testing::httpRequest(bridge->port(), "POST", path, {{"X-Zembu-Bridge-Token", bridge->token()}},
                                           body)
            .status;
    }
    int forward(const std::string& host, int port) {
        // For port 4000 the body is {"host":"devbox","ports":[4000]}. The host is pasted in
        // unescaped, so it must not hold quotes or backslashes.
        return post("/v1/hosts/forward",
                    "{\"host\":\"" + host + "\",\"ports\":[" + std::to_string(port) + "]}");
    }
    int unforward(const std::string& host, int port) {
        // Takes a single "port", unlike the "ports" array of the forward request.
        return post("/v1/hosts/unforward", "{\"host\":\"" + host + "\",\"port\":" + std::to_string(port) + "}");
    }
};

}  // namespace

// With the try around the whole function body, an exception first destroys the locals, so Bench
// has stopped the bridge and removed its folder before the handler prints.
int main() try {
    Bench b;
    const std::vector<std::string> env = b.sshd.environment();

    // Warm: the master is up; each forward is one `ssh -O check` and one `-O forward`.
    const int firstPort = zembu::testing::unusedPort();
    // Brings the master up outside the timing. This forward stays until the cold runs, so the host
    // has one in place all through the warm ones.
    if (b.forward("devbox", firstPort) != 200) throw std::runtime_error("first forward failed");
    std::vector<double> warm;
    for (int i = 0; i < warmRuns; ++i) {
        const int port = zembu::testing::unusedPort();
        const auto t0 = Clock::now();
        if (b.forward("devbox", port) != 200) throw std::runtime_error("warm forward failed");
        warm.push_back(ms(Clock::now() - t0));
        // Removed after the sample is taken, so each warm run adds one forward to the same
        // starting state.
        b.unforward("devbox", port);
    }

    // The floor of a warm add: the same `ssh -O forward` by hand, through
    // the bridge's master.
    std::vector<double> warmHand;
    for (int i = 0; i < warmRuns; ++i) {
        const std::string port = std::to_string(zembu::testing::unusedPort());
        const std::string spec = "127.0.0.1:" + port + ":127.0.0.1:" + port;
        // ssh replaces %C with a hash of the connection's parameters. The path has to match the
        // bridge's own socket name, or this ssh would not reach the bridge's master.
        const std::string control = "ControlPath=" + b.controlDir + "/%C";
        const auto t0 = Clock::now();
        Process add = start({b.sshd.binDir() + "/ssh", "-o", control, "-O", "forward", "-L", spec, "devbox"}, env);
        if (add.wait() != 0) throw std::runtime_error("forward by hand failed");
        warmHand.push_back(ms(Clock::now() - t0));
        // A cancel has to name the same spec as the forward it takes back; it runs after the
        // sample and is not timed.
        start({b.sshd.binDir() + "/ssh", "-o", control, "-O", "cancel", "-L", spec, "devbox"}, env).wait();
    }

    // Cold: the first forward to a host without a master (each run removes
    // its forward and ends the master), against a plain login by hand.
    b.unforward("devbox", firstPort);
    std::vector<double> cold, login;
    for (int i = 0; i < coldRuns; ++i) {
        // The exit status is not checked: if no master is running, ssh fails and the host is
        // already in the state wanted here.
        Process exit = start({b.sshd.binDir() + "/ssh", "-o", "ControlPath=" + b.controlDir + "/%C", "-O", "exit",
                              "devbox"},
                             env);
        exit.wait();
        const int port = zembu::testing::unusedPort();
        auto t0 = Clock::now();
        if (b.forward("devbox", port) != 200) throw std::runtime_error("cold forward failed");
        cold.push_back(ms(Clock::now() - t0));
        b.unforward("devbox", port);
        // The login is measured right after the cold forward of the same run, so load on the
        // machine affects both alike.
        t0 = Clock::now();
        if (!loginAnswers(b.sshd.binDir() + "/ssh", "devbox", env)) throw std::runtime_error("ssh login failed");
        login.push_back(ms(Clock::now() - t0));
    }

    // Bulk: a service on the host sends bulkBytes to each connection.
    const int service = zembu::testing::unusedPort();
    Process sender = start(b.sshd.onHost(
        {"/usr/bin/python3", "-c",
         "import socket,sys\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
         "s.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen(4)\nblock=b'x'*(1<<20)\n"
         "while True:\n c,_=s.accept()\n try:\n  for _ in range(int(sys.argv[2])): c.sendall(block)\n"
         " except OSError:\n  pass\n c.close()\n",
         std::to_string(service), std::to_string(bulkBytes >> 20)}));
    if (!waitUntil([&] { return b.sshd.hostAccepts(service); })) throw std::runtime_error("sender did not start");
    if (b.forward("devbox", service) != 200) throw std::runtime_error("bulk forward failed");
    // The bridge already listens on `service` on this side, so the tunnel made by hand needs
    // another local port.
    const int handPort = zembu::testing::unusedPort();
    Process hand = start({b.sshd.binDir() + "/ssh", "-o", "ControlPath=none", "-N", "-L",
                          "127.0.0.1:" + std::to_string(handPort) + ":127.0.0.1:" + std::to_string(service), "devbox"},
                         env);
    // Each successful probe reaches the sender, which starts sending to a connection that is
    // closed at once. Its `except OSError` lets it drop that one and accept the next.
    if (!waitUntil([&] {
            int fd = connectLoopback(handPort);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }))
        throw std::runtime_error("hand-made tunnel did not come up");
    double viaBridge = 0, viaHand = 0;
    // The two paths take turns, and the best run of each counts, which leaves out runs slowed by
    // other load.
    for (int i = 0; i < bulkRuns; ++i) {
        viaBridge = std::max(viaBridge, readAll(service, bulkBytes));
        viaHand = std::max(viaHand, readAll(handPort, bulkBytes));
    }
    hand.terminate(2000);
    sender.terminate(2000);

    // The list with 10 forwards of the bridge and 40 foreign ssh tunnels up.
    std::vector<Process> foreign;
    std::vector<int> ownPorts;
    for (int i = 0; i < 10; ++i) {
        ownPorts.push_back(zembu::testing::unusedPort());
        if (b.forward("devbox", ownPorts.back()) != 200) throw std::runtime_error("forward for the list failed");
    }
    for (int i = 0; i < 40; ++i) {
        const int port = zembu::testing::unusedPort();
        // ControlPath=none gives each tunnel an ssh process and connection of its own, outside the
        // bridge's master.
        foreign.push_back(start({b.sshd.binDir() + "/ssh", "-o", "ControlPath=none", "-N", "-L",
                                 "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:9", "tunnel" + std::to_string(i)},
                                env));
        // Checks by binding, since a connection would make the tunnel open a channel to its
        // target, port 9.
        if (!waitUntil([&] { return listening(port); })) throw std::runtime_error("foreign tunnel did not come up");
    }
    std::vector<double> listing;
    std::size_t listed = 0;
    for (int i = 0; i < 10; ++i) {
        const auto t0 = Clock::now();
        auto r = zembu::testing::httpRequest(b.bridge->port(), "GET", "/v1/hosts/forwards",
                                             {{"X-Zembu-Bridge-Token", b.bridge->token()}});
        // Taken before the parsing below, so only the request and its response are timed.
        listing.push_back(ms(Clock::now() - t0));
        if (r.status != 200) throw std::runtime_error("list failed");
        // A body that is not JSON or lacks "forwards" throws and ends the benchmark. The count
        // printed later is that of the last run.
        listed = boost::json::parse(r.body).at("forwards").as_array().size();
    }
    for (auto& p : foreign) p.terminate(2000);

    // The goals are only printed: a missed one does not change the exit code.
    std::printf("adding a forward (median)\n");
    std::printf("  warm master        %8.1f ms   (goal < 30 ms)\n", median(warm));
    std::printf("  ssh -O forward     %8.1f ms   by hand on the same master\n", median(warmHand));
    std::printf("  cold master        %8.1f ms\n", median(cold));
    // A cold forward of 180 ms against a login of 150 ms gives 1.20, just within the goal.
    std::printf("  plain ssh login    %8.1f ms   cold/login %.2f (goal <= 1.2)\n", median(login),
                median(cold) / median(login));
    std::printf("listing 10 own forwards and 40 foreign tunnels (%zu shown)\n", listed);
    std::printf("  median             %8.1f ms   (goal < 150 ms)\n", median(listing));
    std::printf("bulk transfer of %zu MiB (best of %d)\n", bulkBytes >> 20, bulkRuns);
    std::printf("  bridge forward     %8.1f MiB/s\n", viaBridge);
    std::printf("  ssh -L by hand     %8.1f MiB/s   bridge/hand %.2f (goal >= 0.9)\n", viaHand,
                viaHand > 0 ? viaBridge / viaHand : 0);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "forward bench: %s\n", e.what());
    return 1;
}
