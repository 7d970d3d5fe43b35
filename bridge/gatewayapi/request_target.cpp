/*
 * Cuts a raw request target into path and query, finds single query parameters and strips the
 * gateway prefix from paths. Splitting yields views into the caller's string and decodes nothing,
 * so an encoded separator such as %3F or %26 stays inside its component until that name or value
 * is decoded on its own.
 */
#include "gatewayapi/request_target.hpp"

#include <algorithm>
#include <cctype>

namespace zembu::bridge {

namespace {

bool isScheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

TargetParts splitTarget(std::string_view target) {
    target = target.substr(0, target.find('#'));
    if (!target.starts_with('/')) {
        if (auto sep = target.find("://"); sep != std::string_view::npos && isScheme(target.substr(0, sep))) {
            std::string_view rest = target.substr(sep + 3);
            target = rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
        }
    }
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key) {
    for (;;) {
        const std::size_t amp = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (!pair.empty() && formDecode(pair.substr(0, eq)) == key) {
            if (eq == std::string_view::npos) return std::string{};
            return formDecode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rawQuery.remove_prefix(amp + 1);
    }
}

std::string normaliseBridgePath(std::string_view p) {
    // Dropping 8 characters keeps the second slash, so "/gateway/v1" becomes "/v1"; a bare
    // "/gateway" does not match.
    if (p.starts_with("/gateway/")) return std::string(p.substr(8));
    return std::string(p);
}

}  // namespace zembu::bridge
