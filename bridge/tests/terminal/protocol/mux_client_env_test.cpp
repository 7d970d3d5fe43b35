/*
 * Checks the environment list prepared for a multiplexer client: entries are removed by name, the
 * list comes from the running process when no argument is given, and a UTF-8 locale is added when
 * none is set. Whole lists are compared, so the order of the entries left over counts too.
 */
#include "terminal/protocol/mux_client_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zembu::bridge {
namespace {

using Env = std::vector<std::string>;

TEST(MuxClientEnv, MuxClientEnvDropsMultiplexerEntries) {
    Env in = {"HOME=/home/u",      "TMUX=/tmp/tmux-1000/default,1,0", "TMUX_PANE=%1", "TMUXX=1",
              "ZELLIJ=0",          "ZELLIJ_SESSION_NAME=s",           "HERDR_SOCKET=/x",
              "HERDR_CONFIG_PATH=/etc/herdr.toml",                    "HERDR_CONFIG_PATHX=1",
              "tmux=lower",        "PATH=/usr/bin",                   "MY_TMUX=1"};
    // HERDR_CONFIG_PATH is spared only as a full name, since HERDR_CONFIG_PATHX goes; tmux=lower
    // and MY_TMUX stay because the match is case-sensitive and starts at the first character.
    Env want = {"HOME=/home/u", "HERDR_CONFIG_PATH=/etc/herdr.toml", "tmux=lower", "PATH=/usr/bin", "MY_TMUX=1"};
    EXPECT_EQ(muxClientEnv(in), want);
}

TEST(MuxClientEnv, MuxClientEnvReadsThisProcess) {
    ::setenv("TMUX_PANE", "%9", 1);
    ::setenv("ZEMBU_LOCALE_TEST", "kept", 1);
    Env env = muxClientEnv();
    ::unsetenv("TMUX_PANE");
    ::unsetenv("ZEMBU_LOCALE_TEST");
    EXPECT_EQ(std::count(env.begin(), env.end(), "ZEMBU_LOCALE_TEST=kept"), 1);
    for (const auto& e : env) EXPECT_NE(e.rfind("TMUX", 0), 0u) << e;
}

TEST(MuxClientEnv, WithUtf8Locale) {
    struct Row {
        Env in;
        // A blank value counts as unset, but LC_ALL=C blocks the addition although it names no
        // UTF-8 locale.
        bool appended;
    } rows[] = {
        {{}, true},
        {{"PATH=/bin"}, true},
        {{"LANG=en_US.UTF-8"}, false},
        {{"LC_ALL=C"}, false},
        {{"LC_CTYPE=C.UTF-8", "PATH=/bin"}, false},
        {{"LANG="}, true},
        {{"LANG= \t "}, true},
        {{"LC_ALL=", "LC_CTYPE= "}, true},
        {{"LANGUAGE=de"}, true},
        {{"LC_MESSAGES=de_DE.UTF-8"}, true},
        {{"LANG=", "LC_CTYPE=en_GB.UTF-8"}, false},
    };
    const std::string utf8Ctype = "LC_CTYPE=C.UTF-8";
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.in));
        Env want = r.in;
        if (r.appended) want.push_back(utf8Ctype);
        EXPECT_EQ(withUtf8Locale(r.in), want);
    }
}

}  // namespace
}  // namespace zembu::bridge
