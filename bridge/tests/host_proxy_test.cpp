// Requests through the bridge to a stand-in daemon behind a real sshd.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/testing/bridge_process.hpp"
#include "tools/testing/sshd_fixture.hpp"

using namespace zembu;
using namespace zembu::testing;
namespace json = boost::json;

namespace {

// A missing file opens as a failed stream, so the loop never runs and the result is 0. sshRuns()
// relies on this when no ssh has run since SetUp deleted the log.
int countLines(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
}

// The sshd and the daemon live for the whole suite, while each test gets its own bridge, control
// directory and emptied ssh log. Counts and pooled relays therefore cannot carry over from one
// test to the next.
class HostProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd_ = new SshdFixture();
        daemon_ = new FakeDaemon();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete sshd_;
    }
    void SetUp() override {
        char tmpl[] = "/tmp/zc.XXXXXX";
        // mkdtemp overwrites the X's in place, so tmpl must be a writable array. The 14-byte
        // result stays well below the 49-byte limit that the ControlDir test sets for connection
        // sharing.
        controlDir_ = ::mkdtemp(tmpl);
        // The log sits in the suite's shared sshd directory, so it must go before this test's
        // bridge starts, or sshRuns() would include earlier tests.
        std::filesystem::remove(sshd_->dir() + "/ssh.log");
        BridgeProcess::Options o;
        o.env = sshd_->environment();
        o.extraArgs = {"--control-dir", controlDir_};
        bridge_ = std::make_unique<BridgeProcess>(o);
    }
    void TearDown() override {
        bridge_.reset();  // closes shared masters
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(controlDir_, ec);
    }

    // "/hosts/devbox%23<daemon port>" + rest
    std::string hostPath(const std::string& rest, const std::string& host = "devbox") const {
        // %23 is an encoded '#', since a bare one would begin a URL fragment. With daemon port
        // 5000, "/echo" becomes "/gateway/hosts/devbox%235000/echo". Other tests ask for
        // "/hosts/..." directly, so both prefixes are exercised.
        return "/gateway/hosts/" + host + "%23" + std::to_string(daemon_->port()) + rest;
    }
    // The headers come in by value, so adding the token leaves the caller's list alone. Requests
    // that need no token, a POST or another bridge call httpRequest themselves.
    HttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("X-Zembu-Bridge-Token", bridge_->token());
        return httpRequest(bridge_->port(), "GET", target, headers);
    }
    int sshRuns() const { return countLines(sshd_->dir() + "/ssh.log"); }

    static SshdFixture* sshd_;
    static FakeDaemon* daemon_;
    std::string controlDir_;
    std::unique_ptr<BridgeProcess> bridge_;
};

SshdFixture* HostProxy::sshd_ = nullptr;
FakeDaemon* HostProxy::daemon_ = nullptr;

}  // namespace

TEST_F(HostProxy, RequestReachesTheRemoteDaemonAsSpecified) {
    // The daemon's /echo describes the request it received as JSON. The target mixes %20, %2F and
    // '+' because decoding any of them on the way would change what the daemon sees.
    auto r = get(hostPath("/echo/a%20b/c?mux=tmux&x=%2F+y"),
                 {{"X-Custom", "kept"},
                  {"X-Forwarded-For", "10.0.0.1"},
                  {"Forwarded", "for=x"},
                  {"Keep-Alive", "timeout=5"},
                  {"Proxy-Authorization", "secret"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    auto v = json::parse(r.body);
    EXPECT_EQ(v.at("method").as_string(), "GET");
    EXPECT_EQ(v.at("target").as_string(), "/echo/a%20b/c?mux=tmux&x=%2F+y");
    auto& h = v.at("headers").as_object();
    // Host must name the daemon as seen from the remote side, not the bridge address the client
    // connected to.
    EXPECT_EQ(h.at("Host").as_string(), "127.0.0.1:" + std::to_string(daemon_->port()));
    EXPECT_EQ(h.at("X-Custom").as_string(), "kept");
    // The token is for the bridge alone and must not travel on. X-Forwarded-Host and
    // X-Forwarded-Proto are not passed in above, so finding them would mean that the bridge had
    // added them.
    for (auto gone : {"X-Zembu-Bridge-Token", "X-Forwarded-For", "Forwarded", "Keep-Alive", "Proxy-Authorization",
                      "User-Agent", "X-Forwarded-Host", "X-Forwarded-Proto"})
        EXPECT_FALSE(h.contains(gone)) << gone;
}

TEST_F(HostProxy, PathIsDecodedBeforeTheTargetIsTaken) {
    std::string user = ::getpwuid(::getuid())->pw_name;
    // %40 is '@' and %23 is '#', so the host segment decodes to user@devbox#port. The encoded
    // slash in "/echo%2Fsplit" likewise becomes a real separator, whereas the %20 of the previous
    // test still arrives as %20.
    auto r = get("/hosts/" + user + "%40devbox%23" + std::to_string(daemon_->port()) + "/echo%2Fsplit");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(json::parse(r.body).at("target").as_string(), "/echo/split");
    r = get(hostPath("/"));
    EXPECT_EQ(r.status, 404);  // the daemon's own answer for "/"
    EXPECT_EQ(json::parse(r.body).at("error").as_string(), "not found");
}

TEST_F(HostProxy, BodiesStreamThroughBothWays) {
    std::string body(3 << 20, 'z');
    body[0] = '{';
    auto r = httpRequest(bridge_->port(), "POST", hostPath("/echo"), {{"X-Zembu-Bridge-Token", bridge_->token()}},
                         body);
    // The message is cut to 300 characters because the raw answer can hold the echoed 3 MiB body.
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
    auto v = json::parse(r.body);
    EXPECT_EQ(v.at("method").as_string(), "POST");
    EXPECT_EQ(v.at("body").as_string().size(), body.size());
}

TEST_F(HostProxy, WithoutTokenNothingRuns) {
    auto r = httpRequest(bridge_->port(), "GET", hostPath("/v1/version"));
    EXPECT_EQ(r.status, 401);
    // This request carries a valid token, so the 400 comes from the host text itself: ssh would
    // read a leading '-' as an option.
    r = get("/hosts/-oProxyCommand=touch%20x/v1/version");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(sshRuns(), 0);
}

TEST_F(HostProxy, ClosedSshPortGives502WithSshsReason) {
    int closed = unusedPort();
    // The error message shows the target decoded, for example "devbox:41000#5000", while the URL
    // below spells its '#' as %23.
    std::string target = "devbox:" + std::to_string(closed) + "#" + std::to_string(daemon_->port());
    auto r = get("/hosts/devbox:" + std::to_string(closed) + "%23" + std::to_string(daemon_->port()) + "/v1/version");
    ASSERT_EQ(r.status, 502) << r.raw;
    std::string msg(json::parse(r.body).at("error").as_string());
    EXPECT_TRUE(msg.starts_with("ssh bridge to " + target + " failed: ")) << msg;
    // ssh's own last line is quoted in parentheses, which is why the expected ending closes with
    // ')'. The text between start and end is left open.
    EXPECT_TRUE(msg.ends_with("port " + std::to_string(closed) + ": Connection refused)")) << msg;
}

TEST_F(HostProxy, MissingSshGives502) {
    BridgeProcess::Options o;
    o.env = {"PATH=/nonexistent", "HOME=/tmp"};
    BridgeProcess noSsh(o);
    // get() would use the fixture's bridge and token, so the request is written out for noSsh.
    auto r = httpRequest(noSsh.port(), "GET", "/hosts/devbox/v1/version", {{"X-Zembu-Bridge-Token", noSsh.token()}});
    ASSERT_EQ(r.status, 502);
    std::string msg(json::parse(r.body).at("error").as_string());
    EXPECT_TRUE(msg.starts_with("ssh bridge to devbox failed: ")) << msg;
}

TEST_F(HostProxy, ConsecutiveRequestsReuseOneRelay) {
    for (int i = 0; i < 6; ++i) {
        auto r = get(hostPath("/v1/version"));
        ASSERT_EQ(r.status, 200) << r.raw;
    }
    // Each request ends before the next begins, so one pooled relay can serve all six. The log
    // shows a single ssh start, and the child count below shows that this process is still there.
    EXPECT_EQ(sshRuns(), 1);
    auto kids = childrenOf(bridge_->pid());
    EXPECT_EQ(kids.size(), 1u);
}

TEST_F(HostProxy, EventStreamArrivesAsSent) {
    // Events 1.5 s apart: the first must be through while the last is not yet sent.
    std::string req = "GET " + hostPath("/events?count=3&ms=1500") +
                      " HTTP/1.1\r\nHost: x\r\nX-Zembu-Bridge-Token: " + bridge_->token() +
                      "\r\nConnection: close\r\n\r\n";
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(bridge_->port())});
    boost::asio::write(s, boost::asio::buffer(req));
    std::string got;
    char buf[4096];
    // A read may return part of an event or several at once, so the text is gathered until the
    // first event shows up. An early end of stream sets ec and fails the test instead of looping.
    while (got.find("data: 1") == std::string::npos) {
        boost::system::error_code ec;
        std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
        ASSERT_FALSE(ec) << got;
        got.append(buf, n);
    }
    // The third event is due about 3 s after the first. Seeing it already would mean the bridge
    // had held the stream back and delivered it in one piece.
    EXPECT_EQ(got.find("data: 3"), std::string::npos);
    EXPECT_NE(got.find("text/event-stream"), std::string::npos);
    boost::system::error_code ec;
    // "Connection: close" makes the end of the answer arrive as an error in ec, which ends the
    // loop. That last read returns 0 bytes, so the append is harmless.
    while (!ec) {
        std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
        got.append(buf, n);
    }
    EXPECT_NE(got.find("data: 3"), std::string::npos);
}

TEST_F(HostProxy, WebSocketThroughTheProxy) {
    namespace websocket = boost::beast::websocket;
    boost::asio::io_context ioc;
    websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(bridge_->port())});
    // The decorator edits the upgrade request, so it has to be set before handshake() sends it.
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        req.set("X-Zembu-Bridge-Token", bridge_->token());
    }));
    ws.handshake("127.0.0.1", hostPath("/ws"));
    // The long message checks that size does not matter between two short ones. read() returns one
    // whole message however many frames carried it, and it appends, hence the new buffer each
    // round.
    for (std::string msg : {std::string("hello"), std::string(200000, 'q'), std::string("bye")}) {
        ws.write(boost::asio::buffer(msg));
        boost::beast::flat_buffer b;
        ws.read(b);
        EXPECT_EQ(boost::beast::buffers_to_string(b.data()), msg);
    }
    ws.close(websocket::close_code::normal);
}
