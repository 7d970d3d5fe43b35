#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What is read from lsof, ps, /proc, the ssh client configuration and
// `tailscale status --json` to find and name ssh tunnels the bridge did not
// make. Pure: no I/O.
namespace zembu::bridge {

// One listening TCP socket of a process.
struct ListeningPort {
    std::string host;     // bound address without brackets: 127.0.0.1, ::1, *
    int port = 0;
    std::string process;  // the command name as lsof reports it
    int pid = 0;

    bool operator==(const ListeningPort&) const = default;
};

// The field output of `lsof -Fpcn`: at most one record per process (its
// last listed socket wins); records without a pid or a port are dropped.
std::vector<ListeningPort> parseLsofListening(std::string_view output);

// "ssh", or a path ending in "/ssh", in any case; not ssh-agent, sshd or autossh.
bool isSshTunnelListener(std::string_view processName);

// The ssh target of an ssh command line: the word after the first "--",
// else a last word that has the form of a target; empty when neither.
std::string sshTunnelTarget(std::string_view commandLine);

// The host of a target: without any user part and one pair of brackets.
std::string sshTargetHostPart(std::string_view target);

// Lower-cased HostName values of an ssh client configuration, each mapped
// to the first Host alias (not a pattern) naming it. Match and Include are
// not followed; a line longer than 65536 bytes ends the reading.
std::map<std::string, std::string> parseSshConfigNames(std::string_view text);

// A Host name of an ssh client configuration, with what its own Host block
// says of it; a member the block does not set is absent.
struct SshConfigAlias {
    std::string name;
    std::optional<std::string> hostName, user, port;

    bool operator==(const SshConfigAlias&) const = default;
};

// Every Host name that is not a pattern (no '*' or '?', not negated with
// '!'), in the order of the file, each once (its first Host line counts),
// with the HostName, User and Port its block gives literally: quotes and
// escapes are read as ssh reads them, the first value of each wins, a Match
// line ends the block. Match and Include are not followed; a line longer
// than 65536 bytes ends the reading, and a line ssh would refuse (a quote
// left open) is passed over.
std::vector<SshConfigAlias> parseSshConfigAliases(std::string_view text);

// Lower-cased addresses, DNS names and their first labels of Self and every
// Peer of `tailscale status --json`, each mapped to that machine's host
// name. Empty when the document does not decode.
std::map<std::string, std::string> parseTailscaleNames(std::string_view json);

// The real and effective user ids on the "Uid:" line of /proc/PID/status.
struct ProcessUids {
    unsigned real = 0;
    unsigned effective = 0;
};
std::optional<ProcessUids> parseProcStatusUids(std::string_view status);

// `ps -o pid=,command=` output: each process's command line by its id.
std::map<int, std::string> parsePsCommandLines(std::string_view output);

}  // namespace zembu::bridge
