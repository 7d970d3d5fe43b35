/*
 * Decides from a window's two grant lists whether a command may run, with a matching deny entry
 * outweighing the allow entry.
 */
#include "shell/app/commands/capabilities.hpp"

#include <algorithm>

namespace zembu::shell {

namespace {

bool listed(std::span<const std::string_view> list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

std::optional<std::string> permissionRefusal(const Capability& capability, std::string_view command,
                                             std::string_view allowId) {
    if (allowId.empty()) return std::nullopt;
    // Only the part up to the first hyphen is swapped, so "allow-reveal-path" is looked up as
    // "deny-reveal-path" in the deny list.
    std::string denyId = "deny-" + std::string(allowId.substr(allowId.find('-') + 1));
    if (listed(capability.allow, allowId) && !listed(capability.deny, denyId)) return std::nullopt;
    return "Command " + std::string(command) + " is not allowed in the " + std::string(capability.window) +
           " window: " + std::string(allowId) + " is not granted";
}

}  // namespace zembu::shell
