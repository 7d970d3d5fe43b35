/*
 * Takes an HTTP request target apart and undoes its escapes. splitTarget yields the path and query
 * still encoded, so that an escaped '?' or '&' is not taken for a separator; the other functions
 * decode the pieces afterwards. The parts are views into the caller's string, which must outlive
 * them.
 */
#include "hostproxy/request_target.hpp"

#include <algorithm>
#include <cctype>

namespace zembu::bridge {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isScheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// A '%' without two hex digits after it is kept as it stands: "%41" gives 4 * 16 + 1 = 65, 'A',
// while "%4" and "%zz" come out unchanged.
std::string decode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+' && plusIsSpace) {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

TargetParts splitTarget(std::string_view target) {
    target = target.substr(0, target.find('#'));
    if (!target.starts_with('/')) {
        if (auto sep = target.find("://"); sep != std::string_view::npos && isScheme(target.substr(0, sep))) {
            std::string_view rest = target.substr(sep + 3);
            // With no '/' or '?' after the authority, find_first_of gives npos, on which substr
            // would throw; the min turns that into an empty path.
            target = rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
        }
    }
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

std::string percentDecode(std::string_view s) { return decode(s, false); }

std::string formDecode(std::string_view s) { return decode(s, true); }

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key) {
    for (;;) {
        const std::size_t amp = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, amp);
        const std::size_t eq = pair.find('=');
        // Names are compared decoded and the first match wins: "a&a=1" gives an empty value for
        // "a", while an absent name gives nullopt.
        if (!pair.empty() && formDecode(pair.substr(0, eq)) == key) {
            if (eq == std::string_view::npos) return std::string{};
            return formDecode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rawQuery.remove_prefix(amp + 1);
    }
}

}  // namespace zembu::bridge
