// What is read from lsof, ps, /proc, ssh_config and tailscale. The lsof and
// ps rows marked "captured" are real output from lsof 4.95 and procps-ng
// 4.0.2 on Linux, with python3 listeners and ssh -N -L tunnels through a
// local sshd.
#include "hostaccess/tunnel_parse.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace zembu::bridge {
// Found by argument-dependent lookup, so it has to be in the namespace of ListeningPort. The
// fields print in the order of the brace initialisers in the rows, which makes a failure easy to
// compare with its row.
void PrintTo(const ListeningPort& p, std::ostream* os) {
    *os << "{" << p.host << ", " << p.port << ", " << p.process << ", " << p.pid << "}";
}
void PrintTo(const SshConfigAlias& a, std::ostream* os) {
    // An absent value prints as a bare - and a present one in quotes, so a missing setting and an
    // empty string look different in a failure message.
    auto text = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("-"); };
    *os << "{" << a.name << ", " << text(a.hostName) << ", " << text(a.user) << ", " << text(a.port) << "}";
}
}  // namespace zembu::bridge

using namespace zembu::bridge;

namespace {

using Names = std::map<std::string, std::string>;

struct LsofRow {
    const char* name;
    // In lsof's field output the first letter of a line names the field: p is the pid, c the
    // command, n the socket name. A p line opens a process, and the lines up to the next p line
    // belong to it, in whatever order c and n come.
    std::string output;
    std::vector<ListeningPort> want;
};

// The pid must be a positive int: "-4" and "99999999999" drop the process, while "+4" is read as
// 4. A CR is not stripped here, unlike in the ssh config parsers below, so "p4\r" is no number and
// its row yields nothing. Fields that come before the first p line belong to no process, which is
// why the last row expects an empty command and port 23, not 22.
const std::vector<LsofRow> lsofRows = {
    {"captured: sshd, a python3 on 127.0.0.1, one on ::1, one with three sockets",
     "p2025\ncsshd\nn127.0.0.1:55821\n"
     "p6432\ncpython3\nn127.0.0.1:18431\n"
     "p6433\ncpython3\nn[::1]:18432\n"
     "p6434\ncpython3\nn*:18433\nn*:18434\nn127.0.0.1:18435\n",
     {{"127.0.0.1", 55821, "sshd", 2025},
      {"127.0.0.1", 18431, "python3", 6432},
      {"::1", 18432, "python3", 6433},
      {"127.0.0.1", 18435, "python3", 6434}}},
    {"captured: ssh tunnels (-L P:…, -L 127.0.0.1:P:…, two -L, -g)",
     "p10102\ncsshd\nn127.0.0.1:18522\n"
     "p10105\ncssh\nn127.0.0.1:18601\n"
     "p10107\ncssh\nn[::1]:18605\nn127.0.0.1:18605\n"
     "p10157\ncssh\nn[::1]:18603\nn127.0.0.1:18603\nn[::1]:18604\n"
     "p10159\ncssh\nn*:18606\nn*:18606\n",
     {{"127.0.0.1", 18522, "sshd", 10102},
      {"127.0.0.1", 18601, "ssh", 10105},
      {"127.0.0.1", 18605, "ssh", 10107},
      {"::1", 18604, "ssh", 10157},
      {"*", 18606, "ssh", 10159}}},
    {"captured: the bridge's truncated command name",
     "p2135\nczembu-desktop-b\nn127.0.0.1:45007\n",
     {{"127.0.0.1", 45007, "zembu-desktop-b", 2135}}},
    {"captured: nothing listens (lsof exits 1)", "", {}},
    {"a file descriptor line is ignored", "p4242\ncssh\nf3\nn127.0.0.1:8080\n", {{"127.0.0.1", 8080, "ssh", 4242}}},
    {"a later socket of the process wins",
     "p4242\ncssh\nf3\nn127.0.0.1:8080\nf4\nn[::1]:8080\n",
     {{"::1", 8080, "ssh", 4242}}},
    {"the wildcard address", "p7\ncpostgres\nn*:5432\n", {{"*", 5432, "postgres", 7}}},
    {"the state suffix is cut before the port is read",
     "p7\ncpostgres\nn127.0.0.1:5432 (LISTEN)\n",
     {{"127.0.0.1", 5432, "postgres", 7}}},
    {"no name line: port 0, dropped", "p7\ncidle\np8\ncssh\nn127.0.0.1:22\n", {{"127.0.0.1", 22, "ssh", 8}}},
    {"no newline at the end", "p9\ncssh\nn127.0.0.1:9", {{"127.0.0.1", 9, "ssh", 9}}},
    {"the command line may come after the name", "p9\nn127.0.0.1:9\ncssh\n", {{"127.0.0.1", 9, "ssh", 9}}},
    {"a pid that is not a number", "pabc\ncssh\nn127.0.0.1:22\n", {}},
    {"a negative pid", "p-4\ncssh\nn127.0.0.1:22\n", {}},
    {"a signed pid", "p+4\ncssh\nn127.0.0.1:22\n", {{"127.0.0.1", 22, "ssh", 4}}},
    {"a pid beyond int", "p99999999999\ncssh\nn127.0.0.1:22\n", {}},
    {"a port that is not a number", "p4\ncssh\nn127.0.0.1:http\n", {}},
    {"a later bad port replaces a good one", "p4\ncssh\nn127.0.0.1:22\nn127.0.0.1:x\n", {}},
    {"a name without a colon changes nothing", "p4\ncssh\nn127.0.0.1:22\nnsomething\n", {{"127.0.0.1", 22, "ssh", 4}}},
    {"all brackets are trimmed", "p4\ncssh\nn[[::1]]:22\n", {{"::1", 22, "ssh", 4}}},
    {"CR stays part of the value", "p4\r\ncssh\r\nn127.0.0.1:22\r\n", {}},
    {"short and unknown lines are skipped", "p\nc\nn\nx1\n\np4\ncssh\nT=LISTEN\nn127.0.0.1:22\n",
     {{"127.0.0.1", 22, "ssh", 4}}},
    {"fields before any p line", "cssh\nn127.0.0.1:22\np4\nn127.0.0.1:23\n", {{"127.0.0.1", 23, "", 4}}},
};

TEST(TunnelParse, LsofListening) {
    for (const auto& row : lsofRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseLsofListening(row.output), row.want);
    }
}

TEST(TunnelParse, SshTunnelListener) {
    struct Row {
        const char* name;
        bool want;
    };
    // Only the last component of a path counts, and it is compared without regard to case. The
    // whole name must match, so sshd, ssh-agent, autossh and even "ssh" with a trailing blank are
    // refused, and neither a server nor an agent passes for a tunnel.
    const Row rows[] = {
        {"ssh", true},       {"SSH", true},          {"Ssh", true},      {"/usr/bin/ssh", true},
        {"/USR/BIN/SSH", true}, {"ssh-agent", false}, {"sshd", false},    {"autossh", false},
        {"", false},         {"/usr/bin/sshd", false}, {"xssh", false},  {"ssh ", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isSshTunnelListener(row.name), row.want);
    }
}

TEST(TunnelParse, SshTunnelTarget) {
    struct Row {
        // Words are separated by runs of blanks or tabs. The first one is the program and does not
        // count as a target, so "devbox" alone gives an empty result.
        const char* line;
        // Empty means that no target could be told from the line.
        const char* want;
    };
    // A -- decides first: the word after the first one is returned as it stands, even
    // "-oProxyCommand=x", and with nothing after it the result is empty. Without a -- the last
    // word of the line is taken, provided it has the form of a target, which "-la", "-devbox" and
    // "[::1]" do not. What stands before the last word plays no part, so a line ending in "devbox
    // uptime" gives uptime.
    const Row rows[] = {
        // captured
        {"/usr/bin/ssh -F /tmp/zcap.STZCqD/ssh_config -N -L 127.0.0.1:18601:127.0.0.1:18602 devbox", "devbox"},
        {"/usr/bin/ssh -F /tmp/zcap.STZCqD/ssh_config -N -L 18603:localhost:18602 -L [::1]:18604:127.0.0.1:18602 "
         "root@devbox.example",
         "root@devbox.example"},
        {"ssh -F /tmp/zcap.STZCqD/ssh_config -o BatchMode=yes -N -L 18605:127.0.0.1:18602 -- devbox2", "devbox2"},
        {"/usr/bin/ssh -F /tmp/zcap.STZCqD/ssh_config -N -g -L 18606:127.0.0.1:18602 devbox3:2222", "devbox3:2222"},
        // the shared masters the bridge starts itself
        {"ssh -o BatchMode=yes -o ServerAliveInterval=30 -o ServerAliveCountMax=3 -o ConnectTimeout=10 -p 2222 "
         "-o ControlMaster=auto -o ControlPath=/run/user/1000/zembu-ssh/%C -o ControlPersist=10m -N -- me@devbox",
         "me@devbox"},
        {"ssh -N -L 8080:localhost:8080 devbox", "devbox"},
        {"ssh -- devbox", "devbox"},
        {"ssh -N", ""},
        {"ssh", ""},
        {"devbox", ""},
        {"", ""},
        {"   ", ""},
        {"ssh -N -L 8080:localhost:8080 devbox  \t", "devbox"},
        {"ssh\t-N\t-L\t8080:localhost:8080\tdevbox", "devbox"},
        {"ssh -- devbox -- other", "devbox"},
        {"ssh devbox --", ""},
        {"ssh -- -oProxyCommand=x", "-oProxyCommand=x"},
        {"ssh -N -L 8080:localhost:8080 devbox:99999", "devbox:99999"},  // the form only, no port range
        {"ssh -N -L 8080:localhost:8080 devbox#24543", "devbox#24543"},
        {"ssh -N -L 8080:localhost:8080 -devbox", ""},
        {"ssh -N -L 8080:localhost:8080 [::1]", ""},
        {"ssh -N -L 8080:localhost:8080 devbox ls -la", ""},
        {"ssh -N -L 8080:localhost:8080 devbox uptime", "uptime"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(sshTunnelTarget(row.line), row.want);
    }
}

TEST(TunnelParse, SshTargetHostPart) {
    struct Row {
        const char* target;
        const char* want;
    };
    // Everything up to the last @ goes, so "a@b@devbox" gives devbox. Then one leading and one
    // trailing bracket are removed: "[[::1]]" keeps its inner pair, where the lsof parser would
    // trim them all, and a lone "[" leaves nothing. A port is not split off, so "devbox:2222"
    // comes back unchanged.
    const Row rows[] = {
        {"devbox", "devbox"},
        {"me@devbox", "devbox"},
        {"a@b@devbox", "devbox"},
        {"me@[::1]", "::1"},
        {"[::1]", "::1"},
        {"[[::1]]", "[::1]"},
        {"devbox:2222", "devbox:2222"},
        {"me@", ""},
        {"", ""},
        {"[", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(sshTargetHostPart(row.target), row.want);
    }
}

struct ConfigRow {
    const char* name;
    // The two long rows lie on either side of the line limit: # and 65535 bytes make 65536, which
    // is still read, and one byte more ends the reading, so db is missing. The binary row passes
    // the length 29 to the string constructor because its text holds a zero byte, at which a plain
    // literal would be cut.
    std::string text;
    // Maps a HostName, lower-cased, to the alias that names it, whose case is kept. "Host db
    // db-primary" with "HostName DB.Internal.Example" gives the key db.internal.example and the
    // name db, the first literal name of the Host line.
    Names want;
};

const std::vector<ConfigRow> configRows = {
    {"Host and HostName", "Host web\n  HostName 10.0.0.5\n", {{"10.0.0.5", "web"}}},
    {"several blocks, comments and blank lines",
     "# personal hosts\n\nHost web\n    HostName 10.0.0.5\n    User deploy\n\n"
     "Host db db-primary\n    HostName DB.Internal.Example\n    Port 2222\n",
     {{"10.0.0.5", "web"}, {"db.internal.example", "db"}}},
    {"the alias keeps its case", "Host WebServer\nHostName 10.0.0.5\n", {{"10.0.0.5", "WebServer"}}},
    {"keywords in any case", "HOST web\nhostNAME 10.0.0.5\n", {{"10.0.0.5", "web"}}},
    {"the first alias naming a host wins", "Host web\nHostName 10.0.0.5\nHost web2\nHostName 10.0.0.5\n",
     {{"10.0.0.5", "web"}}},
    {"patterns are passed over", "Host *.example web !bad\nHostName 10.0.0.5\n", {{"10.0.0.5", "web"}}},
    {"a Host of patterns only ends the alias",
     "Host web\nHostName 10.0.0.5\nHost * !x db?\nHostName 10.0.0.6\n",
     {{"10.0.0.5", "web"}}},
    {"HostName before any Host", "HostName 10.0.0.5\nHost web\n", {}},
    {"= separators", "Host=web\nHostName = 10.0.0.5\n", {{"10.0.0.5", "web"}}},
    {"tabs and runs of separators", "Host\t \tweb\n\tHostName\t=\t10.0.0.5\n", {{"10.0.0.5", "web"}}},
    {"CRLF line ends", "Host web\r\n  HostName 10.0.0.5\r\n", {{"10.0.0.5", "web"}}},
    {"a keyword alone is skipped", "Host\nHost web\nHostName\nHostName 10.0.0.5\n", {{"10.0.0.5", "web"}}},
    {"only the first HostName value counts", "Host web\nHostName 10.0.0.5 10.0.0.6\n", {{"10.0.0.5", "web"}}},
    {"an indented comment", "Host web\n   # HostName 10.0.0.9\nHostName 10.0.0.5\n", {{"10.0.0.5", "web"}}},
    // Match and Include are not followed: they change no alias, and lines
    // after them count as for the Host before.
    {"Match and Include are passed over",
     "Include ~/.ssh/config.d/*\nMatch host foo exec \"true\"\n  HostName 10.0.0.7\n"
     "Host web\n  HostName 10.0.0.5\nInclude=other\nMatch all\n  HostName 10.0.0.8\n",
     {{"10.0.0.5", "web"}, {"10.0.0.8", "web"}}},
    {"no newline at the end", "Host web\nHostName 10.0.0.5", {{"10.0.0.5", "web"}}},
    {"empty", "", {}},
    {"a line of 65536 bytes is read",
     "Host web\n#" + std::string(65535, 'x') + "\nHostName 10.0.0.5\n",
     {{"10.0.0.5", "web"}}},
    {"a longer line ends the reading; what came before stands",
     "Host web\nHostName 10.0.0.5\n#" + std::string(65536, 'x') + "\nHost db\nHostName 10.0.0.6\n",
     {{"10.0.0.5", "web"}}},
    {"binary bytes",
     std::string("Host web\0\xff\nHostName 10.0.0.5\n", 29),
     {{"10.0.0.5", std::string("web\0\xff", 5)}}},
};

TEST(TunnelParse, SshConfigNames) {
    for (const auto& row : configRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseSshConfigNames(row.text), row.want);
    }
}

// This parser lists names, not hosts: each literal Host name appears once, in the order first
// seen, even if its block sets nothing. A name keeps the block it was first seen in, so with "Host
// a" followed by "Host b a" the User of the second block goes to b only.
struct AliasRow {
    const char* name;
    // The words of a line follow ssh's quoting rules: x"y z"w becomes the single value "xy zw", a
    // backslash keeps a quote, and # starts a comment only at the start of a word. A quote left
    // open discards its own line, and the next one is read as usual.
    std::string text;
    // Values belong to the block they stand in and are not merged as ssh would do it: those before
    // the first Host, under "Host *" or under Match reach no name. A Match line therefore ends the
    // block here, whereas parseSshConfigNames goes on with the alias before it. Include does not
    // end the block. Within a block the first value of a setting wins, and of a value only its
    // first word.
    std::vector<SshConfigAlias> want;
};

using Alias = SshConfigAlias;
// An empty optional, used in the rows for a setting that the block does not give. The comparison
// tells it apart from an empty string.
const std::optional<std::string> none;

// The rows marked "as ssh reads it" were checked against `ssh -G` of
// OpenSSH 9.2 with the same file.
const std::vector<AliasRow> aliasRows = {
    {"one block with all three", "Host devbox\n  HostName 10.0.0.5\n  User me\n  Port 2222\n",
     {{"devbox", "10.0.0.5", "me", "2222"}}},
    {"no values: only the name", "Host devbox\n", {{"devbox", none, none, none}}},
    {"patterns and negations are passed over", "Host *.example web !bad db? dev* !*\nUser u\n",
     {{"web", none, "u", none}}},
    {"several names on one Host line share the block", "Host a b\n  User u\n",
     {{"a", none, "u", none}, {"b", none, "u", none}}},
    {"keywords in any case", "HOST web\nhostNAME 10.0.0.5\nUSER me\npOrT 22\n", {{"web", "10.0.0.5", "me", "22"}}},
    {"= separators, with and without blanks", "Host=web\nHostName = 10.0.0.5\nUser=me\nPort =2222\n",
     {{"web", "10.0.0.5", "me", "2222"}}},
    {"tabs and CRLF", "Host\tweb\r\n\tHostName\t10.0.0.5\r\n", {{"web", "10.0.0.5", none, none}}},
    {"as ssh reads it: quoted names and values", "Host \"my box\" 'other'\n  HostName \"10.0.0.5\"\n  User 'me'\n",
     {{"my box", "10.0.0.5", "me", none}, {"other", "10.0.0.5", "me", none}}},
    {"as ssh reads it: escapes and quotes inside a word", "Host web\n  User a\\\"b\n  HostName x\"y z\"w\n",
     {{"web", "xy zw", "a\"b", none}}},
    {"as ssh reads it: comments", "# hosts\nHost web # the web box\n  # HostName 10.0.0.9\n  HostName 10.0.0.5 #x\n",
     {{"web", "10.0.0.5", none, none}}},
    {"a '#' inside a word is no comment", "Host web#1\n", {{"web#1", none, none, none}}},
    {"values come from the name's own block", "Host a\nHostName x\nHost b\nUser u\n",
     {{"a", "x", none, none}, {"b", none, "u", none}}},
    {"as ssh reads it: the first value wins", "Host a\nHostName x\nHostName y\nPort 1\nPort 2\n",
     {{"a", "x", none, "1"}}},
    {"only a value's first word counts", "Host a\nHostName x y\n", {{"a", "x", none, none}}},
    {"a name seen before keeps its first block", "Host a\nUser first\nHost b a\nUser second\nPort 3\n",
     {{"a", none, "first", none}, {"b", none, "second", "3"}}},
    {"a Match block gives nothing", "Host a\nMatch host a\n  User m\n", {{"a", none, none, none}}},
    {"what a pattern's block gives is not literal", "Host *\n  User all\nHost a\n", {{"a", none, none, none}}},
    {"options before any Host", "User top\nHost a\n", {{"a", none, none, none}}},
    {"a Host of patterns only ends the block", "Host a\nHost *\nUser u\n", {{"a", none, none, none}}},
    {"a bare Host ends the block", "Host a\nHost\nUser u\n", {{"a", none, none, none}}},
    {"Include is passed over", "Host a\nInclude ~/.ssh/more\nUser u\n", {{"a", none, "u", none}}},
    {"a quote left open spoils its line only", "Host a\nHostName \"10.0.0.5\nUser u\n", {{"a", none, "u", none}}},
    {"empty names and values are passed over", "Host \"\" a\nUser \"\"\nUser u\n", {{"a", none, "u", none}}},
    {"a keyword alone is skipped", "Host a\nUser\nUser u\n", {{"a", none, "u", none}}},
    {"no newline at the end", "Host a\nPort 2", {{"a", none, none, "2"}}},
    {"empty", "", {}},
    {"only comments", "# Host a\n   # Host b\n", {}},
    {"a longer line ends the reading; what came before stands",
     "Host web\n#" + std::string(65536, 'x') + "\nHost db\n",
     {{"web", none, none, none}}},
};

TEST(TunnelParse, SshConfigAliases) {
    for (const auto& row : aliasRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseSshConfigAliases(row.text), row.want);
    }
}

// Shaped like `tailscale status --json` of tailscale 1.x, shortened.
const char* tailscaleStatus = R"({
  "Version": "1.58.2-t1234abcd-g5678ef01",
  "TUN": true,
  "BackendState": "Running",
  "AuthURL": "",
  "TailscaleIPs": ["100.101.102.103", "fd7a:115c:a1e0::1234:5678"],
  "Self": {
    "ID": "nSELF1CNTRL",
    "PublicKey": "nodekey:1111111111111111111111111111111111111111111111111111111111111111",
    "HostName": "Laptop",
    "DNSName": "laptop.tail1234.ts.net.",
    "OS": "linux",
    "UserID": 1234,
    "TailscaleIPs": ["100.101.102.103", "fd7a:115c:a1e0::1234:5678"],
    "AllowedIPs": ["100.101.102.103/32", "fd7a:115c:a1e0::1234:5678/128"],
    "Addrs": ["192.0.2.10:41641"],
    "CurAddr": "",
    "Relay": "fra",
    "RxBytes": 0,
    "TxBytes": 0,
    "Created": "2024-01-01T00:00:00Z",
    "LastWrite": "0001-01-01T00:00:00Z",
    "LastSeen": "0001-01-01T00:00:00Z",
    "LastHandshake": "0001-01-01T00:00:00Z",
    "Online": true,
    "ExitNode": false,
    "ExitNodeOption": false,
    "Active": false,
    "PeerAPIURL": ["http://100.101.102.103:46035"],
    "Capabilities": ["https://tailscale.com/cap/ssh"],
    "InNetworkMap": true,
    "InMagicSock": false,
    "InEngine": false
  },
  "Health": null,
  "MagicDNSSuffix": "tail1234.ts.net",
  "CurrentTailnet": {"Name": "me@example.com", "MagicDNSSuffix": "tail1234.ts.net", "MagicDNSEnabled": true},
  "CertDomains": ["laptop.tail1234.ts.net"],
  "Peer": {
    "nodekey:2222222222222222222222222222222222222222222222222222222222222222": {
      "ID": "nPEER2CNTRL",
      "HostName": "devbox",
      "DNSName": "devbox.tail1234.ts.net.",
      "OS": "linux",
      "UserID": 1234,
      "TailscaleIPs": ["100.64.0.7", "FD7A:115C:A1E0::7"],
      "Online": true,
      "KeyExpiry": "2024-07-01T00:00:00Z"
    },
    "nodekey:3333333333333333333333333333333333333333333333333333333333333333": {
      "ID": "nPEER3CNTRL",
      "HostName": "",
      "DNSName": "Build-Runner.tail1234.ts.net.",
      "OS": "linux",
      "TailscaleIPs": ["100.64.0.8", "not-an-address", ""],
      "Online": false
    }
  },
  "User": {"1234": {"ID": 1234, "LoginName": "me@example.com", "DisplayName": "Me", "ProfilePicURL": "", "Roles": []}},
  "ClientVersion": null
})";

struct TailscaleRow {
    const char* name;
    // The name of a machine is its HostName with the case kept, or, if that is empty, the first
    // label of its DNS name in lower case. So Laptop stays Laptop, while
    // "Build-Runner.tail1234.ts.net." with an empty HostName gives build-runner.
    std::string json;
    // Keys are lower-cased. A machine adds its addresses, its DNS name without one trailing dot,
    // and the first label of that name; HostName alone adds no key. A leading dot leaves the first
    // label empty, and then only the full name is added.
    Names want;
};

// Failures come in two sizes. A null, or a text that is no address, is passed over by itself; a
// member of the wrong type, broken JSON or text after the document empties the whole result, so a
// HostName of 5 in one peer also loses the good address of Self. Peers are applied after Self and
// win a shared address. Members that differ only in case are laid over each other: "self" replaces
// the HostName of "Self" but leaves its addresses.
const std::vector<TailscaleRow> tailscaleRows = {
    {"Self and peers",
     tailscaleStatus,
     {{"100.101.102.103", "Laptop"},
      {"fd7a:115c:a1e0::1234:5678", "Laptop"},
      {"laptop.tail1234.ts.net", "Laptop"},
      {"laptop", "Laptop"},
      {"100.64.0.7", "devbox"},
      {"fd7a:115c:a1e0::7", "devbox"},
      {"devbox.tail1234.ts.net", "devbox"},
      {"devbox", "devbox"},
      {"100.64.0.8", "build-runner"},
      {"build-runner.tail1234.ts.net", "build-runner"},
      {"build-runner", "build-runner"}}},
    {"member names in any case",
     R"({"self": {"hostname": "a", "dnsname": "a.ts.net.", "tailscaleips": ["100.64.0.1"]},
         "PEER": {"k": {"HOSTNAME": "b", "TailscaleIps": ["100.64.0.2"]}}})",
     {{"100.64.0.1", "a"}, {"a.ts.net", "a"}, {"a", "a"}, {"100.64.0.2", "b"}}},
    {"a peer overrides Self",
     R"({"Self": {"HostName": "a", "TailscaleIPs": ["100.64.0.1"]},
         "Peer": {"k": {"HostName": "b", "TailscaleIPs": ["100.64.0.1"]}}})",
     {{"100.64.0.1", "b"}}},
    {"only one trailing dot goes",
     R"({"Self": {"DNSName": "box.ts.net.."}})",
     {{"box.ts.net.", "box"}, {"box", "box"}}},
    {"a DNS name of one label", R"({"Self": {"DNSName": "Box."}})", {{"box", "box"}}},
    {"a DNS name starting with a dot",
     R"({"Self": {"HostName": "h", "DNSName": ".ts.net"}})",
     {{".ts.net", "h"}}},
    {"no name at all: skipped", R"({"Self": {"TailscaleIPs": ["100.64.0.1"]}})", {}},
    {"null entries are skipped",
     R"({"Self": null, "Peer": {"a": null, "b": {"HostName": "b", "TailscaleIPs": null}}})",
     {}},
    {"null Peer", R"({"Self": {"HostName": "a", "TailscaleIPs": ["::1"]}, "Peer": null})", {{"::1", "a"}}},
    {"IPv6 written in upper case is mapped lower-cased", R"({"Self": {"HostName": "a", "TailscaleIPs": ["FE80::1"]}})",
     {{"fe80::1", "a"}}},
    {"texts that are not addresses",
     R"({"Self": {"HostName": "a", "TailscaleIPs": ["100.64.0", "1.2.3.4.5", "x", null]}})",
     {}},
    {"other members of any type are ignored",
     R"({"Version": 3, "Self": {"HostName": "a", "Online": "yes", "Extra": {"x": [1]}}, "Other": [null]})",
     {}},
    {"a later member of the same name overrides",
     R"({"Self": {"HostName": "a", "TailscaleIPs": ["100.64.0.1"]}, "self": {"HostName": "b"}})",
     {{"100.64.0.1", "b"}}},
    {"empty object", "{}", {}},
    {"null document", "null", {}},
    {"not JSON", "tailscale is stopped", {}},
    {"empty", "", {}},
    {"truncated", R"({"Self": {"HostName": "a")", {}},
    {"trailing text", R"({"Self": {"HostName": "a", "TailscaleIPs": ["100.64.0.1"]}} x)", {}},
    {"an array document", R"([{"Self": {"HostName": "a"}}])", {}},
    {"HostName of the wrong type fails it all",
     R"({"Self": {"HostName": "a", "TailscaleIPs": ["100.64.0.1"]}, "Peer": {"k": {"HostName": 5}}})",
     {}},
    {"TailscaleIPs not an array", R"({"Self": {"HostName": "a", "TailscaleIPs": "100.64.0.1"}})", {}},
    {"an address of the wrong type", R"({"Self": {"HostName": "a", "TailscaleIPs": [1]}})", {}},
    {"Self not an object", R"({"Self": "a"})", {}},
    {"Peer not an object", R"({"Peer": ["a"]})", {}},
    {"a peer not an object", R"({"Peer": {"k": true}})", {}},
};

TEST(TunnelParse, TailscaleNames) {
    for (const auto& row : tailscaleRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseTailscaleNames(row.json), row.want);
    }
}

TEST(TunnelParse, ProcStatusUids) {
    struct Row {
        const char* name;
        std::string status;
        // The real and the effective user id, the first two numbers of the Uid line. If either
        // cannot be read there is no value at all, as for "Uid:\t1000" alone.
        std::optional<std::pair<unsigned, unsigned>> want;
    };
    const Row rows[] = {
        {"captured", "Name:\tssh\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t10105\nNgid:\t0\nPid:\t10105\n"
                     "PPid:\t1\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n",
         std::pair{0u, 0u}},
        {"different ids", "Name:\tx\nUid:\t1000\t1001\t1000\t1000\n", std::pair{1000u, 1001u}},
        {"no Uid line", "Name:\tx\nGid:\t0\t0\t0\t0\n", std::nullopt},
        {"one field", "Uid:\t1000\n", std::nullopt},
        {"not numbers", "Uid:\tme\tme\tme\tme\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = parseProcStatusUids(row.status);
        // An ASSERT, because the lines below read both optionals: after it they are either both
        // set or both empty, and the continue takes care of the empty case.
        ASSERT_EQ(got.has_value(), row.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->real, row.want->first);
        EXPECT_EQ(got->effective, row.want->second);
    }
}

}  // namespace

namespace zembu::bridge {
namespace {

// As `ps -p 4242,51,7 -o pid=,command=` prints it (pids right-aligned).
TEST(TunnelParse, PsCommandLines) {
    // The pids are padded on the left, so blanks before the number must be skipped. Pid 7 has no
    // command and is kept with an empty text. "junk line" has no number and -3 is no valid pid, so
    // neither gets into the map.
    const std::string out =
        "   51 /usr/bin/ssh -N -L 127.0.0.1:8080:127.0.0.1:80 devbox\n"
        " 4242 ssh -F /tmp/zsshd.abc/ssh_config -o ControlPath=none -N -L 1:127.0.0.1:2 tunnelhost\n"
        "    7 \n"
        "junk line\n"
        "-3 ssh x\n";
    // Keyed by pid, so the order in which ps prints its rows does not matter to callers.
    const std::map<int, std::string> want = {
        {51, "/usr/bin/ssh -N -L 127.0.0.1:8080:127.0.0.1:80 devbox"},
        {4242, "ssh -F /tmp/zsshd.abc/ssh_config -o ControlPath=none -N -L 1:127.0.0.1:2 tunnelhost"},
        {7, ""},
    };
    EXPECT_EQ(parsePsCommandLines(out), want);
    EXPECT_TRUE(parsePsCommandLines("").empty());
}

}  // namespace
}  // namespace zembu::bridge
