/*
 * Runs two parsers over tables of literal text: one turns a dump of ssh settings into an endpoint,
 * the other decides from the first bytes of a connection whether an SSH server is speaking. A row
 * carries its input and the result expected, and the loop under the table puts the row into the
 * failure trace. Nothing here opens a connection or starts ssh.
 */
#include "hostaccess/ssh_reach.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace zembu::bridge {
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of SshEndpoint
// and outside the unnamed one; otherwise a failed comparison falls back to generic output.
void PrintTo(const SshEndpoint& e, std::ostream* os) {
    *os << "{" << e.hostName << ", " << e.port << ", " << e.proxyJump << ", " << e.proxyCommand << "}";
}

namespace {

// The settings `ssh -G` of OpenSSH 9.2 prints, shortened.
const std::string dumpHead = "host devbox\nuser me\nhostname 10.0.0.5\nport 2222\naddressfamily any\n";

TEST(SshReach, ConfigDump) {
    struct Row {
        const char* name;
        std::string output;
        SshEndpoint want;
        // Expected throughProxy(): true with a jump host or a proxy command, false when both come
        // out empty, as they do for the value none.
        bool proxy;
    } rows[] = {
        {"a direct host", dumpHead + "proxyusefdpass no\nrequesttty auto\n", {"10.0.0.5", "2222", "", ""}, false},
        {"a jump host", dumpHead + "proxyusefdpass no\nproxyjump me@gate:22\n", {"10.0.0.5", "2222", "me@gate:22", ""},
         true},
        {"a proxy command, its words kept", dumpHead + "proxycommand nc -X 5 -x proxy:1080 %h %p\n",
         {"10.0.0.5", "2222", "", "nc -X 5 -x proxy:1080 %h %p"}, true},
        {"none is no proxy", dumpHead + "proxyjump none\nproxycommand none\n", {"10.0.0.5", "2222", "", ""}, false},
        {"the first line of a setting counts", "hostname a\nhostname b\nport 1\nport 2\n", {"a", "1", "", ""}, false},
        {"keywords are matched whole", "hostnames x\nproxyjumper y\nhostname h\n", {"h", "", "", ""}, false},
        {"warnings and CR are passed over",
         "Pseudo-terminal will not be allocated because stdin is not a terminal.\r\nhostname h\r\nport 22\r\n",
         {"h", "22", "", ""}, false},
        {"empty", "", {}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const SshEndpoint e = parseSshConfigDump(r.output);
        EXPECT_EQ(e, r.want);
        EXPECT_EQ(e.throughProxy(), r.proxy);
    }
}

TEST(SshReach, Greeting) {
    struct Row {
        std::string received;
        bool ended;
        // Three outcomes: true for an SSH greeting, false for anything else, nullopt while the
        // bytes are only a beginning of "SSH-" and more may come. "SSH" is undecided on an open
        // stream but false once it has ended; "SS\n" is false at once, because the line is over.
        std::optional<bool> want;
    } rows[] = {
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n", false, true},
        {"SSH-1.99-Cisco-1.25\n", false, true},
        {"SSH-", false, true},
        {"SSH", false, std::nullopt},
        {"S", false, std::nullopt},
        {"", false, std::nullopt},
        {"", true, false},
        {"SSH", true, false},
        {"SS\n", false, false},
        {"220 smtp.example ESMTP\r\n", false, false},
        {"HTTP/1.1 400 Bad Request\r\n", false, false},
        {"\x16\x03\x01", false, false},
        {"ssh-2.0-lower\r\n", false, false},
        {"\nSSH-2.0-late\r\n", false, false},  // only the first line counts
        {" SSH-2.0-x\r\n", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.received + (r.ended ? " (ended)" : ""));
        EXPECT_EQ(isSshGreeting(r.received, r.ended), r.want);
    }
}

}  // namespace
}  // namespace zembu::bridge
