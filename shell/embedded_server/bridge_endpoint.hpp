#pragma once
#include <string>

namespace zembu::shell {

// The running bridge: its announced host:port and the per-launch token.
struct BridgeEndpoint {
    std::string address;
    std::string token;
};

}  // namespace zembu::shell
