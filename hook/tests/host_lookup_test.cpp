// The host lookups the page makes before it connects: the ssh aliases of
// this user's configuration and whether a host answers. The bridge and the
// daemon answer them alike (the desktop asks the daemon first, the bridge
// when no daemon answers); both run here with a HOME of the test's own, an
// `ssh` that reads the configuration there, and a real sshd on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/process_run.hpp"
#include "common/text.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/hook_process.hpp"
#include "tools/testing/ports.hpp"
#include "tools/testing/sshd_fixture.hpp"

namespace zembu::hook::testing {
namespace {

namespace fs = std::filesystem;
using zembu::testing::BridgeProcess;
using zembu::testing::HookProcess;
using zembu::testing::HttpResponse;
using zembu::testing::httpRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Something on 127.0.0.1 that greets every connection with a line that is
// not an SSH server's.
class NotSshServer {
public:
    // Returns when the listener accepts connections, or throws. The port is chosen here and handed
    // to the script as its first argument, and the script then binds it.
    NotSshServer() : port_(zembu::testing::unusedPort()) {
        SpawnOptions o{.program = "/usr/bin/python3",
                       .args = {"-c",
                                "import socket,sys\n"
                                "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                                "s.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen(16)\nprint('ready',flush=True)\n"
                                "while True:\n c,_=s.accept()\n c.sendall(b'220 mail.example ESMTP\\r\\n')\n c.close()\n",
                                std::to_string(port_)}};
        o.out = StdioMode::pipe;
        std::error_code ec;
        auto p = spawnProcess(o, ec);
        if (!p) throw std::runtime_error("listener: " + ec.message());
        proc_ = std::move(*p);
        char buf[16];
        // Blocks until the script prints "ready", which it does after listen; without the flush
        // the line would stay in Python's buffer, since stdout is a pipe. A result of 0 means that
        // the script ended first.
        if (::read(proc_.stdoutFd.get(), buf, sizeof buf) <= 0) throw std::runtime_error("listener did not start");
    }
    ~NotSshServer() { proc_.terminate(2000); }
    int port() const { return port_; }

private:
    int port_;
    Process proc_;
};

// Both servers, as the desktop runs them, for one user whose HOME is the
// test's: its ~/.ssh/config names a few hosts, one of them the real sshd.
class HostLookup : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share both servers and must leave the
    // configuration as they found it. The order matters: the configuration needs the port of sshd,
    // and the servers need the environment that names the home and the wrapper.
    static void SetUpTestSuite() {
        sshd = new zembu::testing::SshdFixture();
        home = fs::temp_directory_path() / ("zembu-lookup-" + std::to_string(::getpid()));
        fs::create_directories(home / ".ssh");
        fs::create_directories(home / "bin");
        config = (home / ".ssh" / "config").string();
        writeConfig();
        // ssh reads the passwd entry's home, not HOME: the wrapper points it at the test's file.
        const std::string wrapper = (home / "bin" / "ssh").string();
        // The wrapper calls ssh by its full path; a bare name would find the wrapper again,
        // because its directory comes first in PATH.
        std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/ssh -F '" << config << "' \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        const std::string path = (home / "bin").string() + ":" + std::getenv("PATH");
        const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=", "PATH=" + path};
        BridgeProcess::Options o;
        o.env = zembu::testing::environmentWith(env);
        bridge = new BridgeProcess(o);
        daemon = new HookProcess(env);
        notSsh = new NotSshServer();
    }
    // Both servers must end with status 0 when signalled. The directory goes last, once they no
    // longer use it.
    static void TearDownTestSuite() {
        EXPECT_EQ(daemon->stop(SIGTERM), 0);
        EXPECT_EQ(bridge->stop(SIGTERM), 0);
        delete notSsh;
        delete daemon;
        delete bridge;
        delete sshd;
        fs::remove_all(home);
    }

    // One Host line may name two aliases, and patterns with * or ! name none, so the alias test
    // expects five entries from these five blocks. The two proxy hosts have no HostName of their
    // own, and the quoted user keeps its space.
    static void writeConfig() {
        std::ofstream(config) << "# the test's hosts\n"
                                 "Host sshd box\n"
                                 "  HostName 127.0.0.1\n"
                                 "  Port "
                              << sshd->port()
                              << "\n"
                                 "Host viajump\n"
                                 "  ProxyJump gate..invalid\n"
                                 "Host viacommand\n"
                                 "  ProxyCommand /bin/false\n"
                                 "Host *.example !bad.example\n"
                                 "  User nobody\n"
                                 // A name no resolver is asked about: its empty label fails before any query.
                                 "Host nowhere\n"
                                 "  HostName nowhere..invalid\n"
                                 "  User \"me too\"\n";
    }

    // The bridge and the daemon take their tokens under different header names, so the credentials
    // travel with the port and the tests can loop over both.
    struct Server {
        const char* name;
        int port;
        Headers auth;
    };
    static std::vector<Server> servers() {
        return {{"bridge", bridge->port(), {{"X-Zembu-Bridge-Token", bridge->token()}}},
                {"daemon", daemon->port(), {{"X-Zembu-Hook-Token", daemon->token()}}}};
    }

    // Uses EXPECT because ASSERT cannot stand in a function that returns a value. The content type
    // is checked on refusals too, and parsing with an error code turns a malformed body into a
    // failed check that shows the body instead of an exception.
    static boost::json::value answer(const Server& s, const std::string& target, int wantStatus = 200,
                                     const std::string& method = "GET") {
        HttpResponse r = httpRequest(s.port, method, target, s.auth);
        EXPECT_EQ(r.status, wantStatus) << s.name << " " << target << ": " << r.raw;
        EXPECT_EQ(r.headers["content-type"], "application/json") << r.raw;
        boost::system::error_code ec;
        auto v = boost::json::parse(r.body, ec);
        EXPECT_FALSE(ec) << r.body;
        return v;
    }

    static inline zembu::testing::SshdFixture* sshd = nullptr;
    static inline fs::path home;
    static inline std::string config;
    static inline BridgeProcess* bridge = nullptr;
    static inline HookProcess* daemon = nullptr;
    static inline NotSshServer* notSsh = nullptr;
};

TEST_F(HostLookup, AliasesOfTheUsersSshConfig) {
    // Array order counts in the comparison, so aliases must come in file order; the order of keys
    // in an object does not. A port is a string, and a setting the block does not give is left out
    // rather than sent empty.
    const auto want = boost::json::parse(R"({"aliases":[
        {"name":"sshd","hostName":"127.0.0.1","port":")" + std::to_string(sshd->port()) + R"("},
        {"name":"box","hostName":"127.0.0.1","port":")" + std::to_string(sshd->port()) + R"("},
        {"name":"viajump"},
        {"name":"viacommand"},
        {"name":"nowhere","hostName":"nowhere..invalid","user":"me too"}]})");
    for (const Server& s : servers()) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(answer(s, "/v1/hosts/aliases"), want);
        EXPECT_EQ(answer(s, "/gateway/v1/hosts/aliases"), want);
        EXPECT_EQ(answer(s, "/v1/hosts/aliases", 405, "POST").at("error"), "method not allowed");
    }
    // Without the file there is nothing to list, and no error.
    fs::rename(config, config + ".away");
    // Both servers have been running all along, so an empty list shows that they look at the file
    // when asked and not just at their start.
    for (const Server& s : servers()) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(answer(s, "/v1/hosts/aliases"), boost::json::parse(R"({"aliases":[]})"));
    }
    // Put back for the other tests, which share the file.
    fs::rename(config + ".away", config);
}

TEST_F(HostLookup, ReachWithoutLoggingIn) {
    // ssh's own words for the name that does not resolve.
    SpawnOptions o{.program = "/usr/bin/ssh", .args = {"-F", config, "-o", "BatchMode=yes", "nowhere", "true"}};
    // ssh reports resolver errors on stderr, and their wording differs between systems, so the
    // real text is captured here instead of being written into the table. BatchMode keeps ssh from
    // prompting.
    o.err = StdioMode::merge;
    const ProcessRun ssh = runProcess(o, std::chrono::seconds(20));
    const std::string said(trimSpace(ssh.output));
    // The expected reason is built from this text: dropping its first five characters, "ssh: ",
    // leaves the words the servers are to give.
    ASSERT_TRUE(said.starts_with("ssh: Could not resolve hostname nowhere..invalid: ")) << said;

    const std::string sshdPort = std::to_string(sshd->port());
    const std::string closed = std::to_string(zembu::testing::unusedPort());
    const std::string other = std::to_string(notSsh->port());
    struct Row {
        std::string host;  // as the page writes it in the query
        std::string json;
    };
    const Row rows[] = {
        {"sshd", R"({"state":"reachable"})"},
        {"127.0.0.1:" + sshdPort, R"({"state":"reachable"})"},
        {"me@127.0.0.1:" + sshdPort + "%2324544", R"({"state":"reachable"})"},
        {"127.0.0.1:" + closed,
         R"({"state":"unreachable","reason":"connect to host 127.0.0.1 port )" + closed + R"(: Connection refused"})"},
        {"127.0.0.1:" + other,
         R"({"state":"unreachable","reason":"127.0.0.1 port )" + other + R"( is not an ssh server"})"},
        {"nowhere", R"({"state":"unknown-host","reason":")" + said.substr(5) + R"("})"},
        {"viajump", R"({"state":"unknown","reason":"reached through a proxy"})"},
        {"viacommand", R"({"state":"unknown","reason":"reached through a proxy"})"},
    };
    for (const Server& s : servers()) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(s.name) + " " + r.host);
            EXPECT_EQ(answer(s, "/v1/hosts/reach?host=" + r.host), boost::json::parse(r.json));
        }
        EXPECT_EQ(answer(s, "/gateway/v1/hosts/reach?host=sshd"), boost::json::parse(R"({"state":"reachable"})"));
    }
}

TEST_F(HostLookup, ReachRefusesWhatIsNoSshTarget) {
    struct Row {
        std::string query;
        int status;
        std::string error;
    };
    // Values are reported decoded: a%20b comes back as "a b". ssh would read -oProxyCommand as an
    // option because of its dash. 0 and 99999 lie outside the valid ports 1 to 65535, and x after
    // the # fails where 24544 passed above. Being refused for their form, these hosts need not
    // exist.
    const Row rows[] = {
        {"", 400, "missing ssh host"},
        {"?host=", 400, "missing ssh host"},
        {"?host=-oProxyCommand=touch%20x", 400, "invalid ssh host -oProxyCommand=touch x"},
        {"?host=a%20b", 400, "invalid ssh host a b"},
        {"?host=x;y", 400, "invalid ssh host x;y"},
        {"?host=devbox:0", 400, "invalid ssh host devbox:0"},
        {"?host=devbox:99999", 400, "invalid ssh host devbox:99999"},
        {"?host=devbox%23x", 400, "invalid ssh host devbox#x"},
        {"?host=%5B::1%5D", 400, "invalid ssh host [::1]"},
    };
    for (const Server& s : servers()) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(s.name) + " " + r.query);
            EXPECT_EQ(answer(s, "/v1/hosts/reach" + r.query, r.status).at("error"), boost::json::value(r.error));
        }
        EXPECT_EQ(answer(s, "/v1/hosts/reach?host=sshd", 405, "POST").at("error"), "method not allowed");
    }
}

// A web page, another local user or anyone without the token is refused
// before anything runs, by the bridge and by the daemon.
TEST_F(HostLookup, RefusedWithoutTheTokenOrFromAnotherSite) {
    for (const std::string target : {"/v1/hosts/aliases", "/v1/hosts/reach?host=sshd",
                                     "/gateway/v1/hosts/aliases", "/gateway/v1/hosts/reach?host=sshd"}) {
        SCOPED_TRACE(target);
        struct Attempt {
            int port;
            Headers headers;
            int status;
        };
        // A foreign Origin gets 403 with and without the token, so the daemon judges the Origin
        // before the token. The third row for each server sends the other server's valid token
        // under that server's header name, which counts as none.
        const Attempt attempts[] = {
            {bridge->port(), {}, 401},
            {bridge->port(), {{"X-Zembu-Bridge-Token", std::string(64, 'b')}}, 401},
            {bridge->port(), {{"X-Zembu-Hook-Token", daemon->token()}}, 401},
            {daemon->port(), {}, 401},
            {daemon->port(), {{"X-Zembu-Hook-Token", std::string(64, '0')}}, 401},
            {daemon->port(), {{"X-Zembu-Bridge-Token", bridge->token()}}, 401},
            {daemon->port(), {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, 401},
            {daemon->port(), {{"Origin", "https://evil.example"}}, 403},
            {daemon->port(), {{"Origin", "https://evil.example"}, {"X-Zembu-Hook-Token", daemon->token()}}, 403},
            {daemon->port(), {{"Origin", "null"}, {"X-Zembu-Hook-Token", daemon->token()}}, 403},
        };
        for (const Attempt& a : attempts) {
            HttpResponse r = httpRequest(a.port, "GET", target, a.headers);
            EXPECT_EQ(r.status, a.status) << r.raw;
            // A refusal must not carry the answer along with its status: these are the keys of the
            // two successful answers.
            EXPECT_EQ(r.body.find("aliases"), std::string::npos) << r.raw;
            EXPECT_EQ(r.body.find("state"), std::string::npos) << r.raw;
        }
    }
}

}  // namespace
}  // namespace zembu::hook::testing
