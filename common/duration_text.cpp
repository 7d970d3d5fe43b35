/*
 * Reads durations such as "1h30m" into seconds and writes seconds back in the same units. The
 * parser accepts one second up to 365 days and returns nothing for other input.
 */
#include "common/duration_text.hpp"

namespace zembu {

namespace {

constexpr long long maxSeconds = 365LL * 24 * 3600;

}  // namespace

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
    if (text.empty()) return std::nullopt;
    long long total = 0;
    // Units in falling order, each at most once: "1h30m", never "30m1h".
    int lastUnit = 4;
    std::size_t i = 0;
    while (i < text.size()) {
        long long n = 0;
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Nine digits at most keep n times 86400 far inside a long long.
            if (++digits > 9) return std::nullopt;
            n = n * 10 + (text[i++] - '0');
        }
        if (digits == 0) return std::nullopt;
        if (i == text.size()) {
            // A bare number is seconds, and only alone.
            if (lastUnit != 4) return std::nullopt;
            total = n;
            break;
        }
        int unit = 0;
        long long scale = 1;
        switch (text[i++]) {
            case 'd': unit = 3, scale = 86400; break;
            case 'h': unit = 2, scale = 3600; break;
            case 'm': unit = 1, scale = 60; break;
            case 's': unit = 0, scale = 1; break;
            default: return std::nullopt;
        }
        // For "1h30m", h is 2 and below 4, then m is 1 and below 2, giving 3600 + 1800 = 5400. A
        // repeated unit fails as well.
        if (unit >= lastUnit) return std::nullopt;
        lastUnit = unit;
        total += n * scale;
        if (total > maxSeconds) return std::nullopt;
    }
    // Catches a zero total such as "0s", and a bare number, which left the loop before the check
    // there.
    if (total < 1 || total > maxSeconds) return std::nullopt;
    return std::chrono::seconds(total);
}

std::string durationText(std::chrono::seconds d) {
    long long s = d.count();
    if (s <= 0) return "0s";
    std::string out;
    // Units that come to zero are left out: 5400 gives "1h30m" and 86400 gives "1d".
    for (auto [scale, unit] : {std::pair{86400LL, 'd'}, {3600LL, 'h'}, {60LL, 'm'}, {1LL, 's'}}) {
        if (s >= scale) {
            out += std::to_string(s / scale) + unit;
            s %= scale;
        }
    }
    return out;
}

}  // namespace zembu
