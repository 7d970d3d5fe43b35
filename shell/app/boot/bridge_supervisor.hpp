#pragma once
#include <chrono>
#include <stop_token>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "shell/app/boot/boot_state.hpp"
#include "common/or_error.hpp"

namespace zembu::shell {

// An endpoint, or the error text shown on the onboarding page.
using BridgeResult = OrError<BridgeEndpoint>;

// Returns the running bridge's endpoint, starting zembu-desktop-bridge from
// this program's folder (or state.bridgeProgram) when none was started.
// The first bridge started is supervised: one that ends is reaped and
// started again, and its new endpoint published (see publishBridge).
BridgeResult ensureBridge(BootState& state);

// The same, with a bound on the wait for the startup line, which `stop`
// also ends (the half-started bridge is then killed).
BridgeResult ensureBridge(BootState& state, std::chrono::milliseconds startupLimit, std::stop_token stop = {});

// Points the embedded server, when it runs, at `endpoint`.
void publishBridge(BootState& state, const BridgeEndpoint& endpoint);

// 64 lowercase hexadecimal digits from the kernel's secure random source.
std::string makeBridgeToken();

// Parses the bridge's startup line into its address text, or an error text
// in the form the onboarding page shows.
OrError<std::string> parseBridgeStartup(std::string_view line);

// True for "a.b.c.d:port" and "[v6]:port".
bool isIpSocketAddress(std::string_view text);

}  // namespace zembu::shell
