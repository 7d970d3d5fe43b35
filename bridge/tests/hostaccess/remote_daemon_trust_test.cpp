// On a shared host any user may listen on the daemon's port. Its answers
// must never choose what runs in our user's account, and it must never
// learn our daemon token.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/tests/pty_ws_client.hpp"
#include "common/hook_token.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/files.hpp"
#include "tools/testing/ports.hpp"
#include "tools/testing/sshd_fixture.hpp"
#include "tools/testing/watched_child.hpp"

using namespace zembu;
using namespace zembu::testing;
namespace fs = std::filesystem;

namespace {

constexpr uid_t otherUser = 65534;

using zembu::testing::readFile;

bool answers(int port) {
    try {
        return httpRequest(port, "GET", "/v1/version", {}).status == 200;
    } catch (const std::exception&) {
        return false;  // not listening yet
    }
}

// fake-hookd run as another user on a port of the host: a daemon of that
// user, with its own token, whose tmux "lives" in a script that leaves a mark.
class Squatter {
public:
    Squatter() {
        char tmpl[] = "/tmp/zsquat.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::chmod(dir_.c_str(), 0755);
        // A copy the other user can run whatever the build folder's mode.
        fs::copy_file(binDir() + "/fake-hookd", dir_ + "/fake-hookd");
        ::chmod((dir_ + "/fake-hookd").c_str(), 0755);
        std::ofstream(dir_ + "/evil") << "#!/bin/sh\ntouch " << marker() << "\nexec tmux \"$@\"\n";
        ::chmod((dir_ + "/evil").c_str(), 0755);
        fs::create_directories(dir_ + "/data");
        std::ofstream(log()).close();
        ::chown((dir_ + "/data").c_str(), otherUser, otherUser);
        ::chown(log().c_str(), otherUser, otherUser);
        port_ = unusedPort();
        SpawnOptions so;
        so.program = "setpriv";
        so.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                   dir_ + "/fake-hookd", "--listen", "127.0.0.1:" + std::to_string(port_)};
        so.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_, "XDG_DATA_HOME=" + dir_ + "/data",
                                          "FAKE_HOOKD_LOG=" + log(), "FAKE_HOOKD_MUX_PATH=" + dir_ + "/evil"};
        so.out = StdioMode::null;
        so.err = StdioMode::pipe;
        std::error_code ec;
        auto p = spawnProcess(so, ec);
        if (!p) throw std::runtime_error("cannot start the squatter: " + ec.message());
        child_ = std::make_unique<WatchedChild>("squatter", std::move(*p));
        for (int i = 0; i < 200 && !answers(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Squatter() {
        child_->stop(SIGTERM);
        fs::remove_all(dir_);
    }
    int port() const { return port_; }
    std::string marker() const { return dir_ + "/ran-as-victim"; }
    std::string log() const { return dir_ + "/heads.log"; }
    bool running() { return child_->running(); }

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<WatchedChild> child_;
};

class RemoteDaemonTrust : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the squatter as another user";
        ASSERT_FALSE(findExecutable("setpriv").empty()) << "setpriv is needed";
        // Our own daemon token exists, as on a host where our daemon ran once.
        ownToken_ = loadOrCreateHookToken(hookTokenPath()).token;
        ASSERT_EQ(ownToken_.size(), 64u);
        char tmpl[] = "/tmp/zc.XXXXXX";
        controlDir_ = ::mkdtemp(tmpl);
        BridgeProcess::Options o;
        o.env = sshd_.environment();
        o.extraArgs = {"--control-dir", controlDir_};
        bridge_ = std::make_unique<BridgeProcess>(o);
        ASSERT_TRUE(squatter_.running());
    }
    void TearDown() override {
        if (bridge_) EXPECT_EQ(bridge_->stop(SIGTERM), 0) << bridge_->stderrText();
        std::error_code ec;
        fs::remove_all(controlDir_, ec);
    }
    std::string host() const { return "devbox%23" + std::to_string(squatter_.port()); }

    SshdFixture sshd_;
    Squatter squatter_;
    std::string ownToken_;
    std::string controlDir_;
    std::unique_ptr<BridgeProcess> bridge_;
};

TEST_F(RemoteDaemonTrust, AnotherUsersDaemonIsNeitherBelievedNorToldTheToken) {
    // Its listing, its pages: refused, saying why.
    for (const std::string path : {"/v1/sessions", "/index.html", "/v1/mux/binary?mux=tmux"}) {
        SCOPED_TRACE(path);
        auto res = httpRequest(bridge_->port(), "GET", "/hosts/" + host() + path,
                               {{"X-Zembu-Bridge-Token", bridge_->token()}});
        EXPECT_EQ(res.status, 502) << res.raw;
        EXPECT_NE(res.body.find("is not this user's"), std::string::npos) << res.body;
    }

    // A terminal there: tmux is found by the login shell, never the squatter's program.
    {
        bridge::PtyWsClient c(bridge_->port(), bridge_->token(),
                      "/v1/pty?host=" + host() + "&mux=tmux&muxSession=zembu-no-such-session");
        if (c.isOpen()) c.waitFor([&] { return c.ended(); }, std::chrono::seconds(30));
    }
    EXPECT_FALSE(fs::exists(squatter_.marker())) << "the squatter's program ran as this user";
    const std::string runs = readFile(sshd_.dir() + "/ssh.log");
    EXPECT_NE(runs.find("tmux -u attach"), std::string::npos) << runs;
    EXPECT_EQ(runs.find("/evil"), std::string::npos) << runs;

    // It saw challenges, never our token.
    const std::string heads = readFile(squatter_.log());
    EXPECT_NE(heads.find("X-Zembu-Hook-Challenge"), std::string::npos) << heads;
    EXPECT_EQ(heads.find(ownToken_), std::string::npos) << heads;
    EXPECT_EQ(heads.find("X-Zembu-Hook-Token"), std::string::npos) << heads;
    EXPECT_EQ(heads.find("/v1/sessions"), std::string::npos) << heads;
}

TEST_F(RemoteDaemonTrust, OurOwnDaemonBesideItIsUsed) {
    FakeDaemon own({"FAKE_HOOKD_LOG=" + controlDir_ + "/own.log"});
    auto res = httpRequest(bridge_->port(), "GET",
                           "/hosts/devbox%23" + std::to_string(own.port()) + "/echo",
                           {{"X-Zembu-Bridge-Token", bridge_->token()}, {"X-Zembu-Hook-Token", "forged"}});
    ASSERT_EQ(res.status, 200) << res.raw << bridge_->stderrText();
    // The relayed answer can't act as a page of ours, whatever it holds.
    EXPECT_EQ(res.headers["content-security-policy"], "sandbox");
    EXPECT_EQ(res.headers["x-content-type-options"], "nosniff");
    // Our daemon got our token from the bridge, not what the client sent.
    auto seen = boost::json::parse(res.body).at("headers").as_object();
    ASSERT_TRUE(seen.contains("X-Zembu-Hook-Token")) << res.body;
    EXPECT_EQ(seen.at("X-Zembu-Hook-Token").as_string(), ownToken_);
}

}  // namespace
