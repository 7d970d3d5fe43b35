// Remote terminal benchmark: the bridge's /v1/pty against a node-pty + ws
// peer and against ssh read straight from a pty, all through the same
// loopback sshd and the same ssh command; and a large paste through the
// bridge against the same paste typed into ssh -t.
//
//   pty_bench <peer-dir> [paste]   (run by bench/pty/run with BUILD_DIR/bin on PATH)
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/tests/pty_ws_client.hpp"
#include "common/process.hpp"
#include "hostaccess/ssh_target.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/sshd_fixture.hpp"
#include "bench/support/bench_support.hpp"

namespace {

using namespace zembu::bench;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zembu::Process;
using zembu::SpawnOptions;
using zembu::StdioMode;
using zembu::bridge::PtyWsClient;

constexpr std::size_t floodBytes = 64u << 20;
constexpr int runs = 3;
constexpr int keystrokes = 300;
// The idle test puts four streams on each host name, so 20 gives the names idle0 to idle4; a
// larger number adds names, not streams per name.
constexpr int idleStreams = 20;

// Plain descriptors with no destructor: whoever calls openLocalPty closes both ends, the slave
// right after the child is started and the master when reading is over.
struct LocalPty {
    int master = -1;
    int slave = -1;
};

// A new pty of the size the bridge gives a terminal; `masterFlags` are added to the master's.
LocalPty openLocalPty(int masterFlags) {
    LocalPty p;
    // O_NOCTTY keeps the pty from becoming this program's own controlling terminal, and O_CLOEXEC
    // keeps the master out of spawned children, where a leftover copy would hold the pty open.
    p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | masterFlags);
    ::grantpt(p.master);
    ::unlockpt(p.master);
    char name[128];
    ::ptsname_r(p.master, name, sizeof name);
    p.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    winsize ws{32, 120, 0, 0};
    ::ioctl(p.master, TIOCSWINSZ, &ws);
    return p;
}

// A program on a new local pty, read until its output ends.
Throughput readFromPty(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
    auto [master, slave] = openLocalPty(0);
    SpawnOptions o{.program = program, .args = args};
    o.env = env;
    o.controllingTty = slave;
    std::error_code ec;
    // The clock starts before the spawn, so the time includes starting the program and, for ssh,
    // making the connection; wsFlood likewise counts the opening of its stream.
    auto start = Clock::now();
    auto child = zembu::spawnProcess(o, ec);
    ::close(slave);
    Throughput t;
    if (!child) {
        ::close(master);
        return t;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(master, buf.data(), buf.size());
        if (n > 0) {
            t.bytes += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Linux reports EIO on the master once the last slave descriptor is closed, so an
            // error here is the usual end of output. That only happens because the parent closed
            // its own slave after the spawn; with it open, this loop would block forever.
            break;
        }
    }
    t.secs = seconds(Clock::now() - start);
    ::close(master);
    child->wait();
    return t;
}

// Floods one fresh stream and counts what arrives until the stream ends or 120 s pass. The remote
// program starts printing by itself, so no input is sent. A stream that does not open gives zero
// bytes and zero seconds.
Throughput wsFlood(int port, const std::string& token, const std::string& target) {
    auto start = Clock::now();
    PtyWsClient c(port, token, target);
    Throughput t;
    if (!c.isOpen()) return t;
    c.keepOutput(false);
    c.setAutoAck(true);
    c.ack(0);
    c.waitFor([&] { return c.ended(); }, 120s, 50ms);
    t.secs = seconds(Clock::now() - start);
    t.bytes = c.received();
    return t;
}

// Printable lines, as a paste of text looks; none near the terminal's line limit.
std::string pasteText(std::size_t size) {
    std::string out;
    for (int i = 0; out.size() < size; ++i) {
        std::string line = "pasted line " + std::to_string(i) + " ";
        line.append(static_cast<std::size_t>(i % 80), static_cast<char>('a' + i % 26));
        out += line + "\n";
    }
    // Cutting to size - 1 and adding a line feed gives exactly `size` bytes ending in a whole
    // line. A terminal in line mode hands `cat` only finished lines, so an unfinished tail would
    // never reach the file and the size checks would wait in vain. `size` must be at least 1.
    out.resize(size - 1);
    return out + "\n";
}

// A file that does not exist yet counts as 0 bytes, so callers can poll before the remote shell
// has created it.
std::size_t fileSize(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::size_t>(n);
}

// Seconds from the first input message until the remote `cat > file` has
// written the whole paste; the client acknowledges the echo like the web client.
double pasteThroughBridge(int port, const std::string& token, const std::string& target, const std::string& file,
                          const std::string& paste, std::size_t piece) {
    // The previous run left a file of full size under the same name. If it stayed, the size check
    // below could succeed before any of the new paste was written.
    std::filesystem::remove(file);
    PtyWsClient c(port, token, target);
    if (!c.isOpen() || !c.waitOutput("stand-ready", 120s)) return 0;
    c.keepOutput(false);
    c.setAutoAck(true);
    c.ack(0);
    auto start = Clock::now();
    // The whole paste is queued without waiting for echoes: 1,048,576 bytes in pieces of 16,384
    // make 64 messages.
    for (std::size_t off = 0; off < paste.size(); off += piece) c.queueInput(paste.substr(off, piece));
    // The remote `cat` keeps waiting for more input after the paste, so the file's size is the
    // sign of completion, not the end of the stream. A result of 0 means failure and is dropped
    // when the fastest run is chosen.
    if (!c.waitFor([&] { return fileSize(file) >= paste.size(); }, 120s, 1ms)) return 0;
    return seconds(Clock::now() - start);
}

// The same paste typed into `ssh -t` on a local pty, its echo read and dropped.
double pasteThroughSsh(const std::string& ssh, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& file, const std::string& paste) {
    std::filesystem::remove(file);
    // Non-blocking, because one thread both types and reads the echo. A blocking write could stall
    // on a full terminal whose echo nobody is reading, and drain() relies on a read that returns
    // when nothing is left.
    auto [master, slave] = openLocalPty(O_NONBLOCK);
    SpawnOptions o{.program = ssh, .args = args};
    o.env = env;
    o.controllingTty = slave;
    std::error_code ec;
    auto child = zembu::spawnProcess(o, ec);
    ::close(slave);
    if (!child) {
        ::close(master);
        return 0;
    }
    std::string seen;
    std::vector<char> buf(1 << 16);
    auto drain = [&] {
        for (;;) {
            ssize_t n = ::read(master, buf.data(), buf.size());
            if (n <= 0) return;
            // The text is kept only to find "stand-ready"; past 4096 bytes the echo is still read,
            // so that the terminal keeps moving, but thrown away.
            if (seen.size() < 4096) seen.append(buf.data(), static_cast<std::size_t>(n));
        }
    };
    // One deadline covers both loops. If the program never reports ready, the time is used up, the
    // paste loop does not run and the result stays 0.
    auto deadline = Clock::now() + 120s;
    while (seen.find("stand-ready") == std::string::npos && Clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        ::poll(&p, 1, 100);
        drain();
    }
    auto start = Clock::now();
    std::size_t off = 0;
    double secs = 0;
    while (Clock::now() < deadline) {
        if (fileSize(file) >= paste.size()) {
            secs = seconds(Clock::now() - start);
            break;
        }
        // POLLOUT is asked for only while there is something left to type; afterwards a writable
        // master would make poll return at once and the loop spin. The 1 ms timeout sets how often
        // the file size is checked when the terminal is quiet.
        pollfd p{master, static_cast<short>(POLLIN | (off < paste.size() ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 1);
        drain();
        if (off < paste.size()) {
            // The terminal may take only part of the rest, or nothing; `off` moves by what was
            // accepted and the remainder is tried again on the next round.
            ssize_t n = ::write(master, paste.data() + off, paste.size() - off);
            if (n > 0) off += static_cast<std::size_t>(n);
        }
    }
    // The remote `cat` would wait for input without end, so ssh is killed before wait(), which
    // could otherwise block.
    child->signal(SIGKILL);
    ::close(master);
    child->wait();
    return secs;
}

// Both values are in microseconds; zeros mean that no keystroke was measured.
struct Latency {
    double median = 0, p99 = 0;
};

Latency keystrokeRoundTrip(int port, const std::string& token, const std::string& target) {
    PtyWsClient c(port, token, target);
    Latency l;
    if (!c.isOpen()) return l;
    c.keepOutput(true);
    // The remote terminal echoes keys even before the program runs; wait for the program.
    if (!c.waitOutput("stand-ready", 120s)) return l;
    std::vector<double> us;
    for (int i = 0; i < keystrokes; ++i) {
        std::string key(1, static_cast<char>('a' + i % 26));
        // The letters repeat after 26 keys, so old output must go first, or an earlier echo of the
        // same letter would count as the answer. No line feed is ever sent, so `cat` prints
        // nothing and what returns is the remote terminal's echo.
        c.clearOutput();
        auto start = Clock::now();
        c.queue("{\"type\":\"input\",\"data\":\"" + key + "\"}");
        if (!c.waitFor([&] { return c.output().find(key) != std::string::npos; }, 10s, 1ms)) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (us.empty()) return l;
    std::sort(us.begin(), us.end());
    l.median = us[us.size() / 2];
    // With 300 samples the index is 300 * 99 / 100 = 297, the 298th smallest; the median above
    // takes index 150. A key that times out ends the loop, and the samples so far are still used.
    l.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return l;
}

// Resident memory from the kernel's status file; stol skips the blanks after the label and stops
// before the unit. Gives 0 if the process is gone.
long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Waits in slices of at most 100 ms so the deadline is noticed. On timeout or end of file it
// returns whatever it has, possibly nothing, and leaves it to the caller's parse to reject that.
std::string readLine(int fd, int timeoutMs) {
    std::string line;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

}  // namespace

// The goals are printed next to the results but do not affect the exit code: 2 is wrong usage, 1 a
// peer that did not start. The fixtures are declared in order of dependence, so the bridge is
// destroyed before the daemon and sshd.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: pty_bench <peer-dir> [paste]\n";
        return 2;
    }
    const std::string peerDir = argv[1];
    // "paste" measures only the paste, which needs no peer.
    const bool pasteOnly = argc > 2 && std::string(argv[2]) == "paste";
    zembu::testing::SshdFixture sshd;
    const std::string stand = sshd.dir() + "/mux-stand";
    // Stands in for the multiplexer: the session name (the last argument) picks what it runs.
    std::ofstream(stand) << "#!/bin/sh\nfor s; do :; done\ncase \"$s\" in\n"
                         << "flood) exec yes 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/=' | "
                            "head -c "
                         << floodBytes << " ;;\npaste-*) echo stand-ready; exec cat > " << sshd.dir() << "/\"$s\" ;;\n"
                         << "*) echo stand-ready; exec cat ;;\nesac\n";
    // The stream above was a temporary, closed at the end of its statement, so the script is
    // complete on disk before it is made executable and run.
    std::filesystem::permissions(stand, std::filesystem::perms::owner_all);

    zembu::testing::FakeDaemon daemon({"FAKE_HOOKD_MUX_PATH=" + stand});
    zembu::testing::BridgeProcess::Options bo;
    bo.env = sshd.environment();
    bo.extraArgs = {"--control-dir", sshd.dir()};
    zembu::testing::BridgeProcess bridge(bo);

    const std::string host = "bench#" + std::to_string(daemon.port());
    // In the URL the '#' has to be written %23, since a bare one would start the fragment; the ssh
    // arguments take the plain form.
    const std::string hostQuery = "bench%23" + std::to_string(daemon.port());
    auto target = [&](const std::string& h, const std::string& session) {
        return "/v1/pty?host=" + h + "&mux=tmux&muxSession=" + session;
    };
    // The bridge's own terminal ssh command, word for word, for the peer and
    // the floor: a connection of its own, never the shared one.
    std::vector<std::string> sshWords = zembu::bridge::sshArgs(host, "", {"-o", "ControlPath=none", "-t"});
    auto sshPath = zembu::findExecutable("ssh", sshd.pathValue().c_str());
    std::vector<std::string> env = sshd.environment();
    env.push_back("TERM=xterm-256color");

    // Start the shared ssh connection before anything is timed.
    {
        PtyWsClient warm(bridge.port(), bridge.token(), target(hostQuery, "echo"));
        warm.waitOutput("stand-ready", 120s);
    }

    // A 1 MiB paste into `cat > file` on the host, in input messages of 16 KiB.
    auto measurePaste = [&] {
        const std::string paste = pasteText(1 << 20);
        std::vector<double> bridgePaste, sshPaste;
        for (int i = 0; i < runs; ++i) {
            bridgePaste.push_back(pasteThroughBridge(bridge.port(), bridge.token(),
                                                     target(hostQuery, "paste-bridge"), sshd.dir() + "/paste-bridge",
                                                     paste, 16384));
            std::vector<std::string> a = sshWords;
            a.insert(a.end(), {stand, "attach", "-t", "paste-ssh"});
            sshPaste.push_back(pasteThroughSsh(sshPath, a, env, sshd.dir() + "/paste-ssh", paste));
        }
        auto fastest = [](std::vector<double> all) {
            // A failed run is recorded as 0 and would otherwise win as the minimum. If every run
            // failed, the result is 0 and the rates and ratio are printed as 0 too.
            std::erase(all, 0.0);
            return all.empty() ? 0.0 : *std::min_element(all.begin(), all.end());
        };
        double bp = fastest(bridgePaste), sp = fastest(sshPaste);
        std::printf("paste of 1 MiB into `cat > file` on the host (best of %d)\n", runs);
        std::printf("  %-34s %9s %10s\n", "", "seconds", "KiB/s");
        std::printf("  %-34s %9.3f %10.0f\n", "bridge /v1/pty (16 KiB messages)", bp, bp > 0 ? 1024 / bp : 0.0);
        std::printf("  %-34s %9.3f %10.0f\n", "ssh -t on a pty", sp, sp > 0 ? 1024 / sp : 0.0);
        std::printf("  bridge / ssh time: %.2fx (goal <= 1.5x)\n", sp > 0 && bp > 0 ? bp / sp : 0.0);
    };
    if (pasteOnly) {
        measurePaste();
        return 0;
    }

    // The peer, started with the same ssh command; the session goes last.
    SpawnOptions po{.program = "node", .args = {peerDir + "/server.js", sshPath}};
    po.args.insert(po.args.end(), sshWords.begin(), sshWords.end());
    po.args.insert(po.args.end(), {stand, "attach", "-t"});
    po.env = env;
    po.out = StdioMode::pipe;
    po.err = StdioMode::inherit;
    std::error_code ec;
    auto peer = zembu::spawnProcess(po, ec);
    if (!peer) {
        std::cerr << "cannot start the peer: " << ec.message() << "\n";
        return 1;
    }
    int peerPort = 0;
    try {
        // The peer's first line of output must be a JSON object with an integer "port", within 20
        // s; an empty or cut line, or a missing field, throws and ends in the handler below.
        peerPort = static_cast<int>(boost::json::parse(readLine(peer->stdoutFd.get(), 20000)).at("port").as_int64());
    } catch (const std::exception& e) {
        std::cerr << "the peer did not start: " << e.what() << "\n";
        return 1;
    }

    std::vector<Throughput> bridgeRuns, peerRuns, sshRuns, localRuns;
    double bridgeCpu = 0, peerCpu = 0;
    for (int i = 0; i < runs; ++i) {
        // The CPU counter is a running total, so each flood is charged the difference around it;
        // the sums are divided by `runs` in the report.
        double before = cpuSeconds(bridge.pid());
        bridgeRuns.push_back(wsFlood(bridge.port(), bridge.token(), target(hostQuery, "flood")));
        bridgeCpu += cpuSeconds(bridge.pid()) - before;
        before = cpuSeconds(peer->pid());
        peerRuns.push_back(wsFlood(peerPort, "", "/?session=flood"));
        peerCpu += cpuSeconds(peer->pid()) - before;
        std::vector<std::string> a = sshWords;
        a.insert(a.end(), {stand, "attach", "-t", "flood"});
        sshRuns.push_back(readFromPty(sshPath, a, env));
        localRuns.push_back(readFromPty(stand, {"attach", "-t", "flood"}, env));
    }
    Latency bridgeKeys = keystrokeRoundTrip(bridge.port(), bridge.token(), target(hostQuery, "echo"));
    Latency peerKeys = keystrokeRoundTrip(peerPort, "", "/?session=echo");

    // Idle streams: 5 host names x 4 (the per-host limit), each with its program running.
    long rssBefore = rssKiB(bridge.pid());
    // Owning the clients here keeps all the streams open together until the second memory reading;
    // the vector is cleared only after it.
    std::vector<std::unique_ptr<PtyWsClient>> idle;
    for (int i = 0; i < idleStreams; ++i) {
        std::string h = "idle" + std::to_string(i / 4) + "%23" + std::to_string(daemon.port());
        auto c = std::make_unique<PtyWsClient>(bridge.port(), bridge.token(), target(h, "idle"));
        if (!c->waitOutput("stand-ready", 120s)) std::cerr << "idle stream " << i << " did not come up\n";
        c->ack(0);
        idle.push_back(std::move(c));
    }
    long rssAfter = rssKiB(bridge.pid());
    double perStream = static_cast<double>(rssAfter - rssBefore) / idleStreams;
    idle.clear();

    Throughput b = best(bridgeRuns), p = best(peerRuns), s = best(sshRuns), l = best(localRuns);
    std::printf("pty throughput, %zu MiB printed by the remote program (best of %d)\n", floodBytes >> 20, runs);
    std::printf("  %-34s %9s %9s %10s\n", "", "MiB", "seconds", "MiB/s");
    // The byte count can exceed 64 MiB: each 66-byte line of the flood grows to 67 where the
    // terminal turns a line feed into two bytes, which makes about 65.0 MiB.
    auto row = [](const char* name, const Throughput& t) {
        std::printf("  %-34s %9.1f %9.3f %10.1f\n", name, mib(t.bytes), t.secs, t.rate());
    };
    row("bridge /v1/pty (acks every message)", b);
    row("peer node-pty + ws (same acks)", p);
    row("floor: ssh -t read from a pty", s);
    row("reference: local pty, no ssh", l);
    std::printf("  bridge / ssh floor: %.0f%% (goal >= 90%%)   bridge / peer: %.2fx (goal >= 1.25x)\n",
                s.rate() > 0 ? 100 * b.rate() / s.rate() : 0.0, p.rate() > 0 ? b.rate() / p.rate() : 0.0);
    std::printf("  CPU per 64 MiB: bridge %.2f s, peer %.2f s (the rest of each run is ssh, sshd and the ptys)\n",
                bridgeCpu / runs, peerCpu / runs);
    std::printf("keystroke round trip, input message -> echo (%d keys)\n", keystrokes);
    std::printf("  %-34s %9s %9s\n", "", "median us", "p99 us");
    std::printf("  %-34s %9.0f %9.0f\n", "bridge", bridgeKeys.median, bridgeKeys.p99);
    std::printf("  %-34s %9.0f %9.0f\n", "peer", peerKeys.median, peerKeys.p99);
    std::printf("bridge memory per open idle stream: %.0f KiB (RSS %ld -> %ld KiB over %d streams; goal < 300)\n",
                perStream, rssBefore, rssAfter, idleStreams);
    measurePaste();
    return 0;
}
