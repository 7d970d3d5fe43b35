/*
 * Splits without copying: "[::1]:80" gives "::1" and "80", both views into the caller's text,
 * which must outlive them.
 */
#include "common/host_port.hpp"

namespace zembu {

std::optional<HostPort> splitHostPort(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{host, text.substr(colon + 1)};
}

}  // namespace zembu
