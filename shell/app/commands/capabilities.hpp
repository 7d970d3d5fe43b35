#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zembu::shell {

// What a window's pages may call: each page-callable command but the boot
// retry has an allow and a deny identifier ("allow-reveal-path"); a command
// runs only when its allow identifier is granted and its deny one is not.
struct Capability {
    std::string_view window;
    std::span<const std::string_view> allow;
    std::span<const std::string_view> deny;
};

// Why `command` may not run under `capability`, or nullopt when it may.
// An empty `allowId` names a command outside the access control.
std::optional<std::string> permissionRefusal(const Capability& capability, std::string_view command,
                                             std::string_view allowId);

}  // namespace zembu::shell
