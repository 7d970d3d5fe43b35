#pragma once
#include <system_error>

#include "common/unique_fd.hpp"
#include "shell/embedded_server/bridge_endpoint.hpp"

namespace zembu::shell {

// Starts the thread "zembu-embedded-web" serving on `listener` (bound to
// loopback and listening) and returns at once. The server runs for the rest
// of the process. Returns the system's error when the thread cannot start.
std::error_code start_embedded_server(UniqueFd listener, BridgeEndpoint endpoint);

}  // namespace zembu::shell
