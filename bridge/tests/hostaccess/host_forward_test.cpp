// Port forwards through the real bridge, real ssh and a real sshd that runs
// in a network namespace of its own, so that its 127.0.0.1 is another host's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tools/testing/bridge_process.hpp"
#include "tools/testing/files.hpp"
#include "tools/testing/ports.hpp"
#include "tools/testing/sshd_fixture.hpp"
#include "tools/testing/wait.hpp"

namespace zembu::bridge {
namespace {

using namespace std::chrono_literals;
using zembu::testing::BridgeProcess;
using zembu::testing::HttpResponse;
using zembu::testing::SshdFixture;
namespace fs = std::filesystem;
namespace json = boost::json;

using zembu::testing::readFile;

using zembu::testing::waitUntil;

// Something listening on 127.0.0.1:port of this machine, answering every
// connection with one line that names it.
class LocalListener {
public:
    LocalListener(int port, const std::string& hello, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(),
                    {"/usr/bin/python3", "-c",
                     "import socket,sys\n"
                     "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                     "s.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen(16)\n"
                     "while True:\n c,_=s.accept()\n c.sendall(sys.argv[2].encode()+b'\\n')\n c.close()\n",
                     std::to_string(port), hello});
        SpawnOptions o{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
        o.out = StdioMode::null;
        std::error_code ec;
        auto p = spawnProcess(o, ec);
        if (!p) throw std::runtime_error("listener: " + ec.message());
        proc_ = std::move(*p);
    }
    ~LocalListener() { proc_.terminate(2000); }

private:
    Process proc_;
};

// The first line 127.0.0.1:port of this machine says, or "" when nothing answers.
std::string greeting(int port) {
    try {
        return zembu::testing::rawExchange(port, "", 3000);
    } catch (const std::runtime_error&) {
        return "";
    }
}

class HostForwards : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sshd = new SshdFixture(SshdFixture::Options{.privateNetwork = true}); }
    static void TearDownTestSuite() { delete sshd; }

    void SetUp() override {
        char tmpl[] = "/tmp/zfwd.XXXXXX";
        controlDir = ::mkdtemp(tmpl);
        startBridge();
    }
    void TearDown() override {
        if (bridge) EXPECT_EQ(bridge->stop(SIGTERM), 0);
        bridge.reset();
        remote.clear();
        fs::remove_all(controlDir);
    }
    void startBridge() {
        BridgeProcess::Options o;
        o.env = sshd->environment();
        o.extraArgs = {"--control-dir", controlDir};
        bridge = std::make_unique<BridgeProcess>(o);
    }
    // A service on the host's own 127.0.0.1:port.
    void serveOnHost(int port, const std::string& hello) {
        remote.push_back(std::make_unique<LocalListener>(port, hello, sshd->onHost({})));
        ASSERT_TRUE(waitUntil([&] { return sshd->hostAccepts(port); }));
    }
    HttpResponse post(const std::string& path, const std::string& body) {
        return zembu::testing::httpRequest(bridge->port(), "POST", path, {{"X-Zembu-Bridge-Token", bridge->token()}},
                                           body);
    }
    HttpResponse forward(const std::string& host, const std::vector<int>& ports) {
        json::array list;
        for (int p : ports) list.push_back(p);
        return post("/v1/hosts/forward", json::serialize(json::object{{"host", host}, {"ports", list}}));
    }
    HttpResponse unforward(const std::string& host, int port, long pid = 0) {
        json::object req{{"host", host}, {"port", port}};
        if (pid) req["pid"] = pid;
        return post("/v1/hosts/unforward", json::serialize(req));
    }
    // The list, narrowed to the bridge's own forwards, or to `ports`: other
    // tests on this machine may have ssh tunnels of their own up meanwhile.
    json::value list(const std::set<int>& ports = {}) {
        auto r = zembu::testing::httpRequest(bridge->port(), "GET", "/v1/hosts/forwards",
                                             {{"X-Zembu-Bridge-Token", bridge->token()}});
        EXPECT_EQ(r.status, 200) << r.raw;
        json::array kept;
        const json::value all = json::parse(r.body);
        for (const json::value& f : all.at("forwards").as_array()) {
            const int port = static_cast<int>(f.at("port").as_int64());
            if (ports.empty() ? !f.as_object().contains("pid") : ports.count(port) > 0) kept.push_back(f);
        }
        return json::object{{"forwards", kept}};
    }
    std::string statePath() const { return controlDir + "/forwards.json"; }

    static inline SshdFixture* sshd = nullptr;
    std::string controlDir;
    std::unique_ptr<BridgeProcess> bridge;
    std::vector<std::unique_ptr<LocalListener>> remote;
};

TEST_F(HostForwards, AForwardCarriesTheHostsPortAndGoesAwayAgain) {
    const int port = zembu::testing::unusedPort();
    serveOnHost(port, "hello from the host");
    ASSERT_EQ(greeting(port), "") << "the host's port must not be this machine's";

    auto r = forward("devbox", {port});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_EQ(greeting(port), "hello from the host\n");
    EXPECT_EQ(list(), json::parse(R"({"forwards":[{"host":"devbox","port":)" + std::to_string(port) + "}]}"));
    EXPECT_EQ(readFile(statePath()), R"({"devbox":[)" + std::to_string(port) + "]}");
    struct stat st {};
    ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Asking again changes nothing.
    EXPECT_EQ(forward("devbox", {port}).status, 200);

    r = unforward("devbox", port);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(greeting(port), "");
    EXPECT_EQ(list(), json::parse(R"({"forwards":[]})"));
    EXPECT_EQ(readFile(statePath()), "{}");

    // The master goes behind the bridge's back, taking a forward with it:
    // asking again brings a new master and the forward back.
    ASSERT_EQ(forward("devbox", {port}).status, 200);
    SpawnOptions exit{.program = sshd->binDir() + "/ssh",
                      .args = {"-o", "ControlPath=" + controlDir + "/%C", "-O", "exit", "devbox"}};
    exit.err = StdioMode::null;
    std::error_code ec;
    auto exiting = spawnProcess(exit, ec);
    ASSERT_TRUE(exiting) << ec.message();
    exiting->wait();
    ASSERT_TRUE(waitUntil([&] { return greeting(port).empty(); }));
    ASSERT_EQ(forward("devbox", {port}).status, 200);
    EXPECT_EQ(greeting(port), "hello from the host\n");
    const int second = zembu::testing::unusedPort();
    serveOnHost(second, "second");
    exiting = spawnProcess(exit, ec);
    ASSERT_TRUE(exiting);
    exiting->wait();
    ASSERT_EQ(forward("devbox", {port, second}).status, 200);
    EXPECT_EQ(greeting(port), "hello from the host\n");
    EXPECT_EQ(greeting(second), "second\n");
}

TEST_F(HostForwards, ABusyLocalPortIsReportedAndNothingIsHalfMade) {
    const int free1 = zembu::testing::unusedPort();
    const int busy = zembu::testing::unusedPort();
    serveOnHost(free1, "one");
    serveOnHost(busy, "two");
    LocalListener mine(busy, "already here");
    ASSERT_TRUE(waitUntil([&] { return greeting(busy) == "already here\n"; }));

    auto r = forward("devbox", {busy});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(json::value_to<std::string>(json::parse(r.body).at("error")),
              "can't tunnel the remote :" + std::to_string(busy) + " here — local port " + std::to_string(busy) +
                  " is already in use; stop whatever is listening on it and retry");
    EXPECT_EQ(greeting(busy), "already here\n");
    EXPECT_FALSE(fs::exists(statePath()));
    EXPECT_EQ(list(), json::parse(R"({"forwards":[]})"));

    // A forward of the same port through another host is refused alike,
    // and one of a free port still works.
    EXPECT_EQ(forward("other@devbox", {busy}).status, 502);
    EXPECT_EQ(forward("devbox", {free1}).status, 200);
    EXPECT_EQ(greeting(free1), "one\n");
}

TEST_F(HostForwards, ForwardsOutliveAKilledBridgeAndAreTakenOver) {
    const int a = zembu::testing::unusedPort();
    const int b = zembu::testing::unusedPort();
    serveOnHost(a, "port a");
    serveOnHost(b, "port b");
    ASSERT_EQ(forward("devbox", {a, b}).status, 200);
    const std::string state = readFile(statePath());
    EXPECT_EQ(state, "{\"devbox\":[" + std::to_string(std::min(a, b)) + "," + std::to_string(std::max(a, b)) + "]}");

    bridge->stop(SIGKILL);
    bridge.reset();
    EXPECT_EQ(readFile(statePath()), state);
    EXPECT_EQ(greeting(a), "port a\n") << "the master keeps the forwards up";

    startBridge();
    auto shown = list().at("forwards").as_array();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(json::value_to<std::string>(shown[0].at("host")), "devbox");
    ASSERT_EQ(unforward("devbox", a).status, 200);
    EXPECT_EQ(greeting(a), "");
    EXPECT_EQ(greeting(b), "port b\n");
    EXPECT_EQ(readFile(statePath()), "{\"devbox\":[" + std::to_string(b) + "]}");

    // A normal stop takes the master, its forwards and the state file away.
    EXPECT_EQ(bridge->stop(SIGTERM), 0);
    bridge.reset();
    EXPECT_FALSE(fs::exists(statePath()));
    EXPECT_TRUE(waitUntil([&] { return greeting(b).empty(); }));
}

TEST_F(HostForwards, AStateFileOfDeadForwardsBringsNothingBack) {
    const int gone = zembu::testing::unusedPort();
    bridge->stop(SIGTERM);
    bridge.reset();
    std::ofstream(statePath()) << "{\"devbox\":[" << gone << ",0,70000,\"x\"],\"-oProxyCommand=x\":[22],\"x\":7}";
    startBridge();
    EXPECT_EQ(list(), json::parse(R"({"forwards":[]})"));
    // Not a JSON object at all: nothing, and no crash.
    bridge->stop(SIGTERM);
    bridge.reset();
    std::ofstream(statePath()) << "[1,2";
    startBridge();
    EXPECT_EQ(list(), json::parse(R"({"forwards":[]})"));
}

// An ssh tunnel the bridge did not make is listed with its pid, target and
// the name the user's ssh config gives it, and can be stopped by pid; a pid
// that is not such a tunnel is refused and left alone.
TEST_F(HostForwards, ForeignTunnelsAreListedAndStoppedByPid) {
    const std::string home = controlDir + "/home";
    fs::create_directories(home + "/.ssh");
    std::ofstream(home + "/.ssh/config") << "Host *.internal\n  User x\n\nHost web\n  HostName tunnelhost\n";
    bridge->stop(SIGTERM);
    BridgeProcess::Options o;
    for (const std::string& e : sshd->environment())
        if (!e.starts_with("HOME=")) o.env.push_back(e);
    o.env.push_back("HOME=" + home);
    o.extraArgs = {"--control-dir", controlDir};
    bridge = std::make_unique<BridgeProcess>(o);

    const int service = zembu::testing::unusedPort();
    serveOnHost(service, "through a foreign tunnel");
    const int local = zembu::testing::unusedPort();
    SpawnOptions t{.program = sshd->binDir() + "/ssh",
                   .args = {"-o", "ControlPath=none", "-N", "-L",
                            "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(service),
                            "tunnelhost"}};
    t.env = sshd->environment();
    std::error_code ec;
    auto tunnel = spawnProcess(t, ec);
    ASSERT_TRUE(tunnel) << ec.message();
    ASSERT_TRUE(waitUntil([&] { return greeting(local) == "through a foreign tunnel\n"; }));

    // Also one of the bridge's own, which its master listens for: shown once, as its own.
    const int own = zembu::testing::unusedPort();
    serveOnHost(own, "own");
    ASSERT_EQ(forward("devbox", {own}).status, 200);
    EXPECT_EQ(list({own, local}), json::parse(R"({"forwards":[{"host":"devbox","port":)" + std::to_string(own) +
                                  R"(},{"host":"tunnelhost","port":)" + std::to_string(local) +
                                  R"(,"pid":)" + std::to_string(tunnel->pid()) + R"(,"name":"web"}]})"));

    SpawnOptions s{.program = "sleep", .args = {"600"}};
    auto sleeper = spawnProcess(s, ec);
    ASSERT_TRUE(sleeper);
    auto r = unforward("", local, sleeper->pid());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::value_to<std::string>(json::parse(r.body).at("error")),
              "pid " + std::to_string(sleeper->pid()) + " is not an ssh tunnel listening on port " +
                  std::to_string(local));
    EXPECT_TRUE(sleeper->running());
    // The tunnel's pid with another port is not it either.
    EXPECT_EQ(unforward("", own, tunnel->pid()).status, 400);

    r = unforward("", local, tunnel->pid());
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(greeting(local), "");
    tunnel->wait();
    EXPECT_EQ(list({own, local}), json::parse(R"({"forwards":[{"host":"devbox","port":)" + std::to_string(own) + "}]}"));
    sleeper->terminate(1000);
}

// Hostile host texts are refused before any ssh runs: the ssh wrapper logs
// every command line it is given.
TEST_F(HostForwards, HostileHostsReachNoSsh) {
    const std::string log = sshd->dir() + "/ssh.log";
    fs::remove(log);
    for (const std::string host : {"-oProxyCommand=touch /tmp/x", "devbox;id", "$(id)", "dev'box", "dev box", "`id`"}) {
        SCOPED_TRACE(host);
        auto r = forward(host, {8080});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(json::value_to<std::string>(json::parse(r.body).at("error")), "invalid ssh host " + host);
        r = unforward(host, 8080);
        EXPECT_EQ(r.status, 400);
    }
    EXPECT_FALSE(fs::exists(log)) << readFile(log);
}

// Without connection sharing there is no master to carry forwards: every
// forward is refused and no state is kept.
TEST(HostForwardsWithoutSharing, AreRefused) {
    SshdFixture sshd;
    BridgeProcess::Options o;
    o.env = sshd.environment();
    // A control directory too long for a socket path turns sharing off.
    o.extraArgs = {"--control-dir", "/tmp/" + std::string(80, 'd')};
    BridgeProcess bridge(o);
    auto r = zembu::testing::httpRequest(bridge.port(), "POST", "/v1/hosts/forward",
                                         {{"X-Zembu-Bridge-Token", bridge.token()}},
                                         R"({"host":"devbox","ports":[8080]})");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "{\"error\":\"port forwarding needs ssh ControlMaster, unavailable on this platform\"}\n");
    r = zembu::testing::httpRequest(bridge.port(), "POST", "/v1/hosts/forward",
                                    {{"X-Zembu-Bridge-Token", bridge.token()}},
                                    R"({"host":"devbox","ports":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]})");
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(fs::exists("/tmp/" + std::string(80, 'd')));
    EXPECT_EQ(bridge.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace zembu::bridge
