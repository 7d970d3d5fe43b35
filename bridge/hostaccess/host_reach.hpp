#pragma once
#include "exchange/exchange.hpp"

namespace zembu::bridge {

// GET "/v1/hosts/reach?host=TARGET": whether the ssh server of a target
// ([user@]host[:port][#gatewayport]) answers, without logging in. `ssh -G`
// says where the target leads; a proxy there gives
// {"state":"unknown","reason":"reached through a proxy"}; a name that does
// not resolve {"state":"unknown-host","reason":"Could not resolve hostname
// NAME: ..."}; otherwise a TCP connection and the server's first line (5 s
// for both) give {"state":"reachable"} for an SSH greeting, else
// {"state":"unreachable","reason":...}. Always 200 for a valid target, 400
// for a missing or invalid one.
//
// What this server knows of the host's login comes first: {"state":"asking"}
// while ssh waits for the user's answer to a prompt, {"state":"connected"}
// while its shared connection runs (asked of the master, no login), and
// {"state":"refused","reason":...} for a reachable host whose last login
// failed.
class HostRegistry;
class SshPromptBroker;
asio::awaitable<void> handleHostReach(Exchange& ex, HostRegistry& hosts, const SshPromptBroker& prompts);

}  // namespace zembu::bridge
