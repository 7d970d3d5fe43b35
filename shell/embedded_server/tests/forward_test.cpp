/*
 * Sends raw HTTP and WebSocket traffic through a running embedded server and checks both what the
 * client gets back and what the upstream behind it received. RecordingUpstream and EchoDaemon each
 * serve from their own thread, so the data they record is shared with the test under a mutex. A
 * typical test claims the daemon port first and skips itself if that fails, then starts a bridge
 * and a ServerHarness, sends requests and reads the records. The upstreams are declared before the
 * harness, so the server is destroyed while they still run.
 */
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/hook_token.hpp"
#include "shell/embedded_server/tests/test_support.hpp"
#include "web_client_tree.hpp"

// These tests own 127.0.0.1:24543, the daemon gateway's fixed port; CTest
// runs them one at a time.
namespace zembu::shell {
namespace {

using namespace testing;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

// A stand-in upstream: records every byte a connection sends until it
// half-closes, then answers with a fixed response.
class RecordingUpstream {
public:
    // The body "upstream" is 8 bytes, matching Content-Length. Tests compare whole answers with
    // this text, so a forwarded answer has to arrive unchanged.
    static constexpr std::string_view cannedAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nupstream";

    // Port 0 lets the system choose a free port, which address() then reports. The thread starts
    // only once acceptor_ is set, so run() can use it without a check.
    explicit RecordingUpstream(unsigned short port) {
        acceptor_ = tryListen(io_, port);
        if (acceptor_) thread_ = std::thread([this] { run(); });
    }
    ~RecordingUpstream() {
        // Without an acceptor no thread was started, so there is nothing to wake or join.
        if (!acceptor_) return;
        ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
        // The shutdown above makes the blocked accept fail, which ends run(). Without it this join
        // would wait forever.
        thread_.join();
    }
    bool listening() const { return acceptor_.has_value(); }
    std::string address() const {
        // Reads the port back from the socket, so it is right for port 0 too. Call it only when
        // listening() is true, since it dereferences the optional.
        return "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port());
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the thread goes on
    // recording.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // Serves one connection at a time until accept fails. A client that keeps its sending side
    // open holds up the ones after it.
    void run() {
        for (;;) {
            tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_->accept(s, ec);
            if (ec) return;
            std::string got = readToEnd(s);
            {
                // The record is stored before the answer is written. A test that has read the
                // answer can therefore call received() at once and find its request there, without
                // waiting.
                std::lock_guard lock(mutex_);
                received_.push_back(got);
            }
            // A failed write only sets ec, which the next round replaces, so one broken client
            // does not end the upstream.
            asio::write(s, asio::buffer(cannedAnswer), ec);
        }
    }

    asio::io_context io_;
    // Declared after io_, so it is destroyed before the context it belongs to.
    std::optional<tcp::acceptor> acceptor_;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

std::string hostLine(const ServerHarness& s) { return "Host: " + s.address() + "\r\n"; }
std::string originLine(const ServerHarness& s) { return "Origin: http://" + s.address() + "\r\n"; }

// Refusal is checked from both ends: the client must get the exact 403 answer, and neither
// upstream may have recorded a request.
TEST(Forwarding, ForeignPagesAreRefused) {
    RecordingUpstream daemon(daemonPort);
    if (!daemon.listening()) GTEST_SKIP() << "127.0.0.1:24543 is in use by another program; cannot stand in for the daemon";
    RecordingUpstream bridge(0);
    ServerHarness server(webClientTree, {bridge.address(), "secret"});
    const std::string port = std::to_string(server.port());
    // 33 is the length of the refusal text. The whole answer is compared, so a change to that text
    // needs a new number here.
    const std::string forbidden =
        expectedHead("403 Error", "text/plain; charset=utf-8", 33) + "request not from the desktop page";
    // A full set of upgrade headers, so the WebSocket requests below differ from an acceptable one
    // only in Host or Origin.
    const std::string ws = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // The first five break one rule each: a foreign Origin with the right Host, a foreign Host
    // with the right Origin, the wrong port, an Origin whose host merely begins with "localhost",
    // and a foreign Host line after two correct ones.
    const std::string requests[] = {
        "GET /gateway/v1/pty?host=devbox HTTP/1.1\r\n" + hostLine(server) + "Origin: https://evil.example\r\n" + ws + "\r\n",
        "GET /gateway/v1/pty?host=devbox HTTP/1.1\r\nHost: evil.example:" + port + "\r\n" + originLine(server) + ws + "\r\n",
        "GET /v1/version HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
        "POST /v1/x HTTP/1.1\r\n" + hostLine(server) + "Origin: http://localhost.evil.example:" + port + "\r\n\r\n",
        "GET /events HTTP/1.1\r\n" + hostLine(server) + hostLine(server) + "Host: evil\r\n\r\n",
        // A navigation or a frame, even of the page's own origin, and anything another site asks for.
        "GET /gateway/hosts/devbox/x.html HTTP/1.1\r\n" + hostLine(server) +
            "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-User: ?1\r\n\r\n",
        "GET /gateway/hosts/devbox/x.html HTTP/1.1\r\n" + hostLine(server) +
            "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n\r\n",
        "GET /gateway/v1/pty?host=h&mux=herdr&hideSidebar=true HTTP/1.1\r\n" + hostLine(server) +
            "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n\r\n",
        // Starting or installing a host's daemon: a form of another site, a
        // fetch of another site, and a navigation to the route.
        "POST /gateway/v1/hosts/daemon/install?host=devbox&consent=yes HTTP/1.1\r\n" + hostLine(server) +
            "Origin: https://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 0\r\n\r\n",
        "POST /gateway/v1/hosts/daemon/start?host=devbox HTTP/1.1\r\n" + hostLine(server) + "Origin: null\r\n"
            "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\nContent-Length: 0\r\n\r\n",
        "POST /gateway/v1/hosts/daemon/start?host=devbox HTTP/1.1\r\n" + hostLine(server) +
            "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"
            "Content-Length: 0\r\n\r\n",
        "GET /gateway/v1/hosts/daemon/install?host=devbox&consent=yes HTTP/1.1\r\n" + hostLine(server) +
            "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-User: ?1\r\n\r\n",
        // ssh's questions, which carry what the user answers: another site's socket.
        "GET /gateway/v1/prompts HTTP/1.1\r\n" + hostLine(server) + "Origin: https://evil.example\r\n" + ws + "\r\n",
        "GET /gateway/v1/prompts HTTP/1.1\r\n" + hostLine(server) + "Origin: null\r\n" + ws + "\r\n",
    };
    for (const std::string& r : requests) {
        SCOPED_TRACE(r);
        EXPECT_EQ(exchange(server.port(), r), forbidden);
    }
    EXPECT_TRUE(daemon.received().empty());
    EXPECT_TRUE(bridge.received().empty());

    // The page's own requests pass, by address or by localhost.
    EXPECT_EQ(exchange(server.port(), "GET /v1/version HTTP/1.1\r\n" + hostLine(server) + originLine(server) + "\r\n"),
              RecordingUpstream::cannedAnswer);
    EXPECT_EQ(exchange(server.port(), "GET /v1/version HTTP/1.1\r\nHost: localhost:" + port +
                                          "\r\nOrigin: http://localhost:" + port + "\r\n\r\n"),
              RecordingUpstream::cannedAnswer);
    // Exactly the two accepted requests are on record, so none of the refused ones reached the
    // daemon late.
    EXPECT_EQ(daemon.received().size(), 2u);
    EXPECT_TRUE(bridge.received().empty());
}

// Whoever forwards here acts with the shell's tokens: another user of this
// machine, who can reach the loopback port as well, is refused.
TEST(Forwarding, AnotherUsersConnectionsAreRefused) {
    // Only root can switch to another user id, which the child process below has to do.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    RecordingUpstream daemon(daemonPort);
    if (!daemon.listening()) GTEST_SKIP() << "127.0.0.1:24543 is in use by another program; cannot stand in for the daemon";
    RecordingUpstream bridge(0);
    ServerHarness server(webClientTree, {bridge.address(), "secret"});
    // Host and Origin are the server's own, so the user behind the connection is the only possible
    // ground for refusal. The same bytes are sent again at the end by the permitted user.
    const std::string request = "POST /gateway/v1/sessions?name=x HTTP/1.1\r\n" + hostLine(server) +
                                originLine(server) + "Content-Length: 0\r\n\r\n";
    // Carries the child's answer back to the parent, which makes the assertions, since a failed
    // expectation in the child would not count in this process.
    int answer[2];
    ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
    // The child gets only the calling thread; the server goes on running in the parent and is
    // reached over loopback. The child leaves through _exit so that it runs no destructors for
    // threads it does not have.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to change first: once the user id is no longer root, setgid would be
        // refused. Exit status 2 marks a failure here.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        std::string got = exchange(server.port(), request);
        (void)::write(answer[1], got.data(), got.size());
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string got;
    char buf[4096];
    // Reads until end of file, which comes when the child exits. That needs the parent's own write
    // end closed first, as above, or the loop would never finish.
    for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Confirms that the child really switched user and ran to its end before its answer is judged.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, expectedHead("403 Error", "text/plain; charset=utf-8", 26) + "request not from this user");
    EXPECT_TRUE(daemon.received().empty());
    // This user's own request goes through.
    EXPECT_EQ(exchange(server.port(), request), RecordingUpstream::cannedAnswer);
    // One record, from the request just above, so the child's request left no trace at the daemon.
    EXPECT_EQ(daemon.received().size(), 1u);
}

TEST(Forwarding, WithoutDaemonOnlyBridgeCapableRequestsReachTheBridge) {
    // A bound socket that never listens refuses connections like an absent
    // daemon, and (bound without SO_REUSEADDR) keeps other programs off the port.
    asio::io_context probe;
    tcp::socket placeholder(probe, tcp::v4());
    boost::system::error_code ec;
    placeholder.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), daemonPort), ec);
    // A failed bind is tolerated if the port can still be listened on. The acceptor made for that
    // check is gone at the end of the condition, so later connections are refused all the same.
    if (ec && !tryListen(probe, daemonPort)) {
        GTEST_SKIP() << "127.0.0.1:24543 is in use by another program; cannot test without a daemon";
    }
    RecordingUpstream bridge(0);
    ServerHarness server(webClientTree, {bridge.address(), "shell-token"});
    const std::string body = "{\"error\":\"gateway unavailable: Connection refused\"}";
    const std::string refused = expectedHead("502 Bad Gateway", "application/json; charset=utf-8", body.size()) + body;

    // None of these three can be served by the bridge: two have paths outside its set, and the
    // third has an empty host value. The daemon's connection error is therefore the answer.
    EXPECT_EQ(exchange(server.port(), "GET /v1/version HTTP/1.1\r\n" + hostLine(server) + "\r\n"), refused);
    EXPECT_EQ(exchange(server.port(), "GET /hosts/devbox/v1/version HTTP/1.1\r\n\r\n"), refused);
    EXPECT_EQ(exchange(server.port(), "GET /gateway/v1/pty?host=&cols=80 HTTP/1.1\r\n\r\n"), refused);
    EXPECT_TRUE(bridge.received().empty());

    // The forged token and the keep-alive line are there to be replaced; the first record below
    // shows the shell's token and "Connection: close" instead.
    EXPECT_EQ(exchange(server.port(), "GET /gateway/v1/hosts/forwards HTTP/1.1\r\n" + hostLine(server) +
                                          "X-Zembu-Bridge-Token: forged\r\nConnection: keep-alive\r\n\r\n"),
              RecordingUpstream::cannedAnswer);
    // The first host value is empty but the second is not, and one non-empty value is enough.
    EXPECT_EQ(exchange(server.port(), "GET /gateway/v1/pty?host=&host=devbox HTTP/1.1\r\n\r\n"),
              RecordingUpstream::cannedAnswer);
    // Characters that browsers leave unencoded do not keep a request from the bridge.
    EXPECT_EQ(exchange(server.port(), "GET /gateway/v1/pty?host=x|y HTTP/1.1\r\n\r\n"), RecordingUpstream::cannedAnswer);
    EXPECT_EQ(exchange(server.port(), "GET /gateway/hosts/%zz{x}/v1/version?q=[1]^% HTTP/1.1\r\n\r\n"),
              RecordingUpstream::cannedAnswer);
    auto got = bridge.received();
    ASSERT_EQ(got.size(), 4u);
    // The Host line names port 24544 although this bridge listens on a port the system chose, so
    // the expected text must not be built from bridge.address().
    EXPECT_EQ(got[0],
              "GET /gateway/v1/hosts/forwards HTTP/1.1\r\nHost: 127.0.0.1:24544\r\n"
              "X-Zembu-Bridge-Token: shell-token\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got[1],
              "GET /gateway/v1/pty?host=&host=devbox HTTP/1.1\r\nHost: 127.0.0.1:24544\r\n"
              "X-Zembu-Bridge-Token: shell-token\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got[2],
              "GET /gateway/v1/pty?host=x|y HTTP/1.1\r\nHost: 127.0.0.1:24544\r\n"
              "X-Zembu-Bridge-Token: shell-token\r\nConnection: close\r\n\r\n");
    // The target goes on byte for byte, malformed percent signs and brackets included; only the
    // request line is compared.
    EXPECT_TRUE(got[3].starts_with("GET /gateway/hosts/%zz{x}/v1/version?q=[1]^% HTTP/1.1\r\n")) << got[3];

    // With the bridge gone too, the bridge's connection error is reported.
    ServerHarness noBridge(webClientTree, {"127.0.0.1:1", "t"});
    EXPECT_EQ(exchange(noBridge.port(), "GET /gateway/hosts/devbox/v1/version HTTP/1.1\r\n\r\n"), refused);
}

TEST(Forwarding, DaemonReceivesRewrittenRequestsAndBodies) {
    RecordingUpstream daemon(daemonPort);
    if (!daemon.listening()) GTEST_SKIP() << "127.0.0.1:24543 is in use by another program; cannot stand in for the daemon";
    RecordingUpstream bridge(0);
    ServerHarness server(webClientTree, {bridge.address(), "shell-token"});
    // The daemon's token, where the shell reads it.
    const std::string dataHome = ::testing::TempDir() + "forward-data-" + std::to_string(::getpid());
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    // Creates the token before the first request, so that the server finds this same one. The
    // server is already running here, so the test relies on it looking the token up only when it
    // forwards.
    const std::string token = loadOrCreateHookToken(hookTokenPath()).token;
    ASSERT_EQ(token.size(), 64u);
    const std::string own = "Host: 127.0.0.1:24543\r\nOrigin: http://127.0.0.1:24543\r\n";

    // Part of the body arrives with the head, the rest later.
    const std::string head = "POST /v1/sessions?x=1 HTTP/1.1\r\n" + hostLine(server) + originLine(server) +
                             "Content-Length: 11\r\nKeep-Alive: timeout=5\r\nX-Zembu-Bridge-Token: page\r\n"
                             "X-Zembu-Hook-Token: page\r\n\r\n";
    {
        // Content-Length 11 covers "hello" and " world", 5 plus 6 bytes, sent in separate writes.
        asio::io_context io;
        tcp::socket s = connectClient(io, server.port());
        asio::write(s, asio::buffer(head + "hello"));
        // Makes it likelier, though not certain, that the server reads the two parts separately.
        // The expected result is the same either way.
        std::this_thread::yield();
        asio::write(s, asio::buffer(std::string_view(" world")));
        // The upstream answers only after its input ends, so the server has to pass this
        // half-close on.
        s.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(readToEnd(s), RecordingUpstream::cannedAnswer);
    }
    // The bridge could serve this path as well, but a running daemon gets it.
    EXPECT_EQ(exchange(server.port(), "GET /gateway/v1/hosts/forwards HTTP/1.1\r\n\r\n"), RecordingUpstream::cannedAnswer);
    EXPECT_EQ(exchange(server.port(), "GET /apps/x HTTP/1.1\r\n\r\n"), RecordingUpstream::cannedAnswer);

    // Each exchange finished before the next began, so the records are in sending order.
    auto got = daemon.received();
    ASSERT_EQ(got.size(), 3u);
    // The daemon sees its own origin and the shell's token, never the page's tokens.
    const std::string withToken = "X-Zembu-Hook-Token: " + token + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(got[0], "POST /v1/sessions?x=1 HTTP/1.1\r\n" + own + "Content-Length: 11\r\n" + withToken + "hello world");
    // A request without a Host line gains one, but no Origin is made up for a request that had
    // none.
    EXPECT_EQ(got[1], "GET /gateway/v1/hosts/forwards HTTP/1.1\r\nHost: 127.0.0.1:24543\r\n" + withToken);
    EXPECT_EQ(got[2], "GET /apps/x HTTP/1.1\r\nHost: 127.0.0.1:24543\r\n" + withToken);
    EXPECT_TRUE(bridge.received().empty());
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(dataHome);
}

// A WebSocket echo server standing in for the daemon; records the upgrade request.
class EchoDaemon {
public:
    EchoDaemon() {
        acceptor_ = tryListen(io_, daemonPort);
        if (acceptor_) thread_ = std::thread([this] { run(); });
    }
    ~EchoDaemon() {
        if (!acceptor_) return;
        ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
        // The shutdown wakes only a waiting accept. A session in progress ends when its client
        // closes or drops, so the client has to be gone before this join can return.
        thread_.join();
    }
    bool listening() const { return acceptor_.has_value(); }
    // Returns a copy, which is still a default request if no upgrade was read. Once the client's
    // handshake has succeeded it is filled in, because run() stores it before accepting.
    bhttp::request<bhttp::empty_body> upgradeRequest() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    void run() {
        // Serves a single connection and then ends the thread.
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_->accept(s, ec);
        if (ec) return;
        beast::flat_buffer buf;
        bhttp::request<bhttp::empty_body> req;
        bhttp::read(s, buf, req, ec);
        if (ec) return;
        {
            std::lock_guard lock(mutex_);
            request_ = req;
        }
        websocket::stream<tcp::socket> ws(std::move(s));
        // The request was already read from the socket, so it is handed over here instead of being
        // read again.
        ws.accept(req, ec);
        while (!ec) {
            beast::flat_buffer msg;
            ws.read(msg, ec);
            if (ec) break;
            // Echoes with the message type that came in, so the client can check that text and
            // binary survive the trip.
            ws.text(ws.got_text());
            ws.write(msg.data(), ec);
        }
    }

    asio::io_context io_;
    std::optional<tcp::acceptor> acceptor_;
    std::mutex mutex_;
    bhttp::request<bhttp::empty_body> request_;
    std::thread thread_;
};

TEST(Forwarding, WebSocketPassesBothWays) {
    EchoDaemon daemon;
    if (!daemon.listening()) GTEST_SKIP() << "127.0.0.1:24543 is in use by another program; cannot stand in for the daemon";
    ServerHarness server(webClientTree, {"127.0.0.1:1", "t"});

    asio::io_context io;
    websocket::stream<tcp::socket> ws(connectClient(io, server.port()));
    const std::string origin = "http://" + server.address();
    // The lambda holds origin by reference, so that string must live until the handshake is done.
    ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& req) { req.set(bhttp::field::origin, origin); }));
    ws.handshake(server.address(), "/gateway/v1/pty?host=devbox&cols=80");

    // A short text, a long text of 100000 bytes, and 3 bytes that are not valid UTF-8 and so must
    // go as binary. The explicit length 3 keeps the leading zero byte from ending the string.
    for (std::string msg : {std::string("hello"), std::string(100000, 'x'), std::string("\x00\xff\x10", 3)}) {
        SCOPED_TRACE(msg.size());
        ws.binary(msg.size() == 3);
        ws.write(asio::buffer(msg));
        beast::flat_buffer got;
        ws.read(got);
        EXPECT_EQ(beast::buffers_to_string(got.data()), msg);
        EXPECT_EQ(ws.got_binary(), msg.size() == 3);
    }
    // The close ends the daemon's echo loop, which its destructor's join depends on.
    ws.close(websocket::close_code::normal);

    auto req = daemon.upgradeRequest();
    EXPECT_EQ(req.target(), "/gateway/v1/pty?host=devbox&cols=80");
    EXPECT_EQ(req[bhttp::field::host], "127.0.0.1:24543");
    EXPECT_EQ(req[bhttp::field::origin], "http://127.0.0.1:24543");
    // Unlike a plain request, an upgrade has to keep its Upgrade and Connection lines, or the
    // daemon would not switch protocols.
    EXPECT_TRUE(beast::iequals(req[bhttp::field::upgrade], "websocket"));
    EXPECT_TRUE(beast::iequals(req[bhttp::field::connection], "upgrade"));
    // The Host line was replaced, not added beside the client's.
    EXPECT_EQ(req.count(bhttp::field::host), 1u);
}

}  // namespace
}  // namespace zembu::shell
