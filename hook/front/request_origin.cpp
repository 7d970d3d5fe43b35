/*
 * Decides from the Host and Origin headers whether a request was meant for this daemon; Host is
 * judged first, so a request wrong in both gets foreignHost.
 */
#include "front/request_origin.hpp"

#include <string>

namespace zembu::hook {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The port must be spelled out: for port 24543 "LOCALHOST:24543" matches, "localhost" alone does
// not.
bool ownAuthority(std::string_view authority, unsigned short port) {
    const std::string p = std::to_string(port);
    return equalsIgnoreCase(authority, "127.0.0.1:" + p) || equalsIgnoreCase(authority, "localhost:" + p);
}

}  // namespace

OriginVerdict checkRequestOrigin(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                                 unsigned short port) {
    if (!host || !ownAuthority(*host, port)) return OriginVerdict::foreignHost;
    if (origin) {
        constexpr std::string_view scheme = "http://";
        // The length test comes first so that something is left after the scheme; "null" is
        // refused by it.
        if (origin->size() <= scheme.size() || !equalsIgnoreCase(origin->substr(0, scheme.size()), scheme) ||
            !ownAuthority(origin->substr(scheme.size()), port)) {
            return OriginVerdict::foreignOrigin;
        }
    }
    return OriginVerdict::allowed;
}

}  // namespace zembu::hook
