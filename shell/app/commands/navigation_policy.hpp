#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app/commands/shell_state.hpp"
#include "shell/platform/gtk_shell.hpp"

namespace zembu::shell {

// Where the main window may go, from what is known at the time: the
// desktop URL override, the embedded server's address and the last URL
// allowed. A refused http(s) target opens in the user's browser; other
// refused schemes (mailto:, file:) go nowhere.
platform::NavigationDecision decideNavigation(std::string_view target, const std::optional<std::string>& override,
                                              const std::optional<std::string>& embeddedUrl,
                                              const std::optional<std::string>& lastAllowed);

// The main window's navigation hook: decideNavigation on the shell's
// state; an allowed target becomes the last allowed URL.
platform::NavigationDecision navigationPolicy(std::string_view target, ShellState& state);

// The pages that may show desktop notifications: the trusted ones (the
// embedded server's and the desktop URL override's), as far as known.
std::vector<std::string> notificationPages(ShellState& state);

// The new-window hook: no page gets a second window; an http(s) target
// opens in the user's browser instead (true).
bool newWindowOpensExternally(std::string_view target);

// The page event that says a URL could not be handed to the user's browser:
// a "zembu:open-failed" CustomEvent on window with detail {url, error}.
std::string openFailedScript(std::string_view url, std::string_view error);

}  // namespace zembu::shell
