/*
 * Drives an embedded HTTP server over real loopback sockets and compares its raw answers with the
 * bytes of the built-in web client tree. Most server tests use ServerHarness, whose clock can be
 * advanced or broken, while tests of ports, threads and environment settings call
 * EmbeddedServer::start directly. The release feed tests add ManifestSource, a small upstream
 * server on its own thread whose hit count shows whether an answer came from a new fetch or from
 * the cache. Declaration order matters in those tests: the source and any environment override
 * come before the server, so the server is destroyed first.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/embedded_server/embedded_server.hpp"
#include "shell/embedded_server/http_head.hpp"
#include "shell/embedded_server/tests/test_support.hpp"
#include "web_client_tree.hpp"

namespace zembu::shell {
namespace {

using namespace testing;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Returns an empty string when the path is not in the tree, which looks the same as an empty file.
// Tests therefore assert that key files are not empty before building expectations from them.
std::string fileBytes(std::string_view rel) {
    const FileTreeEntry* e = webClientTree.find(rel);
    return e ? std::string(e->data) : std::string();
}

constexpr std::string_view htmlType = "text/html; charset=utf-8";
constexpr std::string_view textType = "text/plain; charset=utf-8";

// Answers are compared byte for byte, head included, so an added, dropped or reordered response
// header fails these rows.
TEST(EmbeddedServer, ServesFilesWithExactAnswers) {
    ServerHarness server(webClientTree);
    const std::string index = fileBytes("index.html");
    const std::string favicon = fileBytes("favicon.svg");
    const std::string attribution = fileBytes("sounds/ATTRIBUTION.md");
    ASSERT_FALSE(index.empty());
    ASSERT_FALSE(favicon.empty());
    // The rows separate three outcomes. A path whose last segment has no dot, such as
    // "/session/main", gets index.html with 200, so the page can do its own routing. A dotted name
    // that is not in the tree, such as "/assets/missing.js", gets 404, as does a path with a ".."
    // segment, even where it would resolve to a real file. Percent escapes are not decoded:
    // "/favicon%2Esvg" has no literal dot and so gets the index page. Method names are
    // case-sensitive, so "get" gets 405.
    struct Row {
        std::string request;
        std::string want;
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", expectedHead("200 OK", htmlType, index.size()) + index},
        {"GET /session/main?view=chat HTTP/1.1\r\n\r\n", expectedHead("200 OK", htmlType, index.size()) + index},
        {"GET /assets HTTP/1.1\r\n\r\n", expectedHead("200 OK", htmlType, index.size()) + index},
        {"HEAD /index.html HTTP/1.1\r\n\r\n", expectedHead("200 OK", htmlType, index.size())},
        {"GET /favicon.svg HTTP/1.1\r\n\r\n", expectedHead("200 OK", "image/svg+xml", favicon.size()) + favicon},
        {"GET http://127.0.0.1:5000/favicon.svg HTTP/1.1\r\n\r\n",
         expectedHead("200 OK", "image/svg+xml", favicon.size()) + favicon},
        {"GET /favicon%2Esvg HTTP/1.1\r\n\r\n", expectedHead("200 OK", htmlType, index.size()) + index},
        {"GET /sounds/ATTRIBUTION.md HTTP/1.1\r\n\r\n",
         expectedHead("200 OK", "application/octet-stream", attribution.size()) + attribution},
        {"GET /assets/app.js HTTP/1.1\r\n\r\n",
         expectedHead("200 OK", "text/javascript; charset=utf-8", fileBytes("assets/app.js").size()) +
             fileBytes("assets/app.js")},
        {"GET /assets/missing.js HTTP/1.1\r\n\r\n", expectedHead("404 Not Found", textType, 9) + "not found"},
        {"GET /../secret HTTP/1.1\r\n\r\n", expectedHead("404 Not Found", textType, 9) + "not found"},
        {"GET /assets/../index.html HTTP/1.1\r\n\r\n", expectedHead("404 Not Found", textType, 9) + "not found"},
        {"HEAD /nope.txt HTTP/1.1\r\n\r\n", expectedHead("404 Not Found", textType, 9)},
        {"POST /index.html HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         expectedHead("405 Method Not Allowed", textType, 18) + "method not allowed"},
        {"get /index.html HTTP/1.1\r\n\r\n", expectedHead("405 Method Not Allowed", textType, 18) + "method not allowed"},
    };
    for (const Row& r : rows) {
        // Adds the request to the failure message, since the rows share one assertion.
        SCOPED_TRACE(r.request);
        EXPECT_EQ(exchange(server.port(), r.request), r.want);
    }
}

// The path is cleaned of "." and empty segments before lookup, and the
// content type follows the file served, never the request's last segment.
TEST(EmbeddedServer, DotSegmentsAndTrailingSlashes) {
    ServerHarness server(webClientTree);
    const std::string index = fileBytes("index.html");
    const std::string css = fileBytes("assets/app.css");
    ASSERT_FALSE(css.empty());
    const std::string cssType = "text/css; charset=utf-8";
    const std::string notFound = expectedHead("404 Not Found", textType, 9) + "not found";
    // Cleaning drops "." and empty segments, so "/assets//app.css" and "/assets/./app.css" both
    // find assets/app.css. A trailing slash still counts after cleaning: "/session/main/" has no
    // dotted name and gets the index page, while "/index.html/" names a file as a folder and gets
    // 404. "..." is an ordinary segment name, not a dot segment, so it stays in the path and
    // matches nothing.
    struct Row {
        std::string path;
        std::string want;
    } rows[] = {
        {"/assets/./app.css", expectedHead("200 OK", cssType, css.size()) + css},
        {"/./assets/app.css", expectedHead("200 OK", cssType, css.size()) + css},
        {"/assets//app.css", expectedHead("200 OK", cssType, css.size()) + css},
        {"/./index.html", expectedHead("200 OK", htmlType, index.size()) + index},
        {"/.", expectedHead("200 OK", htmlType, index.size()) + index},
        {"/assets/./", expectedHead("200 OK", htmlType, index.size()) + index},
        {"/session/main/", expectedHead("200 OK", htmlType, index.size()) + index},
        // A file asked for as a folder is missing, as on a static server.
        {"/index.html/", notFound},
        {"/index.html/.", notFound},
        {"/assets/app.css/", notFound},
        {"/favicon.svg//", notFound},
        {"/assets/./../index.html", notFound},
        {"/assets/.../app.css", notFound},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        const std::string answer = exchange(server.port(), "GET " + r.path + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer, r.want);
        EXPECT_EQ(answer.find("application/octet-stream"), std::string::npos);
    }
}

TEST(EmbeddedServer, OversizedHeadIsRefused) {
    ServerHarness server(webClientTree);
    const std::string want = expectedHead("431 Request Header Fields Too Large", textType, 25) + "request headers too large";
    // The request line with its line break takes 16 bytes and "X-Fill: " takes 8, hence the 24.
    // The text has no blank line, so the head never completes and the refusal has to come from its
    // size.
    std::string big = "GET / HTTP/1.1\r\nX-Fill: " + std::string(70000 - 24, 'a');
    ASSERT_EQ(big.size(), 70000u);
    EXPECT_EQ(exchange(server.port(), big), want);
    // Without a half-close the client still gets the whole answer: the server
    // reads on until the client closes instead of resetting the connection.
    EXPECT_EQ(exchange(server.port(), big, 0, false), want);
    // HEAD gets the body too.
    EXPECT_EQ(exchange(server.port(), "HEAD" + big.substr(3)), want);
    // Exactly at the limit a head still completes.
    std::string atLimit = "GET / HTTP/1.1\r\nX-Fill: ";
    // The 4 bytes held back are for the closing "\r\n\r\n", so the limit counts the blank line as
    // part of the head.
    atLimit += std::string(http::maxHeadBytes - atLimit.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(atLimit.size(), http::maxHeadBytes);
    EXPECT_TRUE(exchange(server.port(), atLimit).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(EmbeddedServer, AnswerReachesAClientStillSendingItsBody) {
    ServerHarness server(webClientTree);
    const std::string body(200000, 'b');
    // The declared length matches the 200000 bytes sent, so the refusal is for the method and not
    // for a malformed body.
    const std::string request = "POST /index.html HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + body;
    // Sent in pieces and without a half-close: closing on unread bytes would
    // reset the connection and could lose the answer.
    EXPECT_EQ(exchange(server.port(), request, 16384, false),
              expectedHead("405 Method Not Allowed", textType, 18) + "method not allowed");
}

TEST(EmbeddedServer, HeadArrivingOneBytePerWrite) {
    ServerHarness server(webClientTree);
    const std::string favicon = fileBytes("favicon.svg");
    // No half-close: the answer must come as soon as the blank line is complete.
    EXPECT_EQ(exchange(server.port(), "GET /favicon.svg HTTP/1.1\r\nHost: a\r\n\r\n", 1, false),
              expectedHead("200 OK", "image/svg+xml", favicon.size()) + favicon);
}

TEST(EmbeddedServer, ClosesWithoutAnswer) {
    ServerHarness server(webClientTree);
    // Peer closes before the head is complete.
    EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.1\r\nHost: a\r\n"), "");
    // A head that is not UTF-8 gets no answer.
    EXPECT_EQ(exchange(server.port(), "GET /\xFF HTTP/1.1\r\n\r\n"), "");
    // The server keeps serving afterwards.
    EXPECT_TRUE(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(EmbeddedServer, ServesManyConnectionsAtOnce) {
    ServerHarness server(webClientTree);
    // A client that stalls mid-head must not hold up the others.
    asio::io_context io;
    // Declared after the server, so at the end of the test this socket closes before the server is
    // torn down.
    tcp::socket stalled = connectClient(io, server.port());
    asio::write(stalled, asio::buffer(std::string_view("GET / HTTP/1.1\r\n")));
    std::vector<std::thread> clients;
    // Atomic because eight client threads add to it. The threads count successes and leave the
    // check to the main thread, which reads the total after joining them.
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            for (int k = 0; k < 10; ++k) {
                if (exchange(server.port(), "GET /assets/app.css HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"))
                    ++ok;
            }
        });
    }
    // The lambdas capture locals by reference, so the threads have to finish before the test
    // returns. Eight clients with ten requests each give the expected 80.
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 80);
}

// Lists the names of this process's threads from procfs, where each thread has a directory with a
// "comm" file. The result is empty if the directory cannot be opened.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* e = ::readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // Skips entries without a readable name, such as "." or a thread that exited after it was
        // listed. The ".." entry resolves to the process's own comm file, so the main thread's
        // name can appear twice; use the list to look up names, not to count threads.
        if (std::getline(comm, name)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

unsigned short portOf(const std::string& address) {
    return static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Looks through the whole process, so a second running server would also make this true. A test
// that expects false must have no other server alive.
bool hasServerThread() {
    auto names = threadNames();
    // "zembu-embedded-web" as far as Linux keeps thread names (15 bytes).
    return std::find(names.begin(), names.end(), "zembu-embedded-") != names.end();
}

TEST(EmbeddedServer, StartsOnItsOwnNamedThread) {
    // The result holds either an error or an owning pointer to the server, hence the check before
    // the double dereference below.
    auto server = EmbeddedServer::start(BridgeEndpoint{"127.0.0.1:9", "t"});
    ASSERT_TRUE(server) << server.error().message();
    const std::string address = (*server)->address();
    EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
    const unsigned short port = portOf(address);
    const std::string index = fileBytes("index.html");
    EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), expectedHead("200 OK", htmlType, index.size()) + index);
    EXPECT_TRUE(hasServerThread());
}

// The inner scope destroys the first server before the second one asks for the same port. The
// exchange in between matters: a connection that has been served can linger in TIME_WAIT on that
// port, and a plain bind without address reuse can then fail.
TEST(EmbeddedServer, StartsOnTheLastRunsPortWhenItIsFree) {
    unsigned short first = 0;
    {
        auto server = EmbeddedServer::start(BridgeEndpoint{"127.0.0.1:9", "t"});
        ASSERT_TRUE(server) << server.error().message();
        first = portOf((*server)->address());
        // A connection of the last run's page.
        ASSERT_TRUE(exchange(first, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    }
    auto again = EmbeddedServer::start(BridgeEndpoint{"127.0.0.1:9", "t"}, first);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)->address(), "127.0.0.1:" + std::to_string(first));
    EXPECT_TRUE(exchange(first, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(EmbeddedServer, StartsOnAnotherPortWhenTheLastOneIsTaken) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. This constructor binds and also listens, and on
    // Linux a listening socket makes a second bind to the same address fail even with address
    // reuse set. The acceptor has to stay alive until the server has started.
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short taken = holder.local_endpoint().port();
    auto server = EmbeddedServer::start(BridgeEndpoint{"127.0.0.1:9", "t"}, taken);
    ASSERT_TRUE(server) << server.error().message();
    const unsigned short port = portOf((*server)->address());
    EXPECT_NE(port, taken);
    EXPECT_TRUE(exchange(port, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(EmbeddedServer, StopsAndJoinsItsThreadWhenDestroyed) {
    auto server = EmbeddedServer::start(BridgeEndpoint{"127.0.0.1:9", "t"});
    ASSERT_TRUE(server) << server.error().message();
    const unsigned short port = portOf((*server)->address());
    // A client in the middle of its head holds a connection task open.
    asio::io_context io;
    tcp::socket stalled = connectClient(io, port);
    asio::write(stalled, asio::buffer(std::string_view("GET / HTTP/1.1\r\n")));
    // Besides showing that the server works, this orders the test: the stalled client connected
    // earlier and is ahead in the listen queue, so once this later client has its answer the
    // stalled one has been accepted too.
    ASSERT_TRUE(exchange(port, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));

    // Destroys the server while the result object stays. The thread list is read right afterwards
    // with no waiting, so the destructor has to join the thread rather than just ask it to stop.
    server->reset();
    EXPECT_FALSE(hasServerThread());
    // The listener is closed, and so is the stalled connection.
    tcp::socket late(io);
    boost::system::error_code ec;
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_TRUE(ec);
    // An empty read to the end means the half-sent request was dropped without an answer. It also
    // shows that the socket was closed, since the read would otherwise not finish.
    EXPECT_EQ(readToEnd(stalled), "");
}

// A local manifest source for the release feeds, counting what it serves.
class ManifestSource {
public:
    ManifestSource() {
        // Started in the constructor body, when the acceptor, mutex and flags that run() uses have
        // been initialized.
        thread_ = std::thread([this] { run(); });
    }
    ~ManifestSource() {
        // Has to come before the join: if run() is waiting to answer "/slow.json", it cannot get
        // back to accept and notice the shutdown until the flag is set.
        release();
        // Wakes the blocked accept; closing alone does not.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    // The path must bring its own leading slash. The port is the one the system chose when the
    // acceptor was bound.
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
    }
    int hits() {
        std::lock_guard lock(mutex_);
        return hits_;
    }
    // Lets answers to "/slow.json" go out.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void run() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket s(io_);
            acceptor_.accept(s, ec);
            // The way out of the loop: the destructor's shutdown makes accept fail. Errors on a
            // single connection do not end the thread.
            if (ec) return;
            beast::flat_buffer buf;
            bhttp::request<bhttp::string_body> req;
            bhttp::read(s, buf, req, ec);
            if (ec) continue;
            {
                std::lock_guard lock(mutex_);
                // Counted before any waiting, so a test can see that a "/slow.json" request has
                // arrived while its answer is still held back. Requests that could not be parsed
                // are not counted.
                ++hits_;
            }
            bhttp::response<bhttp::string_body> res;
            res.version(11);
            res.keep_alive(false);
            if (req.target() == "/slow.json") {
                std::unique_lock lock(mutex_);
                // The wait gives up the mutex, so hits() and release() can still run on the test
                // thread. The predicate covers a release that came before the wait began.
                cv_.wait(lock, [this] { return released_; });
            }
            // Each manifest path has a distinct version string where a test needs to tell the two
            // feeds apart; the feed paths must match exactly, and anything unlisted gets 404.
            if (req.target() == "/desktop.json" || req.target() == "/slow.json") {
                res.result(bhttp::status::ok);
                res.body() = "{\"version\":\"9.9.9\"}";
            } else if (req.target() == "/feed/desktop/latest/manifest.json") {
                res.result(bhttp::status::ok);
                res.body() = "{\"version\":\"1.2.3-desktop\"}";
            } else if (req.target() == "/feed/hook/latest/manifest.json") {
                res.result(bhttp::status::ok);
                res.body() = "{\"version\":\"4.5.6-hook\"}";
            } else if (req.target() == "/notjson") {
                res.result(bhttp::status::ok);
                res.body() = std::string("not json \x01\x02", 11);
            } else {
                res.result(bhttp::status::not_found);
                res.body() = "missing";
            }
            // Sets Content-Length from the body, so it has to follow the branches that fill the
            // body.
            res.prepare_payload();
            bhttp::write(s, res, ec);
            s.shutdown(tcp::socket::shutdown_send, ec);
        }
    }

    asio::io_context io_;
    // Initialized from io_, so io_ must stay declared above it.
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    int hits_ = 0;
    std::thread thread_;
};

TEST(EmbeddedServer, AnExceptionInARouteAnswers500AndTheServerGoesOn) {
    ManifestSource source;
    // The third argument is the feed address behind "/desktop/update/manifest"; a fourth, where
    // given, is the one behind "/desktop/hook/update/manifest".
    ServerHarness server(webClientTree, {}, source.url("/desktop.json"));
    // The fetch succeeds; storing it in the cache reads the clock, which throws.
    server.breakClock();
    ::testing::internal::CaptureStderr();
    // The capture redirects the process's stderr, so it also picks up what the server writes from
    // another thread. Reading it right after the exchange relies on the log line being written by
    // the time the answer is complete.
    EXPECT_EQ(exchange(server.port(), "GET /desktop/update/manifest HTTP/1.1\r\n\r\n"),
              expectedHead("500 Error", textType, 14) + "internal error");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("embedded web request failed: clock unavailable\n"), std::string::npos) << err;
    EXPECT_TRUE(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

constexpr std::string_view jsonType = "application/json; charset=utf-8";

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // Copies the old value, because the pointer from getenv may become invalid once setenv
        // runs.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was unset is removed again rather than set to an empty string, which
        // getenv would report as present.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Holds the pointer without copying, so the name must outlive this object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ReleaseFeedRoute, TheUsersFeedBaseReplacesTheMakersFeed) {
    ManifestSource source;
    // The base ends in a slash, and the source answers only "/feed/desktop/latest/manifest.json"
    // and its hook counterpart. The rows below therefore also show that joining the base and the
    // rest gives no double slash.
    ScopedEnv base("ZEMBU_RELEASE_FEED_BASE", source.url("/feed/"));
    auto server = EmbeddedServer::start(BridgeEndpoint{"127.0.0.1:9", "t"});
    ASSERT_TRUE(server) << server.error().message();
    const unsigned short port = portOf((*server)->address());
    const std::string desktop = "{\"version\":\"1.2.3-desktop\"}";
    const std::string hook = "{\"version\":\"4.5.6-hook\"}";
    EXPECT_EQ(exchange(port, "GET /desktop/update/manifest HTTP/1.1\r\n\r\n"),
              expectedHead("200 OK", jsonType, desktop.size()) + desktop);
    EXPECT_EQ(exchange(port, "GET /desktop/hook/update/manifest HTTP/1.1\r\n\r\n"),
              expectedHead("200 OK", jsonType, hook.size()) + hook);
    EXPECT_EQ(source.hits(), 2);
}

// A bad setting must not stop the server from starting. The capture spans just the start call,
// because that is where the setting is read and reported.
TEST(ReleaseFeedRoute, AnUnusableFeedBaseIsReportedAndIgnored) {
    ScopedEnv base("ZEMBU_RELEASE_FEED_BASE", "ftp://mirror.example/feed");
    ::testing::internal::CaptureStderr();
    auto server = EmbeddedServer::start(BridgeEndpoint{"127.0.0.1:9", "t"});
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_NE(err.find("Ignoring invalid ZEMBU_RELEASE_FEED_BASE \"ftp://mirror.example/feed\": "), std::string::npos)
        << err;
}

TEST(ReleaseFeedRoute, CachesForAnHour) {
    ManifestSource source;
    ServerHarness server(webClientTree, {}, source.url("/desktop.json"), source.url("/notjson"));
    const std::string body = "{\"version\":\"9.9.9\"}";
    const std::string ok = expectedHead("200 OK", jsonType, body.size()) + body;
    EXPECT_EQ(exchange(server.port(), "GET /desktop/update/manifest HTTP/1.1\r\n\r\n"), ok);
    EXPECT_EQ(exchange(server.port(), "POST /desktop/update/manifest HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), ok);
    EXPECT_EQ(exchange(server.port(), "PUT /desktop/update/manifest HTTP/1.1\r\n\r\n"), ok);
    EXPECT_EQ(exchange(server.port(), "HEAD /desktop/update/manifest HTTP/1.1\r\n\r\n"),
              expectedHead("200 OK", jsonType, body.size()));
    // Four requests with four methods caused one fetch, so the cached entry does not depend on the
    // request method.
    EXPECT_EQ(source.hits(), 1);

    // Bytes that are not JSON pass through unchanged under the JSON type.
    const std::string raw("not json \x01\x02", 11);
    EXPECT_EQ(exchange(server.port(), "GET /desktop/hook/update/manifest HTTP/1.1\r\n\r\n"),
              expectedHead("200 OK", jsonType, raw.size()) + raw);
    // The hook route made a fetch of its own although the desktop manifest was cached, so the two
    // feeds have separate entries.
    EXPECT_EQ(source.hits(), 2);

    // Checks both sides of the limit: an entry aged 3599 seconds is still used, and one second
    // more makes it 3600 and forces a new fetch, taking the count from 2 to 3.
    server.advanceClock(std::chrono::seconds(3599));
    EXPECT_EQ(exchange(server.port(), "GET /desktop/update/manifest HTTP/1.1\r\n\r\n"), ok);
    EXPECT_EQ(source.hits(), 2);
    server.advanceClock(std::chrono::seconds(1));
    EXPECT_EQ(exchange(server.port(), "GET /desktop/update/manifest HTTP/1.1\r\n\r\n"), ok);
    EXPECT_EQ(source.hits(), 3);
}

TEST(ReleaseFeedRoute, FetchDoesNotHoldUpOtherRequests) {
    ManifestSource source;
    ServerHarness server(webClientTree, {}, source.url("/slow.json"));
    std::string slowAnswer;
    std::thread slowClient([&] { slowAnswer = exchange(server.port(), "GET /desktop/update/manifest HTTP/1.1\r\n\r\n"); });
    // Bounds the wait, so a fetch that does not reach the source fails the test instead of hanging
    // it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (source.hits() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Stored rather than asserted here, because a failed ASSERT returns at once and destroying a
    // thread that has not been joined ends the process.
    const bool waiting = source.hits() == 1;
    // curl is now waiting on the source; the server still answers.
    const std::string other = waiting ? exchange(server.port(), "GET / HTTP/1.1\r\n\r\n") : "";
    // Must come before the join, since the slow client gets its answer only after the source is
    // released. The join in turn makes slowAnswer ready to read.
    source.release();
    slowClient.join();
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(other.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(slowAnswer.ends_with("{\"version\":\"9.9.9\"}")) << slowAnswer;
}

TEST(ReleaseFeedRoute, FailedFetchAnswers502) {
    ManifestSource source;
    // The two routes fail in different ways: the first address reaches the source and gets a 404,
    // the second is a port where the connection is expected to be refused.
    ServerHarness server(webClientTree, {}, source.url("/missing.json"), "http://127.0.0.1:1/refused.json");
    const std::string unavailable = expectedHead("502 Bad Gateway", textType, 24) + "release feed unavailable";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(exchange(server.port(), "GET /desktop/update/manifest HTTP/1.1\r\n\r\n"), unavailable);
    EXPECT_EQ(exchange(server.port(), "GET /desktop/hook/update/manifest HTTP/1.1\r\n\r\n"), unavailable);
    EXPECT_EQ(exchange(server.port(), "HEAD /desktop/update/manifest HTTP/1.1\r\n\r\n"),
              expectedHead("502 Bad Gateway", textType, 24));
    std::string err = ::testing::internal::GetCapturedStderr();
    // curl -f exits 22 on an HTTP error, 7 when it cannot connect.
    EXPECT_NE(err.find("release feed fetch failed: curl exited with exit status: 22\n"), std::string::npos) << err;
    EXPECT_NE(err.find("release feed fetch failed: curl exited with exit status: 7\n"), std::string::npos) << err;
    // Failures are not cached: every request tries again.
    EXPECT_EQ(source.hits(), 2);
}

TEST(ReleaseFeedRoute, StaleBytesAreNotUsedWhenTheFetchFails) {
    // Held by pointer so that the test can shut the source down while the server keeps running.
    auto source = std::make_unique<ManifestSource>();
    ServerHarness server(webClientTree, {}, source->url("/desktop.json"));
    EXPECT_TRUE(exchange(server.port(), "GET /desktop/update/manifest HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
    source.reset();  // the source goes away
    // With the source gone, this 200 can come only from the cache.
    EXPECT_TRUE(exchange(server.port(), "GET /desktop/update/manifest HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
    // Brings the entry to exactly 3600 seconds, where it has expired. The fetch that follows
    // fails, and the server answers 502 rather than falling back to the old bytes.
    server.advanceClock(std::chrono::seconds(3600));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(exchange(server.port(), "GET /desktop/update/manifest HTTP/1.1\r\n\r\n"),
              expectedHead("502 Bad Gateway", textType, 24) + "release feed unavailable");
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace zembu::shell
