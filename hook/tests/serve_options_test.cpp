#include "front/serve_options.hpp"

#include <gtest/gtest.h>

namespace zembu::hook {
namespace {

TEST(ServeOptions, Table) {
    struct Row {
        std::vector<std::string> args;
        std::string host;
        int port;  // -1: an error is expected
        std::string controlDir = "";
        // The parser refuses an idle time of 0, which leaves 0 free here to mean that the option
        // was not given.
        long long idleSeconds = 0;  // 0: runs until stopped
    };
    // 1h30m is 3600 + 1800 = 5400 seconds, and a bare 90 counts as seconds. Port 0 is accepted,
    // while 65536 and -1 are out of range. The brackets in [::1]:9 set the address apart from the
    // port and are gone from the parsed host.
    const Row rows[] = {
        {{"serve"}, "127.0.0.1", 24543},
        {{"serve", "--port", "5000"}, "127.0.0.1", 5000},
        {{"serve", "--port=0"}, "127.0.0.1", 0},
        {{"serve", "--listen", "localhost:7"}, "localhost", 7},
        {{"serve", "--listen=0.0.0.0:24543"}, "0.0.0.0", 24543},
        {{"serve", "--listen", "[::1]:9"}, "::1", 9},
        {{"serve", "--control-dir", "/run/x", "--port", "8"}, "127.0.0.1", 8, "/run/x"},
        {{"serve", "--control-dir=/tmp/c"}, "127.0.0.1", 24543, "/tmp/c"},
        {{"serve", "--control-dir"}, "", -1},
        {{"serve", "--control-dir="}, "", -1},
        {{"serve", "--exit-when-idle", "1h"}, "127.0.0.1", 24543, "", 3600},
        {{"serve", "--port", "9", "--exit-when-idle=90"}, "127.0.0.1", 9, "", 90},
        {{"serve", "--exit-when-idle", "1h30m"}, "127.0.0.1", 24543, "", 5400},
        {{"serve", "--exit-when-idle"}, "", -1},
        {{"serve", "--exit-when-idle", "0"}, "", -1},
        {{"serve", "--exit-when-idle", "soon"}, "", -1},
        {{"serve", "--exit-when-idle="}, "", -1},
        {{}, "", -1},
        {{"run"}, "", -1},
        {{"serve", "--port"}, "", -1},
        {{"serve", "--port", "65536"}, "", -1},
        {{"serve", "--port", "-1"}, "", -1},
        {{"serve", "--port", "12ab"}, "", -1},
        {{"serve", "--listen", "127.0.0.1"}, "", -1},
        {{"serve", "--listen", ":80"}, "", -1},
        {{"serve", "--verbose"}, "", -1},
        {{"serve", "extra"}, "", -1},
    };
    for (const auto& r : rows) {
        std::string trace;
        for (const auto& a : r.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const auto cl = parseServeCommandLine(r.args);
        EXPECT_FALSE(cl.help);
        // For a refused command line only the presence of a message matters; the options are not
        // compared, so the row's host stays empty.
        if (r.port < 0) {
            EXPECT_FALSE(cl.error.empty());
            continue;
        }
        EXPECT_EQ(cl.error, "");
        EXPECT_EQ(cl.options.host, r.host);
        EXPECT_EQ(cl.options.port, r.port);
        EXPECT_EQ(cl.options.controlDir, r.controlDir);
        EXPECT_EQ(cl.options.exitWhenIdle.value_or(std::chrono::seconds(0)).count(), r.idleSeconds);
    }
}

TEST(ServeOptions, HelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        bool help, version;
    };
    const Case cases[] = {
        {{"--help"}, true, false},      {{"help"}, true, false},        {{"serve", "-h"}, true, false},
        {{"--version"}, false, true},   {{"version"}, false, true},     {{"-V"}, false, true},
        {{"serve", "--version"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto cl = parseServeCommandLine(c.args);
        EXPECT_EQ(cl.help, c.help);
        EXPECT_EQ(cl.version, c.version);
        // A message is wanted exactly when neither flag is set: serve --version sets neither and
        // so must be an error, although --version alone is not.
        EXPECT_EQ(cl.error.empty(), c.help || c.version);
    }
    for (auto want : {"serve", "help", "version"})
        EXPECT_NE(usageText("zembu-hook").find(want), std::string::npos) << want;
}

}  // namespace
}  // namespace zembu::hook
