// tmux pane stream benchmark: a 64 MiB `cat` in a tmux pane seen through the
// bridge's pane stream (tmux control mode over `ssh -T`) against the same
// file through the plain terminal stream; and the time from a "select"
// message until the selected pane's replay has arrived. Everything goes
// through the loopback sshd fixture, real ssh and a real tmux server on a
// private socket.
//
//   pane_bench [tmux-server-name]   (run by bench/pane/run, which kills that
//                                    server should this program be killed)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/tests/pty_ws_client.hpp"
#include "common/process.hpp"
#include "terminal/protocol/mux_client_env.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/sshd_fixture.hpp"
#include "tools/testing/wait.hpp"
#include "tools/testing/watched_child.hpp"
#include "bench/support/bench_support.hpp"
#include "bench/support/tmux_server.hpp"

namespace {

using namespace zembu::bench;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zembu::SpawnOptions;
using zembu::StdioMode;
using zembu::bridge::PtyWsClient;
using zembu::testing::waitUntil;

constexpr std::size_t floodBytes = 64u << 20;
constexpr int runs = 3;
constexpr int historyLines = 2000;
constexpr int selections = 20;
constexpr int cols = 120;
constexpr int rows = 30;
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU seconds used so far by the processes a flood passes through, by
// group: everything below this program (sshd and its sessions, the bridge and
// its ssh clients), the tmux server and its panes, and the shared ssh
// connections (they leave their parent; their command line names the
// fixture's folder). Processes that ended and were waited for count under
// "ended" (the pane's `cat`, the stand-in, ssh clients).
using CpuGroups = std::map<std::string, double>;

CpuGroups pipelineCpu(pid_t tmuxServer, const std::string& fixtureDir) {
    struct Proc {
        pid_t parent = 0;
        std::string comm;
        double own = 0, reaped = 0;
        bool root = false;
    };
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::map<pid_t, Proc> procs;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        Proc p;
        p.comm = stat.substr(open + 1, close - open - 1);
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        fields >> state >> p.parent;
        std::string skip;
        for (int i = 5; i < 14; ++i) fields >> skip;
        double utime = 0, stime = 0, cutime = 0, cstime = 0;
        fields >> utime >> stime >> cutime >> cstime;
        p.own = (utime + stime) / tick;
        p.reaped = (cutime + cstime) / tick;
        const pid_t pid = std::stoi(name);
        const auto argv = zembu::testing::commandLineOf(pid);
        p.root = pid == ::getpid() || pid == tmuxServer ||
                 std::any_of(argv.begin(), argv.end(),
                             [&](const std::string& a) { return a.find(fixtureDir) != std::string::npos; });
        procs[pid] = p;
    }
    CpuGroups groups;
    for (const auto& [pid, p] : procs) {
        bool member = false;
        for (pid_t at = pid; !member && at > 1;) {
            auto it = procs.find(at);
            if (it == procs.end()) break;
            member = it->second.root;
            at = it->second.parent;
        }
        if (!member) continue;
        std::string group = pid == ::getpid() ? "this client" : p.comm;
        if (group.starts_with("zembu-desktop")) group = "bridge";
        if (group.starts_with("tmux: server")) group = "tmux server";
        if (group != "bridge" && group != "tmux server" && group != "ssh" && group != "sshd" && group != "this client")
            group = "other";
        groups[group] += p.own;
        groups["ended"] += p.reaped;
    }
    return groups;
}

void addDelta(CpuGroups& sum, const CpuGroups& before, const CpuGroups& after) {
    for (const auto& [group, seconds] : after) {
        auto it = before.find(group);
        sum[group] += seconds - (it == before.end() ? 0 : it->second);
    }
}

std::string cpuLine(const CpuGroups& sum, double wallSeconds) {
    static const char* order[] = {"tmux server", "bridge", "ssh", "sshd", "this client", "ended", "other"};
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(2);
    double total = 0;
    for (const char* g : order) {
        auto it = sum.find(g);
        if (it == sum.end()) continue;
        out << g << " " << it->second / runs << ", ";
        total += it->second;
    }
    out << "total " << total / runs << " over " << wallSeconds / runs << " s";
    return out.str();
}

// From the input message that starts the flood until its end marker has
// arrived; the client acknowledges every message, like the web client.
Throughput timeFlood(PtyWsClient& c, const std::string& input) {
    MarkerWatch done(floodDone);
    c.onFrame = [&](bool binary, std::string_view data) {
        if (binary) done.feed(data);
    };
    const std::size_t before = c.received();
    const auto start = Clock::now();
    c.queueInput(input);
    Throughput t;
    if (c.waitFor([&] { return done.seen() || c.ended(); }, 120s, 20ms) && done.seen()) {
        t.secs = seconds(done.at() - start);
        t.bytes = c.received() - before;
    }
    c.onFrame = nullptr;
    return t;
}

// The ceiling tmux sets: a control client of the same server on this
// machine, read here as fast as it writes, no ssh and no bridge; from the
// send-keys that starts the flood until the marker has been read.
Throughput controlClientAlone(TmuxServer& tmux, const std::string& pane, const std::string& command,
                              std::size_t paneBytes) {
    SpawnOptions o{.program = "tmux", .args = {}};
    o.args = tmux.serverArgs();
    o.args.insert(o.args.end(), {"-f", "/dev/null", "-u", "-C", "attach", "-t", "main"});
    o.env = zembu::bridge::withUtf8Locale(zembu::bridge::muxClientEnv());
    o.in = StdioMode::pipe;
    o.out = StdioMode::pipe;
    o.err = StdioMode::null;
    std::error_code ec;
    auto client = zembu::spawnProcess(o, ec);
    if (!client) throw std::runtime_error("cannot start a tmux control client: " + ec.message());
    const int out = client->stdoutFd.get();
    std::vector<char> buf(1 << 16);
    auto readSome = [&]() -> std::string_view {
        ssize_t n;
        do n = ::read(out, buf.data(), buf.size());
        while (n < 0 && errno == EINTR);
        return n > 0 ? std::string_view(buf.data(), static_cast<std::size_t>(n)) : std::string_view();
    };
    MarkerWatch attached("%session-changed");
    while (!attached.seen()) {
        std::string_view got = readSome();
        if (got.empty()) throw std::runtime_error("the tmux control client did not attach");
        attached.feed(got);
    }
    MarkerWatch done(floodDone);
    const auto start = Clock::now();
    tmux({"send-keys", "-t", pane, command, "Enter"});
    while (!done.seen()) {
        std::string_view got = readSome();
        if (got.empty()) break;
        done.feed(got);
    }
    Throughput t;
    if (done.seen()) {
        t.secs = seconds(done.at() - start);
        t.bytes = paneBytes;
    }
    client->stdinFd.reset();  // tmux detaches at the end of its input
    while (!readSome().empty()) {
    }
    client->wait();
    return t;
}

struct Selection {
    std::vector<double> ms;
    std::size_t replayBytes = 0;
    std::string problem;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) try {
    const std::string serverName = argc > 1 ? argv[1] : "zpane-bench-" + std::to_string(::getpid());
    zembu::testing::SshdFixture sshd;
    const std::string floodFile = sshd.dir() + "/flood.txt";
    // What the pane prints: the terminal turns each line feed into two bytes.
    const std::size_t paneBytes = floodBytes + zembu::bench::writeFloodFile(floodFile, floodBytes);
    const std::string floodCommand = "cat " + floodFile + "; " + floodDoneCommand;

    // Stands in for the multiplexer of the plain stream: waits for a line,
    // then prints the same file as the pane does, and the same marker; then
    // stays until the stream ends, as the pane does.
    const std::string stand = sshd.dir() + "/mux-stand";
    std::ofstream(stand) << "#!/bin/sh\necho stand-ready\nread go || exit\ncat " << floodFile << "\n"
                         << floodDoneCommand << "\nread done\n";
    std::filesystem::permissions(stand, std::filesystem::perms::owner_all);

    // Pane F for the flood (tmux's default history), panes A and B with
    // 2,000 lines of history each for the selections.
    TmuxServer tmux({"-L", serverName},
                    {"new-session", "-d", "-s", "main", "-x", std::to_string(cols), "-y", std::to_string(rows), "/bin/sh"});
    const std::string flood = tmux.format("main", "#{pane_id}");
    tmux({"set", "-g", "history-limit", "10000"});
    std::vector<std::string> selectPanes;
    for (int i = 0; i < 2; ++i) {
        selectPanes.push_back(tmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "main:", "/bin/sh"}));
        tmux({"send-keys", "-t", selectPanes.back(),
              "seq -f 'pane " + std::to_string(i) + " history line %g: the quick brown fox jumps over the lazy dog "
                  "0123456789 ABCDEFGHIJ' 1 " + std::to_string(historyLines + rows),
              "Enter"});
    }
    for (const auto& p : selectPanes) {
        if (!waitUntil([&] { return std::stoi(tmux.format(p, "#{history_size}")) >= historyLines; }, 60s))
            throw std::runtime_error("pane " + p + " did not fill its history");
    }

    zembu::testing::FakeDaemon tmuxDaemon({"FAKE_HOOKD_MUX_PATH=" + zembu::findExecutable("tmux")});
    zembu::testing::FakeDaemon standDaemon({"FAKE_HOOKD_MUX_PATH=" + stand});
    zembu::testing::BridgeProcess::Options bo;
    bo.env = sshd.environment();
    bo.extraArgs = {"--control-dir", sshd.dir()};
    zembu::testing::BridgeProcess bridge(bo);

    auto paneTarget = [&](const std::string& pane) {
        return "/v1/pty?host=pane%23" + std::to_string(tmuxDaemon.port()) + "&mux=tmux:" + serverName +
               "&muxSession=main&pane=%25" + pane.substr(1) + "&cols=" + std::to_string(cols) +
               "&rows=" + std::to_string(rows);
    };
    const std::string plainTarget =
        "/v1/pty?host=plain%23" + std::to_string(standDaemon.port()) + "&mux=tmux&muxSession=flood";

    // Opens a pane stream and waits for the size message and the replay.
    auto openPane = [&](const std::string& pane) {
        auto c = std::make_unique<PtyWsClient>(bridge.port(), bridge.token(), paneTarget(pane));
        c->setAutoAck(true);
        bool sized = false, replayed = false;
        c->onFrame = [&](bool binary, std::string_view) {
            if (!binary)
                sized = true;
            else if (sized)
                replayed = true;
        };
        if (!c->isOpen() || !c->waitFor([&] { return (sized && replayed) || c->ended(); }, 60s) || c->ended())
            throw std::runtime_error("the pane stream of " + pane + " did not open: " + c->closeReason());
        c->onFrame = nullptr;
        return c;
    };
    const auto tmuxServerPid = static_cast<pid_t>(std::stol(tmux.format("main", "#{pid}")));

    // Both hosts' shared ssh connections start before anything is timed.
    openPane(flood)->close();
    {
        PtyWsClient warm(bridge.port(), bridge.token(), plainTarget);
        warm.waitOutput("stand-ready", 60s);
    }

    std::vector<Throughput> paneRuns, plainRuns, aloneRuns;
    CpuGroups paneCpu, plainCpu;
    for (int i = 0; i < runs; ++i) {
        {
            tmux({"clear-history", "-t", flood});
            auto c = openPane(flood);
            c->keepOutput(false);
            const CpuGroups before = pipelineCpu(tmuxServerPid, sshd.dir());
            paneRuns.push_back(timeFlood(*c, floodCommand + "\r"));
            addDelta(paneCpu, before, pipelineCpu(tmuxServerPid, sshd.dir()));
            c->close();
        }
        tmux({"clear-history", "-t", flood});
        aloneRuns.push_back(controlClientAlone(tmux, flood, floodCommand, paneBytes));
        {
            PtyWsClient c(bridge.port(), bridge.token(), plainTarget);
            c.setAutoAck(true);
            if (!c.waitOutput("stand-ready", 60s)) throw std::runtime_error("the plain stream did not start");
            c.keepOutput(false);
            c.clearOutput();
            const CpuGroups before = pipelineCpu(tmuxServerPid, sshd.dir());
            plainRuns.push_back(timeFlood(c, "go\r"));
            addDelta(plainCpu, before, pipelineCpu(tmuxServerPid, sshd.dir()));
            c.close();
        }
    }

    // Selections: the stream starts on A, then B and A by turns, so every
    // selection replays a full history. The first pair warms up.
    Selection sel;
    {
        auto c = openPane(selectPanes[0]);
        c->keepOutput(false);
        struct Arrival {
            Clock::time_point at;
            bool binary;
            std::string head;  // enough to tell a size message and a replay
            bool complete;     // the replay holds the pane's last line
        };
        std::vector<Arrival> arrivals;
        std::string lastLine;
        c->onFrame = [&](bool binary, std::string_view data) {
            arrivals.push_back({Clock::now(), binary, std::string(data.substr(0, 64)),
                                binary && data.find(lastLine) != std::string_view::npos});
            if (binary) sel.replayBytes = std::max(sel.replayBytes, data.size());
        };
        for (int i = 0; i < selections + 2 && sel.problem.empty(); ++i) {
            const int which = (i + 1) % 2;
            const std::string& pane = selectPanes[static_cast<std::size_t>(which)];
            lastLine = "pane " + std::to_string(which) + " history line " + std::to_string(historyLines + rows) + ":";
            c->waitFor([] { return false; }, 100ms);  // let the last selection settle
            arrivals.clear();
            const auto start = Clock::now();
            c->queue(R"({"type":"select","pane":")" + pane + R"("})");
            // The size message, then the first binary message after it.
            std::size_t size = 0, replay = 0;
            auto located = [&] {
                for (size = 0; size < arrivals.size() && arrivals[size].binary; ++size) {
                }
                for (replay = size + 1; replay < arrivals.size() && !arrivals[replay].binary; ++replay) {
                }
                return replay < arrivals.size();
            };
            const bool got = c->waitFor([&] { return c->ended() || located(); }, 30s, 1ms);
            if (!got || c->ended()) {
                sel.problem = "no replay after selecting " + pane;
            } else if (arrivals[size].head.find("\"type\":\"size\"") == std::string::npos) {
                sel.problem = "the first text message after a selection was " + arrivals[size].head;
            } else if (!arrivals[replay].head.starts_with("\x1b" "c") || !arrivals[replay].complete) {
                sel.problem = "the replay of " + pane + " was not whole in its message";
            } else if (i >= 2) {
                sel.ms.push_back(millis(arrivals[replay].at - start));
            }
        }
        c->onFrame = nullptr;
        c->close();
    }

    if (!bridge.running()) {
        std::cerr << "the bridge ended during the benchmark:\n" << bridge.stderrText() << "\n";
        return 1;
    }

    Throughput p = best(paneRuns), q = best(plainRuns);
    const double ratio = q.rate() > 0 ? p.rate() / q.rate() : 0;
    std::printf("tmux pane throughput: `cat` of a %zu MiB text file (best of %d; the client acknowledges each message)\n",
                floodBytes >> 20, runs);
    std::printf("  %-44s %9s %9s %10s\n", "", "MiB", "seconds", "MiB/s");
    auto row = [](const char* name, const Throughput& t) {
        std::printf("  %-44s %9.1f %9.3f %10.1f\n", name, mib(t.bytes), t.secs, t.rate());
    };
    row("pane stream (tmux control mode over ssh -T)", p);
    row("plain terminal stream (ssh -t, a pty)", q);
    const Throughput a = best(aloneRuns);
    row("ceiling: a tmux control client read locally", a);
    std::printf("  pane / plain: %.2f (goal >= 0.80)   pane / ceiling: %.2f\n", ratio,
                a.rate() > 0 ? p.rate() / a.rate() : 0.0);
    double paneWall = 0, plainWall = 0;
    for (const auto& t : paneRuns) paneWall += t.secs;
    for (const auto& t : plainRuns) plainWall += t.secs;
    std::printf("  CPU seconds per run (%u cores; \"ended\": cat, the stand-in, ssh clients):\n",
                std::thread::hardware_concurrency());
    std::printf("    pane:  %s\n", cpuLine(paneCpu, paneWall).c_str());
    std::printf("    plain: %s\n", cpuLine(plainCpu, plainWall).c_str());
    for (int i = 0; i < runs; ++i)
        std::printf("  run %d: pane %.1f MiB/s, plain %.1f MiB/s, ceiling %.1f MiB/s\n", i + 1,
                    paneRuns[static_cast<std::size_t>(i)].rate(), plainRuns[static_cast<std::size_t>(i)].rate(),
                    aloneRuns[static_cast<std::size_t>(i)].rate());

    std::printf("tmux pane selection: \"select\" -> the last byte of the replay (%d lines of history, %.0f KiB replay)\n",
                historyLines, static_cast<double>(sel.replayBytes) / 1024);
    if (!sel.problem.empty()) {
        std::printf("  failed: %s\n", sel.problem.c_str());
    } else {
        std::printf("  %d selections: median %.1f ms, best %.1f ms, worst %.1f ms (goal: median < 50 ms)\n",
                    static_cast<int>(sel.ms.size()), median(sel.ms), *std::min_element(sel.ms.begin(), sel.ms.end()),
                    *std::max_element(sel.ms.begin(), sel.ms.end()));
    }

    const bool failed = !sel.problem.empty() || p.bytes == 0 || q.bytes == 0 || a.bytes == 0;
    if (int code = bridge.stop(SIGTERM); code != 0) {
        std::cerr << "the bridge did not end cleanly on SIGTERM (" << code << "):\n" << bridge.stderrText() << "\n";
        return 1;
    }
    if (auto report = zembu::testing::sanitizerReport(bridge.stderrText())) {
        std::cerr << "the bridge reported:\n" << *report << "\n";
        return 1;
    }
    return failed ? 1 : 0;
} catch (const std::exception& e) {
    std::cerr << "pane bench: " << e.what() << "\n";
    return 1;
}
