#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembu::shell {

// The packed onboarding page's origin and entry.
inline constexpr std::string_view packedOrigin = "zembu://localhost/";
inline constexpr std::string_view onboardingUrl = "zembu://localhost/index.html";

// Records the program's arguments (without argv[0]) for desktopUrlOverride.
void setProgramArguments(std::vector<std::string> args);

// The desktop URL override from --url=, --url <value> or ZEMBU_DESKTOP_URL.
// An unparsable value is reported on standard error and counts as absent.
std::optional<std::string> desktopUrlOverride();

// The rule itself, for a given argument list and environment value.
std::optional<std::string> desktopUrlOverride(const std::vector<std::string>& args, const char* envValue);

// Scheme, host and effective port are equal. Unparsable URLs are never equal.
bool sameOrigin(std::string_view a, std::string_view b);

// True for a URL on the packed-asset origin (zembu://localhost).
bool isPackedAssetOrigin(std::string_view url);

}  // namespace zembu::shell
