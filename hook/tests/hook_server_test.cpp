/*
 * Starts the daemon as a process of its own and checks from outside whom it answers, by raw HTTP
 * on loopback and by exit status. Requests are put together as text, so a test can leave out Host
 * or pair the daemon's own Host with a foreign Origin. The refusals come in layers: a foreign Host
 * or Origin gets 403 even with a valid token, a missing token gets 401 on the tested routes other
 * than the version, and after that path, method and query decide. Tests that keep a daemon running
 * stop it by signal at the end and expect exit status 0.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common/hook_token.hpp"
#include "common/process.hpp"
#include "common/process_run.hpp"
#include "tools/testing/hook_process.hpp"
#include "tools/testing/bridge_process.hpp"

namespace zembu::hook::testing {

using zembu::testing::environmentWith;
using zembu::testing::HookProcess;
using zembu::testing::hookProgram;
using zembu::testing::hookTokenPathIn;
namespace {

using zembu::testing::parseResponse;
using zembu::testing::rawExchange;

// An entry of headers may hold several lines, as the upgrade below does. If one starts with
// "Connection:" the request ends with the blank line alone; otherwise "Connection: close" is
// added, so that the server ends the exchange.
zembu::testing::HttpResponse get(int port, const std::string& target,
                                 const std::vector<std::string>& headers, const std::string& method = "GET") {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (method == "POST") req += "Content-Length: 0\r\n";
    bool connection = false;
    for (const auto& h : headers) connection = connection || h.starts_with("Connection:");
    req += connection ? "\r\n" : "Connection: close\r\n\r\n";
    return parseResponse(rawExchange(port, req));
}

std::string ownHost(int port) { return "Host: 127.0.0.1:" + std::to_string(port); }

TEST(HookServer, VersionForItsOwnAddresses) {
    HookProcess hook;
    const std::string p = std::to_string(hook.port());
    const std::vector<std::vector<std::string>> allowed = {
        {ownHost(hook.port())},
        {"Host: localhost:" + p, "Origin: http://localhost:" + p},
    };
    for (const auto& headers : allowed) {
        SCOPED_TRACE(headers[0]);
        auto res = get(hook.port(), "/v1/version", headers);
        ASSERT_EQ(res.status, 200) << res.raw;
        EXPECT_EQ(res.headers["content-type"], "application/json");
        EXPECT_EQ(boost::json::parse(res.body).at("version").as_string(), ZEMBU_HOOK_VERSION);
    }
    EXPECT_EQ(hook.stop(SIGTERM), 0);
}

TEST(HookServer, RefusesForeignHostsAndOrigins) {
    HookProcess hook;
    const std::string p = std::to_string(hook.port());
    const std::string upgrade = "Connection: Upgrade, close\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
    // Host and Origin agreeing with each other is not enough: the pair on port 24544 is refused
    // because neither names the port the daemon listens on.
    const std::vector<std::vector<std::string>> refused = {
        {"Host: evil.example:" + p},
        {"Host: evil.example:24543"},
        {"Host: 127.0.0.1:" + p, "Origin: http://evil.example"},
        {"Host: 127.0.0.1:" + p, "Origin: null"},
        {"Host: 127.0.0.1:" + p, "Origin: http://evil.example", upgrade},
        {"Host: evil.example:" + p, "Origin: http://127.0.0.1:" + p, upgrade},
        // what a forward to local port 24544 serves is a page like any other
        {"Host: 127.0.0.1:24544", "Origin: http://127.0.0.1:24544"},
        {"Host: 127.0.0.1:" + p, "Origin: http://127.0.0.1:24544", upgrade},
        {},  // no Host at all
    };
    for (auto headers : refused) {
        SCOPED_TRACE(headers.empty() ? "<none>" : headers.back());
        // With a valid token added, a 403 can come from Host or Origin alone. The copy taken by
        // the loop keeps the table unchanged.
        headers.push_back(hook.tokenHeader());
        // An unknown path gets 403 rather than 404, so the check runs before routing, and the
        // version, which needs no token, is covered too.
        for (const std::string target : {"/v1/version", "/v1/sessions", "/v1/mux/binary?mux=tmux", "/v1/agents",
                                         "/v1/agents/stream", "/nowhere"}) {
            auto res = get(hook.port(), target, headers);
            EXPECT_EQ(res.status, 403) << target << "\n" << res.raw;
            EXPECT_TRUE(boost::json::parse(res.body).as_object().contains("error"));
        }
        for (const std::string target : {"/v1/agents/events", "/v1/agents/forget?id=x"}) {
            auto res = get(hook.port(), target, headers, "POST");
            EXPECT_EQ(res.status, 403) << target << "\n" << res.raw;
        }
    }
    // Only a local program can leave Origin out of an upgrade, and it could
    // connect here anyway: not refused.
    auto res = get(hook.port(), "/v1/version", {ownHost(hook.port()), upgrade});
    EXPECT_EQ(res.status, 200) << res.raw;
    EXPECT_EQ(hook.stop(SIGINT), 0);
}

TEST(HookServer, MultiplexerRoutesAndUnknownPaths) {
    const std::string tmux = findExecutable("tmux");
    ASSERT_FALSE(tmux.empty()) << "tmux is needed";
    const std::string home = ::testing::TempDir() + "hook-home-" + std::to_string(::getpid());
    std::filesystem::create_directories(home);
    // PATH is cut down to the directory of tmux and the herdr variables are emptied, so that a
    // herdr installed elsewhere on the machine does not turn the 422 rows into successes.
    HookProcess hook({"HOME=" + home, "PATH=" + std::filesystem::path(tmux).parent_path().string(),
                      "ZEMBU_HERDR_PATH=", "HERDR_INSTALL_DIR=", "HERDR_HOME="});
    const std::string host = ownHost(hook.port());
    const std::string token = hook.tokenHeader();

    auto res = get(hook.port(), "/v1/mux/binary?mux=tmux", {host, token});
    ASSERT_EQ(res.status, 200) << res.raw;
    auto v = boost::json::parse(res.body);
    EXPECT_EQ(v.at("os").as_string(), "linux");
    EXPECT_EQ(std::string(v.at("path").as_string()), std::filesystem::canonical(tmux).string());

    struct Row {
        std::string method, target;
        int want;
    };
    // 400 is for a value that is refused, 422 for a sound request this environment cannot meet.
    // mode=wide gets 400 though herdr is absent, so the mode is checked before herdr is looked
    // for.
    const Row rows[] = {
        {"GET", "/v1/mux/binary?mux=herdr", 422},  // not installed in this environment
        {"GET", "/v1/mux/binary?mux=screen", 400},
        {"POST", "/v1/mux/binary?mux=tmux", 405},
        {"POST", "/v1/herdr/sidebar?mode=wide", 400},
        {"POST", "/v1/herdr/sidebar?mode=hidden&muxSession=a;b", 400},
        {"POST", "/v1/herdr/sidebar?mode=hidden", 422},
        {"GET", "/v1/herdr/sidebar?mode=hidden", 405},
        {"POST", "/v1/version", 405},
        {"GET", "/v1/nowhere", 404},
        {"GET", "/", 404},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.method + " " + r.target);
        res = get(hook.port(), r.target, {host, token}, r.method);
        EXPECT_EQ(res.status, r.want) << res.raw;
        EXPECT_TRUE(boost::json::parse(res.body).as_object().contains("error"));
    }
    EXPECT_EQ(hook.stop(SIGTERM), 0);
    std::filesystem::remove_all(home);
}

// A page of another site, a navigation to the daemon and another local user
// have no token: every route but the version refuses them before acting.
TEST(HookServer, ActsOnlyForWhoHoldsItsToken) {
    const std::string home = ::testing::TempDir() + "hook-token-home-" + std::to_string(::getpid());
    // Mode 0755, set next, lets other users through the home directory whatever the umask, so the
    // read attempt near the end is not stopped here already.
    std::filesystem::create_directories(home);
    ::chmod(home.c_str(), 0755);
    HookProcess hook({"HOME=" + home, "XDG_DATA_HOME="});
    const std::string host = ownHost(hook.port());
    const std::string token = hook.token();
    ASSERT_EQ(token.size(), 64u);
    // As long as a real token, so its length gives no ground to refuse it.
    const std::string wrong = std::string(hookTokenHeader) + ": " + std::string(64, '0');
    struct Row {
        std::string method, target;
    };
    // The unknown path and the DELETE expect 401 as well, so a caller without the token cannot
    // tell from these statuses which paths and methods exist.
    const Row acting[] = {
        {"POST", "/v1/sessions?name=planted"},
        {"GET", "/v1/sessions"},
        {"GET", "/v1/pty?mux=tmux&muxSession=x"},
        {"GET", "/v1/pty?host=devbox&mux=herdr&hideSidebar=true"},
        {"POST", "/v1/herdr/sidebar?mode=hidden"},
        {"GET", "/v1/mux/binary?mux=tmux"},
        {"GET", "/hosts/devbox%2324544/index.html"},
        {"GET", "/gateway/hosts/devbox/v1/sessions"},
        {"POST", "/v1/hosts/forward"},
        {"GET", "/v1/hosts/forwards"},
        {"GET", "/v1/hosts/aliases"},
        {"GET", "/v1/hosts/reach?host=devbox"},
        {"POST", "/v1/hosts/daemon/start?host=devbox"},
        {"POST", "/v1/hosts/daemon/install?host=devbox&consent=yes"},
        {"POST", "/gateway/v1/hosts/daemon/install?host=devbox&consent=yes"},
        {"GET", "/v1/prompts"},
        {"POST", "/v1/agents/events"},
        {"GET", "/v1/agents"},
        {"GET", "/v1/agents/stream"},
        {"GET", "/gateway/v1/agents/stream"},
        {"DELETE", "/v1/agents/forget?id=x"},
        {"POST", "/v1/agents/forget?id=x"},
        {"GET", "/nowhere"},
    };
    for (const auto& r : acting) {
        SCOPED_TRACE(r.method + " " + r.target);
        // Five requests per route, 115 in all: no token, a wrong one, the right one short of its
        // last character, a browser navigation, and the right token under the bridge's header name
        // with the daemon's own Origin.
        for (const auto& headers : std::vector<std::vector<std::string>>{
                 {host},
                 {host, wrong},
                 {host, std::string(hookTokenHeader) + ": " + token.substr(0, 63)},
                 {host, "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
                 {host, "Origin: http://127.0.0.1:" + std::to_string(hook.port()), "X-Zembu-Bridge-Token: " + token}}) {
            auto res = get(hook.port(), r.target, headers, r.method);
            EXPECT_EQ(res.status, 401) << res.raw;
            EXPECT_EQ(boost::json::parse(res.body).at("error").as_string(), "missing or wrong daemon token");
        }
    }
    // Nothing was made on the way.
    auto listed = get(hook.port(), "/v1/sessions", {host, hook.tokenHeader()});
    // The first row above asked for a session of this name.
    EXPECT_EQ(listed.raw.find("planted"), std::string::npos) << listed.raw;

    // The version stays open, and proves the token to whoever sends a nonce.
    const std::string nonce(40, 'c');
    auto res = get(hook.port(), "/v1/version", {host, std::string(hookChallengeHeader) + ": " + nonce});
    ASSERT_EQ(res.status, 200) << res.raw;
    // Computed here from the token and nonce the daemon also has, so a client can recognise the
    // daemon without sending it the token.
    EXPECT_EQ(res.headers["x-zembu-hook-proof"], hookProof(token, nonce));
    // A nonce that is not hexadecimal gets no proof.
    res = get(hook.port(), "/v1/version", {host, std::string(hookChallengeHeader) + ": not hex"});
    EXPECT_EQ(res.headers.count("x-zembu-hook-proof"), 0u) << res.raw;

    // The token file is this user's alone: another user cannot read it.
    const std::string path = hookTokenPathIn({"HOME=" + home});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Changing to another user needs root; without it the mode check above stands alone.
    if (::geteuid() == 0) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // The group goes first, because after setuid the process may no longer change it.
            // _exit keeps the child from running the parent's destructors and exit handlers.
            // Status 2 means the user could not be changed, 1 that the open did not fail with
            // EACCES.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(hook.stop(SIGTERM), 0);
    std::filesystem::remove_all(home);
}

TEST(HookServer, ListensOnLoopbackOnly) {
    struct Row {
        std::vector<std::string> args;
        int want;
        std::string says;
    };
    // The text is matched as well as the status, since status 2 does not tell the causes apart: an
    // unknown command ends with it too.
    const Row rows[] = {
        {{"serve", "--listen", "0.0.0.0:0"}, 2, "refusing to listen on 0.0.0.0"},
        {{"serve", "--listen", "[::]:0"}, 2, "refusing to listen on ::"},
        {{"serve", "--listen", "192.0.2.1:0"}, 2, "refusing to listen on 192.0.2.1"},
        {{"serve", "--listen", "evil.example:0"}, 2, "not an IP address"},
        {{"serve", "--port", "70000"}, 2, "invalid port"},
        {{"sing"}, 2, "unknown command"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.back());
        SpawnOptions so;
        so.program = hookProgram();
        so.args = r.args;
        so.err = StdioMode::merge;
        // A daemon that accepted the address would go on serving; the limit turns that into a
        // failed check instead of a hang.
        const ProcessRun run = runProcess(so, std::chrono::seconds(10));
        ASSERT_FALSE(run.startError);
        ASSERT_FALSE(run.timedOut);
        // WEXITSTATUS has a meaning only after a normal exit.
        ASSERT_TRUE(WIFEXITED(run.status)) << "ended by a signal";
        EXPECT_EQ(WEXITSTATUS(run.status), r.want);
        EXPECT_NE(run.output.find(r.says), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace zembu::hook::testing
