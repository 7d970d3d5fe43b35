#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "bridge/tests/pty_ws_client.hpp"
#include "common/process_run.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/hook_process.hpp"
#include "tools/testing/private_tmux.hpp"
#include "tools/testing/wait.hpp"

namespace zembu::hook::testing {

using zembu::testing::environmentWith;
using zembu::testing::HookProcess;
using zembu::testing::hookProgram;
namespace {

using zembu::testing::waitUntil;

using namespace std::chrono_literals;
using bridge::PtyWsClient;

// A private TMUX_TMPDIR whose default tmux server has session "main"
// running a shell, and a zembu-hook that sees it.
class LocalPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(findExecutable("tmux").empty()) << "tmux is needed";
        auto r = tmux({"new-session", "-d", "-s", "main", "-x", "80", "-y", "24", "/bin/sh"});
        ASSERT_EQ(exitCodeOf(r.status), 0) << r.output;
        hook_ = std::make_unique<HookProcess>(
            std::vector<std::string>{"TMUX_TMPDIR=" + tmux_.tmpdir(), "SHELL=/bin/sh"});
    }
    void TearDown() override {
        if (hook_) EXPECT_EQ(hook_->stop(SIGTERM), 0);
    }

    ProcessRun tmux(std::vector<std::string> args) { return tmux_.run(std::move(args)); }
    std::unique_ptr<PtyWsClient> connect(const std::string& target = "/v1/pty?mux=tmux&muxSession=main") {
        return std::make_unique<PtyWsClient>(hook_->port(), hook_->token(), target, "127.0.0.1:" + std::to_string(hook_->port()));
    }

    zembu::testing::PrivateTmux tmux_;
    std::unique_ptr<HookProcess> hook_;
};

TEST_F(LocalPty, TypeResizeSeeOutputAndClose) {
    auto c = connect();
    ASSERT_TRUE(c->isOpen()) << c->httpStatus();
    c->input("echo $((6*7))zz\r");
    EXPECT_TRUE(c->waitOutput("42zz")) << c->output();

    c->resize(137, 41);
    const bool resized = c->waitFor(
        [&] {
            // The status line takes one of the client's rows.
            auto r = tmux({"display-message", "-p", "-t", "main", "#{window_width}x#{window_height}"});
            return r.output == "137x40\n";
        },
        30s, 100ms);
    EXPECT_TRUE(resized);

    c->close();
    EXPECT_TRUE(c->ended());
    // The client went away, the session stays.
    EXPECT_EQ(exitCodeOf(tmux({"has-session", "-t", "main"}).status), 0);
}

// tmux redraws a pane for each client in the colours that client can show:
// 24-bit ones only for a client it knows takes them.
TEST_F(LocalPty, TrueColourComesThroughTheAttach) {
    auto r = tmux({"new-session", "-d", "-s", "colour", "-x", "80", "-y", "24",
                   "printf '\\033[38;2;1;2;3mX\\033[0m\\n'; exec sleep 600"});
    ASSERT_EQ(exitCodeOf(r.status), 0) << r.output;
    auto c = connect("/v1/pty?mux=tmux&muxSession=colour");
    ASSERT_TRUE(c->isOpen()) << c->httpStatus();
    EXPECT_TRUE(c->waitOutput("38;2;1;2;3m")) << c->output();
    EXPECT_EQ(c->output().find("38;5;16"), std::string::npos) << "drawn as the nearest of 256 colours";
}

// tmux draws on the alternate screen, so the page scrolls the session's own
// history: a scroll back puts the pane in copy mode that far up, and the
// next input leaves it before it reaches the shell.
TEST_F(LocalPty, ScrollBackThenTypeLeavesCopyModeFirst) {
    auto c = connect();
    ASSERT_TRUE(c->isOpen()) << c->httpStatus();
    c->input("seq 1 3000\r");
    const auto mode = [&] { return tmux({"display-message", "-p", "-t", "=main:", "#{pane_in_mode} #{scroll_position}"}).output; };
    ASSERT_TRUE(waitUntil([&] { return tmux({"capture-pane", "-p", "-t", "=main:"}).output.find("\n3000\n") !=
                                       std::string::npos; }));
    EXPECT_EQ(mode(), "0 \n");

    c->send(R"({"type":"scroll","lines":-5})");
    EXPECT_TRUE(waitUntil([&] { return mode() == "1 5\n"; })) << mode();
    c->send(R"({"type":"scroll","lines":2})");
    EXPECT_TRUE(waitUntil([&] { return mode() == "1 3\n"; })) << mode();
    // Several at once all count; none moves more than 1000 lines.
    for (const char* m : {R"({"type":"scroll","lines":-4})", R"({"type":"scroll","lines":-6})",
                          R"({"type":"scroll","lines":-10})"})
        c->send(m);
    EXPECT_TRUE(waitUntil([&] { return mode() == "1 23\n"; })) << mode();
    c->send(R"({"type":"scroll","lines":-5000})");
    EXPECT_TRUE(waitUntil([&] { return mode() == "1 1023\n"; })) << mode();

    c->input("echo after$((1+1))\r");
    EXPECT_TRUE(c->waitOutput("after2")) << c->output();
    EXPECT_EQ(mode(), "0 \n");
    EXPECT_TRUE(waitUntil([&] { return tmux({"capture-pane", "-p", "-t", "=main:"}).output.find("after2\n") !=
                                       std::string::npos; }));
    c->close();
    EXPECT_TRUE(c->ended());
}

// Input and scrolls sent back to back keep their order: each input comes
// after the scroll before it, and finds the pane out of copy mode.
TEST_F(LocalPty, InputAndScrollsKeepTheirOrder) {
    auto c = connect();
    ASSERT_TRUE(c->isOpen()) << c->httpStatus();
    c->input("seq 1 300\r");
    ASSERT_TRUE(waitUntil([&] { return tmux({"capture-pane", "-p", "-t", "=main:"}).output.find("\n300\n") !=
                                       std::string::npos; }));
    c->send(R"({"type":"scroll","lines":-7})");
    c->input("echo one$((0+1))\r");
    c->send(R"({"type":"scroll","lines":-3})");
    c->send(R"({"type":"scroll","lines":-3})");
    c->input("echo two$((1+1))\r");
    c->send(R"({"type":"scroll","lines":-2})");
    ASSERT_TRUE(c->waitOutput("two2")) << c->output();
    const auto mode = [&] { return tmux({"display-message", "-p", "-t", "=main:", "#{pane_in_mode} #{scroll_position}"}).output; };
    // The last scroll came after the last input, so the pane ends up there.
    EXPECT_TRUE(waitUntil([&] { return mode() == "1 2\n"; })) << mode();
    std::string screen;
    ASSERT_TRUE(waitUntil([&] {
        screen = tmux({"capture-pane", "-p", "-S", "-", "-t", "=main:"}).output;
        return screen.find("two2\n") != std::string::npos;
    }));
    ASSERT_NE(screen.find("one1\n"), std::string::npos) << screen;
    EXPECT_LT(screen.find("one1\n"), screen.find("two2\n"));
}

// A scroll the stream cannot act on is passed over like any malformed
// message, and the stream goes on.
TEST_F(LocalPty, MalformedOrUnusableScrollsAreIgnored) {
    auto c = connect();
    ASSERT_TRUE(c->isOpen()) << c->httpStatus();
    for (const char* m : {R"({"type":"scroll"})", R"({"type":"scroll","lines":0})", R"({"type":"scroll","lines":"-5"})",
                          R"({"type":"scroll","lines":-1.5})", R"({"type":"scroll","lines":-5)",
                          R"({"type":"scroll","lines":99999999999999999999})"})
        c->send(m);
    c->input("echo still$((2+2))\r");
    EXPECT_TRUE(c->waitOutput("still4")) << c->output();
    EXPECT_EQ(tmux({"display-message", "-p", "-t", "=main:", "#{pane_in_mode}"}).output, "0\n");

    // A pane stream has no scroll of this kind.
    auto pane = connect("/v1/pty?mux=tmux&muxSession=main&pane=%250&cols=80&rows=24");
    ASSERT_TRUE(pane->isOpen()) << pane->httpStatus();
    pane->send(R"({"type":"scroll","lines":-5})");
    pane->input("echo pane$((3+3))\r");
    EXPECT_TRUE(pane->waitOutput("pane6")) << pane->output();
    EXPECT_EQ(tmux({"display-message", "-p", "-t", "=main:", "#{pane_in_mode}"}).output, "0\n");
    EXPECT_FALSE(pane->ended());
}

TEST_F(LocalPty, EndingTheSessionClosesTheStream) {
    auto c = connect();
    ASSERT_TRUE(c->isOpen());
    c->input("echo alive$((1+1))\r");
    ASSERT_TRUE(c->waitOutput("alive2"));
    tmux({"kill-session", "-t", "main"});
    ASSERT_TRUE(c->waitFor([&] { return c->ended(); }, 60s));
    EXPECT_EQ(c->closeCode(), 1000);
}

TEST_F(LocalPty, ThirtySixStreamsThenTooManyAndSlotsComeBack) {
    std::vector<std::unique_ptr<PtyWsClient>> open;
    for (int i = 0; i < 36; ++i) {
        open.push_back(connect());
        ASSERT_TRUE(open.back()->isOpen()) << i << " " << open.back()->httpStatus();
    }
    auto refused = connect();
    EXPECT_FALSE(refused->isOpen());
    EXPECT_EQ(refused->httpStatus(), 429);

    open.front()->close();
    open.erase(open.begin());
    std::unique_ptr<PtyWsClient> again;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        again = connect();
        if (again->isOpen()) break;
        EXPECT_EQ(again->httpStatus(), 429);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(again && again->isOpen()) << "the slot of an ended stream must come back";
}

TEST_F(LocalPty, QueryChecksAnswerBeforeAnythingStarts) {
    struct Row {
        std::string method, target;
        int want;
    };
    const Row rows[] = {
        {"POST", "/v1/pty?mux=tmux", 405},
        {"GET", "/v1/pty?mux=screen", 400},
        {"GET", "/v1/pty", 400},
        {"GET", "/v1/pty?mux=tmux&muxSession=a%20b", 400},
        {"GET", "/v1/pty?mux=tmux&muxSession=a;b", 400},
        {"GET", "/v1/pty?mux=tmux&host=devbox", 400},
        {"GET", "/v1/pty?mux=tmux&muxSession=main&pane=%25x", 400},
        {"GET", "/v1/pty?mux=tmux&muxSession=main&pane=%250%22", 400},
        {"GET", "/v1/pty?mux=herdr&pane=a%0Ab", 400},
        {"GET", "/v1/pty?mux=tmux:..%2Fx", 422},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.method + " " + r.target);
        auto res = zembu::testing::httpRequest(hook_->port(), r.method, r.target,
                                               {{"Upgrade", "websocket"},
                                                hook_->auth().front(),
                                                {"Sec-WebSocket-Version", "13"},
                                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
        EXPECT_EQ(res.status, r.want) << res.raw;
    }
    // A foreign page's upgrade is refused before any of that.
    auto c = std::make_unique<PtyWsClient>(hook_->port(), hook_->token(), "/v1/pty?mux=tmux&muxSession=main",
                                           "evil.example:" + std::to_string(hook_->port()));
    EXPECT_EQ(c->httpStatus(), 403);
}

// One pane of a local session through tmux's control mode: the size record,
// then a replay of what the pane shows, then its live output; input reaches
// it, and a selection moves the stream to another pane.
TEST_F(LocalPty, PaneStreamReplaysStreamsAndSwitchesPanes) {
    ASSERT_EQ(exitCodeOf(tmux({"split-window", "-h", "-t", "main", "/bin/sh"}).status), 0);
    ASSERT_EQ(exitCodeOf(tmux({"send-keys", "-t", "%0", "echo before-$((40+2))", "Enter"}).status), 0);
    ASSERT_TRUE(waitUntil([&] { return tmux({"capture-pane", "-p", "-t", "%0"}).output.find("before-42") !=
                                       std::string::npos; }));
    auto c = connect("/v1/pty?mux=tmux&muxSession=main&pane=%250&cols=100&rows=30");
    ASSERT_TRUE(c->isOpen()) << c->httpStatus();
    ASSERT_TRUE(c->waitOutput("before-42")) << c->output();
    ASSERT_FALSE(c->frames().empty());
    EXPECT_FALSE(c->frames().front().binary) << "the size record comes first";

    c->input("echo live-$((6*7))zz\r");
    EXPECT_TRUE(c->waitOutput("live-42zz")) << c->output();
    EXPECT_TRUE(waitUntil([&] { return tmux({"capture-pane", "-p", "-t", "%0"}).output.find("live-42zz") !=
                                       std::string::npos; }));

    const std::size_t sizeRecords = std::count_if(c->frames().begin(), c->frames().end(),
                                                  [](const auto& f) { return !f.binary; });
    c->send(R"({"type":"select","pane":"%1"})");
    ASSERT_TRUE(c->waitFor(
        [&] {
            return static_cast<std::size_t>(std::count_if(c->frames().begin(), c->frames().end(),
                                                          [](const auto& f) { return !f.binary; })) > sizeRecords;
        },
        30s));
    c->input("echo other-$((1+1))yy\r");
    EXPECT_TRUE(c->waitOutput("other-2yy")) << c->output();
    EXPECT_TRUE(waitUntil([&] { return tmux({"capture-pane", "-p", "-t", "%1"}).output.find("other-2yy") !=
                                       std::string::npos; }));
    EXPECT_EQ(tmux({"capture-pane", "-p", "-t", "%0"}).output.find("other-2yy"), std::string::npos);

    c->close();
    EXPECT_TRUE(c->ended());
    EXPECT_EQ(exitCodeOf(tmux({"has-session", "-t", "main"}).status), 0);
}

// herdr's pane control started here: the stand-in's pane is a terminal
// both ways, and its end closes the stream with herdr's reason.
TEST(LocalPane, HerdrPaneThroughItsControlRecords) {
    char tmpl[] = "/tmp/hook-herdr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/panes");
    std::filesystem::copy_file(std::string(ZEMBU_SOURCE_DIR) + "/tools/herdr_stand_in/herdr", dir + "/herdr");
    std::ofstream(dir + "/panes/3") << "echo pane-ready; read line; echo got-$line\n";
    HookProcess hook({"ZEMBU_HERDR_PATH=" + dir + "/herdr"});
    PtyWsClient c(hook.port(), hook.token(), "/v1/pty?mux=herdr&muxSession=work&pane=3&cols=90&rows=20",
                  "127.0.0.1:" + std::to_string(hook.port()));
    ASSERT_TRUE(c.isOpen()) << c.httpStatus();
    ASSERT_TRUE(c.waitOutput("pane-ready")) << c.output();
    c.input("abc\n");
    EXPECT_TRUE(c.waitOutput("got-abc")) << c.output();
    ASSERT_TRUE(c.waitFor([&] { return c.ended(); }, 30s));
    EXPECT_EQ(c.closeCode(), 1000);
    std::ifstream args(dir + "/herdr-args");
    std::string text((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
    EXPECT_EQ(boost::json::parse(text), boost::json::parse(R"(["--session","work","terminal","session","control",
        "3","--takeover","--cols","90","--rows","20"])"));
    EXPECT_EQ(hook.stop(SIGTERM), 0);
    std::filesystem::remove_all(dir);
}

// A herdr terminal has no tmux beside it: a scroll is passed over and the
// terminal goes on (the stand-in here is `cat` on a raw terminal, which
// echoes the input).
TEST(LocalPtyHerdr, ScrollIsIgnored) {
    char tmpl[] = "/tmp/hook-herdr-cat-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, script = dir + "/herdr";
    std::ofstream(script) << "#!/bin/sh\nstty raw -echo\nexec cat\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    HookProcess hook({"ZEMBU_HERDR_PATH=" + script});
    PtyWsClient c(hook.port(), hook.token(), "/v1/pty?mux=herdr&muxSession=work",
                  "127.0.0.1:" + std::to_string(hook.port()));
    ASSERT_TRUE(c.isOpen()) << c.httpStatus();
    c.send(R"({"type":"scroll","lines":-5})");
    c.input("typed-after\n");
    EXPECT_TRUE(c.waitOutput("typed-after")) << c.output();
    EXPECT_FALSE(c.ended());
    c.close();
    EXPECT_EQ(hook.stop(SIGTERM), 0);
    std::filesystem::remove_all(dir);
}

// The herdr lookup honours ZEMBU_HERDR_PATH, so a script standing in for it
// runs as the terminal's child: 200,000 lines, then the end.
TEST(LocalPtyFlow, ClientThatStopsAckingIsHeldUntilItAcksAgainAndGetsEverything) {
    char tmpl[] = "/tmp/hook-flood-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, script = dir + "/flood";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\nyes 0123456789 | head -c 2200000\n";
    }
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    HookProcess hook({"ZEMBU_HERDR_PATH=" + script});
    PtyWsClient c(hook.port(), hook.token(), "/v1/pty?mux=herdr", "127.0.0.1:" + std::to_string(hook.port()));
    ASSERT_TRUE(c.isOpen()) << c.httpStatus();
    c.ack(0);
    constexpr std::size_t pause = 1 << 20;
    constexpr std::size_t oneMessage = 81919;  // 64 KiB plus at most one 16 KiB chunk
    ASSERT_TRUE(c.waitFor([&] { return c.received() > pause; }, 60s));
    const std::size_t reached = c.received();
    EXPECT_FALSE(c.waitFor([&] { return c.received() > reached + oneMessage; }, 2s)) << c.received();
    ASSERT_TRUE(c.waitFor(
        [&] {
            c.ack(static_cast<std::int64_t>(c.received()));
            return c.ended();
        },
        120s, 20ms));
    EXPECT_EQ(c.closeCode(), 1000);
    // The terminal turns each LF into CR LF.
    EXPECT_EQ(c.received(), 200000u * 12);
    std::size_t lines = 0;
    for (auto pos = c.output().find("0123456789\r\n"); pos != std::string::npos;
         pos = c.output().find("0123456789\r\n", pos + 12))
        ++lines;
    EXPECT_EQ(lines, 200000u);
    EXPECT_EQ(hook.stop(SIGTERM), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zembu::hook::testing
