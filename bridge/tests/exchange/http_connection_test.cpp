// The connection layer the bridge and the daemon share, run in this process
// with short limits: slow, idle and surplus connections are closed, churn
// leaves no descriptor behind, and a request once admitted is never cut.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "exchange/http_connection.hpp"
#include "tools/testing/bridge_process.hpp"

namespace zembu::bridge {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::openMany;

// Runs the accept loop on an io_context with its own thread, so a test body can use blocking
// client calls against a server in the same process. The order of the members matters: acceptor_
// is built from io_, so io_ has to be declared before it and outlive it.
class ServedHere {
public:
    explicit ServedHere(ConnectionLimits limits) : limits_(limits) {
        acceptor_.open(tcp::v4());
        // Port 0 lets the kernel pick a free port, so parallel runs do not collide; port() reads
        // the choice back from the bound socket.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        auto serve = [this](tcp::socket s) {
            return serveHttpConnection(std::move(s), [](Exchange& ex) { return answer(ex); }, limits_);
        };
        // The socket is already listening here, so a client may connect as soon as the constructor
        // returns, even if the thread has not yet run: the kernel queues the connection until it
        // is accepted.
        asio::co_spawn(io_, acceptConnections(acceptor_, serve, limits_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ServedHere() {
        asio::post(io_, [this] { acceptor_.close(); });
        // The thread must be joined before the members are destroyed, because the handlers it runs
        // use acceptor_ and limits_. stop() makes run() return even while connections are still
        // open.
        io_.stop();
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    // "/long" takes longer than every timeout before it answers.
    static asio::awaitable<void> answer(Exchange& ex) {
        // 1500 ms lies beyond both timeouts of shortLimits(), 300 ms for the head and 400 ms idle,
        // so a timer left running during the handler would cut the reply.
        if (ex.path == "/long") {
            asio::steady_timer wait(co_await asio::this_coro::executor, 1500ms);
            co_await wait.async_wait(useTuple);
        }
        co_await writeJson(ex, http::status::ok, boost::json::string("ok"));
    }

    ConnectionLimits limits_;
    asio::io_context io_{1};
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

ConnectionLimits shortLimits() {
    ConnectionLimits l;
    l.headTimeout = 300ms;
    l.idleTimeout = 400ms;
    l.headerLimit = 4096;
    // The timeout tests hold at most 30 + 30 = 60 connections at once, which stays under this cap,
    // so a close there comes from a timeout and not from the limit on connections.
    l.maxConnections = 64;
    return l;
}

const std::string getRequest = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";

// Descriptors of this process once the server has let go of closed
// connections (it may take a moment to see each close).
int settledFdCount(int want) {
    // Polls until the count falls to want or 200 waits of 25 ms, about 5 seconds, have passed. The
    // last count is returned either way, so the caller's comparison reports a leak with its
    // number.
    int n = testing::openFdCount(::getpid());
    for (int i = 0; i < 200 && n > want; ++i) {
        std::this_thread::sleep_for(25ms);
        n = testing::openFdCount(::getpid());
    }
    return n;
}

TEST(HttpConnectionLimits, SlowlorisHeadsAreCutOff) {
    ServedHere server(shortLimits());
    auto cs = openMany(server.port(), 40);
    // One byte per connection at a time, each well within the head timeout
    // of the last, the whole head never complete in time.
    const std::string head = "GET /x HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa";
    std::size_t sent = 0;
    for (; sent < head.size(); ++sent) {
        bool anyOpen = false;
        // The |= does not short-circuit, so every connection gets its byte in each round even
        // after one has been found open.
        for (auto& c : cs) anyOpen |= c->send(head.substr(sent, 1));
        if (!anyOpen) break;
        std::this_thread::sleep_for(50ms);
    }
    for (auto& c : cs) EXPECT_TRUE(c->closedByServer(20000));
    // sent stays below the head's size only if the loop broke off because every send failed; had
    // one connection stayed open, all bytes would have gone out.
    EXPECT_LT(sent, head.size()) << "the heads were never cut off";
}

TEST(HttpConnectionLimits, IdleAndSilentConnectionsAreClosed) {
    ServedHere server(shortLimits());
    auto kept = openMany(server.port(), 30);
    for (auto& c : kept) {
        ASSERT_TRUE(c->send(getRequest));
        auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    // These never send a byte, while the kept ones have a served request behind them, so the two
    // groups cover closing both after and before a first request.
    auto silent = openMany(server.port(), 30);
    for (auto& c : kept) EXPECT_TRUE(c->closedByServer(20000));
    for (auto& c : silent) EXPECT_TRUE(c->closedByServer(20000));
}

TEST(HttpConnectionLimits, KeptAliveConnectionServesAgainWithinTheIdleTimeout) {
    ServedHere server(shortLimits());
    HttpConnection c(server.port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(getRequest));
        auto r = c.read();
        ASSERT_TRUE(r) << "request " << i;
        EXPECT_EQ(r->status, 200);
        // The pause of 100 ms stays well inside the idle timeout of 400 ms, so the next request
        // must find the connection open.
        std::this_thread::sleep_for(100ms);
    }
}

TEST(HttpConnectionLimits, AnAdmittedRequestOutlivesTheTimeouts) {
    ServedHere server(shortLimits());
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r) << "the long request was cut";
    EXPECT_EQ(r->status, 200);
    // The body is the JSON string with its quotes, followed by a newline.
    EXPECT_EQ(r->body, "\"ok\"\n");
}

TEST(HttpConnectionLimits, OversizedHeadIsRefusedAtItsLimit) {
    ServedHere server(shortLimits());
    HttpConnection c(server.port());
    // The head grows to 64 KiB, sixteen times the headerLimit of 4096, so the refusal has to come
    // before the head is complete.
    std::string head = "GET /x HTTP/1.1\r\n";
    while (head.size() < 64 * 1024) head += "X-Big: " + std::string(200, 'b') + "\r\n";
    c.send(head);  // the server may stop reading part-way
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
}

TEST(HttpConnectionLimits, ConnectionsPastTheCapAreClosedAtOnce) {
    ConnectionLimits limits = shortLimits();
    // With the usual 300 ms the silent connections that fill the cap would time out and free their
    // places during the check. A minute keeps all ten in place.
    limits.headTimeout = 60s;
    limits.maxConnections = 10;
    ServedHere server(limits);
    EXPECT_EQ(zembu::testing::capHolds(server.port(), openMany(server.port(), 10), getRequest), "");
}

TEST(HttpConnectionLimits, ChurnLeavesNoDescriptorsBehind) {
    ServedHere server(shortLimits());
    {
        // One served request before the baseline makes sure that descriptors opened on first use
        // are counted in it. The block closes this client before counting starts.
        HttpConnection warm(server.port());
        warm.send(getRequest);
        ASSERT_TRUE(warm.read());
    }
    // A count of 0 cannot be reached by a running test, so this call waits out its full 5 seconds
    // and returns the count once things are quiet.
    const int before = settledFdCount(0);
    for (int i = 0; i < 600; ++i) {
        HttpConnection c(server.port());
        // Takes turns between three endings, 200 times each: a request served and then closed, a
        // head broken off in the middle, and a close without a byte sent.
        if (i % 3 == 0) {
            c.send(getRequest);
            c.read(5000);
        } else if (i % 3 == 1) {
            c.send("GET /x HT");
        }
    }
    EXPECT_EQ(settledFdCount(before), before);
}

}  // namespace
}  // namespace zembu::bridge
