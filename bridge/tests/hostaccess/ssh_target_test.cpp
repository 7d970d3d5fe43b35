#include <gtest/gtest.h>

#include "hostaccess/tmux_socket_path.hpp"
#include "hostaccess/ssh_target.hpp"

using namespace zembu::bridge;

TEST(SshTarget, Grammar) {
    struct Case {
        const char* target;
        bool valid;
        const char* destination;
        const char* port;
        const char* gateway;
    };
    const Case cases[] = {
        {"devbox", true, "devbox", "", "127.0.0.1:24543"},
        {"alice@devbox:2222#24600", true, "alice@devbox", "2222", "127.0.0.1:24600"},
        {"devbox#080", true, "devbox", "", "127.0.0.1:080"},
        {"10.0.0.5:22", true, "10.0.0.5", "22", "127.0.0.1:24543"},
        {"a.b-c_d@host.example.com", true, "a.b-c_d@host.example.com", "", "127.0.0.1:24543"},
        {"devbox:0", false, "", "", ""},
        {"devbox:65536", false, "", "", ""},
        {"devbox#0", false, "", "", ""},
        {"devbox#65536", false, "", "", ""},
        {"-oProxyCommand=evil", false, "", "", ""},
        {"-x@devbox", false, "", "", ""},
        {"-@devbox:22", false, "", "", ""},
        {"devbox:22:23", false, "", "", ""},
        {"[::1]", false, "", "", ""},
        {"", false, "", "", ""},
        {"_devbox", false, "", "", ""},
        {"dev box", false, "", "", ""},
        {"devbox;rm", false, "", "", ""},
        {"devbox:123456", false, "", "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(validSshTarget(c.target), c.valid);
        if (!c.valid) continue;
        auto s = splitSshTarget(c.target);
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.destination, c.destination);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(daemonAddressFor(c.target).value_or("-"), c.gateway);
    }
}

// The pattern alone, as used to spot a target at the end of a command line.
TEST(SshTarget, PatternOnly) {
    struct Case {
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"devbox", true},         {"me@devbox:2222#24600", true}, {"devbox:0", true},   {"devbox:99999", true},
        {"devbox#0", true},       {"-x@devbox", true},            {"devbox:123456", false}, {"-devbox", false},
        {"[::1]", false},         {"", false},                    {"dev box", false},  {"devbox:22:23", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(matchesSshTargetPattern(c.text), c.matches);
    }
}

TEST(SshTarget, SplitRejectsBadPortButKeepsText) {
    auto s = splitSshTarget("devbox:99999#1");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.destination, "devbox:99999");
}

TEST(SshArgs, WordForWord) {
    using V = std::vector<std::string>;
    const V base = {"-o", "BatchMode=yes", "-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=3",
                    "-o", "ConnectTimeout=10"};
    auto plus = [&](V extra) {
        V v = base;
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    EXPECT_EQ(sshArgs("devbox", "", {"-W", "127.0.0.1:24543"}), plus({"-W", "127.0.0.1:24543", "--", "devbox"}));
    EXPECT_EQ(sshArgs("alice@devbox:2222#24600", "", {"-t"}), plus({"-p", "2222", "-t", "--", "alice@devbox"}));
    EXPECT_EQ(sshArgs("devbox:22", "/run/user/1000/zembu-ssh", {"-O", "exit"}),
              plus({"-p", "22", "-o", "ControlMaster=auto", "-o", "ControlPath=/run/user/1000/zembu-ssh/%C", "-o",
                    "ControlPersist=10m", "-O", "exit", "--", "devbox"}));
}

TEST(SshFailureDetail, LastLineOrError) {
    EXPECT_EQ(sshFailureDetail("", "exit status 255"), "exit status 255");
    EXPECT_EQ(sshFailureDetail("Warning: x\nssh: connect to host devbox port 22: Connection refused",
                               "exit status 255"),
              "ssh: connect to host devbox port 22: Connection refused");
}

TEST(TmuxSocketPath, Rules) {
    struct Case {
        const char* path;
        bool valid;
    };
    const Case cases[] = {{"/tmp/tmux-501/default", true}, {"/tmp/../x", false}, {"/tmp/x/..", false},
                          {"tmp/x", false},                {"/tmp/a b", false},  {"/tmp/x;y", false},
                          {"/tmp/..x/y", true},            {"", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(validTmuxSocketPath(c.path), c.valid);
    }
}
