#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "shell/app/shell_state.hpp"

namespace zembu::shell {

// An endpoint, or the error text shown on the onboarding page.
using BridgeResult = std::variant<BridgeEndpoint, std::string>;

// Returns the running bridge's endpoint, starting zembu-desktop-bridge from
// this program's folder (or state.bridge_program) when none was started.
BridgeResult ensure_bridge(ShellState& state);

// The same, with a bound on the wait for the startup line.
BridgeResult ensure_bridge(ShellState& state, std::chrono::milliseconds startupLimit);

// 64 lowercase hexadecimal digits from the kernel's secure random source.
std::string make_bridge_token();

// Parses the bridge's startup line into its address text, or an error text
// in the form the onboarding page shows.
std::variant<std::string, std::string> parse_bridge_startup(std::string_view line);

// True for "a.b.c.d:port" and "[v6]:port".
bool is_ip_socket_address(std::string_view text);

}  // namespace zembu::shell
