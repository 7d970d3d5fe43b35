// Host registry, control directories and the remote multiplexer questions,
// asked in-process through real ssh relays to the stand-in daemon.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "hostaccess/host_registry.hpp"
#include "hostaccess/remote_daemon.hpp"
#include "hostaccess/ssh_transport.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/files.hpp"
#include "tools/testing/sshd_fixture.hpp"

using namespace zembu;
using namespace zembu::bridge;
using namespace zembu::testing;

TEST(ControlDir, LengthLimits) {
    char tmpl[] = "/tmp/zcd.XXXXXX";
    std::string base = ::mkdtemp(tmpl);  // 15 bytes
    auto pad = [&](std::size_t total) { return base + "/" + std::string(total - base.size() - 1, 'd'); };
    // 49 bytes: created and used for sharing.
    EXPECT_EQ(chooseControlDir(pad(49)), pad(49));
    // 50..58 bytes: created, but too long for ssh's socket path, so sharing is off.
    EXPECT_EQ(chooseControlDir(pad(58)), "");
    EXPECT_TRUE(std::filesystem::is_directory(pad(58)));
    // 59 bytes: not even created.
    EXPECT_EQ(chooseControlDir(pad(59)), "");
    EXPECT_FALSE(std::filesystem::exists(pad(59)));
    struct stat st {};
    ASSERT_EQ(::stat(pad(49).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Writable by others: refused.
    std::string open = base + "/open";
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0777);
    EXPECT_EQ(chooseControlDir(open), "");
    std::filesystem::remove_all(base);
}

TEST(HostRegistry, EntriesPerExactTarget) {
    HostRegistry reg(HostRegistry::Exact{}, "");
    auto a = reg.entry("devbox");
    auto b = reg.entry("devbox:22");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(reg.entry("devbox"), a);
    EXPECT_EQ(a->daemonAddress(), "127.0.0.1:24543");
    EXPECT_EQ(reg.entry("devbox#080")->daemonAddress(), "127.0.0.1:080");
    EXPECT_EQ(reg.entry("-devbox"), nullptr);
    EXPECT_EQ(reg.entry(""), nullptr);
}

namespace {

// A control directory with a master's socket in it (a stale one: nothing
// answers, so asking it to exit fails at once).
struct ControlDirWithSocket {
    ControlDirWithSocket() {
        char tmpl[] = "/tmp/zreg.XXXXXX";
        dir = ::mkdtemp(tmpl);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = dir + "/master";
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~ControlDirWithSocket() {
        ::close(fd);
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    int fd = -1;
};

std::string manyTarget(int i) { return "host" + std::to_string(i) + ".invalid"; }

}  // namespace

TEST(HostRegistry, IdleEntriesAreDroppedAndUsedOnesKept) {
    RegistryLimits limits;
    limits.idleAfter = std::chrono::milliseconds(0);
    HostRegistry reg(HostRegistry::Exact{}, "", limits);
    auto held = reg.entry("kept");
    for (int i = 0; i < 50; ++i) reg.entry(manyTarget(i));
    // Each new entry sweeps the ones nobody holds any more.
    EXPECT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg.entry("kept"), held);
}

TEST(HostRegistry, PastTheCapTheLeastRecentlyUsedIdleEntriesGo) {
    RegistryLimits limits;
    limits.maxEntries = 4;
    HostRegistry reg(HostRegistry::Exact{}, "", limits);
    std::vector<std::shared_ptr<HostEntry>> held;
    for (int i = 0; i < 6; ++i) held.push_back(reg.entry(manyTarget(i)));
    // Entries in use stay, cap or not.
    EXPECT_EQ(reg.size(), 6u);
    const HostEntry* recent = held[5].get();
    held.clear();
    reg.entry(manyTarget(6));
    EXPECT_EQ(reg.size(), 4u);
    EXPECT_EQ(reg.entry(manyTarget(5)).get(), recent);
    EXPECT_EQ(reg.size(), 4u);
    for (int i = 0; i < 600; ++i) reg.entry(manyTarget(100 + i));
    EXPECT_EQ(reg.size(), 4u);
}

TEST(HostRegistry, ManyEntriesCloseWithinTheShutdownBound) {
    ControlDirWithSocket control;
    std::vector<std::shared_ptr<HostEntry>> held;
    {
        HostRegistry reg(HostRegistry::Exact{}, control.dir);
        // Six hundred named, most of them idle again at once.
        for (int i = 0; i < 600; ++i) {
            auto e = reg.entry(manyTarget(i));
            if (i % 6 == 0) held.push_back(e);
        }
        EXPECT_LE(reg.size(), 100u + 64u);
        const auto start = std::chrono::steady_clock::now();
        reg.close(std::chrono::seconds(3));
        // One master after another took over 20 s here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    for (auto& e : held) EXPECT_TRUE(e->closing());
}

namespace {

class RemoteLookups : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd_ = new SshdFixture();
        ::setenv("PATH", sshd_->pathValue().c_str(), 1);
        // As in the bridge: a relay whose ssh already ended fails its write, not the process.
        ::signal(SIGPIPE, SIG_IGN);
    }
    static void TearDownTestSuite() { delete sshd_; }

    // Idle relays keep timers pending, so the loop runs on its own thread
    // and each question waits only for its own answer.
    void SetUp() override {
        thread_ = std::thread([this] { ioc_.run(); });
    }
    void TearDown() override {
        work_.reset();
        ioc_.stop();
        thread_.join();
    }
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(ioc_, std::move(op), boost::asio::use_future).get();
    }
    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        ioc_.get_executor()};
    std::thread thread_;
    static std::string target(const FakeDaemon& d) { return "devbox#" + std::to_string(d.port()); }

    static SshdFixture* sshd_;
};
SshdFixture* RemoteLookups::sshd_ = nullptr;

using zembu::testing::readFile;

}  // namespace

TEST_F(RemoteLookups, MuxBinaryFoundOrIgnored) {
    std::string tmux = findExecutable("tmux");
    ASSERT_FALSE(tmux.empty());
    {
        FakeDaemon d;
        HostRegistry reg(HostRegistry::Exact{}, "");
        auto bin = run(resolveRemoteMuxBinary(reg, target(d), "tmux"));
        EXPECT_EQ(bin.path, tmux);
        EXPECT_EQ(bin.os, "linux");
        // The relay went back to the idle pool for the next question.
        EXPECT_EQ(reg.entry(target(d))->transport().idleCount(), 1u);
        EXPECT_EQ(run(resolveRemoteMuxBinary(reg, target(d), "nothing")).path, "");
        EXPECT_EQ(run(resolveRemoteMuxBinary(reg, "-bad", "tmux")).path, "");
    }
    for (std::string unsafe : {"/usr/bin/tmux;rm -rf ~", "/usr/bin/$(x)", "/a`b`", "/a|b", "/a\tb"}) {
        SCOPED_TRACE(unsafe);
        FakeDaemon d({"FAKE_HOOKD_MUX_PATH=" + unsafe});
        HostRegistry reg(HostRegistry::Exact{}, "");
        EXPECT_EQ(run(resolveRemoteMuxBinary(reg, target(d), "tmux")).path, "");
    }
    // A daemon that is not there: nothing found, no hang.
    HostRegistry reg(HostRegistry::Exact{}, "");
    EXPECT_EQ(run(resolveRemoteMuxBinary(reg, "devbox#" + std::to_string(unusedPort()), "tmux")).path, "");
}

TEST_F(RemoteLookups, HerdrSidebarAnswers) {
    char tmpl[] = "/tmp/zlog.XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    std::string log = tmpl;
    struct Case {
        std::vector<std::string> env;
        std::string session;
        std::string want;
        std::string query;
    };
    const Case cases[] = {
        {{}, "", "", "/v1/herdr/sidebar?mode=hidden"},
        {{}, "work", "", "/v1/herdr/sidebar?mode=hidden&muxSession=work"},
        // A bare '+' would reach the daemon as a space.
        {{}, "a+b=c&d%", "", "/v1/herdr/sidebar?mode=hidden&muxSession=a%2Bb%3Dc%26d%25"},
        {{"FAKE_HOOKD_SIDEBAR_STATUS=404"}, "", "zembu-hook on HOST is too old to change the Herdr sidebar; update it",
         ""},
        {{"FAKE_HOOKD_SIDEBAR_STATUS=500", "FAKE_HOOKD_SIDEBAR_ERROR=herdr config is read-only"}, "",
         "herdr config is read-only", ""},
        {{"FAKE_HOOKD_SIDEBAR_STATUS=500"}, "", "Herdr sidebar update on HOST failed (500)", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::filesystem::resize_file(log, 0);
        auto env = c.env;
        env.push_back("FAKE_HOOKD_LOG=" + log);
        FakeDaemon d(env);
        HostRegistry reg(HostRegistry::Exact{}, "");
        std::string host = target(d);
        std::string want = c.want;
        if (auto p = want.find("HOST"); p != std::string::npos) want.replace(p, 4, host);
        EXPECT_EQ(run(applyRemoteHerdrSidebar(reg, host, "hidden", c.session)), want);
        if (!c.query.empty()) {
            EXPECT_NE(readFile(log).find("POST " + c.query + "\n"), std::string::npos) << readFile(log);
        }
    }
    HostRegistry reg(HostRegistry::Exact{}, "");
    EXPECT_EQ(run(applyRemoteHerdrSidebar(reg, "bad host", "compact", "")), "invalid ssh host bad host");
    std::filesystem::remove(log);
}
