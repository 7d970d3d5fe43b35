#pragma once
#include <string_view>

namespace zembu::shell {

// The running program's version, a semantic version (the ZEMBU_VERSION
// build setting), as the page sees it in window.__ZEMBU_DESKTOP__.version.
std::string_view appVersion();

}  // namespace zembu::shell
