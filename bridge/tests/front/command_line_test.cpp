/*
 * Checks how arguments and the environment turn into the bridge's options. Parsing yields either
 * options, a request for help or the version, or an error text, and the options count only in the
 * first case. The token takes a second step: takeTokenFromEnvironment runs on options that are
 * already parsed, so it can leave a token from the command line alone, and it removes the variable
 * in either case.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "front/command_line.hpp"

using namespace zembu::bridge;

TEST(CommandLine, Forms) {
    struct Case {
        std::vector<std::string> args;
        std::string listen, token, controlDir;
        bool help;
        bool error;
        // Defaults to false so that only the rows about the version need to name it.
        bool version = false;
    };
    // Flags take one or two dashes, and a value after = or as the next argument; three dashes are
    // an error. The first plain word ends parsing: after "stray" the --listen x is ignored and the
    // default address stays.
    const Case cases[] = {
        {{"--listen", "127.0.0.1:5", "--token", "t"}, "127.0.0.1:5", "t", "", false, false},
        {{"-listen=127.0.0.1:0", "-token=abc", "--control-dir=/x"}, "127.0.0.1:0", "abc", "/x", false, false},
        {{"--token", "t", "stray", "--listen", "x"}, "127.0.0.1:0", "t", "", false, false},
        {{"-h"}, "127.0.0.1:0", "", "", true, false},
        {{"--help"}, "127.0.0.1:0", "", "", true, false},
        {{"-version"}, "127.0.0.1:0", "", "", false, false, true},
        {{"--version"}, "127.0.0.1:0", "", "", false, false, true},
        {{"--token", "t", "--version"}, "127.0.0.1:0", "", "", false, false, true},
        {{"--bogus", "1"}, "", "", "", false, true},
        {{"--token"}, "", "", "", false, true},
        {{"---token=x"}, "", "", "", false, true},
        {{"--token="}, "127.0.0.1:0", "", "", false, false},
        {{"--token", "t", "--listen="}, "", "", "", false, true},
        {{"-listen", "", "--token", "t"}, "", "", "", false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = parseCommandLine(c.args);
        EXPECT_EQ(r.help, c.help);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(!r.error.empty(), c.error);
        // The remaining columns mean nothing for these outcomes. The row with --token t --version
        // therefore lists no token, though one was given.
        if (c.error || c.help || c.version) continue;
        EXPECT_EQ(r.options.listen, c.listen);
        EXPECT_EQ(r.options.token, c.token);
        EXPECT_EQ(r.options.controlDir, c.controlDir);
    }
    auto usage = usageText("bridge");
    for (auto want : {"loopback listen address", "per-launch proxy token", "SSH ControlPath directory override",
                      "127.0.0.1:0"})
        EXPECT_NE(usage.find(want), std::string::npos) << want;
}

namespace zembu::bridge {
namespace {

// The desktop hands the token over in the environment; --token still wins.
// Either way the variable is gone afterwards, so no child (ssh) inherits it.
TEST(CommandLine, TokenFromTheEnvironment) {
    struct Case {
        const char* variable;  // nullptr: unset
        std::vector<std::string> args;
        std::string want;
    };
    const Case cases[] = {
        {"from-env", {}, "from-env"},
        {"from-env", {"--token", "from-argv"}, "from-argv"},
        {nullptr, {"--token", "from-argv"}, "from-argv"},
        {nullptr, {}, ""},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        // The last argument makes setenv overwrite a value that is already there, so a row does
        // not depend on the environment the test was started in.
        if (c.variable) ::setenv(tokenVariable, c.variable, 1);
        else ::unsetenv(tokenVariable);
        auto r = parseCommandLine(c.args);
        // Stops here on a parse error, since the options would then say nothing about which source
        // of the token wins.
        ASSERT_TRUE(r.error.empty()) << r.error;
        takeTokenFromEnvironment(r.options);
        EXPECT_EQ(r.options.token, c.want);
        EXPECT_EQ(std::getenv(tokenVariable), nullptr);
    }
    EXPECT_NE(usageText("bridge").find("ZEMBU_BRIDGE_TOKEN"), std::string::npos);
}

}  // namespace
}  // namespace zembu::bridge
