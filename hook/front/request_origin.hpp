#pragma once
#include <optional>
#include <string_view>

namespace zembu::hook {

// The port the desktop's embedded server listens on; it forwards the web
// client's requests here presenting its own Host and Origin.
inline constexpr unsigned short embeddedServerPort = 24544;

enum class OriginVerdict {
    allowed,
    foreignHost,    // DNS rebinding: a page of another site resolved to 127.0.0.1
    foreignOrigin,  // a page of another site sending a request here
};

// Host must name this daemon on loopback ("127.0.0.1:<port>",
// "localhost:<port>") or be the embedded server's "127.0.0.1:24544"; a
// missing Host is refused. Origin, when present, must be "http://" and one
// of those. A WebSocket upgrade without Origin is let through: browsers
// always send Origin on one, so only a local program can omit it, and a
// local program can connect here anyway.
OriginVerdict checkRequestOrigin(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                                 unsigned short port);

}  // namespace zembu::hook
