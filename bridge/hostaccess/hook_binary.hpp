#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zembu::bridge {

// The only platform a copied zembu-hook runs on, as `uname -sm` names it.
inline constexpr std::string_view shippedHookPlatform = "Linux x86_64";
// How many leading bytes of a file staticLinuxX86_64Problem wants to see.
inline constexpr std::size_t elfHeadBytes = 64 * 1024;

// Why a file starting with `head` is not a program that runs on any Linux
// x86-64 host without libraries of that host (ELF, 64-bit, x86-64, no
// program interpreter); "" when it is one.
std::string staticLinuxX86_64Problem(std::string_view head);

// "0.1.0" from what `zembu-hook version` prints ("zembu-hook 0.1.0");
// nullopt for anything else.
std::optional<std::string> hookVersionFrom(std::string_view output);

// Negative, zero or positive as `a` is older than, the same as or newer than
// `b`, read as semantic versions (a pre-release comes before its release,
// build metadata counts for nothing); nullopt when either is not one.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace zembu::bridge
