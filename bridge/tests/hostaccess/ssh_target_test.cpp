/*
 * Checks how ssh targets are validated, split and turned into a daemon address, and then the ssh
 * argument lists, the message of a failed ssh run and the accepted tmux socket paths. The target
 * grammar comes from a JSON file that is parsed once and looped over by two tests; the other tests
 * hold their cases inline.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "hostaccess/tmux_socket_path.hpp"
#include "hostaccess/ssh_target.hpp"
#include "tools/testing/files.hpp"

using namespace zembu::bridge;

namespace {

// The cases the page's tests read too.
const boost::json::object& sshTargetCases() {
    // A function-local static: the file is read on the first call, and the returned reference
    // stays valid for the rest of the run.
    static const boost::json::value cases =
        boost::json::parse(zembu::testing::readFile(ZEMBU_SOURCE_DIR "/tools/testing/ssh_target_cases.json"));
    return cases.as_object();
}

// An absent key reads as an empty string, so a case may leave out port and still be compared with
// an empty one.
std::string text(const boost::json::object& c, const char* key) {
    const auto* v = c.if_contains(key);
    return v ? std::string(v->as_string()) : std::string();
}

}  // namespace

TEST(SshTarget, Grammar) {
    for (const auto& item : sshTargetCases().at("targets").as_array()) {
        const auto& c = item.as_object();
        const auto target = text(c, "target");
        SCOPED_TRACE(target);
        const bool valid = c.at("valid").as_bool();
        EXPECT_EQ(validSshTarget(target), valid);
        if (!valid) continue;
        auto s = splitSshTarget(target);
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.destination, text(c, "destination"));
        EXPECT_EQ(s.port, text(c, "port"));
        // No address is written as "-" in the cases, which keeps it apart from a key that is
        // missing, read as empty by text().
        EXPECT_EQ(daemonAddressFor(target).value_or("-"), text(c, "daemonAddress"));
    }
}

// The pattern alone, as used to spot a target at the end of a command line.
TEST(SshTarget, PatternOnly) {
    for (const auto& item : sshTargetCases().at("patternOnly").as_array()) {
        const auto& c = item.as_object();
        const auto target = text(c, "text");
        SCOPED_TRACE(target);
        EXPECT_EQ(matchesSshTargetPattern(target), c.at("matches").as_bool());
    }
}

TEST(SshTarget, SplitRejectsBadPortButKeepsText) {
    // 99999 is above 65535, the highest port, so the split fails. The destination then keeps the
    // colon and the digits, while "#1" is still cut off.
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
    // The order is fixed: base options, -p, the connection sharing options, the caller's words,
    // then -- and the destination. The -- stops ssh from reading a destination with a leading dash
    // as an option.
    EXPECT_EQ(sshArgs("devbox", "", {"-W", "127.0.0.1:24543"}), plus({"-W", "127.0.0.1:24543", "--", "devbox"}));
    EXPECT_EQ(sshArgs("alice@devbox:2222#24600", "", {"-t"}), plus({"-p", "2222", "-t", "--", "alice@devbox"}));
    EXPECT_EQ(sshArgs("devbox:22", "/run/user/1000/zembu-ssh", {"-O", "exit"}),
              plus({"-p", "22", "-o", "ControlMaster=auto", "-o", "ControlPath=/run/user/1000/zembu-ssh/%C", "-o",
                    "ControlPersist=10m", "-O", "exit", "--", "devbox"}));
}

TEST(SshFailureDetail, LastLineOrError) {
    EXPECT_EQ(sshFailureDetail("", "exit status 255"), "exit status 255");
    // The last line of the output wins over both the warning before it and the exit status.
    EXPECT_EQ(sshFailureDetail("Warning: x\nssh: connect to host devbox port 22: Connection refused",
                               "exit status 255"),
              "ssh: connect to host devbox port 22: Connection refused");
}

TEST(TmuxSocketPath, Rules) {
    struct Case {
        const char* path;
        bool valid;
    };
    // A path must be absolute and have no blank, semicolon or ".." component; "..x" passes because
    // only a whole component of two dots is refused.
    const Case cases[] = {{"/tmp/tmux-501/default", true}, {"/tmp/../x", false}, {"/tmp/x/..", false},
                          {"tmp/x", false},                {"/tmp/a b", false},  {"/tmp/x;y", false},
                          {"/tmp/..x/y", true},            {"", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(validTmuxSocketPath(c.path), c.valid);
    }
}
