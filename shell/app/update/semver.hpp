#pragma once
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

// Whether a release is offered to a program running `running`: exactly when
// the two differ in any part, build metadata included, so an older release
// (a withdrawn version rolled back) is offered as well as a newer one.
bool isOfferedRelease(const SemVer& running, const SemVer& release);

}  // namespace zembu::shell::update
