#pragma once
#include <string>
#include <string_view>

namespace zembu::bridge {

// herdr's configuration with `sidebar_collapsed_mode` of every `[ui]` table
// set to `mode` (written as a double-quoted string). A line-preserving edit,
// not a TOML rewrite: every other byte stays as the user wrote it (comments,
// order, CRLF line ends, a byte-order mark). Only a quoted value is
// recognised; beside an unquoted one a new key line is added, which herdr's
// own check will then refuse. A file without a `[ui]` table gets one
// appended. A missing final LF is added.
std::string setHerdrSidebarMode(std::string_view content, std::string_view mode);

}  // namespace zembu::bridge
