#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::shell::update {

// A semantic version (semver.org 2.0.0). Pre-release and build metadata are
// kept as their dot-separated identifiers.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> preRelease;
    std::vector<std::string> build;

    bool operator==(const SemVer&) const = default;
};

// Strict semver text; one leading "v" is allowed, as release tags often carry it.
std::optional<SemVer> parseSemVer(std::string_view text);

// Precedence as semver.org 2.0.0 orders versions: numeric parts, then a
// pre-release below its release, identifier by identifier; build metadata
// does not count.
std::strong_ordering comparePrecedence(const SemVer& a, const SemVer& b);

// What the updater makes of a release offered to a program running `running`.
enum class ReleaseOffer {
    newer,        // installed
    same,         // this very version: nothing to do
    sameRelease,  // the same precedence, other build metadata: refused
    older,        // refused: a feed (or whoever controls it) must not take a copy back
};
ReleaseOffer releaseOffer(const SemVer& running, const SemVer& release);

}  // namespace zembu::shell::update
