// Session names that a shell would read as syntax, sent through the real
// bridge, ssh and sshd: the remote program gets each one as a single word.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <filesystem>
#include <fstream>

#include "bridge/tests/pty_ws_client.hpp"
#include "tools/testing/bridge_process.hpp"
#include "tools/testing/sshd_fixture.hpp"

namespace zembu::bridge {
namespace {

using namespace std::chrono_literals;
using zembu::testing::BridgeProcess;
using zembu::testing::FakeDaemon;
using zembu::testing::SshdFixture;

TEST(PtyRemoteCommand, HostileSessionNamesReachTheMultiplexerAsOneWord) {
    SshdFixture sshd;
    // Stands in for the remote multiplexer: prints its arguments between
    // markers, run from a folder that a stray redirection would write into.
    std::string scripts = sshd.dir() + "/scripts";
    std::filesystem::create_directories(scripts + "/cwd");
    std::ofstream(scripts + "/record") << "#!/bin/sh\ncd " << scripts << "/cwd\nprintf '<%s>' \"$@\"\nprintf 'END\\n'\n";
    std::filesystem::permissions(scripts + "/record", std::filesystem::perms::owner_all);
    FakeDaemon daemon({"FAKE_HOOKD_MUX_PATH=" + scripts + "/record"});
    BridgeProcess::Options o;
    o.env = sshd.environment();
    o.extraArgs = {"--control-dir", sshd.dir()};
    BridgeProcess bridge(o);
    const std::string pwned = "/tmp/zq-pwned-" + std::to_string(::getpid());

    const std::string names[] = {"x>" + pwned, "(touch,made)", "it's", "a\\b", "*",   "[ab]",  "{a,b}", "~",
                                 "!1",         "=ls",          "\"q\"", "a<b",  "a\\", "\\'x", "a\\'b"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        std::string target = "/v1/pty?host=devbox%23" + std::to_string(daemon.port()) +
                             "&mux=tmux&muxSession=" + boost::urls::encode(name, boost::urls::unreserved_chars);
        PtyWsClient c(bridge.port(), bridge.token(), target);
        ASSERT_TRUE(c.isOpen()) << c.httpStatus();
        ASSERT_TRUE(c.waitFor([&] { return c.ended(); }, 60s)) << c.output();
        EXPECT_NE(c.output().find("<attach><-t><" + name + ">END"), std::string::npos) << c.output();
        EXPECT_EQ(c.closeCode(), 1000);
    }
    EXPECT_FALSE(std::filesystem::exists(pwned));
    EXPECT_TRUE(std::filesystem::is_empty(scripts + "/cwd"));
    EXPECT_EQ(bridge.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace zembu::bridge
