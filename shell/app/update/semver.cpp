/*
 * Parses version text into numbers and identifiers, orders two versions, and decides from that
 * whether a release is offered as an update. Parsing cuts the text from the right: build metadata,
 * then the pre-release, then the three numbers. The comparison relies on what parsing enforces,
 * above all that numeric identifiers carry no leading zeros, so a SemVer filled in by hand must
 * keep to the same rules.
 */
#include "shell/app/update/semver.hpp"

#include <charconv>

namespace zembu::shell::update {

namespace {

bool isAlnumOrHyphen(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool allDigits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    // Empty text is not a number, which also lets numericPart look at s[0] afterwards.
    return !s.empty();
}

// A numeric part: digits without a leading zero, fitting 64 bits.
std::optional<std::uint64_t> numericPart(std::string_view s) {
    if (!allDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Overflow is refused, not wrapped: 18446744073709551615 parses and 18446744073709551616 does
    // not.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; pre-release numeric
// identifiers may not have leading zeros.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool preRelease) {
    std::vector<std::string> out;
    while (true) {
        auto dot = s.find('.');
        std::string_view id = s.substr(0, dot);
        // Catches empty text, "a..b" and a trailing dot as in "a.".
        if (id.empty()) return std::nullopt;
        for (char c : id) {
            if (!isAlnumOrHyphen(c)) return std::nullopt;
        }
        // "01" is refused in a pre-release but allowed in build metadata; "0a" is not all digits
        // and passes in both.
        if (preRelease && allDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return out;
}

}  // namespace

std::optional<SemVer> parseSemVer(std::string_view text) {
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    SemVer v;
    // Build metadata goes first because it may contain hyphens: in "1.2.3+a-b" the hyphen must not
    // start a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // Only the first hyphen separates, so "1.0.0-x-y" has the single identifier "x-y".
    if (auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
        auto pre = identifiers(text.substr(hyphen + 1), true);
        if (!pre) return std::nullopt;
        v.preRelease = std::move(*pre);
        text = text.substr(0, hyphen);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = numericPart(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return v;
}

namespace {

// Numbers are compared as text, so they may exceed 64 bits: "9" is below "10" by length. A number
// ranks below a word, and words go by byte value, "Beta" before "alpha".
std::strong_ordering compareIdentifier(const std::string& a, const std::string& b) {
    const bool na = allDigits(a), nb = allDigits(b);
    if (na && nb) {
        // No leading zeros: the longer number is the larger.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering comparePrecedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.preRelease.empty() != b.preRelease.empty())
        return a.preRelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < a.preRelease.size() && i < b.preRelease.size(); ++i) {
        if (auto c = compareIdentifier(a.preRelease[i], b.preRelease[i]); c != 0) return c;
    }
    // All shared identifiers are equal here, so the longer list wins: "rc.1" is below "rc.1.1".
    return a.preRelease.size() <=> b.preRelease.size();
}

ReleaseOffer releaseOffer(const SemVer& running, const SemVer& release) {
    // Equality includes build metadata, precedence does not: running 1.2.0+a, a release 1.2.0+a is
    // `same` and 1.2.0+b is `sameRelease`.
    if (running == release) return ReleaseOffer::same;
    // The release is the left operand, so a positive result means it is newer.
    auto c = comparePrecedence(release, running);
    if (c > 0) return ReleaseOffer::newer;
    return c == 0 ? ReleaseOffer::sameRelease : ReleaseOffer::older;
}

}  // namespace zembu::shell::update
