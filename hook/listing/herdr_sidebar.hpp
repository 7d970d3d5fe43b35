#pragma once
#include <string>
#include <string_view>

namespace zembu::hook {

// Switches herdr's collapsed sidebar to `mode` ("hidden" or "compact") in
// this machine's herdr configuration (herdrConfigPath) and asks herdr's
// server for `session` (herdr's default when empty) to reload it. The file
// is rewritten only after herdr has accepted the configuration as it stands,
// and only when the edit changes it; no running server counts as success.
// Returns the error text, empty on success. Blocks for up to 15 seconds
// (herdr is run twice): call it off the event loop.
std::string applyHerdrSidebar(const std::string& herdrPath, std::string_view mode, std::string_view session);

}  // namespace zembu::hook
