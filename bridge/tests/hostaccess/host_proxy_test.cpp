// Requests through the bridge to a stand-in daemon behind a real sshd.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/testing/bridge_process.hpp"
#include "tools/testing/sshd_fixture.hpp"

using namespace zembu;
using namespace zembu::testing;
namespace json = boost::json;

namespace {

// A file that does not exist gives 0, because the first getline already fails. sshRuns() relies on
// this when ssh has not been run since SetUp removed the log.
int countLines(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
}

// Write system calls the process has made so far (-1 when not available).
long writeCalls(pid_t pid) {
    // The file holds pairs such as "syscw: 1234", and >> leaves the colon on the key. If the file
    // cannot be opened, the loop body never runs and the result is -1, on which the caller skips
    // its check.
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long value;
    while (in >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

// The sshd and the daemon are shared by all tests of the suite, while each test gets its own
// bridge and control directory. Anything the daemon counts therefore carries over from test to
// test, so tests must compare differences, not absolute numbers.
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
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal. The name is kept short because ssh's control sockets go in this directory
        // and a Unix socket path has room for only about a hundred characters.
        char tmpl[] = "/tmp/zc.XXXXXX";
        controlDir_ = ::mkdtemp(tmpl);
        // The log sits in the shared sshd directory, so it has to go before each test for
        // sshRuns() and relayRuns() to start from zero. It is removed before the bridge starts, so
        // no run of this test can be lost.
        std::filesystem::remove(sshd_->dir() + "/ssh.log");
        bridge_ = std::make_unique<BridgeProcess>(bridgeOptions());
    }
    // Kept apart from SetUp so that a test can start a second bridge on the same control directory
    // and let it find what the first one left there.
    BridgeProcess::Options bridgeOptions() const {
        BridgeProcess::Options o;
        o.env = sshd_->environment();
        o.extraArgs = {"--control-dir", controlDir_};
        return o;
    }
    void TearDown() override {
        // Stopping closes the shared masters; a bridge that crashed along the way fails the test here.
        EXPECT_EQ(bridge_->stop(SIGTERM), 0) << bridge_->stderrText();
        // The bridge goes before its directory does, since it needs the control sockets in there
        // to close the masters. The error_code overload below keeps a failed removal from throwing
        // out of TearDown.
        bridge_.reset();
        std::error_code ec;
        std::filesystem::remove_all(controlDir_, ec);
    }

    // "/hosts/devbox%23<daemon port>" + rest
    std::string hostPath(const std::string& rest, const std::string& host = "devbox") const {
        // "%23" is an encoded '#', which unencoded would start a URL fragment. This helper puts
        // "/gateway" in front, while some tests write "/hosts/" directly; both forms are expected
        // to reach the daemon.
        return "/gateway/hosts/" + host + "%23" + std::to_string(daemon_->port()) + rest;
    }
    HttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        // The list is taken by value, so the token can be added without touching the caller's
        // headers. Tests that must go without a token call httpRequest directly.
        headers.emplace_back("X-Zembu-Bridge-Token", bridge_->token());
        return httpRequest(bridge_->port(), "GET", target, headers);
    }
    int sshRuns() const { return countLines(sshd_->dir() + "/ssh.log"); }
    // The `ssh -W` relays among them (the rest read the daemon's token once).
    int relayRuns() const {
        // The comparison adds 0 or 1 per log line, so a run counts once at most. Like sshRuns(),
        // this depends on the log having one line for each run of ssh.
        std::ifstream in(sshd_->dir() + "/ssh.log");
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find(" -W ") != std::string::npos;
        return n;
    }
    // The control socket path ssh derives for a destination and port with our control directory.
    std::string controlPathFor(const std::string& destination, const std::string& port) const {
        // "-G" makes ssh print its resolved settings without connecting. %C is a hash over the
        // connection's details, so asking ssh is surer than rebuilding the name here. The quotes
        // keep the shell from splitting the option's value.
        std::string cmd = sshd_->binDir() + "/ssh -G -p " + port + " -o 'ControlPath=" + controlDir_ + "/%C' " +
                          destination + " 2>/dev/null";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        // The leading newline makes the match start at the beginning of a line. The text searched
        // for is 13 characters long (newline, 11 letters, space), hence the 13 below. If ssh could
        // not be run or printed no such line, the result is an empty string.
        auto at = out.find("\ncontrolpath ");
        if (at == std::string::npos) return {};
        auto start = at + 13;
        return out.substr(start, out.find('\n', start) - start);
    }
    // A request for a kept-alive connection, with the token.
    std::string requestText(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& extraHeaders = "") const {
        // HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is
        // needed. Content-Length is added only for a non-empty body, which lets a caller pass an
        // empty one and frame the body itself with a Transfer-Encoding header.
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nX-Zembu-Bridge-Token: " + bridge_->token() +
                          "\r\n" + extraHeaders;
        if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return req + "\r\n" + body;
    }
    // The bridge survived whatever came before and still relays.
    void expectStillServing() {
        // A failed ASSERT leaves only this helper, not the test that called it. It does spare the
        // request below, which could not succeed with the bridge gone.
        ASSERT_TRUE(bridge_->running()) << "bridge ended with status " << bridge_->exitStatus().value_or(-1) << "\n"
                                        << bridge_->stderrText();
        auto r = get(hostPath("/v1/version"));
        EXPECT_EQ(r.status, 200) << r.raw;
    }
    // Daemon-side request counts of the /count route, by method.
    int countOf(const std::string& method) {
        // The question is itself a GET through the bridge, so it leaves an idle relay behind that
        // the next request can reuse. A method the daemon has not listed counts as 0.
        auto r = get(hostPath("/counts"));
        auto v = json::parse(r.body).as_object();
        return v.contains(method) ? static_cast<int>(v.at(method).as_int64()) : 0;
    }

    // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object.
    static SshdFixture* sshd_;
    static FakeDaemon* daemon_;
    std::string controlDir_;
    std::unique_ptr<BridgeProcess> bridge_;
};

SshdFixture* HostProxy::sshd_ = nullptr;
FakeDaemon* HostProxy::daemon_ = nullptr;

}  // namespace

TEST_F(HostProxy, RequestReachesTheRemoteDaemonAsSpecified) {
    // The query mixes an encoded slash with a plain plus, and the path holds an encoded space. All
    // of them must arrive exactly as written, neither decoded nor encoded a second time.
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
    // The client's own Host does not get through: the daemon must see the loopback address and
    // port at which it is reached on its side.
    EXPECT_EQ(h.at("Host").as_string(), "127.0.0.1:" + std::to_string(daemon_->port()));
    EXPECT_EQ(h.at("X-Custom").as_string(), "kept");
    // The last three names are not among the headers passed above, so for them the check is that
    // the bridge does not add any of its own.
    for (auto gone : {"X-Zembu-Bridge-Token", "X-Forwarded-For", "Forwarded", "Keep-Alive", "Proxy-Authorization",
                      "User-Agent", "X-Forwarded-Host", "X-Forwarded-Proto"})
        EXPECT_FALSE(h.contains(gone)) << gone;
}

TEST_F(HostProxy, PathIsDecodedBeforeTheTargetIsTaken) {
    std::string user = ::getpwuid(::getuid())->pw_name;
    // "%40" is '@' and "%23" is '#', so the host part decodes to user@devbox#port. The "%2F"
    // further on becomes a real slash, and the daemon sees "/echo/split".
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
    // Only the first 300 characters are printed on failure, as the answer carries the whole 3 MiB
    // body back.
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
    auto v = json::parse(r.body);
    EXPECT_EQ(v.at("method").as_string(), "POST");
    EXPECT_EQ(v.at("body").as_string().size(), body.size());
}

TEST_F(HostProxy, WithoutTokenNothingRuns) {
    auto r = httpRequest(bridge_->port(), "GET", hostPath("/v1/version"));
    EXPECT_EQ(r.status, 401);
    // ssh would read a destination that begins with a dash as an option, and ProxyCommand names a
    // command to run. The bridge must answer 400 before it starts ssh, which the zero run count
    // below confirms for both requests.
    r = get("/hosts/-oProxyCommand=touch%20x/v1/version");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(sshRuns(), 0);
}

TEST_F(HostProxy, ClosedSshPortGives502WithSshsReason) {
    int closed = unusedPort();
    // This is the decoded form of the host in the request, because the error message names the
    // destination that way.
    std::string target = "devbox:" + std::to_string(closed) + "#" + std::to_string(daemon_->port());
    auto r = get("/hosts/devbox:" + std::to_string(closed) + "%23" + std::to_string(daemon_->port()) + "/v1/version");
    ASSERT_EQ(r.status, 502) << r.raw;
    std::string msg(json::parse(r.body).at("error").as_string());
    EXPECT_TRUE(msg.starts_with("ssh bridge to " + target + " failed: ")) << msg;
    EXPECT_TRUE(msg.ends_with("port " + std::to_string(closed) + ": Connection refused)")) << msg;
    expectStillServing();
}

TEST_F(HostProxy, AbsentDaemonGives502AndTheBridgeServesOn) {
    std::string target = "devbox#" + std::to_string(unusedPort());
    // Each failure is followed by a request that must succeed, so a failed relay may neither end
    // the bridge nor spoil the way to the same host for a working port.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // substr(7) drops "devbox#", which leaves the port: "devbox#40123" gives "40123".
        auto r = get("/hosts/devbox%23" + target.substr(7) + "/v1/version");
        ASSERT_EQ(r.status, 502) << r.raw;
        std::string msg(json::parse(r.body).at("error").as_string());
        EXPECT_TRUE(msg.starts_with("ssh bridge to " + target + " failed: ")) << msg;
        expectStillServing();
    }
}

TEST_F(HostProxy, MissingSshGives502) {
    BridgeProcess::Options o;
    // With this PATH no ssh can be found, so starting it fails instead of connecting. The test
    // runs a bridge of its own for this and leaves the fixture's alone.
    o.env = {"PATH=/nonexistent", "HOME=/tmp"};
    BridgeProcess noSsh(o);
    auto r = httpRequest(noSsh.port(), "GET", "/hosts/devbox/v1/version", {{"X-Zembu-Bridge-Token", noSsh.token()}});
    ASSERT_EQ(r.status, 502);
    std::string msg(json::parse(r.body).at("error").as_string());
    EXPECT_TRUE(msg.starts_with("ssh bridge to devbox failed: ")) << msg;
    ASSERT_TRUE(noSsh.running()) << noSsh.stderrText();
    // Asked twice, so that a failed start is shown to leave the bridge able to answer the next
    // request in the same way.
    r = httpRequest(noSsh.port(), "GET", "/hosts/devbox/v1/version", {{"X-Zembu-Bridge-Token", noSsh.token()}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(noSsh.stop(SIGTERM), 0);
}

TEST_F(HostProxy, ConsecutiveRequestsReuseOneRelay) {
    for (int i = 0; i < 6; ++i) {
        auto r = get(hostPath("/v1/version"));
        ASSERT_EQ(r.status, 200) << r.raw;
    }
    EXPECT_EQ(relayRuns(), 1);
    // One child means that only the relay is left: an ssh that merely read the token must have
    // ended and been collected by now.
    auto kids = childrenOf(bridge_->pid());
    EXPECT_EQ(kids.size(), 1u);
}

TEST_F(HostProxy, EventStreamArrivesAsSent) {
    // Events 1.5 s apart: the first must be through while the last is not yet sent.
    std::string req = "GET " + hostPath("/events?count=3&ms=1500") +
                      " HTTP/1.1\r\nHost: x\r\nX-Zembu-Bridge-Token: " + bridge_->token() +
                      "\r\nConnection: close\r\n\r\n";
    // The socket is driven by hand because the test has to look at an answer that is still
    // incomplete.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(bridge_->port())});
    boost::asio::write(s, boost::asio::buffer(req));
    std::string got;
    char buf[4096];
    while (got.find("data: 1") == std::string::npos) {
        boost::system::error_code ec;
        std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
        ASSERT_FALSE(ec) << got;
        got.append(buf, n);
    }
    // A bridge that collected the answer before passing it on would deliver the first and the last
    // event together, and this would fail.
    EXPECT_EQ(got.find("data: 3"), std::string::npos);
    EXPECT_NE(got.find("text/event-stream"), std::string::npos);
    boost::system::error_code ec;
    // The request asked for "Connection: close", so reading goes on until the bridge closes and
    // read_some reports an error. On an error n is 0, so the last append adds nothing.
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
    // The decorator is applied to the upgrade request, which is how the token gets into a
    // handshake that Beast builds itself. A refused handshake throws and so fails the test.
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        req.set("X-Zembu-Bridge-Token", bridge_->token());
    }));
    ws.handshake("127.0.0.1", hostPath("/ws"));
    // The long message does not fit into one small buffer and is likely to cross in several
    // pieces. read() returns only once a message is complete, so the comparison covers all of it.
    for (std::string msg : {std::string("hello"), std::string(200000, 'q'), std::string("bye")}) {
        ws.write(boost::asio::buffer(msg));
        boost::beast::flat_buffer b;
        ws.read(b);
        EXPECT_EQ(boost::beast::buffers_to_string(b.data()), msg);
    }
    ws.close(websocket::close_code::normal);
}

TEST_F(HostProxy, OnlySafeMethodsAreSentAgainWhenAReusedRelayFails) {
    struct Case {
        std::string method;
        bool sentAgain;
    };
    const Case cases[] = {{"GET", true},   {"HEAD", true},  {"OPTIONS", true}, {"TRACE", true},
                          {"POST", false}, {"PUT", false},  {"DELETE", false}, {"PATCH", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.method);
        // The count is taken first because the daemon outlives the tests and may have seen this
        // method before.
        int before = countOf(c.method);  // leaves an idle relay behind
        // The daemon takes the request on the reused relay and drops it unanswered.
        auto r = httpRequest(bridge_->port(), c.method, hostPath("/count?drop=reused"),
                             {{"X-Zembu-Bridge-Token", bridge_->token()}});
        // For GET the daemon counts two requests: the one it dropped on the reused relay and the
        // repeat on a fresh one, which it answers. For POST it counts one and the client gets 502,
        // since the first attempt may already have taken effect.
        if (c.sentAgain) {
            EXPECT_EQ(r.status, 200) << r.raw;
            EXPECT_EQ(countOf(c.method), before + 2);
        } else {
            EXPECT_EQ(r.status, 502) << r.raw;
            EXPECT_EQ(countOf(c.method), before + 1);
        }
    }
    expectStillServing();
}

TEST_F(HostProxy, StatusCodesPassThroughAsSent) {
    struct Case {
        int code;
        std::string reason;
    };
    // Several of these codes or reasons are not standard ones, so a bridge that looked the reason
    // up by code, instead of passing on the daemon's text, would fail.
    const Case cases[] = {{209, "Odd Success"},  {226, "IM Used"},   {299, "Last Success"},
                          {418, "I'm a teapot"}, {425, "Too Early"}, {451, "Unavailable For Legal Reasons"},
                          {520, "Unknown Error"}, {599, "Network Timeout"}, {404, "Not Found"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string reason = c.reason;
        // A space would end the target in the request line, so "Too Early" is sent as
        // "Too%20Early". The search restarts from the front each time and ends because the
        // replacement holds no space.
        for (std::size_t p; (p = reason.find(' ')) != std::string::npos;) reason.replace(p, 1, "%20");
        auto r = get(hostPath("/status?code=" + std::to_string(c.code) + "&reason=" + reason));
        EXPECT_EQ(r.status, c.code) << r.raw;
        EXPECT_TRUE(r.raw.starts_with("HTTP/1.1 " + std::to_string(c.code) + " " + c.reason + "\r\n")) << r.raw;
        EXPECT_EQ(r.body, "status " + std::to_string(c.code) + "\n");
    }
}

TEST_F(HostProxy, StreamedAnswersKeepAKeptAliveConnectionInStep) {
    // All steps share one connection. If an answer left bytes behind or ended too early, the
    // following version request would read a garbled answer, which is why one comes after each
    // streamed body.
    HttpConnection c(bridge_->port());
    struct Step {
        std::string path;
        std::string body;  // empty: the version answer
    };
    const Step steps[] = {{"/chunked?parts=3", "part 1\npart 2\npart 3\n"},
                          {"/v1/version", ""},
                          {"/unframed", "unframed body\n"},
                          {"/v1/version", ""},
                          {"/chunked?parts=1", "part 1\n"},
                          {"/v1/version", ""}};
    for (auto& s : steps) {
        SCOPED_TRACE(s.path);
        ASSERT_TRUE(c.send(requestText("GET", hostPath(s.path))));
        auto r = c.read();
        ASSERT_TRUE(r) << "no answer";
        ASSERT_EQ(r->status, 200) << r->raw;
        if (s.body.empty()) EXPECT_EQ(json::parse(r->body).at("name").as_string(), "fake-hookd");
        else EXPECT_EQ(r->body, s.body);
        // This also holds after "/unframed": the bridge may not mark the end of a body by closing
        // the client's connection.
        EXPECT_NE(r->headers["connection"], "close");
    }
}

TEST_F(HostProxy, InterimAnswersComeBeforeTheFinalOne) {
    HttpConnection c(bridge_->port());
    ASSERT_TRUE(c.send(requestText("GET", hostPath("/interim?codes=102,103"))));
    for (int code : {102, 103}) {
        auto r = c.read();
        ASSERT_TRUE(r) << "no interim answer " << code;
        EXPECT_EQ(r->status, code) << r->raw;
        // The headers of an interim answer have to come through as well, not just its status.
        if (code == 103) EXPECT_EQ(r->headers["link"], "</style.css>; rel=preload");
    }
    auto r = c.read();
    ASSERT_TRUE(r) << "no final answer";
    EXPECT_EQ(r->status, 200) << r->raw;
    EXPECT_EQ(r->body, "{\"final\":true}\n");
    // One more request on the same connection shows that the interim answers did not put it out of
    // step.
    ASSERT_TRUE(c.send(requestText("GET", hostPath("/v1/version"))));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->raw;
}

TEST_F(HostProxy, ExpectContinueGetsTheFinalAnswer) {
    const std::string body = "{\"payload\":\"" + std::string(5000, 'p') + "\"}";
    for (int round = 0; round < 2; ++round) {  // a fresh relay, then a reused one
        SCOPED_TRACE(round);
        HttpConnection c(bridge_->port());
        std::string head = requestText("POST", hostPath("/echo"), body, "Expect: 100-continue\r\n");
        // requestText() puts the body last, so cutting off its length leaves the head alone, with
        // a Content-Length that still announces the body sent later.
        head.resize(head.size() - body.size());
        ASSERT_TRUE(c.send(head));
        // Like curl, go on after a while without the go-ahead, so a missing one shows as a failure, not a hang.
        auto interim = c.read(5000);
        ASSERT_TRUE(interim) << "no 100 Continue";
        EXPECT_EQ(interim->status, 100) << interim->raw;
        ASSERT_TRUE(c.send(body));
        auto r = c.read();
        ASSERT_TRUE(r) << "no final answer";
        ASSERT_EQ(r->status, 200) << r->raw;
        auto v = json::parse(r->body);
        EXPECT_EQ(v.at("method").as_string(), "POST");
        EXPECT_EQ(v.at("body").as_string(), body);
    }
    expectStillServing();
}

TEST_F(HostProxy, RequestsWithBodiesKeepTheConnection) {
    HttpConnection c(bridge_->port());
    // The same connection is used each time, so if the bridge closed it after a body, the next
    // round would find no answer.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::string body = "body " + std::to_string(i);
        ASSERT_TRUE(c.send(requestText("POST", hostPath("/echo"), body)));
        auto r = c.read();
        ASSERT_TRUE(r) << "connection closed after request " << i;
        ASSERT_EQ(r->status, 200) << r->raw;
        EXPECT_EQ(json::parse(r->body).at("body").as_string(), body);
        EXPECT_NE(r->headers["connection"], "close");
    }
}

TEST_F(HostProxy, LargeChunkedBodyArrivesWhole) {
    std::string body(30 << 20, '\0');
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // The letter pattern shifts by one every 1000 bytes: byte 999 is 'z' and byte 1000 is 'h',
        // where it would be 'g' without the shift. Lost, repeated or swapped pieces thus change
        // the FNV-1a hash that is computed alongside.
        body[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
        h ^= static_cast<unsigned char>(body[i]);
        h *= 1099511628211ull;
    }
    // Sixteen hex digits and the terminating zero.
    char fnv[17];
    std::snprintf(fnv, sizeof fnv, "%016llx", static_cast<unsigned long long>(h));

    ASSERT_EQ(get(hostPath("/v1/version")).status, 200);  // the relay is up and idle
    // Read after the first request, so that setting up the relay is not counted. The limit of
    // 15000 further down means an average of at least about 2 KB per write for the 30 MiB.
    const long writesBefore = writeCalls(bridge_->pid());
    HttpConnection c(bridge_->port());
    // Sending has its own thread so that the answer can be read meanwhile, even one that comes
    // before the whole body is sent.
    std::thread sender([&] {
        std::string head = requestText("POST", hostPath("/digest"), "", "Transfer-Encoding: chunked\r\n");
        if (!c.send(head)) return;
        const std::size_t piece = 100 * 1000;  // not a power of two, so chunk and buffer edges drift apart
        for (std::size_t off = 0; off < body.size(); off += piece) {
            // The body makes 314 full pieces and a last one of 57280 bytes. Chunk sizes are
            // written in hex, so a full piece is announced as "186a0".
            std::size_t n = std::min(piece, body.size() - off);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            if (!c.send(size + body.substr(off, n) + "\r\n")) return;
        }
        c.send("0\r\n\r\n");
    });
    auto r = c.read(60000);
    // If read() timed out, the sender may still be stuck in send(); shutting the connection down
    // makes that fail and lets the thread finish. The join must come before any ASSERT, because
    // returning with a joinable thread would terminate the process.
    c.shutdown();
    sender.join();
    ASSERT_TRUE(r) << "no answer within 60 s";
    ASSERT_EQ(r->status, 200) << r->raw;
    auto v = json::parse(r->body);
    EXPECT_EQ(v.at("bytes").as_int64(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(v.at("fnv").as_string(), fnv);
    // Relayed in pieces of kilobytes, not of 512 bytes (some 61000 writes to ssh).
    if (writesBefore >= 0) EXPECT_LT(writeCalls(bridge_->pid()) - writesBefore, 15000);
    // The body ended cleanly, so the relay serves the next request too.
    ASSERT_EQ(get(hostPath("/v1/version")).status, 200);
    // The relay from the first request must also have carried the upload and the request after it.
    EXPECT_EQ(relayRuns(), 1);
}

TEST_F(HostProxy, ClientLeavingASilentStreamReleasesItsRelay) {
    {
        HttpConnection c(bridge_->port());
        ASSERT_TRUE(c.send(requestText("GET", hostPath("/events?count=2&ms=120000"))));
        // The first event is through; the daemon then stays silent for two minutes.
        auto r = c.read(3000);  // times out: the answer is still open
        EXPECT_FALSE(r);
        // The relay is still there while the client is connected, so its end below can be put down
        // to the client leaving, which happens at the closing brace.
        ASSERT_FALSE(childrenOf(bridge_->pid()).empty());
    }
    // Fifteen seconds is well short of the two minutes of silence, so the relay cannot have ended
    // because the daemon sent its next event.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!childrenOf(bridge_->pid()).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(childrenOf(bridge_->pid()).empty()) << "the relay outlived its client";
    expectStillServing();
}

namespace {

// Processes whose command line mentions `text`.
std::vector<pid_t> processesMentioning(const std::string& text) {
    std::vector<pid_t> out;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        // /proc also holds entries that are not processes; only names made up entirely of digits
        // are process ids.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const std::string& arg : zembu::testing::commandLineOf(std::stoi(name)))
            if (arg.find(text) != std::string::npos) {
                out.push_back(std::stoi(name));
                break;
            }
    }
    return out;
}

// A Unix socket that takes connections and never says a word.
class UnresponsiveSocket {
public:
    explicit UnresponsiveSocket(const std::string& path) : path_(path) {
        // Close-on-exec keeps the bridge, which is started later, from inheriting the listening
        // socket.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        // Nothing ever calls accept: the kernel completes connections into the backlog, so a
        // client connects successfully and then waits for a reply that does not come.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on " + path);
    }
    ~UnresponsiveSocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace

TEST_F(HostProxy, NothingIsDialledOnceShutdownBegins) {
    // A master that never answers makes the shutdown's "-O exit" for devbox:1
    // wait out its deadline: a window in which the bridge still serves while
    // the shared master for devbox has already gone.
    UnresponsiveSocket stuck(controlPathFor("devbox", "1"));
    // The registry learns of devbox:1 without running ssh for it: from the
    // forward state a bridge before it left, naming a port that is busy here.
    EXPECT_EQ(bridge_->stop(SIGTERM), 0);
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, and the acceptor holds it until the test ends.
    boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the new bridge can read it.
    std::ofstream(controlDir_ + "/forwards.json") << "{\"devbox:1\":[" << busy.local_endpoint().port() << "]}";
    bridge_ = std::make_unique<BridgeProcess>(bridgeOptions());
    auto r = get(hostPath("/v1/version"));  // a shared master and an idle relay through it
    ASSERT_EQ(r.status, 200) << r.raw;

    // Written by the client thread and read only after the join, so it needs no lock.
    HttpResponse inFlight;
    std::thread client([&] { inFlight = get(hostPath("/slow?ms=6000")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the request is with the daemon
    bridge_->signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the master for devbox has exited
    // If the bridge had already ended, the late request would fail for that reason alone and prove
    // nothing about dialling.
    EXPECT_TRUE(bridge_->running()) << "shutdown ended too early for this test";
    auto late = get(hostPath("/v1/version"));
    EXPECT_NE(late.status, 200) << late.raw;
    EXPECT_EQ(bridge_->stop(SIGTERM), 0);
    client.join();
    // The slow answer was due about six seconds after its request, so shutdown must cut it off and
    // not wait for it.
    EXPECT_NE(inFlight.status, 200);

    // A master dialled during shutdown would come up and stay (ControlPersist).
    std::vector<pid_t> left;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The pause comes before the first look because a master dialled late may take a moment to
    // show up, and an empty first result would end the loop at once.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The control directory's name is random and new for this test, so ssh processes belonging to
    // other bridges do not match.
    while (!(left = processesMentioning(controlDir_)).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(left.empty()) << left.size() << " ssh processes outlived the bridge";
    for (pid_t p : left) ::kill(p, SIGTERM);
}
