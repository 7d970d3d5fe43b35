/*
 * Decides whether a request may be forwarded and what its head looks like when it goes out.
 * forwardRequest first checks that the Host, Origin and Sec-Fetch headers fit the shell's own
 * page, then asks whether the target may fall back to the bridge, and has the head rewritten once
 * an upstream is connected. The path rules work on a normalised copy of the target, while the
 * request line is sent on as it came. No state is kept between calls.
 */
#include "shell/embedded_server/forward_rules.hpp"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/uri.hpp"
#include "shell/embedded_server/http_head.hpp"

namespace zembu::shell::forwarding {

using boost::algorithm::iequals;

namespace {

// The search for "]" tells a port's colon from one inside an IPv6 address: "[::1]:80" gives "80",
// "[::1]" gives nothing.
std::string_view portOf(std::string_view hostPort) {
    std::size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos || hostPort.find(']', colon) != std::string_view::npos) return {};
    return hostPort.substr(colon + 1);
}

bool namesListener(std::string_view hostPort, std::string_view listenerAddress) {
    if (hostPort == listenerAddress) return true;
    std::string_view port = portOf(listenerAddress);
    std::size_t colon = hostPort.rfind(':');
    if (port.empty() || colon == std::string_view::npos) return false;
    return iequals(hostPort.substr(0, colon), "localhost") && hostPort.substr(colon + 1) == port;
}

}  // namespace

bool queryHasNonEmpty(std::string_view query, std::string_view name) {
    while (true) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            std::string_view rawName = pair.substr(0, eq);
            // A pair without "=" counts as a name with an empty value, so "host" and "host=" both
            // fail where "host=a" succeeds.
            std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
            if (formDecode(rawName) == name && !formDecode(rawValue).empty()) return true;
        }
        if (amp == std::string_view::npos) return false;
        query.remove_prefix(amp + 1);
    }
}

std::optional<UrlParts> localUrlParts(std::string_view target) {
    // A URL parser drops trailing controls and spaces and every tab and line break.
    while (!target.empty() && static_cast<unsigned char>(target.back()) <= 0x20) target.remove_suffix(1);
    std::string t;
    t.reserve(target.size());
    for (char c : target)
        if (c != '\t' && c != '\n' && c != '\r') t += c;
    if (!t.starts_with('/') && !t.starts_with('\\')) {
        // Text before the first slash would extend the host name; such
        // targets never come from a page, so a strict parse is enough.
        const std::string full = "http://localhost" + t;
        auto parsed = parseUri(full);
        if (!parsed) return std::nullopt;
        return UrlParts{http::removeDotSegments(parsed->encoded_path()), std::string(parsed->encoded_query())};
    }
    std::string_view rest = t;
    // The fragment goes first, so that a "?" inside it starts no query: "/a#b?c" gives the path
    // "/a" and an empty query.
    rest = rest.substr(0, rest.find('#'));
    const std::size_t q = rest.find('?');
    std::string path(rest.substr(0, q));
    // Only the path is changed; a backslash in the query stays. This must come before the dot
    // segments are resolved, or "/a\..\b" would count as one segment.
    std::replace(path.begin(), path.end(), '\\', '/');
    UrlParts parts{http::removeDotSegments(path), {}};
    if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
    return parts;
}

// Paths are compared after normalising, so "/gateway/x/../v1/prompts" counts as
// "/gateway/v1/prompts". The match is otherwise exact: a trailing slash is enough to miss the
// list.
bool isBridgeCapable(std::string_view target) {
    auto url = localUrlParts(target);
    if (!url) return false;
    const std::string& path = url->path;
    if (path.starts_with("/gateway/hosts/")) return true;
    if (path == "/gateway/v1/hosts/forward" || path == "/gateway/v1/hosts/forwards" ||
        path == "/gateway/v1/hosts/unforward" || path == "/gateway/v1/hosts/aliases" ||
        path == "/gateway/v1/hosts/reach" || path == "/gateway/v1/hosts/daemon/start" ||
        path == "/gateway/v1/hosts/daemon/install" || path == "/gateway/v1/prompts") {
        return true;
    }
    // Without a named host, a pty request has no fallback and fails along with the daemon.
    if (path == "/gateway/v1/pty") return queryHasNonEmpty(url->query, "host");
    return false;
}

// The whole value must be "websocket" in any case; a list of protocols does not count. The result
// decides whether rewriteHead keeps the connection headers.
bool isWebSocketUpgrade(std::string_view head) {
    bool upgrade = false;
    http::forEachHeader(head, [&](std::string_view name, std::string_view value, std::string_view) {
        if (iequals(name, "upgrade") && iequals(value, "websocket")) upgrade = true;
    });
    return upgrade;
}

bool comesFromOwnPage(std::string_view head, std::string_view listenerAddress) {
    // Starts true and can only turn false, so one bad line among repeated headers refuses the
    // request, and a missing header does not.
    bool ok = true;
    http::forEachHeader(head, [&](std::string_view name, std::string_view value, std::string_view) {
        if (iequals(name, "host")) {
            if (!namesListener(value, listenerAddress)) ok = false;
        } else if (iequals(name, "origin")) {
            constexpr std::string_view scheme = "http://";
            // The length is checked before the prefix is cut, so an Origin of "null" is refused
            // like any other scheme.
            if (value.size() < scheme.size() || !iequals(value.substr(0, scheme.size()), scheme) ||
                !namesListener(value.substr(scheme.size()), listenerAddress)) {
                ok = false;
            }
        }
    });
    return ok;
}

bool fetchFromOwnPage(std::string_view head) {
    bool ok = true;
    http::forEachHeader(head, [&](std::string_view name, std::string_view value, std::string_view) {
        if (iequals(name, "sec-fetch-site")) {
            // The values "same-site", "cross-site" and "none" are all refused.
            if (!iequals(value, "same-origin")) ok = false;
        } else if (iequals(name, "sec-fetch-mode")) {
            if (iequals(value, "navigate") || iequals(value, "nested-navigate")) ok = false;
        } else if (iequals(name, "sec-fetch-dest")) {
            for (std::string_view framed : {"document", "iframe", "frame", "embed", "object", "fencedframe"})
                if (iequals(value, framed)) ok = false;
        } else if (iequals(name, "sec-fetch-user")) {
            ok = false;  // sent only with a navigation the user started
        }
    });
    return ok;
}

// Copies the head line by line, replacing or dropping single headers. The closing blank line is
// cut off first, so that the shell's own headers can be appended before a new one.
std::string rewriteHead(std::string_view head, Upstream upstream, std::string_view token, bool webSocket) {
    const std::string_view authority = upstream == Upstream::daemon ? daemonAddress : presentedHost;
    const std::string_view secretHeader = upstream == Upstream::daemon ? daemonTokenHeader : tokenHeader;
    while (head.ends_with("\r\n")) head.remove_suffix(2);
    std::string out;
    out.reserve(head.size() + 128);
    bool wroteHost = false;
    bool first = true;
    while (true) {
        std::size_t end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        std::size_t colon = line.find(':');
        if (first || colon == std::string_view::npos) {
            out += line;
            out += "\r\n";
        } else {
            std::string_view name = trimSpace(line.substr(0, colon));
            if (iequals(name, "host")) {
                out += "Host: ";
                out += authority;
                out += "\r\n";
                wroteHost = true;
            } else if (iequals(name, "origin")) {
                out += "Origin: http://";
                out += authority;
                out += "\r\n";
            } else if (iequals(name, tokenHeader) || iequals(name, daemonTokenHeader)) {
                // Only the shell's own tokens may reach an upstream.
            } else if ((iequals(name, "connection") || iequals(name, "keep-alive")) && !webSocket) {
                // The upstream connection carries this one request only.
            } else {
                out += line;
                out += "\r\n";
            }
        }
        first = false;
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 2);
    }
    if (!wroteHost) {
        out += "Host: ";
        out += authority;
        out += "\r\n";
    }
    // With an empty token no header is added, and the client's own was dropped above all the same.
    if (!token.empty()) {
        out += secretHeader;
        out += ": ";
        out += token;
        out += "\r\n";
    }
    // Asks the upstream to close after its answer; that end of stream is what lets the relay
    // towards the client finish.
    if (!webSocket) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

}  // namespace zembu::shell::forwarding
