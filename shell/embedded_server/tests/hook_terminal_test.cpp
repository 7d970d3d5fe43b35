// A local terminal from the page's point of view: the real zembu-hook on the
// daemon's fixed port, reached through the embedded server, which presents
// its forwarded Host and Origin. CTest runs these one at a time.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/process_run.hpp"
#include "shell/embedded_server/tests/test_support.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/hook_process.hpp"
#include "tools/testing/private_tmux.hpp"
#include "tools/testing/wait.hpp"
#include "web_client_tree.hpp"

namespace zembu::shell {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

using zembu::testing::waitUntil;

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The escape takes 6 characters and a terminating zero, 7 in all.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A private TMUX_TMPDIR whose default server has session "main" running a
// shell, and the real zembu-hook on 127.0.0.1:24543 that sees it.
class HookThroughEmbeddedServer : public ::testing::Test {
protected:
    // A failure or skip here keeps the test body from running. The tmux session is made before the
    // hook starts, so it is there from the hook's first look.
    void SetUp() override {
        ASSERT_FALSE(findExecutable("tmux").empty()) << "tmux is needed";
        asio::io_context probe;
        // The acceptor made for this check is destroyed at the end of the statement, which leaves
        // the port free for the hook.
        if (!tryListen(probe, daemonPort)) GTEST_SKIP() << "127.0.0.1:24543 is in use by another program";
        // The starting size of 80x24 differs from the one the resize test asks for, so the new
        // size can only come from the resize message.
        auto r = tmux({"new-session", "-d", "-s", "main", "-x", "80", "-y", "24", "/bin/sh"});
        ASSERT_EQ(exitCodeOf(r.status), 0) << r.output;
        startHook();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after SetUp failed or skipped, so hook_ may be null.
        // Otherwise the hook must exit with status 0 on SIGTERM.
        if (hook_) EXPECT_EQ(hook_->stop(SIGTERM), 0) << hook_->stderrText();
        hook_.reset();
    }

    void startHook() {
        // TMUX emptied: the daemon must not think it runs inside a tmux.
        hook_ = std::make_unique<zembu::testing::HookProcess>(
            std::vector<std::string>{"TMUX_TMPDIR=" + tmux_.tmpdir(), "SHELL=/bin/sh", "TMUX="}, daemonPort, 30s);
    }

    ProcessRun tmux(std::vector<std::string> args) { return tmux_.run(std::move(args)); }

    // Declared before hook_, so the tmux directory outlives the process that was given its path.
    zembu::testing::PrivateTmux tmux_;
    std::unique_ptr<zembu::testing::HookProcess> hook_;
};

// The bridge address is not meant to be used: the hook holds the daemon port, so everything here
// goes to it.
TEST_F(HookThroughEmbeddedServer, TypeResizeSeeOutputAndClose) {
    ServerHarness server(webClientTree, {"127.0.0.1:1", "t"});
    asio::io_context io;
    websocket::stream<tcp::socket> ws(connectClient(io, server.port()));
    const std::string origin = "http://" + server.address();
    ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& req) { req.set(bhttp::field::origin, origin); }));
    // Keeps the server's answer, so that a refused upgrade shows its HTTP status in the failure
    // message.
    websocket::response_type res;
    boost::system::error_code ec;
    ws.handshake(res, server.address(), "/v1/pty?mux=tmux&muxSession=main", ec);
    ASSERT_FALSE(ec) << ec.message() << " " << res.result_int() << "\n" << hook_->stderrText();

    // Output arrives in binary messages; text ones are status the test can ignore.
    std::string output;
    // Collects output until the wanted text appears anywhere in what has come so far, so text
    // split over several messages is still found. Returns false when the stream fails or closes.
    auto readUntil = [&](const std::string& want) {
        while (output.find(want) == std::string::npos) {
            beast::flat_buffer buf;
            ws.read(buf, ec);
            if (ec) return false;
            if (ws.got_binary()) output += beast::buffers_to_string(buf.data());
        }
        return true;
    };
    // The setting stays on the stream, so the resize message below goes out as text too.
    ws.text(true);
    // The terminal echoes the typed line, which holds "$((6*7))zz" but not "42zz". Finding "42zz"
    // therefore proves that the shell ran the command. The carriage return acts as Enter.
    ws.write(asio::buffer(R"({"type":"input","data":)" + jsonString("echo $((6*7))zz\r") + "}"), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(readUntil("42zz")) << ec.message() << "\n" << output;

    // Of the 41 rows one goes to the status line, so the window becomes 137x40. The change takes
    // effect some time after the write, hence the polling.
    ws.write(asio::buffer(std::string(R"({"type":"resize","cols":137,"rows":41})")), ec);
    ASSERT_FALSE(ec) << ec.message();
    // The status line takes one of the client's rows.
    EXPECT_TRUE(waitUntil(
        [&] { return tmux({"display-message", "-p", "-t", "main", "#{window_width}x#{window_height}"}).output ==
                     "137x40\n"; },
        30s));

    ws.close(websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << ec.message();
    // The client went away, the session stays, and the daemon lets its stream go.
    EXPECT_EQ(exitCodeOf(tmux({"has-session", "-t", "main"}).status), 0);
    // The daemon detaches its tmux client some time after the close, so the empty list is waited
    // for.
    EXPECT_TRUE(waitUntil(
        [&] { return tmux({"list-clients", "-t", "main"}).output.empty(); }, 30s));
}

TEST_F(HookThroughEmbeddedServer, SessionsAndVersionAnswerThroughTheEmbeddedServer) {
    ServerHarness server(webClientTree, {"127.0.0.1:1", "t"});
    const std::string head = "Host: " + server.address() + "\r\nOrigin: http://" + server.address() + "\r\n";
    // Only the status and one key are checked, because the version itself changes between builds.
    std::string got = exchange(server.port(), "GET /v1/version HTTP/1.1\r\n" + head + "\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_NE(got.find("\"version\""), std::string::npos) << got;
    got = exchange(server.port(), "GET /v1/sessions HTTP/1.1\r\n" + head + "\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    // The session made in SetUp, as a quoted JSON string.
    EXPECT_NE(got.find("\"main\""), std::string::npos) << got;
}

TEST_F(HookThroughEmbeddedServer, ThirtySixStreamsThenTooManyAndSlotsComeBack) {
    ServerHarness server(webClientTree, {"127.0.0.1:1", "t"});
    asio::io_context io;
    const std::string origin = "http://" + server.address();
    // The status of the upgrade answer, and the stream when it opened.
    auto open = [&](std::unique_ptr<websocket::stream<tcp::socket>>& ws) {
        // Replacing the stream destroys the one held before, so each retry starts on a new
        // connection and drops the refused one.
        ws = std::make_unique<websocket::stream<tcp::socket>>(connectClient(io, server.port()));
        ws->set_option(websocket::stream_base::decorator(
            [&](websocket::request_type& req) { req.set(bhttp::field::origin, origin); }));
        websocket::response_type res;
        boost::system::error_code ec;
        // The error code is left unread: a refused upgrade still fills in res, and its status is
        // what the callers compare.
        ws->handshake(res, server.address(), "/v1/pty?mux=tmux&muxSession=main", ec);
        return res.result_int();
    };
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> streams(36);
    // Stops at the first refusal and names its index, since the check after the loop only means
    // something with all 36 open.
    for (std::size_t i = 0; i < streams.size(); ++i) ASSERT_EQ(open(streams[i]), 101u) << i;
    std::unique_ptr<websocket::stream<tcp::socket>> extra;
    // The 37th stream is refused with a plain HTTP answer instead of an upgrade.
    EXPECT_EQ(open(extra), 429u);

    boost::system::error_code ec;
    streams.front()->close(websocket::close_code::normal, ec);
    streams.erase(streams.begin());
    // The slot is freed some time after the close, so opening is tried again until it works. The
    // stream that succeeds stays in extra and is closed below.
    EXPECT_TRUE(waitUntil([&] { return open(extra) == 101u; }, 30s)) << "the slot of an ended stream must come back";
    // Errors are ignored here, as the checks are already done.
    for (auto& ws : streams) ws->close(websocket::close_code::normal, ec);
    extra->close(websocket::close_code::normal, ec);
}

}  // namespace
}  // namespace zembu::shell
