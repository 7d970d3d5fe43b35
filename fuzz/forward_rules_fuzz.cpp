// The forwarding route's pure decisions on a client's head: page check,
// upstream choice and the head rewritten for the daemon or the bridge.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/algorithm/string/predicate.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "gatewayapi/request_target.hpp"
#include "shell/embedded_server/forward_rules.hpp"
#include "shell/embedded_server/http_head.hpp"

using namespace zembu::shell;
using boost::algorithm::iequals;

namespace {

// A fixed value lets checkRewrite tell the token header written by the rewrite from one the
// client's head already carried.
constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

// Splits at CRLF only, so a lone LF stays inside its line. The result has at least one element,
// even for empty input, which makes lines.front() valid in checkRewrite.
std::vector<std::string_view> crlfLines(std::string_view s) {
    std::vector<std::string_view> lines;
    for (;;) {
        const std::size_t end = s.find("\r\n");
        lines.push_back(s.substr(0, end));
        if (end == std::string_view::npos) return lines;
        s.remove_prefix(end + 2);
    }
}

// A line without a colon yields an empty name, which matches none of the headers checkRewrite
// looks for.
std::string_view nameOf(std::string_view line) {
    const std::size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view{} : zembu::trimSpace(line.substr(0, colon));
}

// Rewrites the head, splits the result into lines again and checks each header by name, counting
// those that must appear a set number of times.
void checkRewrite(std::string_view head, forwarding::Upstream upstream, bool webSocket) {
    const std::string out = forwarding::rewriteHead(head, upstream, token, webSocket);
    FUZZ_CHECK(out.ends_with("\r\n\r\n"));
    // Cutting the four bytes of the closing blank line leaves the request line and headers, with
    // no empty lines at the end.
    auto lines = crlfLines(std::string_view(out).substr(0, out.size() - 4));
    std::string_view trimmed = head;
    while (trimmed.ends_with("\r\n")) trimmed.remove_suffix(2);
    // The request line must pass through unchanged. Dropping all trailing CRLFs first makes a head
    // of nothing but blank lines compare as an empty request line.
    FUZZ_CHECK(lines.front() == trimmed.substr(0, trimmed.find("\r\n")));

    std::size_t hosts = 0, tokens = 0, connections = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view name = nameOf(lines[i]);
        const std::string authority(upstream == forwarding::Upstream::bridge ? forwarding::presentedHost
                                                                              : forwarding::daemonAddress);
        const std::string_view secret =
            upstream == forwarding::Upstream::bridge ? forwarding::tokenHeader : forwarding::daemonTokenHeader;
        if (iequals(name, "host")) {
            ++hosts;
            FUZZ_CHECK(lines[i] == "Host: " + authority);
        } else if (iequals(name, "origin")) {
            FUZZ_CHECK(lines[i] == "Origin: http://" + authority);
        } else if (iequals(name, forwarding::tokenHeader) || iequals(name, forwarding::daemonTokenHeader)) {
            ++tokens;
            // Both token header names land in this branch, so the header meant for the other
            // upstream fails here even if its value is right.
            FUZZ_CHECK(iequals(name, secret));
            FUZZ_CHECK(lines[i] == std::string(secret) + ": " + std::string(token));
        } else if (iequals(name, "connection") || iequals(name, "keep-alive")) {
            ++connections;
            // Keep-Alive shares this branch, so one left in an ordinary request fails the
            // comparison: it has to be removed, not just overruled. An upgrade may keep its own
            // Connection header.
            if (!webSocket) FUZZ_CHECK(lines[i] == "Connection: close");
        }
    }
    FUZZ_CHECK(hosts >= 1);
    // Only the shell's token reaches an upstream, whatever the client sent.
    FUZZ_CHECK(tokens == (token.empty() ? 0u : 1u));
    if (!webSocket) FUZZ_CHECK(connections == 1);
}

// A target that cannot be split into parts must not count as bridge-capable either; the remaining
// checks need the parts.
void checkUrl(std::string_view target) {
    const auto parts = forwarding::localUrlParts(target);
    const bool capable = forwarding::isBridgeCapable(target);
    if (!parts) {
        FUZZ_CHECK(!capable);
        return;
    }
    FUZZ_CHECK(parts->path.empty() || parts->path.starts_with('/'));
    // The path must already have its dot segments resolved, so "/gateway/../x" cannot satisfy the
    // prefix check below while naming something outside "/gateway/".
    FUZZ_CHECK(http::removeDotSegments(parts->path) == parts->path);
    FUZZ_CHECK(parts->path.find_first_of("?#") == std::string::npos);
    FUZZ_CHECK(parts->query.find('#') == std::string::npos);
    if (capable) FUZZ_CHECK(parts->path.starts_with("/gateway/"));
    // The shell falls back to the bridge only for a pty request the bridge can read a host from.
    if (!forwarding::queryHasNonEmpty(parts->query, "host"))
        FUZZ_CHECK(zembu::bridge::firstQueryValue(parts->query, "host").value_or("").empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    // A head as the server hands it on: valid UTF-8 and ending at the first blank line.
    std::string head(whole);
    // Appending a blank line guarantees that the search on the next line finds one. Input that
    // already holds a blank line is cut there, and whatever followed it is dropped.
    head += "\r\n\r\n";
    head.resize(head.find("\r\n\r\n") + 4);
    if (!zembu::isValidUtf8(head)) return 0;

    const auto line = http::parseRequestLine(head);
    checkUrl(line.target);
    const bool webSocket = forwarding::isWebSocketUpgrade(head);
    const bool ownPage = forwarding::comesFromOwnPage(head, "127.0.0.1:40123");
    bool anyOrigin = false;
    http::forEachHeader(head, [&](std::string_view name, std::string_view value, std::string_view) {
        if (iequals(name, "origin")) anyOrigin = anyOrigin || !iequals(value.substr(0, 7), "http://");
    });
    if (anyOrigin) FUZZ_CHECK(!ownPage);

    checkRewrite(head, forwarding::Upstream::daemon, webSocket);
    checkRewrite(head, forwarding::Upstream::bridge, webSocket);
    // Runs the bridge rewrite with the opposite flag too, so the invariants are tested on heads
    // whose own headers disagree with it.
    checkRewrite(head, forwarding::Upstream::bridge, !webSocket);
    return 0;
}
