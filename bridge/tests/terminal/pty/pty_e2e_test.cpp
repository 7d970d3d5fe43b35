// The real bridge, the real sshd fixture, real ssh and real tmux: a browser's
// terminal WebSocket end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/tests/pty_ws_client.hpp"
#include "bridge/tests/tmux_control_client.hpp"
#include "common/process.hpp"
#include "terminal/stream/stream_pool.hpp"
#include "terminal/protocol/mux_client_env.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/sshd_fixture.hpp"

namespace zembu::bridge {
namespace {

using namespace std::chrono_literals;
using zembu::testing::BridgeProcess;
using zembu::testing::FakeDaemon;
using zembu::testing::SshdFixture;

constexpr int floodLines = 2'500'000;  // about 21 MB through the remote terminal
constexpr int burstLines = 600'000;    // about 4.5 MB
constexpr int shortLines = 20'000;     // about 130 KB

std::string uniqueName(const std::string& what) {
    static std::atomic<int> n{0};
    return "zpty-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// A tmux server on a private socket with one session "main" running sh.
struct TmuxServer {
    std::string name = uniqueName("tmux");
    TmuxServer() {
        testing::runTmux(name, {"new-session", "-d", "-s", "main", "-x", "120", "-y", "32", "/bin/sh"});
    }
    ~TmuxServer() { testing::stopTmux(name); }
};

// Everything a leak would show: the bridge's open descriptors and its
// children that run a terminal (ssh -t, or -tt on the shared connection).
struct BridgeFootprint {
    int fds = 0;
    int terminals = 0;
};

// The argument lists of the bridge's children that run a terminal (ssh -t or -tt).
std::vector<std::vector<std::string>> terminalArgvs(pid_t bridge) {
    std::vector<std::vector<std::string>> all;
    for (pid_t c : zembu::testing::childrenOf(bridge)) {
        std::vector<std::string> argv = zembu::testing::commandLineOf(c);
        if (std::find_if(argv.begin(), argv.end(), [](const std::string& a) { return a == "-t" || a == "-tt"; }) !=
            argv.end())
            all.push_back(std::move(argv));
    }
    return all;
}

BridgeFootprint footprint(pid_t bridge) {
    BridgeFootprint f;
    f.fds = zembu::testing::openFdCount(bridge);
    f.terminals = static_cast<int>(terminalArgvs(bridge).size());
    return f;
}

class PtyEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd = new SshdFixture();
        scripts = sshd->dir() + "/scripts";
        std::filesystem::create_directories(scripts);
        // Stands in for the multiplexer on the "flood" host: whatever the
        // attach arguments, it prints numbered lines as fast as it can.
        std::ofstream(scripts + "/flood") << "#!/bin/sh\nexec seq 1 " << floodLines << "\n";
        std::filesystem::permissions(scripts + "/flood", std::filesystem::perms::owner_all);
        // Stands in for the multiplexer on the "stand" host: the session
        // name (the last argument) picks what it runs.
        std::ofstream(scripts + "/stand")
            << "#!/bin/sh\nfor s; do :; done\ncase \"$s\" in\n"
            << "burst) exec seq 1 " << burstLines << " ;;\n"
            << "endless) exec yes endless-line ;;\n"
            << "short) exec seq 1 " << shortLines << " ;;\n"
            << "deaf) echo deaf-ready; exec sleep 600 ;;\n"
            << "fails) echo giving up; exit 3 ;;\n"
            << "sink-*) echo sink-ready; exec cat > " << scripts << "/\"$s\" ;;\n"
            << "esac\n";
        std::filesystem::permissions(scripts + "/stand", std::filesystem::perms::owner_all);
        tmuxDaemon = new FakeDaemon({"FAKE_HOOKD_MUX_PATH=" + zembu::findExecutable("tmux")});
        floodDaemon = new FakeDaemon({"FAKE_HOOKD_MUX_PATH=" + scripts + "/flood"});
        standDaemon = new FakeDaemon({"FAKE_HOOKD_MUX_PATH=" + scripts + "/stand"});
        BridgeProcess::Options o;
        o.env = sshd->environment();
        o.extraArgs = {"--control-dir", sshd->dir()};
        bridge = new BridgeProcess(o);
    }
    static void TearDownTestSuite() {
        delete bridge;
        delete standDaemon;
        delete floodDaemon;
        delete tmuxDaemon;
        delete sshd;
    }

    static std::string host(const std::string& alias, const FakeDaemon& d) {
        return alias + "%23" + std::to_string(d.port());
    }
    static std::string tmuxTarget(const std::string& alias, const TmuxServer& t, const std::string& session = "main") {
        return "/v1/pty?host=" + host(alias, *tmuxDaemon) + "&mux=tmux:" + t.name + "&muxSession=" + session;
    }
    static std::string floodTarget() { return "/v1/pty?host=" + host("flood", *floodDaemon) + "&mux=tmux"; }
    static std::string standTarget(const std::string& alias, const std::string& session) {
        return "/v1/pty?host=" + host(alias, *standDaemon) + "&mux=tmux&muxSession=" + session;
    }

    static std::unique_ptr<PtyWsClient> connect(const std::string& target, BridgeProcess* b = nullptr) {
        b = b ? b : bridge;
        return std::make_unique<PtyWsClient>(b->port(), b->token(), target);
    }

    // Waits (with a deadline) until the bridge holds no terminal and no more
    // descriptors than `base`.
    static bool settlesTo(const BridgeFootprint& base, BridgeProcess* b = nullptr) {
        b = b ? b : bridge;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto now = footprint(b->pid());
            if (now.terminals == 0 && now.fds <= base.fds) return true;
            std::this_thread::sleep_for(50ms);
        }
        auto now = footprint(b->pid());
        ADD_FAILURE() << "bridge still holds " << now.terminals << " terminals and " << now.fds << " fds (base "
                      << base.fds << ")";
        return false;
    }

    static inline SshdFixture* sshd = nullptr;
    static inline std::string scripts;
    static inline FakeDaemon* tmuxDaemon = nullptr;
    static inline FakeDaemon* floodDaemon = nullptr;
    static inline FakeDaemon* standDaemon = nullptr;
    static inline BridgeProcess* bridge = nullptr;
};

// Numbered lines as the remote terminal delivers them ("\r\n" endings):
// true when they are exactly 1..count, nothing lost, doubled or reordered.
::testing::AssertionResult isFullSequence(const std::string& out, int count) {
    std::size_t pos = out.find("1\r\n");
    if (pos == std::string::npos) return ::testing::AssertionFailure() << "no first line";
    int want = 1;
    while (pos < out.size()) {
        std::size_t eol = out.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::string line = out.substr(pos, eol - pos);
        if (line != std::to_string(want))
            return ::testing::AssertionFailure() << "line " << want << " reads '" << line.substr(0, 40) << "'";
        ++want;
        pos = eol + 2;
        if (want > count) break;
    }
    if (want != count + 1) return ::testing::AssertionFailure() << "stopped at line " << want;
    return ::testing::AssertionSuccess();
}

// Sends the upgrade `head`, waits for the first output frame after the 101
// answer, sends `frame` and reads until the bridge closes; returns all it read.
std::string oversizedOnceLive(int port, const std::string& head, const std::string& frame) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return got;
    }
    auto sendAll = [fd](const std::string& s) {
        for (std::size_t off = 0; off < s.size();) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    };
    auto readUntil = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return done();
    };
    sendAll(head);
    readUntil([&] {
        auto end = got.find("\r\n\r\n");
        return end != std::string::npos && got.size() > end + 4;
    });
    sendAll(frame);
    readUntil([] { return false; });
    ::close(fd);
    return got;
}

TEST_F(PtyEndToEnd, TypedCommandShowsItsOutput) {
    TmuxServer tmux;
    auto c = connect(tmuxTarget("devbox", tmux));
    ASSERT_TRUE(c->isOpen()) << c->httpStatus();
    c->input("echo $((6*7))zz\r");
    EXPECT_TRUE(c->waitOutput("42zz")) << c->output();
}

// The fixture's ssh sends no locale, so the remote tmux client runs with
// LANG and LC_ALL unset: the C locale.
TEST_F(PtyEndToEnd, NonAsciiComesThroughWithoutARemoteUtf8Locale) {
    TmuxServer tmux;
    auto c = connect(tmuxTarget("devbox", tmux));
    ASSERT_TRUE(c->isOpen()) << c->httpStatus();
    // Typed as octal escapes so only the output holds the characters.
    c->input("printf 'u8<\\303\\251\\342\\224\\200>\\n'\r");
    EXPECT_TRUE(c->waitOutput("u8<\xc3\xa9\xe2\x94\x80>")) << c->output();
}

// Over `ssh -t` the remote tmux client sees neither COLORTERM nor an
// RGB-capable terminal type; it must still draw 24-bit colours as such.
TEST_F(PtyEndToEnd, TrueColourComesThroughTheAttach) {
    TmuxServer tmux;
    testing::runTmux(tmux.name, {"new-session", "-d", "-s", "colour", "-x", "80", "-y", "24",
                                 "printf '\\033[38;2;1;2;3mX\\033[0m\\n'; exec sleep 600"});
    auto c = connect(tmuxTarget("devbox", tmux, "colour"));
    ASSERT_TRUE(c->isOpen()) << c->httpStatus();
    EXPECT_TRUE(c->waitOutput("38;2;1;2;3m")) << c->output();
    EXPECT_EQ(c->output().find("38;5;16"), std::string::npos) << "drawn as the nearest of 256 colours";
}

// The page scrolls a session's history through tmux on the host (over ssh,
// beside the attach); typing afterwards leaves copy mode first.
TEST_F(PtyEndToEnd, ScrollBackThenTypeLeavesCopyModeFirst) {
    TmuxServer tmux;
    auto c = connect(tmuxTarget("devbox", tmux));
    ASSERT_TRUE(c->isOpen()) << c->httpStatus();
    c->input("seq 1 500\r");
    const auto mode = [&] {
        return testing::runTmux(tmux.name, {"display-message", "-p", "-t", "=main:", "#{pane_in_mode} #{scroll_position}"});
    };
    const auto screenHas = [&](const std::string& text) {
        return testing::runTmux(tmux.name, {"capture-pane", "-p", "-t", "=main:"}).find(text) != std::string::npos;
    };
    ASSERT_TRUE(c->waitFor([&] { return screenHas("\n500"); }, 60s));
    c->send(R"({"type":"scroll","lines":-5})");
    EXPECT_TRUE(c->waitFor([&] { return mode() == "1 5"; }, 60s)) << mode();
    c->send(R"({"type":"scroll","lines":-3})");
    c->send(R"({"type":"scroll","lines":1})");
    EXPECT_TRUE(c->waitFor([&] { return mode() == "1 7"; }, 60s)) << mode();
    c->input("echo after$((1+1))\r");
    EXPECT_TRUE(c->waitOutput("after2")) << c->output();
    EXPECT_EQ(mode(), "0 ");
    EXPECT_TRUE(c->waitFor([&] { return screenHas("after2"); }, 60s));
}

// The session's name reaches tmux on the host as one word, whatever the
// remote shell would make of it.
TEST_F(PtyEndToEnd, ScrollOfASessionWhoseNameAShellWouldRead) {
    TmuxServer tmux;
    // (tmux itself stores a backslash doubled, so none here.)
    const std::string name = "q'\"(x)*~!{a,b}";
    testing::runTmux(tmux.name, {"new-session", "-d", "-s", name, "-x", "80", "-y", "24", "/bin/sh"});
    testing::runTmux(tmux.name, {"send-keys", "-t", "=" + name + ":", "seq 1 100", "Enter"});
    auto c = connect("/v1/pty?host=" + host("devbox", *tmuxDaemon) + "&mux=tmux:" + tmux.name +
                     "&muxSession=q%27%22%28x%29%2A~%21%7Ba%2Cb%7D");
    ASSERT_TRUE(c->isOpen()) << c->httpStatus();
    ASSERT_TRUE(c->waitOutput("100")) << c->output();
    const auto mode = [&] {
        return testing::runTmux(tmux.name, {"display-message", "-p", "-t", "=" + name + ":", "#{pane_in_mode} #{scroll_position}"});
    };
    c->send(R"({"type":"scroll","lines":-4})");
    EXPECT_TRUE(c->waitFor([&] { return mode() == "1 4"; }, 60s)) << mode();
    // The other session of the server was not touched.
    EXPECT_EQ(testing::runTmux(tmux.name, {"display-message", "-p", "-t", "=main:", "#{pane_in_mode}"}), "0");
}

TEST_F(PtyEndToEnd, ResizeChangesTheSessionWidth) {
    TmuxServer tmux;
    auto c = connect(tmuxTarget("devbox", tmux));
    ASSERT_TRUE(c->isOpen());
    auto colsAre = [&](int cols) {
        std::string want = "C" + std::to_string(cols) + "X";
        // The shell may run the command before tmux has followed the new size; ask again.
        return c->waitFor(
            [&] {
                if (c->output().find(want) != std::string::npos) return true;
                c->clearOutput();
                c->input("echo C$(tput cols)X\r");
                return false;
            },
            60s, 1s);
    };
    c->resize(137, 41);
    EXPECT_TRUE(colsAre(137)) << c->output();
    for (auto [cols, rows] : {std::pair{501, 50}, {80, 0}, {0, 24}, {-3, 10}}) c->resize(cols, rows);
    c->clearOutput();
    EXPECT_TRUE(colsAre(137)) << "out-of-range sizes must be ignored\n" << c->output();
    c->resize(500, 200);
    EXPECT_TRUE(colsAre(500)) << c->output();
}

TEST_F(PtyEndToEnd, SecondClientSeesTheSameScreen) {
    TmuxServer tmux;
    auto a = connect(tmuxTarget("devbox", tmux));
    ASSERT_TRUE(a->isOpen());
    a->input("echo shared$((40+2))screen\r");
    ASSERT_TRUE(a->waitOutput("shared42screen"));
    auto b = connect(tmuxTarget("devbox", tmux));
    ASSERT_TRUE(b->isOpen());
    EXPECT_TRUE(b->waitOutput("shared42screen")) << b->output();
}

TEST_F(PtyEndToEnd, KillingTheSessionClosesWith1000) {
    TmuxServer tmux;
    auto c = connect(tmuxTarget("devbox", tmux));
    ASSERT_TRUE(c->isOpen());
    c->input("echo alive$((1+1))\r");
    ASSERT_TRUE(c->waitOutput("alive2"));
    testing::runTmux(tmux.name, {"kill-session", "-t", "main"});
    ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 60s));
    EXPECT_EQ(c->closeCode(), 1000);
    // The client learns that coming back would find nothing.
    EXPECT_EQ(c->closeReason(), "session ended");
}

TEST_F(PtyEndToEnd, AMissingSessionClosesSayingSo) {
    TmuxServer tmux;
    auto c = connect(tmuxTarget("devbox", tmux, "nobody-here"));
    ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 60s));
    EXPECT_EQ(c->closeCode(), 1000);
    EXPECT_EQ(c->closeReason(), "no such session");
}

// The reason carries the program's own exit status and ssh's own refusal,
// as the exit code, not the raw wait status.
TEST_F(PtyEndToEnd, AProgramThatFailsOrALoginRefusedClosesSayingWhy) {
    TmuxServer tmux;
    struct Case {
        std::string target;
        std::string reason;
    };
    const Case cases[] = {
        {standTarget("stand", "fails"), "exited with status 3"},
        {tmuxTarget("nobody%40devbox", tmux), "Permission denied (publickey"},
    };
    for (const auto& k : cases) {
        auto c = connect(k.target);
        ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 60s)) << k.target;
        EXPECT_EQ(c->closeCode(), 1000) << k.target;
        EXPECT_THAT(c->closeReason(), ::testing::HasSubstr(k.reason)) << k.target << ": " << c->output();
    }
}

TEST_F(PtyEndToEnd, StreamLimitPerHostAndSlotsComeBack) {
    TmuxServer tmux;
    std::vector<std::unique_ptr<PtyWsClient>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(connect(tmuxTarget("limitbox", tmux)));
        ASSERT_TRUE(open.back()->isOpen()) << i;
    }
    auto refused = zembu::testing::httpRequest(bridge->port(), "GET", tmuxTarget("limitbox", tmux),
                                               {{"X-Zembu-Bridge-Token", bridge->token()},
                                                {"Upgrade", "websocket"},
                                                {"Connection", "Upgrade"},
                                                {"Sec-WebSocket-Version", "13"},
                                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "{\"error\":\"too many pty streams for this host\"}\n");

    auto other = connect(tmuxTarget("otherbox", tmux));
    EXPECT_TRUE(other->isOpen()) << "another host name has slots of its own";

    open.front()->input("echo live$((3+4))\r");
    ASSERT_TRUE(open.front()->waitOutput("live7"));
    open.front()->close();
    open.erase(open.begin());
    std::unique_ptr<PtyWsClient> again;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        again = connect(tmuxTarget("limitbox", tmux));
        if (again->isOpen()) break;
        EXPECT_EQ(again->httpStatus(), 429);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(again && again->isOpen()) << "the slot of an ended stream must come back";
}

TEST_F(PtyEndToEnd, ClientThatStopsAckingIsHeldAtOneMebibyteUntilTheFailsafe) {
    auto c = connect(floodTarget());
    ASSERT_TRUE(c->isOpen());
    c->ack(0);
    constexpr std::size_t pause = 1 << 20;
    constexpr std::size_t oneMessage = 81919;  // 64 KiB plus at most one 16 KiB chunk
    ASSERT_TRUE(c->waitFor([&] { return c->received() > pause; }, 60s));
    // At most one message more may follow while the failsafe (5 s) has not passed.
    std::size_t reached = c->received();
    EXPECT_FALSE(c->waitFor([&] { return c->received() > reached + oneMessage; }, 2s)) << c->received();
    std::size_t held = c->received();
    EXPECT_TRUE(c->waitFor([&] { return c->received() > held; }, 60s)) << "the failsafe lets output through";
    // Acknowledging again lets the rest through at full speed.
    ASSERT_TRUE(c->waitFor(
        [&] {
            c->ack(static_cast<std::int64_t>(c->received()));
            return c->ended();
        },
        180s, 20ms));
    EXPECT_EQ(c->closeCode(), 1000);
    EXPECT_TRUE(isFullSequence(c->output(), floodLines));
}

TEST_F(PtyEndToEnd, ClientThatNeverAcksIsNeverPaced) {
    auto c = connect(floodTarget());
    ASSERT_TRUE(c->isOpen());
    c->send(R"({"type":"ack","bytes":-1})");  // ignored; must not turn pacing on
    // Paced, 21 MB would take hours; unpaced it takes seconds.
    ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 180s)) << c->received();
    EXPECT_EQ(c->closeCode(), 1000);
    EXPECT_TRUE(isFullSequence(c->output(), floodLines));
}

TEST_F(PtyEndToEnd, BadInputIsIgnoredAndLeavesNothingBehind) {
    TmuxServer tmux;
    {
        auto warm = connect(tmuxTarget("badbox", tmux));
        ASSERT_TRUE(warm->isOpen());
        warm->input("echo warm$((1+1))\r");
        ASSERT_TRUE(warm->waitOutput("warm2"));
    }
    {
        auto warm = connect(floodTarget());  // the flood host's gateway relay, as a baseline
        ASSERT_TRUE(warm->isOpen());
        ASSERT_TRUE(warm->waitFor([&] { return warm->received() > 0; }, 120s));
    }
    ASSERT_TRUE(settlesTo(footprint(bridge->pid())));  // no terminal left after a clean close
    BridgeFootprint base = footprint(bridge->pid());

    auto c = connect(tmuxTarget("badbox", tmux));
    ASSERT_TRUE(c->isOpen());
    for (std::string junk : {"not json", "{\"type\":", "[1,2]", "{\"type\":\"resize\",\"cols\":\"wide\"}",
                             R"({"type":"resize","cols":501,"rows":50})", R"({"type":"ack","bytes":-42})",
                             R"({"type":"input","data":""})", R"({"type":"select","pane":"%1"})",
                             R"({"type":"launch-missiles"})"})
        c->send(junk);
    c->sendBinary(R"({"type":"input","data":"echo ok$((2+2))go\r"})");
    EXPECT_TRUE(c->waitOutput("ok4go")) << "the session must go on after bad messages";

    c->close();
    c.reset();

    // A message over 64 KiB, sent once the terminal shows output (a remote
    // shell killed while still starting can leave its rc files' locks behind).
    // Checked on the raw wire: a close frame with 1009, then the end.
    std::string frame = "\x81\xff";  // text, masked, 64-bit length
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((70000ull >> shift) & 0xff);
    frame += std::string(4, '\0') + std::string(70000, 'x');  // zero mask
    std::string head = "GET " + tmuxTarget("badbox", tmux) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "X-Zembu-Bridge-Token: " +
                       bridge->token() + "\r\n\r\n";
    std::string wire = oversizedOnceLive(bridge->port(), head, frame);
    EXPECT_EQ(wire.rfind("HTTP/1.1 101", 0), 0u) << wire.substr(0, 200);
    EXPECT_NE(wire.find(std::string("\x88\x02\x03\xf1", 4)), std::string::npos) << "no close frame with 1009";

    // A client that vanishes in the middle of a flood of output.
    auto f = connect(floodTarget());
    ASSERT_TRUE(f->isOpen());
    ASSERT_TRUE(f->waitFor([&] { return f->received() > (256u << 10); }, 60s));
    f->drop();
    f.reset();

    EXPECT_TRUE(settlesTo(base));
}

TEST_F(PtyEndToEnd, SshThatCannotStartClosesWith1011) {
    BridgeProcess::Options o;
    for (auto& e : sshd->environment())
        if (!e.starts_with("PATH=")) o.env.push_back(e);
    o.env.push_back("PATH=" + scripts);  // no ssh in it
    BridgeProcess lonely(o);
    BridgeFootprint base = footprint(lonely.pid());
    for (int i = 0; i < 6; ++i) {  // more than the per-host limit: every failure gives its slot back
        auto c = connect("/v1/pty?host=devbox&mux=tmux&muxSession=main", &lonely);
        ASSERT_TRUE(c->isOpen()) << i;
        ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 60s)) << i;
        EXPECT_EQ(c->closeCode(), 1011);
        EXPECT_EQ(c->closeReason(), "pty start failed");
    }
    EXPECT_TRUE(settlesTo(base, &lonely));
}

TEST_F(PtyEndToEnd, QueryChecksAnswerBeforeAnythingStarts) {
    struct Row {
        std::string method;
        std::string query;
        int status;
        std::string body;
    } rows[] = {
        {"PUT", "host=devbox&mux=tmux", 405, ""},
        {"DELETE", "host=devbox&mux=tmux", 405, ""},
        {"POST", "host=devbox&mux=tmux&hideSidebar=true", 400, R"({"error":"expected herdr and hideSidebar"})"},
        {"POST", "host=devbox&mux=herdr", 400, R"({"error":"expected herdr and hideSidebar"})"},
        {"GET", "host=devbox&mux=tmux&muxSession=a%20b", 400, R"({"error":"invalid muxSession"})"},
        {"GET", "host=devbox&mux=tmux&muxSession=x;y", 400, R"({"error":"invalid muxSession"})"},
        {"GET", "host=devbox&mux=tmux&muxSession=a%00b", 400,
         R"({"error":"invalid muxSession: control characters are not allowed"})"},
        {"GET", "host=devbox&mux=herdr&muxSession=a%1Bb", 400,
         R"({"error":"invalid muxSession: control characters are not allowed"})"},
        {"GET", "host=devbox&mux=tmux:a%00b", 422, std::string(R"({"error":"unknown tmux server a\u0000b"})")},
        {"GET", "host=devbox&mux=tmux&pane=%251%00", 400, R"({"error":"invalid pane"})"},
        {"GET", "host=devbox&mux=herdr&pane=a%00b", 400, R"({"error":"invalid pane"})"},
        {"GET", "host=devbox&mux=tmux&pane=a%0Ab", 400, R"({"error":"invalid pane"})"},
        {"GET", "host=devbox&mux=tmux:", 422, R"({"error":"unknown tmux server "})"},
        {"GET", "host=devbox&mux=tmux:..", 422, R"({"error":"unknown tmux server .."})"},
        {"GET", "host=devbox&mux=tmux:a%3Bb", 422, R"({"error":"unknown tmux server a;b"})"},
        {"GET", "host=devbox&mux=zellij", 400, R"({"error":"mux must be herdr or tmux"})"},
        {"GET", "host=devbox", 400, R"({"error":"mux must be herdr or tmux"})"},
        {"GET", "host=bad%20host&mux=tmux", 400, R"({"error":"invalid ssh host bad host"})"},
        {"GET", "host=devbox&mux=tmux&pane=a%27b", 400, R"({"error":"invalid pane"})"},
        {"GET", "host=devbox&mux=tmux&pane=%09", 400, R"({"error":"invalid pane"})"},
        {"GET", "host=devbox&mux=tmux&pane=" + std::string(257, 'p'), 400, R"({"error":"invalid pane"})"},
        {"GET", "host=bad%20host&mux=tmux&pane=%251", 400, R"({"error":"invalid ssh host bad host"})"},
        {"GET", "host=devbox&mux=herdr&pane=a%2Fb", 400, R"({"error":"invalid pane"})"},
        {"GET", "host=devbox&mux=herdr&pane=" + std::string(129, 'p'), 400, R"({"error":"invalid pane"})"},
        {"GET", "host=bad%20host&mux=herdr&pane=3", 400, R"({"error":"invalid ssh host bad host"})"},
    };
    std::vector<Row> all(std::begin(rows), std::end(rows));
    // Sidebar-only requests reach the fake daemon and never open a stream.
    all.push_back({"POST", "host=" + host("devbox", *tmuxDaemon) + "&mux=herdr&hideSidebar=true", 204, ""});
    all.push_back({"POST", "host=" + host("devbox", *tmuxDaemon) + "&mux=herdr&hideSidebar=1&pane=1", 204, ""});
    // Not a WebSocket request: the WebSocket layer answers, and the slot it
    // took comes back (more tries than the per-host limit).
    for (int i = 0; i < 6; ++i) {
        auto res = zembu::testing::httpRequest(bridge->port(), "GET",
                                               "/v1/pty?host=" + host("plainbox", *tmuxDaemon) + "&mux=tmux",
                                               {{"X-Zembu-Bridge-Token", bridge->token()}});
        EXPECT_EQ(res.status, 400) << i;
    }
    for (const auto& r : all) {
        SCOPED_TRACE(r.method + " " + r.query);
        auto res = zembu::testing::httpRequest(bridge->port(), r.method, "/v1/pty?" + r.query,
                                               {{"X-Zembu-Bridge-Token", bridge->token()}});
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.body, r.body.empty() ? "" : r.body + "\n");
    }
}

// A terminal WebSocket driven byte by byte, for what the client class
// cannot do: a close frame with the connection kept open.
class RawWsConnection {
public:
    enum class Read { done, ended, timedOut };

    RawWsConnection(int port, const std::string& token, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        send("GET " + target +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "X-Zembu-Bridge-Token: " +
             token + "\r\n\r\n");
    }
    ~RawWsConnection() { ::close(fd_); }

    void send(const std::string& s) {
        for (std::size_t off = 0; off < s.size();) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // A client frame with a zero mask, so the payload goes as written.
    void sendFrame(unsigned char opcode, const std::string& payload) {
        std::string f(1, static_cast<char>(0x80 | opcode));
        f += static_cast<char>(0x80 | payload.size());  // short payloads only
        f += std::string(4, '\0') + payload;
        send(f);
    }
    Read readUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return Read::timedOut;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return Read::ended;
            got_.append(buf, static_cast<std::size_t>(n));
        }
        return Read::done;
    }
    const std::string& received() const { return got_; }
    // True once the other end has closed its socket altogether: a byte sent
    // to a closed socket comes back as a reset.
    bool closedByPeer(std::chrono::seconds limit) {
        send("x");
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP))) return true;
            char buf[4096];
            if (p.revents & POLLIN) ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        }
        return false;
    }

private:
    int fd_ = -1;
    std::string got_;
};

// Lines of printable text, none near the terminal's line limit.
std::string pasteText(std::size_t size) {
    std::string out;
    for (int i = 0; out.size() < size; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        line.append(static_cast<std::size_t>(i % 97), static_cast<char>('!' + i % 90));
        out += line + "\n";
    }
    out.resize(size - 1);
    return out + "\n";
}

// A terminal held back by the bridge (its client stopped acknowledging and
// reading) must not hold up another terminal or a proxied request to the
// same host: a shared ssh connection would stall behind the held one.
TEST_F(PtyEndToEnd, HeldBackTerminalHoldsUpNothingElseOnItsHost) {
    auto slow = connect(standTarget("samebox", "endless"));
    ASSERT_TRUE(slow->isOpen());
    slow->keepOutput(false);
    slow->ack(0);  // pacing on; no further acknowledgement ever comes
    ASSERT_TRUE(slow->waitFor([&] { return slow->received() > (1u << 20); }, 60s));
    // From here on the slow client reads nothing.

    auto fast = connect(standTarget("samebox", "burst"));
    ASSERT_TRUE(fast->isOpen()) << fast->httpStatus();
    fast->setAutoAck(true);
    fast->ack(0);
    EXPECT_TRUE(fast->waitFor([&] { return fast->ended(); }, 120s)) << fast->received();
    EXPECT_EQ(fast->closeCode(), 1000);
    EXPECT_TRUE(isFullSequence(fast->output(), burstLines));

    auto version = zembu::testing::httpRequest(bridge->port(), "GET",
                                               "/hosts/" + host("samebox", *standDaemon) + "/v1/version",
                                               {{"X-Zembu-Bridge-Token", bridge->token()}});
    EXPECT_EQ(version.status, 200) << version.raw;

    // Both ride the host's one login, each on a socket rather than a
    // terminal: the master writes to a socket without blocking.
    bool slowOpen = false;
    for (pid_t child : zembu::testing::childrenOf(bridge->pid())) {
        std::vector<std::string> argv = zembu::testing::commandLineOf(child);
        if (std::find(argv.begin(), argv.end(), "-tt") == argv.end()) continue;
        std::string words;
        for (const auto& w : argv) words += w + " ";
        SCOPED_TRACE(words);
        if (std::find(argv.begin(), argv.end(), "endless") != argv.end()) slowOpen = true;
        EXPECT_NE(words.find("ControlPath=" + sshd->dir() + "/"), std::string::npos);
        std::error_code ec;
        const auto in = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/fd/0", ec).string();
        EXPECT_TRUE(in.starts_with("socket:")) << in;
    }
    EXPECT_TRUE(slowOpen) << "the held-back terminal must still be open, else the test proves nothing";
}

// A paste that the remote program never reads, then a client that goes away
// without a word: each stream still ends, kills its ssh and gives its slot
// back, so the host is not locked out after a few of them.
TEST_F(PtyEndToEnd, ClientLeavingDuringAStuckPasteGivesItsSlotBack) {
    {
        auto warm = connect(standTarget("deafbox", "deaf"));  // the host's gateway relay, as a baseline
        ASSERT_TRUE(warm->isOpen());
        ASSERT_TRUE(warm->waitOutput("deaf-ready"));
    }
    ASSERT_TRUE(settlesTo(footprint(bridge->pid())));
    BridgeFootprint base = footprint(bridge->pid());

    const std::string piece = pasteText(60000);
    auto connectWhenFree = [&] {
        std::unique_ptr<PtyWsClient> c;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            c = connect(standTarget("deafbox", "deaf"));
            if (c->isOpen() || c->httpStatus() != 429) break;
            std::this_thread::sleep_for(100ms);
        }
        return c;
    };
    for (int round = 0; round < PtyStreamPool::perHostLimit + 1; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto c = connectWhenFree();
        ASSERT_TRUE(c->isOpen()) << c->httpStatus();
        ASSERT_TRUE(c->waitOutput("deaf-ready"));
        c->keepOutput(false);
        for (int i = 0; i < 250; ++i) c->queueInput(piece);  // 15 MB
        // Sends until the bridge takes no more.
        EXPECT_FALSE(c->waitFor([&] { return c->pending() == 0; }, 5s)) << "the remote program reads nothing";
        c->drop();
    }
    EXPECT_TRUE(settlesTo(base));
}

// The client's close frame is answered, and a client that then keeps the
// connection open is not waited for long: the stream ends and the
// connection is closed.
TEST_F(PtyEndToEnd, ClientThatClosesButKeepsTheConnectionIsLetGo) {
    {
        auto warm = connect(standTarget("lingerbox", "deaf"));
        ASSERT_TRUE(warm->isOpen());
        ASSERT_TRUE(warm->waitOutput("deaf-ready"));
    }
    ASSERT_TRUE(settlesTo(footprint(bridge->pid())));
    BridgeFootprint base = footprint(bridge->pid());

    RawWsConnection c(bridge->port(), bridge->token(), standTarget("lingerbox", "deaf"));
    ASSERT_EQ(c.readUntil([&] { return c.received().find("deaf-ready") != std::string::npos; }, 60s),
              RawWsConnection::Read::done)
        << c.received();
    ASSERT_EQ(c.received().rfind("HTTP/1.1 101", 0), 0u);
    c.sendFrame(0x8, "\x03\xe8");  // close, 1000
    // The answer, then the end of the connection, with the socket left open on this side.
    EXPECT_EQ(c.readUntil([] { return false; }, 60s), RawWsConnection::Read::ended);
    EXPECT_NE(c.received().find(std::string("\x88\x02\x03\xe8", 4)), std::string::npos) << "no close answer";
    EXPECT_TRUE(settlesTo(base));
    EXPECT_TRUE(c.closedByPeer(30s)) << "the bridge must close the connection";
}

// A client that stops reading for a few seconds while the program ends,
// then reads, still gets all of the output and then the close with 1000.
TEST_F(PtyEndToEnd, ClientPausingAtTheEndStillGetsEverythingAndTheClose) {
    struct Row {
        const char* name;
        const char* session;
        int lines;
        bool acks;
    } rows[] = {
        {"acknowledging", "burst", burstLines, true},
        {"never acknowledging", "burst", burstLines, false},
        // All of it, and the close frame, go out while the client pauses.
        {"short output", "short", shortLines, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto c = connect(standTarget("pausebox", r.session));
        ASSERT_TRUE(c->isOpen());
        if (r.acks) {
            c->setAutoAck(true);
            c->ack(0);
        }
        ASSERT_TRUE(c->waitFor([&] { return c->received() > 0; }, 60s));
        std::this_thread::sleep_for(7s);  // reads nothing meanwhile; the program ends
        ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 180s)) << c->received();
        EXPECT_EQ(c->closeCode(), 1000) << c->endError();
        EXPECT_TRUE(isFullSequence(c->output(), r.lines));
    }
}

// A large paste reaches the remote program byte for byte.
TEST_F(PtyEndToEnd, PasteOfOneMebibyteArrivesWhole) {
    const std::string session = "sink-" + std::to_string(::getpid());
    const std::string file = scripts + "/" + session;
    auto c = connect(standTarget("pastebox", session));
    ASSERT_TRUE(c->isOpen());
    ASSERT_TRUE(c->waitOutput("sink-ready"));
    c->keepOutput(false);
    c->setAutoAck(true);
    c->ack(0);
    const std::string paste = pasteText(1 << 20);
    for (std::size_t off = 0; off < paste.size(); off += 16384) c->queueInput(paste.substr(off, 16384));
    auto written = [&] {
        std::error_code ec;
        auto n = std::filesystem::file_size(file, ec);
        return ec ? 0 : n;
    };
    EXPECT_TRUE(c->waitFor([&] { return written() >= paste.size(); }, 120s, 50ms)) << written();
    std::ifstream in(file, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got.size(), paste.size());
    EXPECT_TRUE(got == paste) << "the remote file differs from the paste";
    std::filesystem::remove(file);
}

// Input sent while ssh is still connecting waits until ssh has made the
// terminal raw: the terminal's line discipline must not echo it to the
// client (only the remote terminal echoes) nor change it.
TEST_F(PtyEndToEnd, InputSentWhileSshConnectsIsPassedOnUnchanged) {
    const std::string session = "sink-early-" + std::to_string(::getpid());
    const std::string file = scripts + "/" + session;
    auto c = connect(standTarget("pastebox", session));
    ASSERT_TRUE(c->isOpen());
    const std::string marker = "early-marker-" + std::to_string(::getpid());
    const std::string text = marker + "\n" + pasteText(16 << 10);
    c->queueInput(text);  // at once, long before ssh is up
    auto written = [&] {
        std::error_code ec;
        auto n = std::filesystem::file_size(file, ec);
        return ec ? 0 : n;
    };
    EXPECT_TRUE(c->waitFor([&] { return written() >= text.size(); }, 120s, 50ms)) << written();
    ASSERT_TRUE(c->waitOutput(marker));
    c->waitFor([] { return false; }, 500ms);  // any echo still on its way
    std::ifstream in(file, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(got == text) << "the remote file differs from the input";
    std::size_t echoes = 0;
    for (auto pos = c->output().find(marker); pos != std::string::npos; pos = c->output().find(marker, pos + 1))
        ++echoes;
    EXPECT_EQ(echoes, 1u) << "echoed by the remote terminal only";
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace zembu::bridge
