// Host daemon benchmark: zembu-hook's /v1/pty on this machine.
//
// FloodRun: a tmux pane prints a 64 MiB text file while one client is
// attached; the daemon's stream (acknowledged like the web client) against
// the same `tmux attach` on a pty read by this program, and plain `cat` on a
// pty as the ceiling. Keystrokes: one key as an input message until its echo
// arrives, through the daemon and through the bridge's /v1/pty over real ssh
// to a loopback sshd, each attaching to the same tmux server.
//
//   hook_bench [temp-dir]   (run by bench/hook/run, which makes the folder and
//                            removes it with the tmux server in it)
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/tests/pty_ws_client.hpp"
#include "common/process.hpp"
#include "common/process_run.hpp"
#include "hostaccess/mux_lookup.hpp"
#include "terminal/protocol/mux_client_env.hpp"
#include "terminal/protocol/mux_command.hpp"
#include "terminal/stream/pseudo_terminal.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/hook_process.hpp"
#include "tools/testing/sshd_fixture.hpp"
#include "bench/support/bench_support.hpp"
#include "bench/support/tmux_server.hpp"

namespace {

// The daemon's attach arguments for `session`: with the true-colour options
// where this tmux takes them, as the daemon starts it.
std::vector<std::string> daemonAttachArgs(const std::string& session) {
    auto attach = zembu::bridge::muxAttachCommand("tmux", {}, session);
    std::vector<std::string> args = attach->args;
    if (zembu::bridge::tmuxTakesOptions(zembu::findExecutable("tmux"), attach->rgbOptions))
        args.insert(args.begin(), attach->rgbOptions.begin(), attach->rgbOptions.end());
    return args;
}

using namespace zembu::bench;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zembu::SpawnOptions;
using zembu::StdioMode;
using zembu::bridge::PtyWsClient;

constexpr std::size_t floodBytes = 64u << 20;
constexpr int runs = 7;
constexpr int keystrokes = 500;
// The size the daemon and the bridge give a new terminal.
constexpr int cols = 120;
constexpr int rows = 32;

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A tmux server of our own: the default socket of TMUX_TMPDIR=<dir>, which
// is where the daemon's `tmux attach` looks. No status line (its clock would
// be output nobody typed).
std::string defaultSocket(const std::string& dir) {
    const std::string folder = dir + "/tmux-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + folder);
    return folder + "/default";
}

void newSession(TmuxServer& tmux, const std::string& name, const std::string& command) {
    tmux({"new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y", std::to_string(rows), command});
}

struct FloodRun {
    std::size_t bytes = 0;  // what the reader got
    std::size_t pieces = 0;  // messages, or reads of the pty
    double secs = 0;
    double daemonCpu = -1, tmuxCpu = -1;  // negative: not in this path
    double rate() const { return secs > 0 ? mib(floodBytes) / secs : 0; }
};

// The run of median rate. Not the best: a run where tmux gave up drawing
// early has less to do and is fast whoever reads, so the best of a few runs
// says more about tmux's luck than about the reader.
FloodRun median(std::vector<FloodRun> all) {
    std::sort(all.begin(), all.end(), [](const FloodRun& a, const FloodRun& b) { return a.rate() < b.rate(); });
    return all[all.size() / 2];
}

// A program on a new pty of the daemon's size, started the way the daemon
// starts its own (the same helper), read here.
class LocalTerminal {
public:
    LocalTerminal(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
        std::error_code ec;
        auto pty = zembu::bridge::openPseudoTerminal(cols, rows, ec);
        if (!pty) throw std::runtime_error("cannot open a pty: " + ec.message());
        auto child = zembu::bridge::startOnPseudoTerminal(*pty, program, args, env, ec);
        if (!child) throw std::runtime_error("cannot start " + program + ": " + ec.message());
        master_ = std::move(pty->master);
        child_ = std::move(*child);
    }
    ~LocalTerminal() {
        master_.reset();
        if (child_.running()) child_.terminate(2000);
    }
    int master() const { return master_.get(); }

    // Reads what is there, waiting up to `waitMs` for the first piece; passes
    // each piece to `seen`. False at the end of output.
    bool readSome(int waitMs, const std::function<void(std::string_view)>& seen) {
        pollfd p{master_.get(), POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return true;
        for (;;) {
            ssize_t n = ::read(master_.get(), buf_.data(), buf_.size());
            if (n > 0) {
                bytes_ += static_cast<std::size_t>(n);
                ++reads_;
                seen(std::string_view(buf_.data(), static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && errno == EAGAIN;  // EIO once the child's side has closed
        }
    }
    // Reads until `done` holds, the output ends or `limit` passes.
    bool readUntil(const std::function<bool()>& done, Clock::duration limit,
                   const std::function<void(std::string_view)>& seen = [](std::string_view) {}) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= deadline || !readSome(10, seen)) return done();
        }
        return true;
    }
    std::size_t bytes() const { return bytes_; }
    std::size_t reads() const { return reads_; }
    // Waits for the child after its output has ended; its exit code.
    int finish() {
        readUntil([] { return false; }, 30s);
        master_.reset();
        return zembu::exitCodeOf(child_.wait());
    }

private:
    zembu::UniqueFd master_;
    zembu::Process child_;
    std::vector<char> buf_ = std::vector<char>(1 << 16);
    std::size_t bytes_ = 0;
    std::size_t reads_ = 0;
};

// What the daemon gives its terminal: the multiplexer client's environment
// and this user's tmux socket folder.
std::vector<std::string> attachEnv(const std::string& tmpdir) {
    auto env = zembu::bridge::ptyChildEnv(zembu::bridge::muxClientEnv());
    env.push_back("TMUX_TMPDIR=" + tmpdir);
    return env;
}

// Waits for the first drawing of the attached session, then lets the rest
// of it arrive.
bool settled(PtyWsClient& c) {
    if (!c.isOpen()) return false;
    c.setAutoAck(true);
    c.keepOutput(false);
    if (!c.waitFor([&] { return c.received() > 0 || c.ended(); }, 60s) || c.ended()) return false;
    c.waitFor([] { return false; }, 300ms);
    return !c.ended();
}

bool settled(LocalTerminal& term) {
    auto ignore = [](std::string_view) {};
    if (!term.readUntil([&] { return term.bytes() > 0; }, 30s, ignore)) return false;
    term.readUntil([] { return false; }, 300ms, ignore);
    return true;
}

// A session whose pane waits for the signal "go-<name>", prints the file and
// the marker, and stays.
std::string floodSession(TmuxServer& tmux, const std::string& file, int n) {
    const std::string name = "flood-" + std::to_string(n);
    newSession(tmux, name, "tmux wait-for go-" + name + "; cat " + shellQuote(file) + "; " + floodDoneCommand +
                              "; exec sleep 3600");
    return name;
}

// From the signal that starts the pane's `cat` until the marker after it has
// reached the client; the client acknowledges every message.
FloodRun floodThroughDaemon(TmuxServer& tmux, const zembu::testing::HookProcess& hook, const std::string& file,
                              int n) {
    const std::string session = floodSession(tmux, file, n);
    PtyWsClient c(hook.port(), hook.token(), "/v1/pty?mux=tmux&muxSession=" + session,
                  "127.0.0.1:" + std::to_string(hook.port()));
    if (!settled(c)) throw std::runtime_error("the daemon's tmux attach did not start: " + std::to_string(c.httpStatus()));
    MarkerWatch done(floodDone);
    c.onFrame = [&](bool binary, std::string_view data) {
        if (binary) done.feed(data);
    };
    const std::size_t before = c.received(), messagesBefore = c.messages();
    const double daemonBefore = cpuSeconds(hook.pid()), tmuxBefore = cpuSeconds(tmux.pid());
    const auto start = Clock::now();
    tmux({"wait-for", "-S", "go-" + session});
    FloodRun t;
    if (c.waitFor([&] { return done.seen() || c.ended(); }, 120s, 5ms) && done.seen()) {
        t.secs = seconds(done.at() - start);
        t.bytes = c.received() - before;
        t.pieces = c.messages() - messagesBefore;
        t.daemonCpu = cpuSeconds(hook.pid()) - daemonBefore;
        t.tmuxCpu = cpuSeconds(tmux.pid()) - tmuxBefore;
    }
    c.onFrame = nullptr;
    tmux({"kill-session", "-t", session});
    c.waitFor([&] { return c.ended(); }, 30s);
    return t;
}

// The same, with the same `tmux attach` on a pty that this program reads as
// fast as it can; `tmpdir` is the server's TMUX_TMPDIR.
FloodRun floodThroughPty(TmuxServer& tmux, const std::string& tmpdir, const std::string& file, int n) {
    const std::string session = floodSession(tmux, file, n);
    LocalTerminal term(zembu::findExecutable("tmux"), daemonAttachArgs(session), attachEnv(tmpdir));
    if (!settled(term)) throw std::runtime_error("tmux attach on a pty drew nothing");
    MarkerWatch done(floodDone);
    const std::size_t before = term.bytes(), readsBefore = term.reads();
    const double tmuxBefore = cpuSeconds(tmux.pid());
    const auto start = Clock::now();
    tmux({"wait-for", "-S", "go-" + session});
    FloodRun t;
    if (term.readUntil([&] { return done.seen(); }, 120s, [&](std::string_view d) { done.feed(d); })) {
        t.secs = seconds(done.at() - start);
        t.bytes = term.bytes() - before;
        t.pieces = term.reads() - readsBefore;
        t.tmuxCpu = cpuSeconds(tmux.pid()) - tmuxBefore;
    }
    tmux({"kill-session", "-t", session});
    term.finish();
    return t;
}

// The ceiling: the file and the marker printed on a pty without tmux, from
// the start of the program until the marker has been read.
FloodRun plainOnPty(const std::string& script) {
    MarkerWatch done(floodDone);
    const auto start = Clock::now();
    LocalTerminal term(script, {}, zembu::bridge::ptyChildEnv(zembu::bridge::muxClientEnv()));
    FloodRun t;
    if (term.readUntil([&] { return done.seen(); }, 120s, [&](std::string_view d) { done.feed(d); })) {
        t.secs = seconds(done.at() - start);
        t.bytes = term.bytes();
    }
    term.finish();
    return t;
}

// The same program as the daemon's terminal, with no tmux in between (the
// daemon runs it in place of herdr): from the upgrade request until the marker.
FloodRun plainThroughDaemon(const zembu::testing::HookProcess& hook) {
    MarkerWatch done(floodDone);
    const double daemonBefore = cpuSeconds(hook.pid());
    const auto start = Clock::now();
    PtyWsClient c(hook.port(), hook.token(), "/v1/pty?mux=herdr", "127.0.0.1:" + std::to_string(hook.port()));
    if (!c.isOpen()) throw std::runtime_error("the daemon refused the stream: " + std::to_string(c.httpStatus()));
    c.keepOutput(false);
    c.setAutoAck(true);
    c.onFrame = [&](bool binary, std::string_view data) {
        if (binary) done.feed(data);
    };
    FloodRun t;
    if (c.waitFor([&] { return done.seen() || c.ended(); }, 120s, 5ms) && done.seen()) {
        t.secs = seconds(done.at() - start);
        t.bytes = c.received();
        t.daemonCpu = cpuSeconds(hook.pid()) - daemonBefore;
    }
    c.onFrame = nullptr;
    c.waitFor([&] { return c.ended(); }, 30s);
    return t;
}

struct Latency {
    std::vector<double> us;
    double at(int percent) const {
        if (us.empty()) return 0;
        std::vector<double> s = us;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, s.size() * static_cast<std::size_t>(percent) / 100)];
    }
};

char keyAt(int i) { return static_cast<char>('a' + i % 26); }

// One key as an input message, timed until the message holding its echo
// arrives (the pane runs `cat`, so the pane's terminal echoes it); then
// whatever tmux sends after the echo (the cursor) is let through. Microseconds.
std::optional<double> keyThroughWs(PtyWsClient& c, char key) {
    Clock::time_point echoed{};
    c.onFrame = [&](bool binary, std::string_view data) {
        if (binary && echoed == Clock::time_point{} && data.find(key) != std::string_view::npos) echoed = Clock::now();
    };
    const auto start = Clock::now();
    c.queue("{\"type\":\"input\",\"data\":\"" + std::string(1, key) + "\"}");
    const bool got = c.waitFor([&] { return echoed != Clock::time_point{} || c.ended(); }, 10s, 1ms) &&
                     echoed != Clock::time_point{};
    c.onFrame = nullptr;
    if (!got) return std::nullopt;
    c.waitFor([] { return false; }, 2ms);
    return std::chrono::duration<double, std::micro>(echoed - start).count();
}

std::optional<double> keyThroughPty(LocalTerminal& term, char key) {
    Clock::time_point echoed{};
    auto look = [&](std::string_view d) {
        if (echoed == Clock::time_point{} && d.find(key) != std::string_view::npos) echoed = Clock::now();
    };
    const auto start = Clock::now();
    if (::write(term.master(), &key, 1) != 1) return std::nullopt;
    if (!term.readUntil([&] { return echoed != Clock::time_point{}; }, 10s, look)) return std::nullopt;
    term.readUntil([] { return false; }, 2ms, [](std::string_view) {});
    return std::chrono::duration<double, std::micro>(echoed - start).count();
}

}  // namespace

int main(int argc, char** argv) try {
    std::string dir;
    bool ownDir = false;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char tmpl[] = "/tmp/hook-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
        dir = tmpl;
        ownDir = true;
    }
    if (zembu::findExecutable("tmux").empty()) throw std::runtime_error("tmux is needed");
    const std::string floodFile = dir + "/flood.txt";
    zembu::bench::writeFloodFile(floodFile, floodBytes);
    // The ceiling's program; the daemon runs the same one in place of herdr.
    const std::string plain = dir + "/plain";
    std::ofstream(plain) << "#!/bin/sh\ncat " << shellQuote(floodFile) << "\n" << floodDoneCommand << "\n";
    std::filesystem::permissions(plain, std::filesystem::perms::owner_all);
    // The remote "tmux" the bridge's ssh runs: the same tmux and server.
    const std::string remoteTmux = dir + "/remote-tmux";
    std::ofstream(remoteTmux) << "#!/bin/sh\nexport TMUX_TMPDIR=" << shellQuote(dir)
                              << " LC_CTYPE=C.UTF-8\nexec " << shellQuote(zembu::findExecutable("tmux"))
                              << " \"$@\"\n";
    std::filesystem::permissions(remoteTmux, std::filesystem::perms::owner_all);

    int status = 0;
    {
        TmuxServer tmux({"-S", defaultSocket(dir)}, {"new-session", "-d", "-s", "idle", "-x", std::to_string(cols),
                                                     "-y", std::to_string(rows), "cat"});
        tmux({"set", "-g", "status", "off"});
        zembu::testing::HookProcess hook({"TMUX_TMPDIR=" + dir});
        zembu::testing::HookProcess plainHook({"ZEMBU_HERDR_PATH=" + plain});

        std::vector<FloodRun> daemonRuns, ptyRuns, plainRuns, plainDaemonRuns;
        for (int i = 0; i < runs; ++i) {
            // Alternate which goes first, so neither always meets a warmer cache.
            if (i % 2 == 0) {
                daemonRuns.push_back(floodThroughDaemon(tmux, hook, floodFile, 2 * i));
                ptyRuns.push_back(floodThroughPty(tmux, dir, floodFile, 2 * i + 1));
            } else {
                ptyRuns.push_back(floodThroughPty(tmux, dir, floodFile, 2 * i + 1));
                daemonRuns.push_back(floodThroughDaemon(tmux, hook, floodFile, 2 * i));
            }
            plainRuns.push_back(plainOnPty(plain));
            plainDaemonRuns.push_back(plainThroughDaemon(plainHook));
        }

        // Keystrokes: each path attaches to a session of its own of the same
        // server; the paths take turns key by key, so that load from
        // elsewhere on the machine falls on all of them alike.
        for (const char* s : {"keys-daemon", "keys-bridge", "keys-pty"}) newSession(tmux, s, "cat");
        Latency daemonKeys, bridgeKeys, ptyKeys;
        {
            zembu::testing::SshdFixture sshd;
            zembu::testing::FakeDaemon remote({"FAKE_HOOKD_MUX_PATH=" + remoteTmux});
            zembu::testing::BridgeProcess::Options bo;
            bo.env = sshd.environment();
            bo.extraArgs = {"--control-dir", sshd.dir()};
            zembu::testing::BridgeProcess bridge(bo);
            PtyWsClient viaDaemon(hook.port(), hook.token(), "/v1/pty?mux=tmux&muxSession=keys-daemon",
                                  "127.0.0.1:" + std::to_string(hook.port()));
            PtyWsClient viaBridge(bridge.port(), bridge.token(),
                                  "/v1/pty?host=bench%23" + std::to_string(remote.port()) +
                                      "&mux=tmux&muxSession=keys-bridge");
            LocalTerminal direct(zembu::findExecutable("tmux"), daemonAttachArgs("keys-pty"), attachEnv(dir));
            if (!settled(viaDaemon)) throw std::runtime_error("the daemon's keystroke stream did not start");
            if (!settled(viaBridge)) throw std::runtime_error("the bridge's keystroke stream did not start");
            if (!settled(direct)) throw std::runtime_error("tmux attach on a pty drew nothing");
            for (int i = 0; i < keystrokes; ++i) {
                const char key = keyAt(i);
                auto d = keyThroughWs(viaDaemon, key);
                auto b = keyThroughWs(viaBridge, key);
                auto p = keyThroughPty(direct, key);
                if (!d || !b || !p) break;
                daemonKeys.us.push_back(*d);
                bridgeKeys.us.push_back(*b);
                ptyKeys.us.push_back(*p);
            }
            viaDaemon.close();
            viaBridge.close();
            if (!bridge.running()) {
                std::cerr << "the bridge ended during the benchmark:\n" << bridge.stderrText() << "\n";
                status = 1;
            }
        }

        const FloodRun d = median(daemonRuns), p = median(ptyRuns), c = median(plainRuns), pd = median(plainDaemonRuns);
        std::printf("local terminal throughput: `cat` of a %zu MiB text file (the median of %d runs)\n", floodBytes >> 20,
                    runs);
        std::printf("  MiB/s is the file's: %zu MiB over the time from the start until the line printed after it\n"
                    "  has arrived. tmux stops drawing for a reader that falls behind and redraws at the end, so\n"
                    "  \"MiB read\" (what the reader got) varies from run to run. The fair peer of the daemon is\n"
                    "  the same `tmux attach` (same server, session setup, %dx%d pty, environment) on a pty read\n"
                    "  here as fast as it can: the daemon's own pty without its WebSocket relay, one after the\n"
                    "  other in each run. Plain `cat` on a pty is the ceiling; the same `cat` through the daemon\n"
                    "  shows its relay alone. Pieces: WebSocket messages, or reads of the pty.\n",
                    floodBytes >> 20, cols, rows);
        std::printf("  %-46s %9s %9s %9s %9s %9s\n", "", "MiB read", "seconds", "MiB/s", "daemon s", "tmux s");
        auto row = [](const char* name, const FloodRun& t) {
            auto cpu = [](double s) {
                char text[32] = "-";
                if (s >= 0) std::snprintf(text, sizeof text, "%.2f", s);
                return std::string(text);
            };
            std::printf("  %-46s %9.1f %9.3f %9.1f %9s %9s\n", name, mib(t.bytes), t.secs, t.rate(),
                        cpu(t.daemonCpu).c_str(), cpu(t.tmuxCpu).c_str());
        };
        row("daemon /v1/pty, tmux attach (acks each message)", d);
        row("peer: the same tmux attach on a pty, read here", p);
        row("ceiling: cat on a pty, no tmux", c);
        row("daemon /v1/pty, the same cat without tmux", pd);
        auto perRun = [](const char* name, const std::vector<FloodRun>& all) {
            std::printf("  %s by run, MiB/s (MiB read, pieces read, tmux s):", name);
            for (const auto& t : all)
                std::printf(" %.1f (%.1f, %zu, %.2f)", t.rate(), mib(t.bytes), t.pieces, t.tmuxCpu);
            std::printf("\n");
        };
        perRun("daemon", daemonRuns);
        perRun("peer  ", ptyRuns);
        // Each run's daemon and peer ran back to back, under the same load
        // from elsewhere; the median of their ratios holds up better than the
        // ratio of the medians when that load comes and goes.
        auto pairedRatio = [](const std::vector<FloodRun>& a, const std::vector<FloodRun>& b) {
            std::vector<double> r;
            for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
                if (b[i].rate() > 0) r.push_back(a[i].rate() / b[i].rate());
            std::sort(r.begin(), r.end());
            return r.empty() ? 0.0 : r[r.size() / 2];
        };
        std::printf("  daemon / peer, median of the runs' ratios: %.2f (goal >= 0.90); of the medians: %.2f\n",
                    pairedRatio(daemonRuns, ptyRuns), p.rate() > 0 ? d.rate() / p.rate() : 0.0);
        std::printf("  daemon without tmux / ceiling: %.2f\n", pairedRatio(plainDaemonRuns, plainRuns));
        std::printf("  (daemon s, tmux s: CPU seconds of the daemon and of the tmux server during that run)\n");

        std::printf("keystroke round trip, one key as input -> its echo from a tmux pane running cat (%d keys)\n",
                    keystrokes);
        std::printf("  %-46s %9s %9s %9s\n", "", "samples", "p50 us", "p99 us");
        auto keyRow = [](const char* name, const Latency& l) {
            std::printf("  %-46s %9zu %9.0f %9.0f\n", name, l.us.size(), l.at(50), l.at(99));
        };
        keyRow("daemon /v1/pty, local tmux attach", daemonKeys);
        keyRow("bridge /v1/pty, ssh -t to a loopback sshd", bridgeKeys);
        keyRow("reference: tmux attach on a pty, read here", ptyKeys);
        std::printf("  daemon p50 / bridge p50: %.2f (goal <= 1.00)\n",
                    bridgeKeys.at(50) > 0 ? daemonKeys.at(50) / bridgeKeys.at(50) : 0.0);

        for (const auto* all : {&daemonRuns, &ptyRuns, &plainRuns, &plainDaemonRuns}) {
            if (std::any_of(all->begin(), all->end(), [](const FloodRun& t) { return t.secs == 0; })) {
                std::cerr << "a throughput run did not see the end of the file within its time\n";
                status = 1;
            }
        }
        for (const auto* l : {&daemonKeys, &bridgeKeys, &ptyKeys}) {
            if (l->us.size() != keystrokes) {
                std::cerr << "a keystroke run stopped after " << l->us.size() << " keys\n";
                status = 1;
            }
        }
        for (auto* h : {&hook, &plainHook}) {
            if (int code = h->stop(SIGTERM); code != 0) {
                std::cerr << "zembu-hook ended with " << code << ":\n" << h->stderrText() << "\n";
                status = 1;
            }
        }
    }
    if (ownDir) std::filesystem::remove_all(dir);
    return status;
} catch (const std::exception& e) {
    std::cerr << "hook bench: " << e.what() << "\n";
    return 1;
}
