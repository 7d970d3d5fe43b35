#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

// Pure decisions of the forwarding routes; no I/O.
namespace zembu::shell::forwarding {

inline constexpr std::string_view daemonAddress = "127.0.0.1:24543";
// The origin requests to the bridge present; the daemon sees its own.
inline constexpr std::string_view presentedHost = "127.0.0.1:24544";
inline constexpr std::string_view tokenHeader = "X-Zembu-Bridge-Token";
inline constexpr std::string_view daemonTokenHeader = "X-Zembu-Hook-Token";

using zembu::formDecode;

// True when some pair of the form-encoded `query` is named `name` and has a non-empty value.
bool queryHasNonEmpty(std::string_view query, std::string_view name);

struct UrlParts {
    std::string path;   // normalised, not percent-decoded
    std::string query;  // as sent, without '?'
};

// Path and query of the URL "http://localhost" + target as a browser's URL
// parser forms them: fragment dropped, path up to the first '?' with "\"
// read as "/" and dot segments resolved; characters such as `|`, `{` or a
// stray `%` are taken as they are. nullopt when that URL cannot be parsed.
std::optional<UrlParts> localUrlParts(std::string_view target);

// Whether a request may fall back to the bridge when the daemon gateway is down.
bool isBridgeCapable(std::string_view target);

bool isWebSocketUpgrade(std::string_view head);

// Host and Origin, when present, must name the embedded server's own
// listener (`listenerAddress`, host:port) or localhost with the same port.
bool comesFromOwnPage(std::string_view head, std::string_view listenerAddress);

// What the browser says of the request (Sec-Fetch-*), when it says anything:
// only the page's own fetches and WebSockets pass. A navigation, a frame, an
// embed or a request from another site never reaches an upstream, so no
// relayed answer renders as a document under the page's origin.
bool fetchFromOwnPage(std::string_view head);

enum class Upstream { daemon, bridge };

// The head sent upstream: Host and Origin presented as the daemon's own
// (daemonAddress) or presentedHost to the bridge, the client's tokens of
// either dropped and the shell's `token` added in the upstream's header,
// connection options dropped unless upgrading.
std::string rewriteHead(std::string_view head, Upstream upstream, std::string_view token, bool webSocket);

}  // namespace zembu::shell::forwarding
