/*
 * Runs the hook daemon against real tmux servers on private sockets and checks the session listing
 * and session creation it offers over HTTP. The fixture starts the servers, the tests send
 * requests, and the JSON answers are compared with the sizes and names given to tmux or with what
 * tmux itself reports. Two tests put a real sshd in between, once with the bridge and once with a
 * second daemon as the relay. Daemons are stopped with SIGTERM at the end and must exit with 0.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "bridge/tests/pty_ws_client.hpp"
#include "common/process_run.hpp"
#include "tools/testing/hook_process.hpp"
#include "tools/testing/private_tmux.hpp"
#include "listing/tmux_servers.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/sshd_fixture.hpp"

namespace zembu::hook::testing {

using zembu::testing::environmentWith;
using zembu::testing::HookProcess;
using zembu::testing::hookProgram;
namespace {

namespace fs = std::filesystem;

// A private TMUX_TMPDIR with tmux servers on their own sockets, named.
class TmuxServers : public ::testing::Test {
protected:
    // A missing tmux fails the test rather than skipping it, and the fatal failure here keeps the
    // test body from running.
    void SetUp() override { ASSERT_FALSE(findExecutable("tmux").empty()) << "tmux is needed"; }

    std::string socket(const std::string& name) { return tmux_.socket(name); }
    std::string folder() { return fs::path(tmux_.socket()).parent_path().string(); }
    const std::string& tmpdir() { return tmux_.tmpdir(); }
    ProcessRun tmux(const std::string& name, std::vector<std::string> args) { return tmux_.run(std::move(args), name); }
    // For set-up commands that must succeed; the tmux output goes into the failure message.
    // ASSERT_EQ needs a function returning void and leaves only this helper, so the calling test
    // continues after a failure.
    void run(const std::string& name, std::vector<std::string> args) {
        auto r = tmux(name, std::move(args));
        ASSERT_EQ(exitCodeOf(r.status), 0) << r.output;
    }

    // GoogleTest builds a new fixture object for each test, so no test sees the servers of
    // another.
    zembu::testing::PrivateTmux tmux_;
};

// Looks an entry up by a string field, so that tests need not rely on the order of sessions or
// windows. The result refers into the list, which must outlive it. A missing entry throws, and
// GoogleTest reports that as a failure of the test.
const boost::json::object& byName(const boost::json::array& list, std::string_view key, std::string_view name) {
    for (const auto& e : list)
        if (e.as_object().at(key).as_string() == name) return e.as_object();
    throw std::runtime_error("missing " + std::string(name));
}

TEST_F(TmuxServers, TwoServersSeveralSessionsAndOneThatDoesNotAnswer) {
    const std::string alpha = "alpha", beta = "beta", gone = "gone";
    run(alpha, {"new-session", "-d", "-s", "work", "-x", "100", "-y", "30", "-n", "edit", "sleep 300"});
    run(alpha, {"split-window", "-t", "work:edit", "-h", "sleep 301"});
    // Index 5 is given outright and must come back in the listing. With -d the new window does not
    // become the current one, so edit stays active and logs does not.
    run(alpha, {"new-window", "-d", "-t", "work:5", "-n", "logs", "sleep 302"});
    run(alpha, {"new-session", "-d", "-s", "play", "-x", "80", "-y", "24", "sleep 303"});
    run(alpha, {"select-pane", "-t", "play", "-T", "my title"});
    run(beta, {"new-session", "-d", "-s", "solo", "-x", "120", "-y", "40", "sleep 304"});
    // A server that died and left its socket behind.
    run(gone, {"new-session", "-d", "-s", "x", "sleep 305"});
    // The server tells its own pid, which has to be asked for while it still runs.
    auto pid = tmux(gone, {"display-message", "-p", "#{pid}"});
    ASSERT_EQ(::kill(std::stoi(pid.output), SIGKILL), 0);
    // Signal 0 sends nothing and only tests whether the process exists. The wait ends after at
    // most 100 pauses of 20 ms, about 2 seconds.
    for (int i = 0; i < 100 && ::kill(std::stoi(pid.output), 0) == 0; ++i) ::usleep(20000);
    // SIGKILL gives the server no chance to remove its socket. The file must still be there, or
    // the dead-server case below would test nothing.
    ASSERT_TRUE(fs::exists(socket(gone)));

    HookProcess hook({"TMUX_TMPDIR=" + tmpdir()});
    auto res = zembu::testing::httpRequest(hook.port(), "GET", "/v1/sessions", hook.auth());
    ASSERT_EQ(res.status, 200) << res.raw;
    const auto v = boost::json::parse(res.body);
    const auto& servers = v.at("servers").as_array();
    // The dead server counts too: it is listed with an error instead of being dropped.
    ASSERT_EQ(servers.size(), 3u) << res.body;
    EXPECT_EQ(servers[0].at("socket").as_string(), socket(alpha));
    EXPECT_EQ(servers[1].at("socket").as_string(), socket(beta));
    EXPECT_EQ(servers[2].at("socket").as_string(), socket(gone));

    const auto& a = servers[0].at("sessions").as_array();
    ASSERT_EQ(a.size(), 2u);
    const auto& work = byName(a, "name", "work");
    const auto& windows = work.at("windows").as_array();
    ASSERT_EQ(windows.size(), 2u);
    const auto& edit = byName(windows, "name", "edit");
    EXPECT_EQ(edit.at("active"), true);
    const auto& panes = edit.at("panes").as_array();
    ASSERT_EQ(panes.size(), 2u);
    int width = 0;
    for (const auto& p : panes) {
        // A left-right split divides only the width, so both panes keep the full 30 rows.
        EXPECT_EQ(p.at("height"), 30);
        EXPECT_EQ(p.at("currentCommand").as_string(), "sleep");
        EXPECT_EQ(p.at("id").as_string().front(), '%');
        EXPECT_GT(p.at("activity").as_int64(), 0);
        // Summing the widths avoids fixing how tmux shares out the columns: 50 and 49 would do as
        // well as 49 and 50.
        width += static_cast<int>(p.at("width").as_int64());
    }
    EXPECT_EQ(width, 99);  // two panes and the border between them
    // Side by side: the second starts one column (the border) after the first.
    EXPECT_EQ(panes[0].at("left"), 0);
    EXPECT_EQ(panes[1].at("left").as_int64(), panes[0].at("width").as_int64() + 1);
    EXPECT_EQ(panes[0].at("top"), 0);
    EXPECT_EQ(panes[1].at("top"), 0);
    // Here tmux itself is the reference, so the listing is compared with the live window and not
    // just with the size asked for. The newline is the one display-message -p prints.
    auto shape = tmux(alpha, {"display-message", "-p", "-t", "work:edit", "#{window_width} #{window_height}"});
    EXPECT_EQ(shape.output, std::to_string(edit.at("width").as_int64()) + " " +
                                std::to_string(edit.at("height").as_int64()) + "\n");
    EXPECT_EQ(edit.at("width"), 100);
    EXPECT_EQ(tmux(alpha, {"display-message", "-p", "-t", "work:edit", "#{window_layout}"}).output,
              std::string(edit.at("layout").as_string()) + "\n");
    // In a tmux layout string, braces enclose panes side by side and square brackets enclose panes
    // stacked on each other.
    EXPECT_NE(edit.at("layout").as_string().find('{'), boost::json::string::npos) << "a left-right split";
    const auto& logs = byName(windows, "name", "logs");
    EXPECT_EQ(logs.at("index"), 5);
    EXPECT_EQ(logs.at("active"), false);
    const auto& play = byName(a, "name", "play");
    const auto& playPane = play.at("windows").as_array()[0].at("panes").as_array()[0];
    EXPECT_EQ(playPane.at("title").as_string(), "my title");
    EXPECT_EQ(playPane.at("width"), 80);
    // The session was created with -d, so no client is attached to it.
    EXPECT_EQ(play.at("attached"), 0);

    const auto& b = servers[1].at("sessions").as_array();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].at("name").as_string(), "solo");
    EXPECT_EQ(b[0].at("windows").as_array()[0].at("panes").as_array()[0].at("width"), 120);

    // A server that does not answer has an error text and no sessions key at all, which tells it
    // apart from one with an empty list.
    EXPECT_FALSE(servers[2].as_object().contains("sessions"));
    EXPECT_FALSE(servers[2].at("error").as_string().empty());
    EXPECT_EQ(hook.stop(SIGTERM), 0);
}

// Having no server is a normal state: the daemon answers 200 with an empty list. The second half
// needs no daemon and calls tmuxSockets directly on a folder whose permissions it changes.
TEST_F(TmuxServers, NoServersAndUntrustedFolders) {
    HookProcess hook({"TMUX_TMPDIR=" + tmpdir()});
    auto res = zembu::testing::httpRequest(hook.port(), "GET", "/v1/sessions", hook.auth());
    ASSERT_EQ(res.status, 200) << res.raw;
    EXPECT_TRUE(boost::json::parse(res.body).at("servers").as_array().empty());
    EXPECT_EQ(hook.stop(SIGTERM), 0);

    run("s", {"new-session", "-d", "-s", "x", "sleep 300"});
    EXPECT_EQ(tmuxSockets(folder()), std::vector<std::string>{socket("s")});
    // Others could have planted sockets in a folder they may write to.
    ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
    // The socket is still in place, so the folder's mode alone makes the list empty.
    EXPECT_TRUE(tmuxSockets(folder()).empty());
    ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(tmuxSockets(tmpdir() + "/missing").empty());
}

// A new session: made on the default server in the home folder, listed at
// once; a taken name, a bad name and a wrong method are refused.
TEST_F(TmuxServers, NewSessionsAreMadeAndListed) {
    const std::string home = tmpdir() + "/home";
    fs::create_directories(home);
    // HOME is a folder of its own, so the new pane's directory shows where the session was
    // started. TMUX names a server elsewhere, as if the daemon had been started inside tmux; the
    // session must still land on the default server.
    HookProcess hook({"TMUX_TMPDIR=" + tmpdir(), "HOME=" + home, "TMUX=/elsewhere,1,0"});
    auto res = zembu::testing::httpRequest(hook.port(), "POST", "/v1/sessions?name=fresh", hook.auth());
    ASSERT_EQ(res.status, 201) << res.raw;
    EXPECT_EQ(boost::json::parse(res.body), boost::json::parse(R"({"name":"fresh"})"));
    // Asking the default server proves two things at once: that the session lives there, and that
    // its pane started in the home folder.
    EXPECT_EQ(tmux("default", {"display-message", "-p", "-t", "fresh", "#{pane_current_path}"}).output, home + "\n");

    res = zembu::testing::httpRequest(hook.port(), "GET", "/v1/sessions", hook.auth());
    ASSERT_EQ(res.status, 200) << res.raw;
    const auto listing = boost::json::parse(res.body);
    const auto& servers = listing.at("servers").as_array();
    ASSERT_EQ(servers.size(), 1u) << res.body;
    EXPECT_EQ(servers[0].at("sessions").as_array()[0].at("name").as_string(), "fresh");

    res = zembu::testing::httpRequest(hook.port(), "POST", "/v1/sessions?name=fresh", hook.auth());
    EXPECT_EQ(res.status, 409) << res.raw;
    EXPECT_NE(res.body.find("duplicate session: fresh"), std::string::npos) << res.body;
    // Decoded, a%3Bb is "a;b" and a%20b is "a b". A leading dash could be read as an option, and a
    // dot separates window and pane in tmux targets.
    for (const std::string bad : {"", "a%3Bb", "-x", "a.b", "a%20b"}) {
        res = zembu::testing::httpRequest(hook.port(), "POST", "/v1/sessions?name=" + bad, hook.auth());
        EXPECT_EQ(res.status, 400) << bad << " " << res.raw;
    }
    // The name belongs to an existing session, so the 405 comes from the method and not from the
    // name.
    res = zembu::testing::httpRequest(hook.port(), "DELETE", "/v1/sessions?name=fresh", hook.auth());
    EXPECT_EQ(res.status, 405) << res.raw;
    EXPECT_EQ(hook.stop(SIGTERM), 0) << hook.stderrText();
}

// The same listing for a host reached through the bridge: the daemon runs
// behind a real sshd and the bridge relays to it with `ssh -W`.
TEST_F(TmuxServers, ListingOfARemoteHostThroughTheBridge) {
    const std::string alpha = "alpha", beta = "beta";
    run(alpha, {"new-session", "-d", "-s", "work", "-x", "100", "-y", "30", "sleep 300"});
    run(alpha, {"new-window", "-d", "-t", "work", "-n", "logs", "sleep 301"});
    run(alpha, {"new-session", "-d", "-s", "play", "sleep 302"});
    run(beta, {"new-session", "-d", "-s", "solo", "-x", "120", "-y", "40", "sleep 303"});

    zembu::testing::SshdFixture sshd;
    HookProcess hook({"TMUX_TMPDIR=" + tmpdir()});
    // mkdtemp replaces the X's in place, so it needs a writable array and not a string literal.
    char tmpl[] = "/tmp/hook-ctl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string controlDir = tmpl;
    zembu::testing::BridgeProcess::Options o;
    // The bridge gets the fixture's environment, so the ssh it runs finds the test's sshd.
    o.env = sshd.environment();
    o.extraArgs = {"--control-dir", controlDir};
    zembu::testing::BridgeProcess bridge(o);

    // %23 is an encoded #; written plainly it would start a URL fragment and not belong to the
    // path. The host segment thus decodes to devbox#<port>, which carries the daemon's port.
    const std::string target = "/hosts/devbox%23" + std::to_string(hook.port()) + "/v1/sessions";
    auto res = zembu::testing::httpRequest(bridge.port(), "GET", target, {{"X-Zembu-Bridge-Token", bridge.token()}});
    ASSERT_EQ(res.status, 200) << res.raw << bridge.stderrText() << hook.stderrText();
    EXPECT_NE(res.headers["content-type"].find("application/json"), std::string::npos) << res.raw;
    const auto v = boost::json::parse(res.body);
    const auto& servers = v.at("servers").as_array();
    ASSERT_EQ(servers.size(), 2u) << res.body;
    EXPECT_EQ(servers[0].at("socket").as_string(), socket(alpha));
    EXPECT_EQ(servers[1].at("socket").as_string(), socket(beta));
    const auto& a = servers[0].at("sessions").as_array();
    ASSERT_EQ(a.size(), 2u) << res.body;
    EXPECT_EQ(byName(a, "name", "work").at("windows").as_array().size(), 2u);
    EXPECT_EQ(byName(a, "name", "play").at("windows").as_array().size(), 1u);
    const auto& solo = servers[1].at("sessions").as_array()[0];
    EXPECT_EQ(solo.at("name").as_string(), "solo");
    const auto& pane = solo.at("windows").as_array()[0].at("panes").as_array()[0];
    EXPECT_EQ(pane.at("width"), 120);
    EXPECT_EQ(pane.at("height"), 40);
    EXPECT_EQ(pane.at("currentCommand").as_string(), "sleep");
    // It went through ssh, not straight to the port.
    std::ifstream sshLog(sshd.dir() + "/ssh.log");
    // One line in the log is enough to show that ssh was run; its content is not checked.
    std::string sshRun;
    EXPECT_TRUE(std::getline(sshLog, sshRun)) << "ssh was not run";

    // A daemon that is not there answers 502 through the bridge, which serves on.
    const std::string absent = "/hosts/devbox%23" + std::to_string(zembu::testing::unusedPort()) + "/v1/sessions";
    auto gone = zembu::testing::httpRequest(bridge.port(), "GET", absent, {{"X-Zembu-Bridge-Token", bridge.token()}});
    EXPECT_EQ(gone.status, 502) << gone.raw;
    // The same request as before the failure must succeed again, so one unreachable daemon leaves
    // the bridge usable for others.
    res = zembu::testing::httpRequest(bridge.port(), "GET", target, {{"X-Zembu-Bridge-Token", bridge.token()}});
    EXPECT_EQ(res.status, 200) << res.raw;

    EXPECT_EQ(bridge.stop(SIGTERM), 0) << bridge.stderrText();
    EXPECT_EQ(hook.stop(SIGTERM), 0) << hook.stderrText();
    // The folder is removed only after the bridge that was given it has stopped.
    fs::remove_all(controlDir);
}

// The embedded server asks the daemon first for remote hosts too, as the
// page wrote the path ("/gateway/..."): the daemon answers them as the
// bridge would, through ssh of its own, here to a second daemon behind the
// test's sshd.
TEST_F(TmuxServers, RemoteHostsThroughThisDaemonAsThroughTheBridge) {
    run("default", {"new-session", "-d", "-s", "work", "sleep 300"});
    zembu::testing::SshdFixture sshd;
    // The remote daemon's herdr is a script, so a terminal through ssh shows
    // what it runs.
    const std::string pane = tmpdir() + "/pane";
    // The script prints a marker, echoes one line back and ends. That lets the test check output,
    // input and the end of the terminal in turn.
    std::ofstream(pane) << "#!/bin/sh\necho remote-ready; read line; echo got-$line\n";
    ASSERT_EQ(::chmod(pane.c_str(), 0755), 0);
    // The tmux folder and the script are handed to this daemon; the local one gets the ssh
    // settings instead. An answer that shows the work session therefore points to the remote side.
    HookProcess remote({"TMUX_TMPDIR=" + tmpdir(), "ZEMBU_HERDR_PATH=" + pane});
    char tmpl[] = "/tmp/hook-rt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string runtimeDir = tmpl;
    std::vector<std::string> env = sshd.environment();
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    auto local = std::make_unique<HookProcess>(env);
    const std::string host = "devbox%23" + std::to_string(remote.port());
    // As the embedded server presents the page's requests.
    const std::vector<std::pair<std::string, std::string>> presented = {
        {"Host", "127.0.0.1:" + std::to_string(local->port())}, local->auth().front()};

    auto res = zembu::testing::httpRequest(local->port(), "GET", "/gateway/hosts/" + host + "/v1/sessions", presented);
    ASSERT_EQ(res.status, 200) << res.raw << local->stderrText();
    const auto v = boost::json::parse(res.body);
    ASSERT_EQ(v.at("servers").as_array().size(), 1u) << res.body;
    EXPECT_EQ(v.at("servers").as_array()[0].at("sessions").as_array()[0].at("name").as_string(), "work");
    std::ifstream sshLog(sshd.dir() + "/ssh.log");
    std::string sshRun;
    EXPECT_TRUE(std::getline(sshLog, sshRun)) << "ssh was not run";

    res = zembu::testing::httpRequest(local->port(), "GET", "/gateway/v1/hosts/forwards", presented);
    EXPECT_EQ(res.status, 200) << res.raw;
    EXPECT_TRUE(boost::json::parse(res.body).as_object().contains("forwards")) << res.body;

    {
        // The inner scope destroys the client before the daemons are stopped. The last argument is
        // the Host value, the same loopback address and port as in the plain requests.
        bridge::PtyWsClient c(local->port(), local->token(), "/gateway/v1/pty?host=" + host + "&mux=herdr",
                              "127.0.0.1:" + std::to_string(local->port()));
        ASSERT_TRUE(c.isOpen()) << c.httpStatus() << local->stderrText();
        ASSERT_TRUE(c.waitOutput("remote-ready")) << c.output();
        // A carriage return is what the Enter key sends; the terminal turns it into the newline
        // that the script's read waits for.
        c.input("abc\r");
        EXPECT_TRUE(c.waitOutput("got-abc")) << c.output();
        ASSERT_TRUE(c.waitFor([&] { return c.ended(); }, std::chrono::seconds(30)));
        // The script exits after one line, and 1000 is the WebSocket code for a normal close.
        EXPECT_EQ(c.closeCode(), 1000);
    }
    // Its own folder for the shared connections, not the bridge's.
    EXPECT_TRUE(fs::is_directory(runtimeDir + "/zembu-hook-ssh"));
    EXPECT_FALSE(fs::exists(runtimeDir + "/zembu-ssh"));

    EXPECT_EQ(local->stop(SIGTERM), 0) << local->stderrText();
    EXPECT_EQ(remote.stop(SIGTERM), 0) << remote.stderrText();
    fs::remove_all(runtimeDir);
}

}  // namespace
}  // namespace zembu::hook::testing
