#pragma once
#include <optional>
#include <string_view>

namespace zembu::hook {

enum class OriginVerdict {
    allowed,
    foreignHost,    // DNS rebinding: a page of another site resolved to 127.0.0.1
    foreignOrigin,  // a page of another site sending a request here
};

// Host must name this daemon on loopback ("127.0.0.1:<port>",
// "localhost:<port>"); a missing Host is refused. Origin, when present, must
// be "http://" and one of those. No other origin is trusted: whatever a
// forward of ours serves on a loopback port is a page like any other. A
// request without Origin still needs the daemon's token (see hook_token.hpp)
// on every route but GET /v1/version.
OriginVerdict checkRequestOrigin(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                                 unsigned short port);

}  // namespace zembu::hook
