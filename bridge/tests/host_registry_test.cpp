// Host registry, control directories and the remote multiplexer questions,
// asked in-process through real ssh relays to the stand-in daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "hostaccess/host_registry.hpp"
#include "hostaccess/remote_daemon.hpp"
#include "hostaccess/ssh_transport.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/sshd_fixture.hpp"

using namespace zembu;
using namespace zembu::bridge;
using namespace zembu::testing;

// chooseControlDir answers with the path when sharing can use it and with "" when it cannot. An
// empty answer does not tell whether the directory was made, so the file system is checked
// separately.
TEST(ControlDir, LengthLimits) {
    char tmpl[] = "/tmp/zcd.XXXXXX";
    std::string base = ::mkdtemp(tmpl);  // 15 bytes
    // Builds a path of exactly `total` bytes: for 49, the 15-byte base, a slash and 33 d's. The
    // subtraction is unsigned, so `total` must be at least 16.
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
    // The mask drops the file type bits. Only the owner may enter, because whoever reaches a
    // master's socket can use its connection.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Writable by others: refused.
    std::string open = base + "/open";
    // The mode is set by a separate chmod because the umask trims the one a new directory gets.
    // With umask 022 it would be 0755, and the refusal would not be tested.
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
    // Entries are keyed by the text of the target. "devbox" and "devbox:22" stay apart even though
    // 22 is ssh's usual port.
    EXPECT_NE(a, b);
    EXPECT_EQ(reg.entry("devbox"), a);
    // Without a '#' part the daemon port is 24543. A given port is kept as written, so "080" does
    // not turn into "80".
    EXPECT_EQ(a->gateway(), "127.0.0.1:24543");
    EXPECT_EQ(reg.entry("devbox#080")->gateway(), "127.0.0.1:080");
    EXPECT_EQ(reg.entry("-devbox"), nullptr);
    EXPECT_EQ(reg.entry(""), nullptr);
}

namespace {

class RemoteLookups : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The relays are children of this test process, so ssh is looked up through its own PATH.
        sshd_ = new SshdFixture();
        ::setenv("PATH", sshd_->pathValue().c_str(), 1);
    }
    static void TearDownTestSuite() { delete sshd_; }

    // Idle relays keep timers pending, so the loop runs on its own thread
    // and each question waits only for its own answer.
    void SetUp() override {
        thread_ = std::thread([this] { ioc_.run(); });
    }
    void TearDown() override {
        // Dropping the guard is not enough, since pending relay timers would keep run() busy;
        // stop() ends it regardless. The join must come before the members are destroyed, because
        // destroying a joinable std::thread terminates the program.
        work_.reset();
        ioc_.stop();
        thread_.join();
    }
    // Starts the coroutine on the loop's thread and blocks the test thread until it finishes; an
    // exception inside it is rethrown by get(). Calling this from the loop's own thread would wait
    // forever.
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(ioc_, std::move(op), boost::asio::use_future).get();
    }
    boost::asio::io_context ioc_;
    // Keeps run() from returning while there is no work yet, before the first question is posted.
    // It is built from ioc_ and so must be declared after it.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        ioc_.get_executor()};
    std::thread thread_;
    static std::string target(const FakeDaemon& d) { return "devbox#" + std::to_string(d.port()); }

    static SshdFixture* sshd_;
};
SshdFixture* RemoteLookups::sshd_ = nullptr;

std::string readFile(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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
    // Each path holds a character that a shell treats as syntax or as a separator. The daemon is
    // told to report it, and the lookup must then answer as if nothing had been found.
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
    // `env` configures the daemon and `want` is the expected error text, empty on success. `query`
    // is the request line to look for in the daemon's log, and an empty one skips that check.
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
        // Empties the log so that a line from an earlier case cannot satisfy this one. resize_file
        // needs an existing file, which mkstemp made.
        std::filesystem::resize_file(log, 0);
        auto env = c.env;
        env.push_back("FAKE_HOOKD_LOG=" + log);
        FakeDaemon d(env);
        HostRegistry reg(HostRegistry::Exact{}, "");
        std::string host = target(d);
        std::string want = c.want;
        // The daemon's port is known only now, so HOST in the expected text becomes something like
        // "devbox#40123".
        if (auto p = want.find("HOST"); p != std::string::npos) want.replace(p, 4, host);
        EXPECT_EQ(run(applyRemoteHerdrSidebar(reg, host, "hidden", c.session)), want);
        if (!c.query.empty()) {
            // The line feed pins the end of the request. Without it, the first case would also
            // accept "mode=hidden" followed by "&muxSession=...".
            EXPECT_NE(readFile(log).find("POST " + c.query + "\n"), std::string::npos) << readFile(log);
        }
    }
    HostRegistry reg(HostRegistry::Exact{}, "");
    EXPECT_EQ(run(applyRemoteHerdrSidebar(reg, "bad host", "compact", "")), "invalid ssh host bad host");
    std::filesystem::remove(log);
}
