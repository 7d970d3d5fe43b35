#pragma once
#include <optional>
#include <string>
#include <string_view>

// What is read to tell whether an ssh host answers without logging in: the
// client configuration `ssh -G` prints, and the server's first bytes. Pure.
namespace zembu::bridge {

// Where `ssh -G` says a target leads; a setting it does not print (or
// prints as "none") is empty.
struct SshEndpoint {
    std::string hostName;
    std::string port;
    std::string proxyJump;
    std::string proxyCommand;

    bool throughProxy() const { return !proxyJump.empty() || !proxyCommand.empty(); }
    bool operator==(const SshEndpoint&) const = default;
};

// The "keyword value" lines of `ssh -G` (keywords in lower case, the first
// line of each counts); other lines are passed over.
SshEndpoint parseSshConfigDump(std::string_view output);

// Whether the first bytes a server sent (`ended`: and then closed) begin
// with an SSH server's greeting, a first line starting with "SSH-"; nullopt
// while that cannot be told yet.
std::optional<bool> isSshGreeting(std::string_view received, bool ended);

}  // namespace zembu::bridge
