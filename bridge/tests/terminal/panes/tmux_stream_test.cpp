// One pane of a live tmux session through the real bridge, the real sshd
// fixture, real ssh and a real tmux server on a private socket.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <sstream>
#include <thread>

#include "bridge/tests/pty_ws_client.hpp"
#include "bridge/tests/tmux_control_client.hpp"
#include "common/process.hpp"
#include "terminal/protocol/mux_client_env.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/sshd_fixture.hpp"
#include "tools/testing/wait.hpp"

namespace zembu::bridge {
namespace {

using namespace std::chrono_literals;
using zembu::testing::BridgeProcess;
using zembu::testing::FakeDaemon;
using zembu::testing::SshdFixture;

using zembu::testing::waitUntil;

// A tmux server with session "main": pane A (left, 50 columns wide) and
// pane B (right), both running sh.
struct TwoPanes {
    std::string server;
    std::string a, b;
    TwoPanes() {
        static std::atomic<int> n{0};
        server = "zpane-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
        testing::runTmux(server, {"new-session", "-d", "-s", "main", "-x", "120", "-y", "30", "/bin/sh"});
        a = testing::runTmux(server, {"display", "-p", "-t", "main", "#{pane_id}"});
        b = testing::runTmux(server, {"split-window", "-h", "-d", "-P", "-F", "#{pane_id}", "-t", a, "-l", "69", "/bin/sh"});
    }
    ~TwoPanes() { testing::stopTmux(server); }
    void type(const std::string& pane, const std::string& line) { testing::runTmux(server, {"send-keys", "-t", pane, line, "Enter"}); }
    std::string size(const std::string& pane) {
        return testing::runTmux(server, {"display", "-p", "-t", pane, "{\"cols\":#{pane_width},\"rows\":#{pane_height},\"type\":\"size\"}"});
    }
    // The pane's text as tmux holds it (history and screen), trailing blank lines dropped.
    std::string capture(const std::string& pane) { return testing::runTmux(server, {"capture-pane", "-p", "-J", "-t", pane, "-S", "-"}); }
};

// Terminal output as text: escape sequences, carriage returns and the
// shift-in/shift-out bytes dropped, so lines compare with tmux's own capture.
std::string plainText(const std::string& out) {
    std::string text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c == '\x1b') {
            if (i + 1 < out.size() && out[i + 1] == '[') {
                i += 2;
                while (i < out.size() && !(out[i] >= '@' && out[i] <= '~')) ++i;
            } else if (i + 1 < out.size() && (out[i + 1] == '(' || out[i + 1] == ')')) {
                i += 2;
            } else {
                ++i;
            }
            continue;
        }
        if (c == '\r' || c == '\x0e' || c == '\x0f') continue;
        text += c;
    }
    return text;
}

class TmuxPaneStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd = new SshdFixture();
        daemon = new FakeDaemon({"FAKE_HOOKD_MUX_PATH=" + zembu::findExecutable("tmux")});
        BridgeProcess::Options o;
        o.env = sshd->environment();
        o.extraArgs = {"--control-dir", sshd->dir()};
        bridge = new BridgeProcess(o);
    }
    static void TearDownTestSuite() {
        delete bridge;
        delete daemon;
        delete sshd;
    }

    static std::string target(const TwoPanes& t, const std::string& pane, const std::string& extra = "") {
        std::string escaped;
        for (char c : pane) escaped += c == '%' ? std::string("%25") : std::string(1, c);
        return "/v1/pty?host=devbox%23" + std::to_string(daemon->port()) + "&mux=tmux:" + t.server +
               "&muxSession=main&pane=" + escaped + extra;
    }
    static std::unique_ptr<PtyWsClient> connect(const std::string& path) {
        return std::make_unique<PtyWsClient>(bridge->port(), bridge->token(), path);
    }
    // Waits for the n-th text message (from 1) and what followed it.
    static bool waitTexts(PtyWsClient& c, std::size_t n) {
        return c.waitFor(
            [&] {
                std::size_t texts = 0;
                for (const auto& f : c.frames()) texts += f.binary ? 0 : 1;
                return texts >= n;
            },
            60s);
    }
    static std::vector<std::string> texts(const PtyWsClient& c) {
        std::vector<std::string> out;
        for (const auto& f : c.frames())
            if (!f.binary) out.push_back(f.data);
        return out;
    }
    // Binary output after the n-th text message (from 1).
    static std::string outputAfterText(const PtyWsClient& c, std::size_t n) {
        std::string out;
        std::size_t seen = 0;
        for (const auto& f : c.frames()) {
            if (!f.binary)
                ++seen;
            else if (seen >= n)
                out += f.data;
        }
        return out;
    }

    static inline SshdFixture* sshd = nullptr;
    static inline FakeDaemon* daemon = nullptr;
    static inline BridgeProcess* bridge = nullptr;
};

TEST_F(TmuxPaneStream, SelectionReplaysThePaneThenForwardsOnlyItsOutput) {
    TwoPanes t;
    t.type(t.a, "seq -f history-a-%g 1 60");
    t.type(t.b, "echo screen-of-b");
    // Both panes show what they were told before anyone attaches.
    ASSERT_TRUE(waitUntil([&] { return t.capture(t.a).find("history-a-60") != std::string::npos; }, 10s));

    auto c = connect(target(t, t.a));
    ASSERT_TRUE(c->isOpen());
    ASSERT_TRUE(waitTexts(*c, 1));
    EXPECT_EQ(texts(*c).front(), t.size(t.a));
    ASSERT_TRUE(c->waitFor([&] { return outputAfterText(*c, 1).find("history-a-60") != std::string::npos; }, 60s));
    const std::string replay = outputAfterText(*c, 1);
    EXPECT_EQ(replay.rfind("\x1b" "c", 0), 0u) << "the replay starts with a reset";
    // Every line tmux holds for the pane (history and screen) is in the replay, in order.
    const std::string text = plainText(replay);
    std::size_t at = 0;
    std::istringstream lines(t.capture(t.a));
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty()) continue;
        auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
        at = found + line.size();
    }
    EXPECT_EQ(text.find("screen-of-b"), std::string::npos);

    // Live: pane A's output comes, pane B's does not.
    t.type(t.b, "echo live-in-b");
    t.type(t.a, "echo live-in-a");
    ASSERT_TRUE(c->waitOutput("live-in-a"));
    EXPECT_EQ(c->output().find("live-in-b"), std::string::npos);

    // Switch to B while A keeps printing: only B is replayed and streamed.
    t.type(t.a, "while :; do echo still-a; sleep 0.05; done");
    ASSERT_TRUE(c->waitOutput("still-a"));
    c->send(R"({"type":"select","pane":")" + t.b + R"("})");
    ASSERT_TRUE(waitTexts(*c, 2));
    EXPECT_EQ(texts(*c)[1], t.size(t.b));
    ASSERT_TRUE(c->waitFor([&] { return outputAfterText(*c, 2).find("live-in-b") != std::string::npos; }, 60s));
    t.type(t.b, "echo after-switch");
    ASSERT_TRUE(c->waitFor([&] { return outputAfterText(*c, 2).find("after-switch") != std::string::npos; }, 60s));
    const std::string afterSwitch = outputAfterText(*c, 2);
    EXPECT_EQ(afterSwitch.rfind("\x1b" "c", 0), 0u);
    EXPECT_EQ(afterSwitch.find("still-a"), std::string::npos);
    c->close();
    t.type(t.a, "C-c");
}

// What a terminal emulator shows after these bytes: the scroll-back, then the screen.
std::vector<std::string> rendered(const std::string& bytes, int cols, int rows) {
    char path[] = "/tmp/zembu-render-XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    SpawnOptions o{.program = "/usr/bin/python3",
                   .args = {ZEMBU_SOURCE_DIR "/bridge/tests/render_terminal.py", path, std::to_string(cols),
                            std::to_string(rows)}};
    o.out = StdioMode::pipe;
    std::error_code ec;
    auto p = spawnProcess(o, ec);
    std::string text;
    if (p) {
        char buf[65536];
        for (ssize_t n; (n = ::read(p->stdoutFd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(exitCodeOf(p->wait()), 0);
    } else {
        ADD_FAILURE() << ec.message();
    }
    ::unlink(path);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The seam between the replay and the live output: a pane prints a counter
// while it is selected, and selected again; the client's screen and
// scroll-back end with every number once, in order.
TEST_F(TmuxPaneStream, NothingIsLostOrDoubledAcrossASelection) {
    TwoPanes t;
    constexpr int last = 4000;
    t.type(t.a, "i=0; while [ $i -lt " + std::to_string(last) +
                    " ]; do i=$((i+1)); echo n-$i; sleep 0.001; done; echo counted");
    ASSERT_TRUE(waitUntil([&] { return t.capture(t.a).find("n-300\n") != std::string::npos; }, 30s));
    auto c = connect(target(t, t.a));
    ASSERT_TRUE(waitTexts(*c, 1));
    // A second selection of the same pane while it prints.
    ASSERT_TRUE(c->waitFor([&] { return c->output().find("n-") != std::string::npos; }, 30s));
    c->send(R"({"type":"select","pane":")" + t.a + R"("})");
    ASSERT_TRUE(waitTexts(*c, 2));
    ASSERT_TRUE(c->waitOutput("\ncounted", 120s)) << "the counter did not finish";
    EXPECT_EQ(t.capture(t.a).find("n-" + std::to_string(last) + "\n") != std::string::npos, true);

    std::string bytes;
    for (const auto& f : c->frames())
        if (f.binary) bytes += f.data;
    const std::string size = t.size(t.a);  // {"cols":50,"rows":30,"type":"size"}
    const int cols = std::stoi(size.substr(size.find(':') + 1));
    const int rows = std::stoi(size.substr(size.find("rows") + 6));
    int expected = -1;
    int first = -1;
    for (const std::string& line : rendered(bytes, cols, rows)) {
        // Only whole counter lines count (the typed command wraps into a line
        // starting "n-$i"); a damaged line shows up as a gap.
        if (!line.starts_with("n-")) continue;
        const std::string digits = line.substr(2);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const int n = std::stoi(digits);
        if (expected < 0) {
            first = n;
        } else {
            ASSERT_EQ(n, expected) << "after n-" << expected - 1;
        }
        expected = n + 1;
    }
    EXPECT_EQ(expected, last + 1);
    EXPECT_LT(first, 300) << "the scroll-back of the replay is missing";
    c->close();
}

// A client that stops acknowledging for a minute while the pane prints: the
// bridge holds back (about a MiB in flight), tmux keeps the client, and once
// acknowledgements resume the client's screen is tmux's.
TEST_F(TmuxPaneStream, AClientThatStopsAcknowledgingIsWaitedFor) {
    TwoPanes t;
    auto c = connect(target(t, t.a));
    c->setAutoAck(true);
    ASSERT_TRUE(waitTexts(*c, 1));
    c->keepOutput(true);
    t.type(t.a, "while :; do seq -f stall-%g 1 400; sleep 0.05; done");
    ASSERT_TRUE(c->waitOutput("stall-400"));
    c->setAutoAck(false);
    const std::size_t acked = c->received();  // the last acknowledgement covers this
    c->waitFor([] { return false; }, 60s);
    // The pane printed several MiB meanwhile; the bridge stops once a MiB is
    // unacknowledged (plus at most the message it was writing).
    const std::size_t unacknowledged = c->received() - acked;
    EXPECT_GT(unacknowledged, std::size_t{512} << 10) << "the stall never reached the pause";
    EXPECT_LE(unacknowledged, (std::size_t{1} << 20) + (std::size_t{128} << 10))
        << "the bridge went on sending without acknowledgements";
    EXPECT_TRUE(c->isOpen());
    c->setAutoAck(true);
    c->ack(static_cast<std::int64_t>(c->received()));
    // The backlog arrives; then the pane stops and the screens are compared.
    c->waitFor([] { return false; }, 5s);
    t.type(t.a, "C-c");
    t.type(t.a, "clear; echo quiet-now");
    ASSERT_TRUE(c->waitOutput("quiet-now", 120s));
    c->waitFor([] { return false; }, 2s);
    EXPECT_TRUE(c->isOpen()) << c->closeReason();
    EXPECT_EQ(testing::runTmux(t.server, {"list-clients", "-F", "#{client_control_mode}"}), "1") << "tmux dropped the client";

    std::string bytes;
    for (const auto& f : c->frames())
        if (f.binary) bytes += f.data;
    const std::string size = t.size(t.a);
    const int cols = std::stoi(size.substr(size.find(':') + 1));
    const int rows = std::stoi(size.substr(size.find("rows") + 6));
    std::vector<std::string> seen = rendered(bytes, cols, rows);
    ASSERT_GE(seen.size(), static_cast<std::size_t>(rows));
    seen.erase(seen.begin(), seen.end() - rows);
    std::vector<std::string> screen;
    std::istringstream in(testing::runTmux(t.server, {"capture-pane", "-p", "-t", t.a}));
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        screen.push_back(line);
    }
    screen.resize(static_cast<std::size_t>(rows));
    EXPECT_EQ(seen, screen);
    c->close();
}

TEST_F(TmuxPaneStream, InputGoesToThePaneInPiecesAndResizeSizesTheClient) {
    TwoPanes t;
    auto c = connect(target(t, t.a, "&cols=90&rows=25"));
    ASSERT_TRUE(waitTexts(*c, 1));
    // 1,000 bytes of input arrive whole (two send-keys commands of at most 512 bytes).
    std::string word(1000 - 8, 'x');
    c->input("echo " + word + "-z\r");
    ASSERT_TRUE(c->waitFor([&] { return t.capture(t.a).find("\n" + word + "-z\n") != std::string::npos; }, 60s))
        << t.capture(t.a);
    // The size of the query, then each resize, sizes the pane's window.
    auto clientSize = [&] { return testing::runTmux(t.server, {"display", "-p", "-t", t.a, "#{window_width}x#{window_height}"}); };
    ASSERT_TRUE(waitUntil([&] { return clientSize() == "90x25"; }, 30s)) << clientSize();
    c->resize(100, 40);
    ASSERT_TRUE(waitUntil([&] { return clientSize() == "100x40"; }, 30s)) << clientSize();
    // Quotes, semicolons, backslashes and non-ASCII text arrive as typed.
    const std::string tricky = R"(semi;colon 'sq' "dq" back\slash $HOME `x` é ü ✓)";
    c->input("read -r line; printf '<%s>\\n' \"$line\"\r");
    c->input(tricky + "\r");
    ASSERT_TRUE(c->waitFor([&] { return t.capture(t.a).find("<" + tricky + ">") != std::string::npos; }, 60s))
        << t.capture(t.a);
    // Out of range: ignored.
    c->resize(501, 40);
    c->resize(100, 0);
    c->input("echo still-here\r");
    ASSERT_TRUE(c->waitOutput("still-here"));
    EXPECT_EQ(clientSize(), "100x40");
    c->close();
}

TEST_F(TmuxPaneStream, AFullScreenProgramIsReplayedIntoTheAlternateScreen) {
    TwoPanes t;
    t.type(t.a, "echo under-the-pager");
    t.type(t.a, "seq -f pager-line-%g 1 200 | less");
    ASSERT_TRUE(waitUntil([&] { return testing::runTmux(t.server, {"display", "-p", "-t", t.a, "#{alternate_on}"}) == "1"; }, 30s));
    const std::string cursor = testing::runTmux(t.server, {"display", "-p", "-t", t.a, "#{cursor_y};#{cursor_x}"});
    auto c = connect(target(t, t.a));
    ASSERT_TRUE(waitTexts(*c, 1));
    ASSERT_TRUE(c->waitFor([&] { return outputAfterText(*c, 1).find("pager-line-1") != std::string::npos; }, 60s));
    const std::string replay = outputAfterText(*c, 1);
    // The main screen first, then the alternate screen with the pager on it.
    const auto alternateAt = replay.find("\x1b[?1049h");
    ASSERT_NE(alternateAt, std::string::npos);
    EXPECT_LT(replay.find("under-the-pager"), alternateAt);
    EXPECT_GT(replay.find("pager-line-1"), alternateAt);
    // The cursor ends where the pager left it (rows and columns from 1).
    const auto semi = cursor.find(';');
    const std::string place = "\x1b[" + std::to_string(std::stoi(cursor.substr(0, semi)) + 1) + ";" +
                              std::to_string(std::stoi(cursor.substr(semi + 1)) + 1) + "H";
    EXPECT_NE(replay.find(place, alternateAt), std::string::npos) << "no " << place.substr(1);
    c->close();
    t.type(t.a, "q");
}

TEST_F(TmuxPaneStream, UnknownAndClosedPanesAreShownAndTheStreamStays) {
    TwoPanes t;
    auto c = connect(target(t, "%999"));
    ASSERT_TRUE(c->waitOutput("tmux: no pane %999"));
    // Invalid names in "select" are ignored; a valid one works after all.
    c->send(R"({"type":"select","pane":"a'b"})");
    c->send(R"({"type":"select","pane":")" + t.b + R"("})");
    ASSERT_TRUE(waitTexts(*c, 1));
    EXPECT_EQ(texts(*c).front(), t.size(t.b));
    // The selected pane goes away: the notice, and the stream stays open.
    testing::runTmux(t.server, {"kill-pane", "-t", t.b});
    ASSERT_TRUE(c->waitOutput("tmux: pane closed"));
    EXPECT_TRUE(c->isOpen());
    c->send(R"({"type":"select","pane":")" + t.a + R"("})");
    ASSERT_TRUE(waitTexts(*c, 2));
    c->close();
}

TEST_F(TmuxPaneStream, TheCloseReasonSaysWhyTheStreamEnded) {
    {
        // tmux itself refuses: an unknown session. Its complaint is the reason.
        TwoPanes t;
        auto c = connect("/v1/pty?host=devbox%23" + std::to_string(daemon->port()) + "&mux=tmux:" + t.server +
                         "&muxSession=nosuch&pane=%250");
        ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 60s));
        EXPECT_EQ(c->closeCode(), 1000);
        EXPECT_NE(c->closeReason().find("nosuch"), std::string::npos) << c->closeReason();
    }
    {
        // ssh cannot reach the host: its error text, cut to at most 120 bytes.
        TwoPanes t;
        auto c = connect("/v1/pty?host=127.0.0.1:1%23" + std::to_string(daemon->port()) + "&mux=tmux:" + t.server +
                         "&muxSession=main&pane=%250");
        ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 60s));
        EXPECT_EQ(c->closeCode(), 1000);
        EXPECT_NE(c->closeReason().find("refused"), std::string::npos) << c->closeReason();
        EXPECT_LE(c->closeReason().size(), 120u);
    }
    {
        // The tmux server goes away under a live stream: the stream ends cleanly.
        TwoPanes t;
        auto c = connect(target(t, t.a));
        ASSERT_TRUE(waitTexts(*c, 1));
        testing::runTmux(t.server, {"kill-server"});
        ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 60s));
        EXPECT_EQ(c->closeCode(), 1000);
    }
}

}  // namespace
}  // namespace zembu::bridge
