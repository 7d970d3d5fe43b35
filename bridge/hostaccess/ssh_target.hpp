#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace zembu::bridge {

inline constexpr std::string_view defaultGatewayPort = "24543";

struct SplitTarget {
    std::string destination;  // keeps any user@
    std::string port;         // SSH port text, empty when absent
    bool ok = false;
};

// True when `target` is an SSH target: [user@]host[:port][#gatewayPort].
bool validSshTarget(std::string_view target);
// The grammar's pattern alone: no port ranges, no leading-dash check.
bool matchesSshTargetPattern(std::string_view target);
SplitTarget splitSshTarget(std::string_view target);
// The daemon's address on the host, "127.0.0.1:" + gateway port (as
// written), or nullopt.
std::optional<std::string> daemonAddressFor(std::string_view target);
// The ssh argument list, word for word; the remote command goes after it.
std::vector<std::string> sshArgs(std::string_view target, std::string_view controlDir,
                                 const std::vector<std::string>& extra);
// The arguments that start the host's shared master connection and return
// once it is logged in (no remote command).
std::vector<std::string> sshMasterArgs(std::string_view target, std::string_view controlDir);
using zembu::trimSpace;
// Text for a failed ssh run: the error when the output is empty, else the output's last line.
std::string sshFailureDetail(std::string_view output, std::string_view error);

}  // namespace zembu::bridge
