#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::bridge {

// The remote side of starting and installing a host's daemon: each is one
// `sh -c` script for the login shell (remoteCommandWithOptions' reasons:
// sh, bash, dash, zsh and fish read the words alike), whose variable parts
// come as its parameters, each a quoted word, never inside the script. The
// zembu-hook a host has is ~/.local/bin/zembu-hook, else the one on the
// login shell's PATH. Each line of output the bridge reads starts with
// "zembu-hook-", so what a login script prints cannot pass for it.

// Starts the host's zembu-hook detached from the ssh session (its own
// session, standard input from /dev/null, its output appended to
// ${XDG_STATE_HOME:-~/.local/state}/dev.zembu.desktop/zembu-hook-PORT.log)
// as `serve [--port PORT] --exit-when-idle IDLE` (no --port for the
// default; no idle rule for a zembu-hook too old to know it), and waits up
// to 10 s for its listening line.
std::vector<std::string> remoteHookStartCommand(int port, std::chrono::seconds idle);

// Reads the program from standard input, checks its size (and SHA-256 where
// the host has sha256sum) and that it runs there (`version`), and only then
// puts it in ~/.local/bin/zembu-hook, through a temporary file beside it
// renamed over the old one.
std::vector<std::string> remoteHookInstallCommand(std::uint64_t size, std::string_view sha256);

// What the host has: its platform, the zembu-hook a start would run and the
// first line of that one's `version`.
std::vector<std::string> remoteHookSurveyCommand();

// What each script reported.
struct RemoteHookReport {
    std::string platform;     // `uname -sm`
    std::string path;         // the zembu-hook it found or installed
    std::string versionLine;  // first line of its `version`
    std::string log;          // the started daemon's log file
    enum class Outcome { unknown, missing, started, failed, installed } outcome = Outcome::unknown;
    std::string detail;  // why it failed; for a failed start, the tail of its log
};
RemoteHookReport parseRemoteHookReport(std::string_view output);

}  // namespace zembu::bridge
