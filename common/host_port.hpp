#pragma once
#include <optional>
#include <string_view>

namespace zembu {

struct HostPort {
    std::string_view host;  // without the "[...]" an IPv6 address is written in
    std::string_view port;  // as written, unchecked
};

// Splits "host:port" at its last colon and unwraps a bracketed host;
// nullopt without a colon.
std::optional<HostPort> splitHostPort(std::string_view text);

}  // namespace zembu
