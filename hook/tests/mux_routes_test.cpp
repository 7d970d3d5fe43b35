// The two local multiplexer routes served in this process, as a host daemon
// would serve them, and asked over loopback HTTP.
#include "front/mux_routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "bridge/tests/scoped_env.hpp"
#include "gatewayapi/request_target.hpp"
#include "hostaccess/mux_lookup.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/files.hpp"

namespace zembu::hook {
namespace {

using namespace bridge;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zembu::testing::HttpResponse;
using zembu::testing::httpRequest;
using zembu::testing::ScopedEnv;

// The handlers behind one request per connection, on an event loop of one
// thread (as the bridge runs them), on 127.0.0.1:<free port>.
class LocalMuxServer {
public:
    // Port 0 lets the kernel pick a free port. The acceptor is already listening when the
    // constructor returns, so a test may connect at once, even before the thread has entered the
    // loop.
    LocalMuxServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // Spawned before the thread starts: run() returns as soon as it has no work, and the
        // pending accept is what keeps it going.
        asio::co_spawn(ioc_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    // The accept loop never ends by itself, so without stop() the join would wait forever. Joining
    // here also ends the thread before the io_context it runs on is destroyed.
    ~LocalMuxServer() {
        ioc_.stop();
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            // Errors come back as a value beside the socket, so a failed accept ends the loop
            // quietly instead of throwing. Each connection gets a strand of its own.
            auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), useTuple);
            if (ec) co_return;
            // Taken before the move below, since the order in which the arguments of co_spawn are
            // evaluated is not fixed.
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
        }
    }
    // Takes the socket by value so that the coroutine's frame owns it: the accept loop goes on to
    // its next connection while this one is still being served.
    static asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, useTuple);
        if (ec) co_return;
        TargetParts target = splitTarget(parser.get().target());
        // The path is decoded for the comparisons below, but the query is passed on still encoded.
        // A %26 inside a value therefore cannot be taken for the & between two parameters.
        Exchange ex{stream, buffer, parser, percentDecode(target.path), std::string(target.query)};
        ex.keepAlive = false;
        if (ex.path == "/v1/mux/binary") co_await handleMuxBinary(ex);
        else if (ex.path == "/v1/herdr/sidebar") co_await handleHerdrSidebar(ex);
        else co_await writeJson(ex, http::status::not_found, errorBody("not found"));
        // The client may already have closed its end; a failed shutdown then changes nothing for
        // the test, so the error is dropped.
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

using zembu::testing::readFile;

void writeExecutable(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

// Gives each test an empty home and an empty PATH folder. The handlers run in this same process,
// so what a test sets in the environment is what they see; a test that wants a multiplexer found
// has to put it in place before its request.
class LocalMuxRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place, hence a string that can be written to.
        std::string tmpl = (fs::temp_directory_path() / "zembu-muxroutes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // The routes answer with resolved paths. Were the temporary folder itself reached through
        // a link, the paths expected by the tests would not match without this.
        dir = fs::canonical(tmpl).string();
        fs::create_directories(dir + "/bin");
        fs::create_directories(dir + "/home");
        // Keeps a herdr installed or configured on the developer's machine out of the tests; the
        // "not installed" rows depend on it.
        env.unset("ZEMBU_HERDR_PATH").unset("HERDR_INSTALL_DIR").unset("HERDR_HOME").unset("XDG_CONFIG_HOME");
        env.set("HOME", dir + "/home").set("PATH", dir + "/bin");
        env.set("HERDR_CONFIG_PATH", dir + "/home/herdr.toml");
    }
    void TearDown() override { fs::remove_all(dir); }

    // The stand-in herdr in its own folder, where it keeps its logs.
    std::string standIn() {
        // Lies outside PATH, so a test using it must also point ZEMBU_HERDR_PATH at it.
        std::string path = dir + "/herdr-host/herdr";
        fs::create_directories(dir + "/herdr-host");
        fs::copy_file(std::string(ZEMBU_SOURCE_DIR) + "/tools/herdr_stand_in/herdr", path);
        return path;
    }
    HttpResponse request(const std::string& method, const std::string& target) {
        return httpRequest(server.port(), method, target);
    }
    static std::string errorOf(const HttpResponse& r) {
        return std::string(boost::json::parse(r.body).at("error").as_string());
    }

    std::string dir;
    ScopedEnv env;
    // Declared last so that it is destroyed first: its thread has ended before the environment and
    // the folder name it may use go away.
    LocalMuxServer server;
};

// The method is checked before the lookup: with no tmux to be found, POST still gets 405 and not
// 422. The name is case-sensitive, and of two mux parameters the first one counts.
TEST_F(LocalMuxRoutes, MuxBinaryRefusals) {
    struct Row {
        const char* method;
        const char* target;
        int status;
        const char* error;
    } rows[] = {
        {"POST", "/v1/mux/binary?mux=tmux", 405, "method not allowed"},
        {"DELETE", "/v1/mux/binary?mux=tmux", 405, "method not allowed"},
        {"GET", "/v1/mux/binary", 400, "mux must be herdr or tmux"},
        {"GET", "/v1/mux/binary?mux=TMUX", 400, "mux must be herdr or tmux"},
        {"GET", "/v1/mux/binary?mux=zellij&mux=tmux", 400, "mux must be herdr or tmux"},
        {"GET", "/v1/mux/binary?mux=tmux", 422, "mux binary not found"},
        {"GET", "/v1/mux/binary?mux=herdr", 422, "mux binary not found"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.target);
        HttpResponse res = request(r.method, r.target);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.headers["content-type"], "application/json");
        EXPECT_EQ(errorOf(res), r.error);
    }
}

TEST_F(LocalMuxRoutes, MuxBinaryNamesTheRealFile) {
    // Searches fixed folders, because the fixture's PATH hides the real tmux.
    const std::string tmux = findExecutable("tmux", "/usr/local/bin:/usr/bin:/bin");
    ASSERT_FALSE(tmux.empty()) << "tmux is needed for this test";
    fs::create_directories(dir + "/links");
    fs::create_symlink(tmux, dir + "/links/tmux");
    // Two links in a row, bin/tmux to links/tmux to the program, so resolving just the first would
    // give the wrong answer.
    fs::create_symlink(dir + "/links/tmux", dir + "/bin/tmux");
    HttpResponse res = request("GET", "/v1/mux/binary?mux=tmux");
    EXPECT_EQ(res.status, 200);
    // Compared as text, which also pins the key order and the closing newline.
    EXPECT_EQ(res.body, R"({"os":"linux","path":")" + fs::canonical(tmux).string() + "\"}\n");

    std::string herdr = standIn();
    fs::create_symlink(herdr, dir + "/home/herdr-link");
    env.set("ZEMBU_HERDR_PATH", dir + "/home/herdr-link");
    res = request("GET", "/v1/mux/binary?mux=herdr");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(boost::json::parse(res.body), boost::json::parse(R"({"os":"linux","path":")" + herdr + "\"}"));
}

// Shows the order of the checks: method, mode, session name, then the herdr lookup. The row with
// both mode=collapsed and a;b gets the mode error, so the mode is judged first.
TEST_F(LocalMuxRoutes, SidebarRefusals) {
    struct Row {
        const char* method;
        std::string target;
        int status;
        const char* error;
    };
    std::vector<Row> rows = {
        {"GET", "/v1/herdr/sidebar?mode=hidden", 405, "method not allowed"},
        {"PUT", "/v1/herdr/sidebar?mode=hidden", 405, "method not allowed"},
        {"POST", "/v1/herdr/sidebar", 400, "mode must be hidden or compact"},
        {"POST", "/v1/herdr/sidebar?mode=Hidden", 400, "mode must be hidden or compact"},
        {"POST", "/v1/herdr/sidebar?mode=hidden%20", 400, "mode must be hidden or compact"},
        {"POST", "/v1/herdr/sidebar?mode=collapsed&muxSession=a;b", 400, "mode must be hidden or compact"},
    };
    // Percent-encoded so that each character arrives inside the value; a bare & would end the
    // parameter after "work".
    for (const char* bad : {"%20", "%3B", "%7C", "%26", "%24", "%60"})
        rows.push_back({"POST", std::string("/v1/herdr/sidebar?mode=compact&muxSession=work") + bad + "1", 400,
                        "invalid muxSession"});
    // Control characters get a message of their own, unlike the shell characters above.
    for (const char* bad : {"%00", "%09", "%0A", "%0D", "%1B", "%7F"})
        rows.push_back({"POST", std::string("/v1/herdr/sidebar?mode=compact&muxSession=work") + bad + "1", 400,
                        "invalid muxSession: control characters are not allowed"});
    // Nothing above reached herdr; with none installed the next step refuses.
    rows.push_back({"POST", "/v1/herdr/sidebar?mode=compact&muxSession=work-1.a_b:c", 422, "herdr is not installed"});
    // Leaving out muxSession is allowed, so this request also gets as far as the lookup.
    rows.push_back({"POST", "/v1/herdr/sidebar?mode=hidden", 422, "herdr is not installed"});
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.target);
        HttpResponse res = request(r.method, r.target);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(errorOf(res), r.error);
    }
}

// One config file taken through a failed check, a successful edit and a refused reload. The steps
// share the folder, so their order matters.
TEST_F(LocalMuxRoutes, SidebarUpdate) {
    std::string herdr = standIn();
    env.set("ZEMBU_HERDR_PATH", herdr);
    const std::string config = dir + "/home/herdr.toml";

    // The missing bracket makes herdr's config check fail, and the file must then be left exactly
    // as it was.
    std::ofstream(config) << "[ui\n";
    HttpResponse res = request("POST", "/v1/herdr/sidebar?mode=hidden&muxSession=w1");
    EXPECT_EQ(res.status, 422);
    std::string error = errorOf(res);
    // rfind with position 0 matches only at the start, so this is a prefix test; the text up to
    // the exit status is left open.
    EXPECT_EQ(error.rfind("Herdr sidebar update failed: herdr config check failed: herdr: invalid config " + config, 0),
              0u)
        << error;
    EXPECT_TRUE(error.ends_with("(exit status 1)")) << error;
    EXPECT_EQ(readFile(config), "[ui\n");

    std::ofstream(config) << "[ui]\ntheme = \"dark\"\n";
    res = request("POST", "/v1/herdr/sidebar?mode=hidden&muxSession=w1");
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.body, "");
    // The new key goes directly under the [ui] header, and the existing theme line is kept.
    EXPECT_EQ(readFile(config), "[ui]\nsidebar_collapsed_mode = \"hidden\"\ntheme = \"dark\"\n");
    // The muxSession of the request comes out as herdr's --session argument.
    EXPECT_EQ(boost::json::parse(readFile(dir + "/herdr-host/herdr-args")),
              boost::json::parse(R"(["--session","w1","server","reload-config"])"));

    std::ofstream(dir + "/herdr-host/server-refuses") << "no permission to reload\n";
    res = request("POST", "/v1/herdr/sidebar?mode=compact");
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(errorOf(res),
              "Herdr sidebar update failed: herdr reload-config failed: no permission to reload (exit status 1)");
}

// While herdr runs for one request, the loop serves others: the edit runs
// on a thread of its own.
TEST_F(LocalMuxRoutes, TheLoopServesOthersWhileHerdrRuns) {
    const std::string gate = dir + "/gate";
    // The script sets its own PATH because the fixture's has neither touch nor sleep. It ignores
    // its arguments, so every herdr call waits until the .open file exists and then succeeds.
    writeExecutable(dir + "/slow/herdr",
                    "#!/bin/sh\n"
                    "PATH=/usr/bin:/bin\n"
                    "touch '" + gate + ".started'\n"
                    "while [ ! -e '" + gate + ".open' ]; do sleep 0.05; done\n");
    env.set("ZEMBU_HERDR_PATH", dir + "/slow/herdr");
    // request() blocks until the answer arrives, so it needs another thread; launch::async makes
    // it start now rather than at get().
    auto pending = std::async(std::launch::async, [&] { return request("POST", "/v1/herdr/sidebar?mode=hidden"); });
    // Waits up to 2000 times 10 ms, about 20 seconds, for herdr to be running.
    for (int i = 0; i < 2000 && !fs::exists(gate + ".started"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(gate + ".started"));

    HttpResponse other = request("GET", "/v1/mux/binary?mux=herdr");
    EXPECT_EQ(other.status, 200);
    // A wait of zero only asks whether the first answer is there. It must not be, or the two
    // requests did not overlap.
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "herdr was let go before the other answer";

    std::ofstream(gate + ".open") << "";
    HttpResponse res = pending.get();
    EXPECT_EQ(res.status, 204) << res.body;
    // No config existed before, so the edit creates the file with the section and the key.
    EXPECT_EQ(readFile(dir + "/home/herdr.toml"), "[ui]\nsidebar_collapsed_mode = \"hidden\"\n");
}

}  // namespace
}  // namespace zembu::hook
