// The bridge program as the desktop starts it: command line, address line,
// token check, routing and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

#include "tools/testing/bridge_process.hpp"

using namespace zembu;
using namespace zembu::testing;

namespace {

struct RunResult {
    int code;
    std::string out, err;
};

// Runs the bridge until it exits and collects its output and exit status. A bridge that refuses
// its arguments ends by itself and closes its pipes; one that starts serving would run on, so its
// first full line on stdout triggers a SIGTERM.
RunResult runBridge(std::vector<std::string> args, int waitMs = 10000) {
    SpawnOptions o{.program = binDir() + "/zembu-desktop-bridge", .args = std::move(args)};
    o.out = StdioMode::pipe;
    o.err = StdioMode::pipe;
    std::error_code ec;
    auto p = spawnProcess(o, ec);
    EXPECT_TRUE(p) << ec.message();
    RunResult r{};
    // Stderr is drained on a thread of its own, because a bridge blocked on a full stderr pipe
    // would never close stdout and the loop below would hang. This thread touches only r.err and
    // the main one r.out, so no lock is needed.
    std::thread errT([&] {
        char b[4096];
        ssize_t n;
        while ((n = ::read(p->stderrFd.get(), b, sizeof b)) > 0) r.err.append(b, static_cast<size_t>(n));
    });
    // A bridge that started serving is stopped once its address line is in.
    char b[4096];
    ssize_t n;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // Reading goes on after the signal until the pipe reports its end, so output written during
    // shutdown is collected too. That is how a second line on stdout would be noticed.
    while ((n = ::read(p->stdoutFd.get(), b, sizeof b)) > 0) {
        r.out.append(b, static_cast<size_t>(n));
        if (r.out.find('\n') != std::string::npos || std::chrono::steady_clock::now() > end) {
            p->signal(SIGTERM);
        }
    }
    r.code = exitCodeOf(p->wait());
    // r.err is complete only after this join, and r must not be returned while the thread can
    // still write to it.
    errT.join();
    return r;
}

// Expects a JSON object with a string member "error". Anything else throws, which gtest reports as
// a failure of the running test.
std::string errorOf(const HttpResponse& r) {
    auto v = boost::json::parse(r.body);
    return std::string(v.at("error").as_string());
}

}  // namespace

TEST(BridgeCommandLine, ExitStatusesAndMessages) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string errContains;
        bool printsAddress;
    };
    // Status 2 stands for arguments the bridge refuses, including an address outside loopback, 1
    // for an address that passes that check but cannot be used, and 0 for a bridge that served and
    // was stopped by the signal. The rows for --bogus and for an empty --listen look for pieces of
    // the usage text, which has to go to stderr.
    const Case cases[] = {
        {{"--listen", "127.0.0.1:0"}, 2, "--token is required", false},
        {{"--bogus"}, 2, "per-launch proxy token", false},
        {{"--token"}, 2, "flag needs an argument", false},
        {{"--token", "t", "--listen", ":0"}, 2, "desktop bridge must listen on loopback", false},
        {{"--token", "t", "--listen=0.0.0.0:0"}, 2, "desktop bridge must listen on loopback", false},
        {{"--token", "t", "--listen", "127.0.0.1:notaport"}, 1, "", false},
        {{"--token", "t", "--listen="}, 2, "loopback listen address", false},
        {{"--token", "t", "-listen", ""}, 2, "loopback listen address", false},
        {{"-token=t", "-listen=localhost:0"}, 0, "", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = runBridge(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
        // Stdout stays empty unless the bridge is really serving, so whoever started it can take a
        // line there as the sign that it is up.
        EXPECT_EQ(!r.out.empty(), c.printsAddress) << r.out;
    }
}

TEST(BridgeCommandLine, AddressLineIsTheOnlyOutput) {
    auto r = runBridge({"--token", "t", "--listen", "127.0.0.1:0"});
    EXPECT_EQ(r.code, 0);
    // One newline, together with the fixed start and end checked below, pins the whole output to a
    // single JSON line. This is an ASSERT because those checks assume it.
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_TRUE(r.out.starts_with("{\"address\":\"127.0.0.1:")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\"}\n")) << r.out;
    EXPECT_EQ(r.out.find(' '), std::string::npos);
}

TEST(BridgeCommandLine, Ipv6LoopbackInBrackets) {
    // This probe shows only that the kernel knows IPv6. The address ::1 can still be missing,
    // which the exit status below tells.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 on this machine";
    ::close(fd);
    auto r = runBridge({"--token", "t", "--listen", "[::1]:0"});
    // Status 1 is what a failed bind gives, as PortInUseExitsOne shows, so it counts as a limit of
    // the machine and not as a failure. Other statuses go on to the check for 0.
    if (r.code == 1) GTEST_SKIP() << "::1 cannot be bound here: " << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    // The brackets must come back in the address line, or the colons of the address could not be
    // told from the one before the port.
    EXPECT_TRUE(r.out.starts_with("{\"address\":\"[::1]:")) << r.out;
}

TEST(BridgeCommandLine, PortInUseExitsOne) {
    // Keeps its port bound until the test ends, so the second bridge has to fail on the same
    // address.
    BridgeProcess first;
    auto r = runBridge({"--token", "t", "--listen", first.address()});
    EXPECT_EQ(r.code, 1) << r.err;
}

TEST(BridgeFront, TokenIsCheckedBeforeAnything) {
    BridgeProcess bridge;
    const std::string& t = bridge.token();
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // The wrong tokens are one character short, one too long, and of the right length with other
    // content, so comparing only a prefix or only the length would let one through. The path has
    // no route: 401 there shows that the token is checked before routing, and 404 that it was
    // accepted. The lower-case row is needed because header names ignore case.
    const Case cases[] = {
        {{}, 401},
        {{{"X-Zembu-Bridge-Token", t.substr(0, t.size() - 1)}}, 401},
        {{{"X-Zembu-Bridge-Token", t + "a"}}, 401},
        {{{"X-Zembu-Bridge-Token", std::string(t.size(), 'b')}}, 401},
        {{{"x-zembu-bridge-token", t}}, 404},
        {{{"X-Zembu-Bridge-Token", t}}, 404},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto r = httpRequest(bridge.port(), "GET", "/nowhere", c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers["content-type"], "application/json");
        EXPECT_EQ(r.body, c.status == 401 ? "{\"error\":\"unauthorized\"}\n" : "{\"error\":\"not found\"}\n");
    }
}

TEST(BridgeFront, RoutesAndAdmission) {
    BridgeProcess bridge;
    std::vector<std::pair<std::string, std::string>> auth = {{"X-Zembu-Bridge-Token", bridge.token()}};
    struct Case {
        std::string method, target;
        int status;
        std::string error;
    };
    // A host is judged after decoding: dev%20box is refused as "dev box". A host with a leading
    // dash must be refused because ssh would read it as an option. /hostsX shows that the prefix
    // has to end at a slash, and an empty host, as in /hosts//v1/version, is no route at all. The
    // rows with 405 use a wrong method on purpose, which proves the route without making the
    // handler do its work.
    const Case cases[] = {
        {"GET", "/gateway/v1/pty", 404, "not found"},
        {"GET", "/gateway/v1/pty?host=", 404, "not found"},
        {"GET", "/v1/pty?cols=80", 404, "not found"},
        {"GET", "/v1/mux/binary?mux=tmux", 404, "not found"},
        {"POST", "/gateway/v1/herdr/sidebar?mode=hidden", 404, "not found"},
        {"GET", "/hosts", 404, "not found"},
        {"GET", "/hostsX/devbox/v1/version", 404, "not found"},
        {"GET", "/gateway", 404, "not found"},
        {"GET", "/hosts/devbox", 404, "not found"},
        {"GET", "/hosts//v1/version", 404, "not found"},
        {"GET", "/gateway/hosts/-oProxyCommand=x/v1/version", 400, "invalid ssh host -oProxyCommand=x"},
        {"GET", "/hosts/dev%20box/v1/version", 400, "invalid ssh host dev box"},
        {"GET", "/hosts/devbox:0/v1/version", 400, "invalid ssh host devbox:0"},
        // Reaching a handler shows in its own method check.
        {"POST", "/gateway/v1/hosts/forwards", 405, "method not allowed"},
        {"POST", "/v1/hosts/forwards", 405, "method not allowed"},
        {"GET", "/gateway/v1/hosts/forward", 405, "method not allowed"},
        {"GET", "/v1/hosts/unforward", 405, "method not allowed"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = httpRequest(bridge.port(), c.method, c.target, auth);
        EXPECT_EQ(r.status, c.status) << r.raw;
        // The status alone would not tell the refusals apart, since a bad host and a bad port both
        // give 400.
        EXPECT_EQ(errorOf(r), c.error);
    }
}

// Browsers send `[ ] { } | ^` and backquote unencoded, and a stray `%` as it
// is; such targets reach the route table and its handlers like any other.
TEST(BridgeFront, TargetsAsBrowsersSendThem) {
    BridgeProcess bridge;
    std::vector<std::pair<std::string, std::string>> auth = {{"X-Zembu-Bridge-Token", bridge.token()}};
    // The UTF-8 form of U+FFFD, the replacement character. Messages that quote a host with invalid
    // bytes carry one of these for each such byte, because JSON text has to be valid UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string method, target;
        int status;
        std::string error;
    };
    // In a query a plus becomes a space, so a+b%7C is reported as "a b|", while a bad escape such
    // as %zz stays as it is. The first row has both a bad host and no mux and gets the message
    // about mux, so that check comes first. A # ends the target, which loses the host behind it
    // and gives 404. The literal after \xFE is split because the b would otherwise be read as
    // another hex digit.
    const Case cases[] = {
        {"GET", "/gateway/v1/pty?host=x|y", 400, "mux must be herdr or tmux"},
        {"GET", "/gateway/v1/pty?host=x|y&mux=tmux", 400, "invalid ssh host x|y"},
        {"GET", "/v1/pty?mux=tmux&host=[x]{y}^`", 400, "invalid ssh host [x]{y}^`"},
        {"GET", "/gateway/v1/pty?host=%zz&mux=tmux", 400, "invalid ssh host %zz"},
        {"GET", "/gateway/v1/pty?host=%&mux=tmux", 400, "invalid ssh host %"},
        {"GET", "/gateway/v1/pty?host=a+b%7C&mux=tmux", 400, "invalid ssh host a b|"},
        {"GET", "/gateway/v1/pty?mux=tmux&host=%FF", 400, "invalid ssh host " + fffd},
        {"GET", "/gateway/v1/pty#?host=devbox", 404, "not found"},
        {"GET", "/nowhere|x", 404, "not found"},
        {"GET", "/a[b]{c}^`", 404, "not found"},
        {"GET", "/%zz", 404, "not found"},
        {"GET", "/%", 404, "not found"},
        {"GET", "/gateway/v1/p%zzty?host=devbox", 404, "not found"},
        {"GET", "/hosts/x|y/v1/version", 400, "invalid ssh host x|y"},
        {"GET", "/gateway/hosts/%zz/v1/version?q=[1]", 400, "invalid ssh host %zz"},
        {"GET", "/hosts/%FF/v1/version", 400, "invalid ssh host " + fffd},
        {"GET", "/hosts/\xFF/v1/version", 400, "invalid ssh host " + fffd},
        {"GET", "/hosts/a\xC3\xA9\xFE" "b/v1/version", 400, "invalid ssh host a\xC3\xA9" + fffd + "b"},
        {"POST", "/gateway/v1/hosts/forwards?x=|%", 405, "method not allowed"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = httpRequest(bridge.port(), c.method, c.target, auth);
        EXPECT_EQ(r.status, c.status) << r.raw;
        EXPECT_EQ(r.headers["content-type"], "application/json") << r.raw;
        boost::system::error_code ec;
        // Parsing with an error code lets a body that is not JSON fail with its text shown instead
        // of an exception.
        auto v = boost::json::parse(r.body, ec);
        ASSERT_FALSE(ec) << "not JSON: " << r.body;
        // Has to be an ASSERT, since the lookup below throws when the member is absent.
        ASSERT_TRUE(v.is_object() && v.as_object().contains("error")) << r.body;
        EXPECT_EQ(std::string(v.at("error").as_string()), c.error);
    }
}

TEST(BridgeFront, ForwardBodiesAreValidated) {
    BridgeProcess bridge;
    std::vector<std::pair<std::string, std::string>> auth = {{"X-Zembu-Bridge-Token", bridge.token()}};
    // Builds [1,2,...,17], one port above the limit of 16. Each number is a valid port, so only
    // the count can be at fault.
    std::string seventeen = "[";
    for (int i = 1; i <= 17; ++i) seventeen += std::to_string(i) + (i < 17 ? "," : "]");
    struct Case {
        std::string path, body;
        std::string error;
    };
    // The ports value of 1,100,000 characters runs past 1 MiB, which is 1,048,576 bytes, so the
    // JSON is cut off before it ends and counts as invalid. In [22,0] the message names the 0, so
    // each port is checked and not just the first. A port given as a string is a malformed body,
    // while 70000 is a number and fails only the check of its range.
    const Case cases[] = {
        {"/v1/hosts/forward", "not json", "invalid JSON body"},
        {"/v1/hosts/forward", "{\"host\":\"devbox\",\"ports\":[\"22\"]}", "invalid JSON body"},
        {"/v1/hosts/forward", "{\"host\":\"devbox\",\"ports\":\"" + std::string(1100000, 'x') + "\"}",
         "invalid JSON body"},
        {"/v1/hosts/forward", "{\"host\":\"devbox\",\"ports\":[]}", "ports must list 1-16 ports"},
        {"/v1/hosts/forward", "{\"host\":\"devbox\",\"ports\":" + seventeen + "}", "ports must list 1-16 ports"},
        {"/v1/hosts/forward", "{\"host\":\"devbox\",\"ports\":[22,0]}", "invalid port 0"},
        {"/v1/hosts/forward", "{\"host\":\"-oProxyCommand=x\",\"ports\":[22]}", "invalid ssh host -oProxyCommand=x"},
        {"/v1/hosts/unforward", "{\"port\":\"22\"}", "invalid JSON body"},
        {"/v1/hosts/unforward", "{\"port\":70000}", "invalid port 70000"},
        {"/v1/hosts/unforward", "{\"port\":22}", "need a valid ssh host or the tunnel's pid"},
    };
    for (auto& c : cases) {
        // Only the start of the body goes into the trace, since one of them is over a megabyte
        // long.
        SCOPED_TRACE(c.path + " " + c.body.substr(0, 60));
        auto r = httpRequest(bridge.port(), "POST", c.path, auth, c.body);
        EXPECT_EQ(r.status, 400) << r.raw.substr(0, 300);
        EXPECT_EQ(errorOf(r), c.error);
    }
    // The first value counts even when more than 1 MiB follows it.
    auto r = httpRequest(bridge.port(), "POST", "/v1/hosts/forward", auth,
                         "{\"host\":\"devbox\",\"ports\":[]}" + std::string(1 << 21, ' '));
    // Two MiB of spaces follow the value. The message about ports shows that the value was parsed;
    // a body refused for its size would read "invalid JSON body".
    EXPECT_EQ(errorOf(r), "ports must list 1-16 ports");
}

TEST(BridgeFront, MalformedInputNeverTakesItDown) {
    BridgeProcess bridge;
    // None of these carries a token, so a request that got past the parser would be answered with
    // 401. The large header is 2 MiB, which may be refused with 431 instead of 400.
    const std::string cases[] = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n",
        "GET /hosts/devbox/x HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        std::string("GET /\x01\x02 HTTP/1.1\r\n\r\n"),
        "GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
    };
    for (auto& raw : cases) {
        SCOPED_TRACE(raw.substr(0, 40));
        auto resp = parseResponse(rawExchange(bridge.port(), raw));
        EXPECT_TRUE(resp.status == 400 || resp.status == 431) << resp.raw.substr(0, 200);
    }
    // An ordinary request to the same process afterwards shows that it survived every case and
    // still routes.
    auto r = httpRequest(bridge.port(), "GET", "/x", {{"X-Zembu-Bridge-Token", bridge.token()}});
    EXPECT_EQ(r.status, 404);
}

TEST(BridgeFront, SlowHeadIsCutOff) {
    BridgeProcess bridge;
    // Only part of a head: the 5-second read-header timeout closes the connection.
    auto start = std::chrono::steady_clock::now();
    auto raw = rawExchange(bridge.port(), "GET / HTTP/1.1\r\nHost: x\r\n", 60000);
    // The connection is closed without an answer: an unfinished head gets no error response.
    EXPECT_EQ(raw, "");
    // The bound leaves a slow machine plenty of room over the 5 seconds, yet stays below the 60000
    // ms given to rawExchange, so a client that merely gave up waiting would not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50)) << "connection was never closed";
}

TEST(BridgeFront, IdleKeptAliveConnectionStaysOpen) {
    BridgeProcess bridge;
    HttpConnection c(bridge.port());
    const std::string get = "GET /nowhere HTTP/1.1\r\nHost: x\r\nX-Zembu-Bridge-Token: " + bridge.token() + "\r\n\r\n";
    ASSERT_TRUE(c.send(get));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    // Longer than the 5-second head timeout, which only starts with a request's first byte.
    EXPECT_FALSE(c.closedByServer(6500)) << "idle connection was closed";
    // The same connection must still serve a request; being open alone would not prove that.
    ASSERT_TRUE(c.send(get));
    r = c.read();
    ASSERT_TRUE(r) << "no answer after the idle wait";
    EXPECT_EQ(r->status, 404);
    // A head that starts after the idle wait and never ends is still cut off.
    ASSERT_TRUE(c.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n"));
    // The wait of 30 seconds is generous on purpose: the cut is due after 5 seconds, counted from
    // the first byte of this head.
    EXPECT_TRUE(c.closedByServer(30000));
    // The connection was closed on its own, and the bridge behind it has to keep running.
    EXPECT_TRUE(bridge.running());
}

TEST(BridgeFront, BodyReadThroughKeepsTheConnection) {
    BridgeProcess bridge;
    const std::string token = "X-Zembu-Bridge-Token: " + bridge.token() + "\r\n";
    // Takes Content-Length from the body itself, so a row cannot announce a wrong length by
    // mistake and test something else.
    auto post = [&](const std::string& path, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + token +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        std::string request;
        int status;
        // Whether the connection has to serve another request after this answer.
        bool keeps;
    };
    // What decides is whether the body was consumed, not whether the request succeeded: the first
    // two are refused with 400 and still keep their connection. In the chunked row there is no
    // length to go by, and it must close as well.
    const Case cases[] = {
        // The handler read the whole body.
        {post("/v1/hosts/forward", "{\"host\":\"devbox\",\"ports\":[0]}"), 400, true},
        {post("/v1/hosts/unforward", "{\"port\":70000}"), 400, true},
        // Nobody read the body: its bytes must not become the next request.
        {post("/nowhere", "GET /x HTTP/1.1\r\n\r\n"), 404, false},
        {post("/v1/hosts/forwards", "GET /x HTTP/1.1\r\n\r\n"), 405, false},
        {"POST /nowhere HTTP/1.1\r\nHost: x\r\n" + token +
             "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         404, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        HttpConnection conn(bridge.port());
        ASSERT_TRUE(conn.send(c.request));
        auto r = conn.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->raw;
        // Works in both directions: a connection that will be closed must say so in the header,
        // and one that stays must not, or a client would drop it needlessly.
        EXPECT_EQ(r->headers["connection"] == "close", !c.keeps) << r->raw;
        if (!c.keeps) {
            // The header is only an announcement, so the close itself is checked too.
            EXPECT_TRUE(conn.closedByServer(10000));
            continue;
        }
        // A clean 404 here shows that the first body was consumed to its last byte, since leftover
        // bytes would be taken as the start of this request.
        ASSERT_TRUE(conn.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n" + token + "\r\n"));
        r = conn.read();
        ASSERT_TRUE(r) << "connection closed after a body that was read";
        EXPECT_EQ(r->status, 404);
    }
}

TEST(BridgeFront, SignalsEndWithStatusZero) {
    for (int sig : {SIGINT, SIGTERM}) {
        // Each signal needs a fresh bridge, because the first one ends the process. Status 0 means
        // that the signal was handled and led to an orderly exit; a process killed by it would not
        // report 0.
        BridgeProcess bridge;
        EXPECT_EQ(bridge.stop(sig), 0);
    }
}
